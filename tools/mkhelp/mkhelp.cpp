// mkhelp.cpp - writes the help file "/romfs/help.dat" from the SCPI command
// table (content and layout: HelpFile.h, Host/scpi_help_file.h).
//
//   mkhelp OUTPUT
//
// The build runs it to place "help.dat" in the ROMFS content of new
// instances. The file is written beside OUTPUT and renamed into place, so a
// failed run leaves no partial file. Exit status 0 on success, 1 with a
// message on standard error otherwise, in particular when a text does not
// fit its region of the file (the build then fails).

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "HelpFile.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mkhelp OUTPUT\n");
    return 1;
  }
  std::vector<uint8_t> image;
  std::string error;
  if (!nvtools::MakeHelpFile(nvtools::InstrumentCommandTable(), image, error)) {
    std::fprintf(stderr, "mkhelp: %s\n", error.c_str());
    return 1;
  }
  const std::string output = argv[1];
  const std::string temporary = output + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    file.close();
    if (!file) {
      std::fprintf(stderr, "mkhelp: cannot write %s\n", temporary.c_str());
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, output, ec);
  if (ec) {
    std::fprintf(stderr, "mkhelp: cannot rename %s to %s: %s\n", temporary.c_str(), output.c_str(),
                 ec.message().c_str());
    std::filesystem::remove(temporary, ec);
    return 1;
  }
  return 0;
}
