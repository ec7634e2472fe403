// mkscpidoc.cpp - writes the SCPI command reference (docs/scpi.md) from the
// command table, the help file's syntax texts, the factory settings and the
// command texts (content: ScpiReference.h).
//
//   mkscpidoc --factory FILE --texts FILE OUTPUT
//   mkscpidoc --help
//
// The build runs it to make build/docs/scpi.md, which a test compares with
// the checked-in docs/scpi.md. The file is written beside OUTPUT and renamed
// into place, so a failed run leaves no partial file. Exit status 0 on
// success, 1 with a message on standard error otherwise, 2 for a usage error.
#include <getopt.h>

#include <cstdio>
#include <string>

#include "nvtools/CommandLine.h"
#include "nvtools/OutputFile.h"
#include "nvtools/ScpiReference.h"

namespace {

constexpr const char* kProgram = "mkscpidoc";

void PrintHelp() {
  std::printf(
      "usage: mkscpidoc --factory FILE --texts FILE OUTPUT\n"
      "Writes the SCPI command reference (Markdown) to OUTPUT, made from the command\n"
      "table, the help file's syntax texts, the factory settings file and the command\n"
      "texts file (written beside OUTPUT and renamed into place). Fails when the texts\n"
      "lack a header, a query's answer format or example, or name a header the\n"
      "command table does not have.\n"
      "\n"
      "  --factory FILE   the factory settings file (romfs/factory.xml)\n"
      "  --texts FILE     the command texts, keyed by header (docs/scpi-commands.txt)\n"

      "  -h, --help       print this help and exit\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string factoryFile;
  std::string textsFile;
  enum : int { kFactory = 256, kTexts };
  static const option kOptions[] = {{"help", no_argument, nullptr, 'h'},
                                    {"factory", required_argument, nullptr, kFactory},
                                    {"texts", required_argument, nullptr, kTexts},
                                    {nullptr, 0, nullptr, 0}};
  opterr = 0;
  for (;;) {
    const int code = getopt_long(argc, argv, ":h", kOptions, nullptr);
    if (code == -1) break;
    switch (code) {
      case 'h':
        PrintHelp();
        return 0;
      case kFactory:
        factoryFile = optarg;
        break;
      case kTexts:
        textsFile = optarg;
        break;
      default:
        return nvtools::OptionError(kProgram, code, argv);
    }
  }
  if (factoryFile.empty()) return nvtools::UsageError(kProgram, "--factory FILE is required");
  if (textsFile.empty()) return nvtools::UsageError(kProgram, "--texts FILE is required");
  if (argc - optind != 1) return nvtools::UsageError(kProgram, "one OUTPUT file is needed");

  nvtools::FactoryNodes factory;
  nvtools::CommandTexts texts;
  std::string text;
  std::string error;
  if (!nvtools::LoadFactoryNodes(factoryFile, factory, error) ||
      !nvtools::LoadCommandTexts(textsFile, texts, error) ||
      !nvtools::MakeScpiReference(factory, texts, true, text, error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return 1;
  }
  const std::string output = argv[optind];
  return nvtools::WriteOutputFile(kProgram, output, text.data(), text.size());
}
