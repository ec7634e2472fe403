// mep_dump.cpp - runs the Message Exchange Protocol block one step per input
// line, for comparison with an independent model of IEEE 488.2 §6.3.
//
// Input lines "<state> <flags hex> <event>", output lines
// "<state> <flags hex> <action hex>"; the coding is documented in
// MEP_FORMAT.md beside this file. Blank lines and '#' comments are skipped.
//
// Context: a command-line tool (main thread). Depends on: engine/core
// CMessageExchangeProtocol (MepStep).
// Limits: lines are read whole; fields beyond the third are an error.
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <string>

#include "engine/core/CMessageExchangeProtocol.h"

namespace {

// Parses an unsigned decimal or hexadecimal field; false on any other text.
bool ParseField(const std::string& text, int base, uint32_t* value) {
  std::string digits = text;
  if (base == 16 && digits.size() > 2 && digits[0] == '0' &&
      (digits[1] == 'x' || digits[1] == 'X')) {
    digits = digits.substr(2);
  }
  if (digits.empty() || digits.size() > 8) return false;
  uint64_t result = 0;
  for (const char c : digits) {
    const unsigned char u = static_cast<unsigned char>(c);
    int digit = -1;
    if (std::isdigit(u)) {
      digit = u - '0';
    } else if (base == 16 && std::isxdigit(u)) {
      digit = std::tolower(u) - 'a' + 10;
    }
    if (digit < 0 || digit >= base) return false;
    result = result * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  if (result > 0xFFFFFFFFu) return false;
  *value = static_cast<uint32_t>(result);
  return true;
}

// Splits a line into blank-separated fields.
size_t Split(const std::string& line, std::string (&fields)[4]) {
  size_t count = 0;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size()) break;
    const size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (count < 4) fields[count] = line.substr(start, i - start);
    ++count;
  }
  return count;
}

}  // namespace

int main() {
  std::string line;
  int exitCode = 0;
  while (std::getline(std::cin, line)) {
    std::string fields[4];
    const size_t count = Split(line, fields);
    if (count == 0 || fields[0][0] == '#') continue;
    uint32_t state = 0;
    uint32_t flags = 0;
    uint32_t event = 0;
    const char* error = nullptr;
    if (count != 3) {
      error = "expected three fields";
    } else if (!ParseField(fields[0], 10, &state) || state >= kMepStateCount) {
      error = "bad state";
    } else if (!ParseField(fields[1], 16, &flags) || (flags & 0x00FF0000u) != 0) {
      error = "bad flags";
    } else if (!ParseField(fields[2], 10, &event) || event >= kMepEventCount) {
      error = "bad event";
    }
    SMepStep step;
    if (error == nullptr && !MepStep(state, flags, event, &step)) error = "step refused";
    if (error != nullptr) {
      std::printf("error %s\n", error);
      exitCode = 1;
      continue;
    }
    std::printf("%" PRIu32 " %08" PRIx32 " %04" PRIx32 "\n", step.state, step.flags, step.action);
  }
  std::fflush(stdout);
  return exitCode;
}
