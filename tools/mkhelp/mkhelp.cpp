// mkhelp.cpp - writes the help file "/romfs/help.dat" from the SCPI command
// table (content and layout: HelpFile.h, Host/scpi_help_file.h).
//
//   mkhelp OUTPUT
//   mkhelp --help
//
// The build runs it to place "help.dat" in the ROMFS content of new
// instances. The file is written beside OUTPUT and renamed into place, so a
// failed run leaves no partial file. Exit status 0 on success, 1 with a
// message on standard error otherwise (2 for a usage error), in particular when a text does not
// fit its region of the file (the build then fails).

#include <getopt.h>

#include <cstdio>
#include <string>
#include <vector>

#include "nvtools/CommandLine.h"
#include "nvtools/HelpFile.h"
#include "nvtools/OutputFile.h"

int main(int argc, char** argv) {
  static const option kOptions[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  opterr = 0;
  for (;;) {
    const int code = getopt_long(argc, argv, ":h", kOptions, nullptr);
    if (code == -1) break;
    if (code != 'h') return nvtools::OptionError("mkhelp", code, argv);
    std::printf(
        "usage: mkhelp OUTPUT\n"
        "Writes the help file of SYSTem:HELP:HEADers? and SYSTem:HELP:SYNTax? to OUTPUT\n"
        "(written beside it and renamed into place).\n"
        "\n"
        "  -h, --help   print this help and exit\n");
    return 0;
  }
  if (argc - optind != 1) return nvtools::UsageError("mkhelp", "one OUTPUT file is needed");
  std::vector<uint8_t> image;
  std::string error;
  if (!nvtools::MakeHelpFile(nvtools::InstrumentCommandTable(), image, error)) {
    std::fprintf(stderr, "mkhelp: %s\n", error.c_str());
    return 1;
  }
  const std::string output = argv[optind];
  return nvtools::WriteOutputFile("mkhelp", output, image.data(), image.size());
}
