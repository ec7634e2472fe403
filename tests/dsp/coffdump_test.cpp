// Tests of nv-coffdump: its exact output for a file with code, data,
// uninitialised data and a long name, and the single error line for a file
// the reader refuses.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CoffImageBuilder.h"

namespace {

using dsptest::CoffImageBuilder;
using dsptest::PatternBytes;
using dsptest::sCoffSectionSpec;

// Runs the nv-coffdump command on COFF images built in memory and compares its whole output and
// exit status with literals. Dump() writes the image to a temporary file, runs the tool on it
// through a shell pipe and hands back both results in an sRun. One test checks the printed fields
// of a good file, the other that a refused file gives one error line and status 1.
struct sRun {
  std::string out;
  int status;
};

sRun Dump(const std::vector<uint8_t>& bytes) {
  char pattern[] = "/tmp/nv_coffdump_test_XXXXXX";
  const int fd = mkstemp(pattern);
  EXPECT_GE(fd, 0);
  // mkstemp() has already created the file; only its name is needed from here on.
  close(fd);
  {
    // The inner scope closes the stream, so every byte is flushed before the command opens the
    // file.
    std::ofstream out(pattern, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  const std::string command = std::string(NV_COFFDUMP) + " " + pattern;
  FILE* pipe = popen(command.c_str(), "r");
  sRun run{"", -1};
  char block[512];
  size_t got;
  while ((got = fread(block, 1, sizeof block, pipe)) > 0) run.out.append(block, got);
  const int status = pclose(pipe);
  // A tool killed by a signal yields -1, which matches neither the 0 nor the 1 that the tests
  // expect.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::filesystem::remove(pattern);
  return run;
}

TEST(CoffDump, PrintsHeadersAndEverySection) {
  CoffImageBuilder image;
  image.timeStamp = 1600000000;
  sCoffSectionSpec text;
  text.address = 0x400;
  text.data = PatternBytes(10);
  sCoffSectionSpec far;
  // 16 characters, too long for the 8-byte name field of a section header.
  far.name = ".far_initialised";
  far.address = 0x90000000u;
  far.flags = 0x40;
  far.data = PatternBytes(8);
  // Position 99 lies inside the headers, so no relocation table is there; the values must simply
  // be printed.
  far.relocationPosition = 99;
  far.relocationCount = 3;
  far.page = 1;
  sCoffSectionSpec bss;
  bss.name = ".bss";
  bss.address = 0x8000;
  bss.flags = 0x80;
  bss.size = 256;
  // No raw data despite size 256, so .bss adds nothing to the symbol table's offset.
  bss.rawDataPosition = 0;
  image.sections = {text, far, bss};
  const sRun run = Dump(image.Build());
  EXPECT_EQ(0, run.status);
  // Raw data follows the headers (50 + 3 x 48 = 194): .text at 194, .far at
  // 204; the symbol table behind them at 212.
  EXPECT_EQ(
      "file version=0x00c2 nsections=3 timestamp=1600000000 symptr=212 nsyms=2 opthdr=28 "
      "flags=0x0103 target=0x0099\n"
      "opt magic=0x0108 vstamp=0x0190 tsize=10 dsize=8 bsize=0 entry=0x00000400 "
      "text_start=0x00000400 data_start=0x00008000\n"
      "section name=.text paddr=0x00000400 vaddr=0x00000400 size=10 scnptr=194 relptr=0 "
      "nreloc=0 flags=0x00000020 page=0 load=1\n"
      "section name=.far_initialised paddr=0x90000000 vaddr=0x90000000 size=8 scnptr=204 "
      "relptr=99 nreloc=3 flags=0x00000040 page=1 load=1\n"
      "section name=.bss paddr=0x00008000 vaddr=0x00008000 size=256 scnptr=0 relptr=0 "
      "nreloc=0 flags=0x00000080 page=0 load=0\n",
      run.out);
}

TEST(CoffDump, ErrorIsTheOnlyLine) {
  CoffImageBuilder image;
  image.magic = 0x0109;
  sRun run = Dump(image.Build());
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("error: Invalid COFF Magic Number.\n", run.out);

  sCoffSectionSpec text;
  text.data = PatternBytes(64);
  // With the valid magic back, only the cut data can cause the second error.
  image.magic = 0x0108;
  image.sections = {text, text};
  std::vector<uint8_t> bytes = image.Build();
  // The data starts at 50 + 2 x 48 = 146, the second section's at 210; a file of 216 bytes keeps 6
  // of its 64.
  bytes.resize(50 + 96 + 70);  // the second section's data is cut
  run = Dump(bytes);
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("error: Cannot read the specified length from file.\n", run.out);
}

}  // namespace
