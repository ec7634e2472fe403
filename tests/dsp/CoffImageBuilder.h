// CoffImageBuilder.h - test support: TI COFF images for the TMS320C6000
// (version 2 layout, SPRAAO8) built in memory, and byte sources over them.
//
// Layout of a built image: file header (22 bytes), optional header (28),
// the section headers (48 each), every section's raw data in order, the
// symbol table (symbolCount zeroed 18-byte entries) and the string table (a
// 4-byte size, then the names longer than 8 characters, each with its NUL).
// Every field can be overridden to make malformed files.
//
// Context: test threads. Depends on dsp/CTMS320C67xxCoffParser.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "dsp/CTMS320C67xxCoffParser.h"

namespace dsptest {

struct sCoffSectionSpec {
  std::string name = ".text";
  uint32_t address = 0;
  std::optional<uint32_t> virtualAddress;  // default: the address
  uint32_t flags = 0x20;
  std::vector<uint8_t> data;
  std::optional<uint32_t> size;             // default: data.size()
  std::optional<uint32_t> rawDataPosition;  // default: where the data is placed
  uint32_t relocationPosition = 0;
  uint32_t relocationCount = 0;
  uint16_t page = 0;
};

struct CoffImageBuilder {
  uint16_t versionId = 0x00C2;
  std::optional<uint16_t> sectionCount;  // default: sections.size()
  uint32_t timeStamp = 0x5F000000;
  uint32_t symbolCount = 2;
  std::optional<uint32_t> symbolTablePosition;  // default: behind the data
  uint16_t optionalHeaderSize = 28;
  uint16_t flags = 0x0103;
  uint16_t targetId = 0x0099;
  uint16_t magic = 0x0108;
  uint16_t versionStamp = 0x0190;
  uint32_t entryPoint = 0x00000400;
  uint32_t codeStart = 0x00000400;
  uint32_t dataStart = 0x00008000;
  std::vector<sCoffSectionSpec> sections;

  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> out;
    const size_t dataStartAt = 50 + 48 * sections.size();
    // Raw data positions and the string table.
    std::vector<uint32_t> positions;
    size_t at = dataStartAt;
    uint32_t codeSize = 0;
    uint32_t dataSize = 0;
    for (const sCoffSectionSpec& s : sections) {
      positions.push_back(static_cast<uint32_t>(at));
      at += s.data.size();
      if (s.flags & 0x20) codeSize += static_cast<uint32_t>(s.data.size());
      if (s.flags & 0x40) dataSize += static_cast<uint32_t>(s.data.size());
    }
    const uint32_t symbolTable = symbolTablePosition.value_or(static_cast<uint32_t>(at));
    std::vector<uint8_t> strings(4, 0);
    std::vector<uint32_t> nameOffsets;
    for (const sCoffSectionSpec& s : sections) {
      if (s.name.size() > 8) {
        nameOffsets.push_back(static_cast<uint32_t>(strings.size()));
        strings.insert(strings.end(), s.name.begin(), s.name.end());
        strings.push_back(0);
      } else {
        nameOffsets.push_back(0);
      }
    }
    Put32(strings, 0, static_cast<uint32_t>(strings.size()));

    Add16(out, versionId);
    Add16(out, sectionCount.value_or(static_cast<uint16_t>(sections.size())));
    Add32(out, timeStamp);
    Add32(out, symbolTable);
    Add32(out, symbolCount);
    Add16(out, optionalHeaderSize);
    Add16(out, flags);
    Add16(out, targetId);

    Add16(out, magic);
    Add16(out, versionStamp);
    Add32(out, codeSize);
    Add32(out, dataSize);
    Add32(out, 0);
    Add32(out, entryPoint);
    Add32(out, codeStart);
    Add32(out, dataStart);

    for (size_t i = 0; i < sections.size(); ++i) {
      const sCoffSectionSpec& s = sections[i];
      uint8_t name[8] = {};
      if (s.name.size() > 8) {
        Put32Raw(name + 4, nameOffsets[i]);
      } else {
        std::memcpy(name, s.name.data(), s.name.size());
      }
      out.insert(out.end(), name, name + 8);
      Add32(out, s.address);
      Add32(out, s.virtualAddress.value_or(s.address));
      Add32(out, s.size.value_or(static_cast<uint32_t>(s.data.size())));
      Add32(out, s.rawDataPosition.value_or(positions[i]));
      Add32(out, s.relocationPosition);
      Add32(out, 0x11111111);  // line numbers: skipped by the reader
      Add32(out, s.relocationCount);
      Add32(out, 0x22222222);
      Add32(out, s.flags);
      Add16(out, 0x3333);  // reserved
      Add16(out, s.page);
    }
    for (const sCoffSectionSpec& s : sections) out.insert(out.end(), s.data.begin(), s.data.end());
    out.resize(std::max<size_t>(out.size(), symbolTable), 0);
    out.resize(out.size() + 18 * static_cast<size_t>(symbolCount), 0);
    out.insert(out.end(), strings.begin(), strings.end());
    return out;
  }

  static void Add16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
  }
  static void Add32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
  }
  static void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { Put32Raw(&v[at], x); }
  static void Put32Raw(uint8_t* p, uint32_t x) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(x >> (8 * i));
  }
};

// Bytes 0, 1, 2, ... of a section's data (mod 251, so words differ).
inline std::vector<uint8_t> PatternBytes(size_t count, uint8_t seed = 1) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + seed) % 251);
  return bytes;
}

// Little-endian word `index` of a byte vector.
inline uint32_t WordAt(const std::vector<uint8_t>& bytes, size_t index) {
  uint32_t w = 0;
  for (int i = 3; i >= 0; --i) w = (w << 8) | bytes[4 * index + static_cast<size_t>(i)];
  return w;
}

// An image in memory as the reader's byte source.
class MemoryCoffSource : public NV3318::CCoffByteSource {
 public:
  explicit MemoryCoffSource(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
  uint64_t Size() const override { return m_bytes.size(); }
  bool ReadAt(uint64_t offset, void* buffer, size_t bytes) override {
    if (offset > m_bytes.size() || bytes > m_bytes.size() - offset) return false;
    if (bytes > 0) std::memcpy(buffer, m_bytes.data() + offset, bytes);
    return true;
  }

 private:
  std::vector<uint8_t> m_bytes;
};

}  // namespace dsptest
