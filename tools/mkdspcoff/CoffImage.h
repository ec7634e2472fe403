// CoffImage.h - a TI C6000 COFF executable as the program file writer
// builds it, and its byte layout.
//
// Format: TI COFF version 2 for the TMS320C6000 (little-endian target), as
// TI's "Common Object File Format" application report describes it:
//   offset 0    file header, 22 bytes (version 0x00C2, target 0x0099)
//   offset 22   optional header, 28 bytes (magic 0x0108)
//   offset 50   section headers, 48 bytes each
//   then        raw data of every section that has data, each starting on
//               a 4-byte boundary, in section order
//   then        the symbol table (18 bytes per entry)
//   then        the string table: a 4-byte size (itself included) and the
//               NUL-terminated names longer than 8 characters
// A name of at most 8 characters sits in its 8-byte field (NUL-padded, no
// NUL when it is exactly 8 long); a longer one is in the string table and
// its field holds four zero bytes and the offset from the table's start.
// No relocation or line-number entries are written.
//
// Context: host tool; pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nvtools {

// Section flags (s_flags).
constexpr uint32_t kStypCopy = 0x0010;  // copy section: kept in the file, not loaded
constexpr uint32_t kStypText = 0x0020;  // executable code
constexpr uint32_t kStypData = 0x0040;  // initialised data
constexpr uint32_t kStypBss = 0x0080;   // uninitialised data

// File header flags (f_flags).
constexpr uint16_t kFileRelocStripped = 0x0001;
constexpr uint16_t kFileExecutable = 0x0002;
constexpr uint16_t kFileLinesStripped = 0x0004;
constexpr uint16_t kFileLocalSymsStripped = 0x0008;
constexpr uint16_t kFileLittleEndian = 0x0100;

constexpr uint16_t kCoffVersion = 0x00C2;
constexpr uint16_t kTargetC6000 = 0x0099;
constexpr uint16_t kOptionalMagic = 0x0108;
constexpr uint32_t kFileHeaderBytes = 22;
constexpr uint32_t kOptionalHeaderBytes = 28;
constexpr uint32_t kSectionHeaderBytes = 48;
constexpr uint32_t kSymbolBytes = 18;

// Symbol storage classes.
constexpr uint8_t kClassExternal = 2;

struct CoffSection {
  std::string name;
  uint32_t address = 0;  // physical = virtual address
  uint32_t flags = 0;
  uint32_t size = 0;          // bytes
  std::vector<uint8_t> data;  // raw data: empty for .bss-like and empty sections
  uint16_t page = 0;
};

struct CoffSymbol {
  std::string name;
  uint32_t value = 0;
  int16_t section = 0;  // 1-based section number
  uint8_t storage_class = kClassExternal;
};

struct CoffImage {
  uint32_t timestamp = 0;
  uint16_t flags = 0;
  uint16_t version_stamp = 0;
  uint32_t entry = 0;
  uint32_t text_start = 0;
  uint32_t data_start = 0;
  std::vector<CoffSection> sections;
  std::vector<CoffSymbol> symbols;
};

// The file's bytes. The optional header's sizes are the sums of the
// sections' sizes by kind (code, initialised data, uninitialised data).
std::vector<uint8_t> WriteCoff(const CoffImage& image);

}  // namespace nvtools
