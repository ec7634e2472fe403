// CoffImage.cpp - the byte layout of a TI C6000 COFF executable.
//
// Every multi-byte field is written little-endian by one helper pair.

#include "nvtools/CoffImage.h"

#include <cstring>

namespace nvtools {
namespace {

class LittleEndianWriter {
 public:
  explicit LittleEndianWriter(std::vector<uint8_t>& out) : m_out(out) {}
  void u8(uint8_t v) { m_out.push_back(v); }
  void u16(uint16_t v) {
    for (int i = 0; i < 2; ++i) m_out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) m_out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void bytes(const std::vector<uint8_t>& b) { m_out.insert(m_out.end(), b.begin(), b.end()); }
  void pad_to(size_t multiple) {
    while (m_out.size() % multiple != 0) m_out.push_back(0);
  }
  size_t size() const { return m_out.size(); }

 private:
  std::vector<uint8_t>& m_out;
};

// The string table (its size word first) and where each long name sits.
class StringTable {
 public:
  // The 8-byte name field: the short name itself, or zeros and an offset.
  void name_field(const std::string& name, LittleEndianWriter& w) {
    if (name.size() <= 8) {
      for (size_t i = 0; i < 8; ++i) w.u8(i < name.size() ? static_cast<uint8_t>(name[i]) : 0);
      return;
    }
    w.u32(0);
    w.u32(add(name));
  }
  void write(LittleEndianWriter& w) const {
    w.u32(static_cast<uint32_t>(4 + m_text.size()));
    w.bytes(m_text);
  }

 private:
  uint32_t add(const std::string& name) {
    const uint32_t offset = static_cast<uint32_t>(4 + m_text.size());
    m_text.insert(m_text.end(), name.begin(), name.end());
    m_text.push_back(0);
    return offset;
  }
  std::vector<uint8_t> m_text;
};

}  // namespace

std::vector<uint8_t> WriteCoff(const CoffImage& image) {
  const uint32_t sectionCount = static_cast<uint32_t>(image.sections.size());
  const uint32_t headersEnd =
      kFileHeaderBytes + kOptionalHeaderBytes + kSectionHeaderBytes * sectionCount;

  // Raw data positions, 4-byte aligned after the headers.
  std::vector<uint32_t> dataAt(sectionCount, 0);
  uint32_t at = (headersEnd + 3u) & ~3u;
  for (uint32_t i = 0; i < sectionCount; ++i) {
    const CoffSection& s = image.sections[i];
    if (s.data.empty()) continue;
    dataAt[i] = at;
    at = (at + static_cast<uint32_t>(s.data.size()) + 3u) & ~3u;
  }
  const uint32_t symbolTableAt = at;

  uint32_t tsize = 0, dsize = 0, bsize = 0;
  for (const CoffSection& s : image.sections) {
    if ((s.flags & kStypText) != 0) tsize += s.size;
    if ((s.flags & kStypData) != 0) dsize += s.size;
    if ((s.flags & kStypBss) != 0) bsize += s.size;
  }

  std::vector<uint8_t> out;
  LittleEndianWriter w(out);
  StringTable strings;

  // File header.
  w.u16(kCoffVersion);
  w.u16(static_cast<uint16_t>(sectionCount));
  w.u32(image.timestamp);
  w.u32(symbolTableAt);
  w.u32(static_cast<uint32_t>(image.symbols.size()));
  w.u16(static_cast<uint16_t>(kOptionalHeaderBytes));
  w.u16(image.flags);
  w.u16(kTargetC6000);

  // Optional header.
  w.u16(kOptionalMagic);
  w.u16(image.version_stamp);
  w.u32(tsize);
  w.u32(dsize);
  w.u32(bsize);
  w.u32(image.entry);
  w.u32(image.text_start);
  w.u32(image.data_start);

  // Section headers.
  for (uint32_t i = 0; i < sectionCount; ++i) {
    const CoffSection& s = image.sections[i];
    strings.name_field(s.name, w);
    w.u32(s.address);  // physical
    w.u32(s.address);  // virtual
    w.u32(s.size);
    w.u32(dataAt[i]);
    w.u32(0);  // relocation entries
    w.u32(0);  // line-number entries
    w.u32(0);  // relocation count
    w.u32(0);  // line-number count
    w.u32(s.flags);
    w.u16(0);  // reserved
    w.u16(s.page);
  }

  // Raw data.
  for (uint32_t i = 0; i < sectionCount; ++i) {
    const CoffSection& s = image.sections[i];
    if (s.data.empty()) continue;
    w.pad_to(4);
    w.bytes(s.data);
  }
  w.pad_to(4);

  // Symbol table, then the string table.
  for (const CoffSymbol& sym : image.symbols) {
    strings.name_field(sym.name, w);
    w.u32(sym.value);
    w.u16(static_cast<uint16_t>(sym.section));
    w.u16(0);  // type
    w.u8(sym.storage_class);
    w.u8(0);  // auxiliary entries
  }
  strings.write(w);
  return out;
}

}  // namespace nvtools
