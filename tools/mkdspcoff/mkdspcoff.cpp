// mkdspcoff.cpp - writes our DSP program file in TI C6000 COFF.
//
//   mkdspcoff OUTPUT
//   mkdspcoff --help
//
// The build runs it to make "Pulsed_Wave_Strip.out" in the ROMFS content
// of new instances. The file is written beside OUTPUT and renamed into
// place, so a failed run leaves no partial file. Exit status 0 on success,
// 1 with a message on standard error otherwise.

#include <getopt.h>

#include <cstdio>
#include <string>

#include "nvtools/CommandLine.h"
#include "nvtools/DspProgramImage.h"
#include "nvtools/OutputFile.h"

int main(int argc, char** argv) {
  static const option kOptions[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  opterr = 0;
  for (;;) {
    const int code = getopt_long(argc, argv, ":h", kOptions, nullptr);
    if (code == -1) break;
    if (code != 'h') return nvtools::OptionError("mkdspcoff", code, argv);
    std::printf(
        "usage: mkdspcoff OUTPUT\n"
        "Writes the DSP program file (TI C6000 COFF) to OUTPUT\n"
        "(written beside it and renamed into place).\n"
        "\n"
        "  -h, --help   print this help and exit\n");
    return 0;
  }
  if (argc - optind != 1) return nvtools::UsageError("mkdspcoff", "one OUTPUT file is needed");
  const std::string output = argv[optind];
  const std::vector<uint8_t> bytes = nvtools::WriteCoff(nvtools::MakeDspProgramImage());
  return nvtools::WriteOutputFile("mkdspcoff", output, bytes.data(), bytes.size());
}
