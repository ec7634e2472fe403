// tests/tools/mkdspcoff_test.cpp - the DSP program file that the build made:
// its headers pinned byte by byte (TI C6000 COFF version 2), the long
// section name found through the string table behind the symbols, and the
// manifest's CRC-32 against the standard check value.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "nvtools/CoffImage.h"
#include "nvtools/DspProgramImage.h"
#include "sim/DspImageManifest.h"

namespace {

std::vector<uint8_t> program_file() {
  std::ifstream file(NV_DSP_PROGRAM_FILE, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Prints the first differing offset.
void expect_bytes(const std::vector<uint8_t>& file, size_t at, const std::vector<uint8_t>& golden) {
  ASSERT_GE(file.size(), at + golden.size());
  for (size_t i = 0; i < golden.size(); ++i) {
    ASSERT_EQ(golden[i], file[at + i]) << "first difference at file offset " << at + i;
  }
}

TEST(DspProgramFile, HeadersAreTheGoldenBytes) {
  const std::vector<uint8_t> file = program_file();
  // One field of the golden bytes a line, as the format lays it out.
  // clang-format off
  expect_bytes(file, 0, {
      // file header (22 bytes)
      0xC2, 0x00,              // version ID 0x00C2 (TI COFF version 2)
      0x06, 0x00,              // 6 section headers
      0x00, 0x00, 0x00, 0x00,  // time stamp 0 (reproducible file)
      0xD0, 0x48, 0x00, 0x00,  // symbol table at 18640, after the raw data
      0x02, 0x00, 0x00, 0x00,  // 2 symbols (_c_int00, _program_manifest)
      0x1C, 0x00,              // optional header 28 bytes
      0x0F, 0x01,              // flags: relocs, lines, locals stripped; executable; little-endian
      0x99, 0x00,              // target 0x0099: TMS320C6000
      // optional header (28 bytes)
      0x08, 0x01,              // magic 0x0108
      0x01, 0x00,              // version stamp 1
      0x10, 0x27, 0x00, 0x00,  // code 10000 bytes
      0x6C, 0x20, 0x00, 0x00,  // initialised data 8300 bytes (8192 + 44 + 64)
      0x00, 0x10, 0x00, 0x00,  // uninitialised data 4096 bytes
      0x00, 0x00, 0x00, 0x00,  // entry point 0x00000000
      0x00, 0x00, 0x00, 0x00,  // code starts at 0x00000000
      0x00, 0x00, 0x00, 0x80,  // data starts at 0x80000000
      // section header 0 (.text)
      '.', 't', 'e', 'x', 't', 0, 0, 0,  // short name, NUL-padded
      0x00, 0x00, 0x00, 0x00,            // physical address 0
      0x00, 0x00, 0x00, 0x00,            // virtual address 0
      0x10, 0x27, 0x00, 0x00,            // 10000 bytes
      0x54, 0x01, 0x00, 0x00,            // raw data at 340 (50 + 6 x 48, 4-aligned)
  });
  expect_bytes(file, 50 + 48 + 0, {
      0x00, 0x00, 0x00, 0x00,  // section header 1: long name ...
      0x04, 0x00, 0x00, 0x00,  // ... at string table offset 4 (after the size word)
      0x00, 0x00, 0x00, 0x80,  // physical address 0x80000000 (CE0)
  });
  // clang-format on
  expect_bytes(file, 50 + 48 + 40, {0x40, 0x00, 0x00, 0x00});      // .external_tables: data
  expect_bytes(file, 50 + 2 * 48 + 40, {0x80, 0x00, 0x00, 0x00});  // .bss: uninitialised
  expect_bytes(file, 50 + 4 * 48 + 40, {0x50, 0x00, 0x00, 0x00});  // .cinit: copy + data
}

TEST(DspProgramFile, LongNameIsFoundBehindTheSymbolTable) {
  const std::vector<uint8_t> file = program_file();
  ASSERT_GE(file.size(), 50u);
  const size_t strings = le32(file, 8) + nvtools::kSymbolBytes * le32(file, 12);
  ASSERT_LT(strings + 4, file.size());
  EXPECT_EQ(file.size(), strings + le32(file, strings)) << "the string table ends the file";
  const size_t at = strings + le32(file, 50 + 48 + 4);
  const std::string name(reinterpret_cast<const char*>(&file[at]));
  EXPECT_EQ(".external_tables", name);
  EXPECT_EQ(file, nvtools::WriteCoff(nvtools::MakeDspProgramImage()))
      << "the build's file is current";
}

TEST(DspProgramFile, ManifestCrcIsTheStandardCrc32) {
  const std::string check = "123456789";
  EXPECT_EQ(0xCBF43926u,
            sim::manifest::crc32({reinterpret_cast<const uint8_t*>(check.data()), check.size()}));
}

}  // namespace
