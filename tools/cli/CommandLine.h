// CommandLine.h - the command-line conventions shared by the project's
// executables (nv3318, nv-settings, nv-coffdump, mkhelp, mkdspcoff,
// nv3318-board, mkscpidoc): options parsed with getopt_long, `--help`
// printing the usage with every option to standard output (exit 0), and an
// unknown option, a missing value or a value out of range reported in one
// line on standard error with exit status 2.
//
// Context: host-side executables only (not firmware).
#pragma once

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nvtools {

// Exit status of a usage error.
constexpr int kUsageExit = 2;

// One line naming the option that getopt_long refused (`code` is what it
// returned: ':' for a missing value, '?' otherwise); returns kUsageExit.
// The option string must begin with ':' so that a missing value is told
// apart, and opterr must be 0 so that getopt_long prints nothing itself.
inline int OptionError(const char* program, int code, char* const argv[]) {
  const char* text = optind > 0 ? argv[optind - 1] : "";
  if (code == ':') {
    std::fprintf(stderr, "%s: option '%s' needs a value (see %s --help)\n", program, text, program);
  } else if (optopt != 0 && std::strncmp(text, "--", 2) != 0) {
    std::fprintf(stderr, "%s: unknown option '-%c' (see %s --help)\n", program, optopt, program);
  } else {
    std::fprintf(stderr, "%s: unknown option '%s' (see %s --help)\n", program, text, program);
  }
  return kUsageExit;
}

// One line about a usage error that is no single option (a value out of
// range, a missing argument); returns kUsageExit.
inline int UsageError(const char* program, const char* what) {
  std::fprintf(stderr, "%s: %s (see %s --help)\n", program, what, program);
  return kUsageExit;
}

// A decimal integer within [low, high], the whole text.
inline bool ParseBounded(const char* text, long low, long high, long* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

}  // namespace nvtools
