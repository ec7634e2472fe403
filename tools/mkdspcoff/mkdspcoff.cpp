// mkdspcoff.cpp - writes our DSP program file in TI C6000 COFF.
//
//   mkdspcoff OUTPUT
//
// The build runs it to make "Pulsed_Wave_Strip.out" in the ROMFS content
// of new instances. The file is written beside OUTPUT and renamed into
// place, so a failed run leaves no partial file. Exit status 0 on success,
// 1 with a message on standard error otherwise.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "DspProgramImage.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mkdspcoff OUTPUT\n");
    return 1;
  }
  const std::string output = argv[1];
  const std::string temporary = output + ".tmp";
  const std::vector<uint8_t> bytes = nvtools::WriteCoff(nvtools::MakeDspProgramImage());
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) {
      std::fprintf(stderr, "mkdspcoff: cannot write %s\n", temporary.c_str());
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, output, ec);
  if (ec) {
    std::fprintf(stderr, "mkdspcoff: cannot rename %s to %s: %s\n", temporary.c_str(),
                 output.c_str(), ec.message().c_str());
    std::filesystem::remove(temporary, ec);
    return 1;
  }
  return 0;
}
