// CTMS320C67xxCoffParser.cpp - reader of TI COFF executables for the
// TMS320C6000 family (see CTMS320C67xxCoffParser.h).
//
// Context: the thread that loads the DSP program (or a host tool).
// Depends on: platform/files.h, CCOFFParserException.h.
#include "dsp/CTMS320C67xxCoffParser.h"

#include <algorithm>
#include <climits>

#include "dsp/CCOFFParserException.h"
#include "platform/byte_order.h"
#include "platform/files.h"

namespace NV3318 {

namespace {

const char kCannotOpen[] = "Cannot open the file.";
const char kCannotReadLength[] = "Cannot read the specified length from file.";
const char kCannotRead[] = "Cannot read from the specified file.";
const char kWrongTarget[] = "COFF file isn't compiled for our DSP target.";
const char kWrongMagic[] = "Invalid COFF Magic Number.";
const char kVirtualAddress[] =
    "Current implementation of the COFF reader doesn't handle virtual addresses.";
const char kCannotLoad[] = "Could not load section.";

// Section flags (TI COFF, SPRAAO8 table 4).
constexpr uint32_t kStypCopy = 0x10;
constexpr uint32_t kStypText = 0x20;
constexpr uint32_t kStypData = 0x40;

constexpr uint32_t kChunkBytes = CTMS320C67xxCoffParser::kChunkWords * 4;

// A file of the flash file layer, closed when the object goes.
class CCoffFlashFile : public CCoffByteSource {
 public:
  ~CCoffFlashFile() override {
    if (m_fd >= 0) plat::fs::close(m_fd);
  }

  // Open the file and note its size; false when it cannot be used.
  bool Open(const char* name) {
    if (name == nullptr) return false;
    m_fd = plat::fs::open(name, plat::fs::kRead);
    if (m_fd < 0) return false;
    const long end = plat::fs::seek(m_fd, 0, plat::fs::Whence::kEnd);
    if (end < 0 || plat::fs::seek(m_fd, 0, plat::fs::Whence::kSet) != 0) return false;
    m_size = static_cast<uint64_t>(end);
    return true;
  }

  uint64_t Size() const override { return m_size; }

  bool ReadAt(uint64_t offset, void* buffer, size_t bytes) override {
    if (offset > m_size || bytes > m_size - offset || offset > static_cast<uint64_t>(LONG_MAX)) {
      return false;
    }
    if (plat::fs::seek(m_fd, static_cast<long>(offset), plat::fs::Whence::kSet) < 0) return false;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    while (bytes > 0) {
      const long got = plat::fs::read(m_fd, out, bytes);
      if (got <= 0) return false;
      out += got;
      bytes -= static_cast<size_t>(got);
    }
    return true;
  }

 private:
  int m_fd = -1;
  uint64_t m_size = 0;
};

}  // namespace

// ------------------------------------------------------ the file reader --

void CTMS320C67xxCoffParser::CCoffFileStreamer::ReadExact(void* buffer, size_t bytes) {
  if (!m_source.ReadAt(m_position, buffer, bytes)) throw CCOFFParserException(kCannotReadLength);
  m_position += bytes;
}

uint8_t CTMS320C67xxCoffParser::CCoffFileStreamer::Read() {
  uint8_t byte = 0;
  if (!m_source.ReadAt(m_position, &byte, 1)) throw CCOFFParserException(kCannotRead);
  ++m_position;
  return byte;
}

// Move to a position; returns the previous one. A position past the end is
// allowed here: the next read there fails.
uint64_t CTMS320C67xxCoffParser::CCoffFileStreamer::SetPosition(uint64_t position) {
  const uint64_t previous = m_position;
  m_position = position;
  return previous;
}

uint16_t CTMS320C67xxCoffParser::CCoffFileStreamer::ReadU16() {
  uint8_t b[2];
  ReadExact(b, sizeof b);
  return plat::load_le16(b);
}

uint32_t CTMS320C67xxCoffParser::CCoffFileStreamer::ReadU32() {
  uint8_t b[4];
  ReadExact(b, sizeof b);
  return plat::load_le32(b);
}

// `count` little-endian words at `position`; the reading position is kept.
void CTMS320C67xxCoffParser::CCoffFileStreamer::ReadWords(uint64_t position,
                                                          std::vector<uint32_t>& words,
                                                          uint32_t count) {
  const uint64_t previous = SetPosition(position);
  std::vector<uint8_t> bytes(static_cast<size_t>(count) * 4);
  ReadExact(bytes.data(), bytes.size());
  words.clear();
  for (uint32_t i = 0; i < count; ++i) words.push_back(plat::load_le32(&bytes[4 * i]));
  SetPosition(previous);
}

// The 8-byte name field: the name itself, or (first four bytes 0) an offset
// into the string table where the name runs to its NUL or to the end of the
// file. The reading position continues behind the name field.
std::string CTMS320C67xxCoffParser::CCoffFileStreamer::ReadSectionName(
    uint64_t stringTablePosition) {
  uint8_t field[8];
  ReadExact(field, sizeof field);
  if (field[0] != 0 || field[1] != 0 || field[2] != 0 || field[3] != 0) {
    const uint8_t* end = std::find(field, field + sizeof field, uint8_t{0});
    return std::string(reinterpret_cast<const char*>(field), static_cast<size_t>(end - field));
  }

  const uint64_t previous = SetPosition(stringTablePosition + plat::load_le32(field + 4));
  std::string name;
  name.push_back(static_cast<char>(Read()));  // a name must start inside the file
  if (name.back() == '\0') {
    name.clear();
  } else {
    // The rest in blocks, up to the NUL or the end of the file.
    uint8_t block[256];
    for (;;) {
      const uint64_t left = Size() - std::min(Size(), m_position);
      if (left == 0) break;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof block));
      if (!m_source.ReadAt(m_position, block, n)) throw CCOFFParserException(kCannotRead);
      const uint8_t* nul = std::find(block, block + n, uint8_t{0});
      name.append(reinterpret_cast<const char*>(block), static_cast<size_t>(nul - block));
      m_position += n;
      if (nul != block + n) break;
    }
  }
  SetPosition(previous);
  return name;
}

// ------------------------------------------------------------- parsing --

CTMS320C67xxCoffParser::CTMS320C67xxCoffParser() = default;
CTMS320C67xxCoffParser::~CTMS320C67xxCoffParser() = default;

bool CTMS320C67xxCoffParser::IsLoadable(const sCoffSectionHeader& section) {
  return (section.flags & (kStypText | kStypData)) != 0 && (section.flags & kStypCopy) == 0 &&
         static_cast<int32_t>(section.size) > 0;
}

bool CTMS320C67xxCoffParser::Parse(const char* fileName) {
  CCoffFlashFile file;
  if (!file.Open(fileName)) throw CCOFFParserException(kCannotOpen);
  return Parse(file);  // the file closes when `file` goes, also on a throw
}

bool CTMS320C67xxCoffParser::Parse(CCoffByteSource& source) {
  m_fileHeader = sCoffFileHeader();
  m_optionalHeader = sCoffOptionalHeader();
  m_sections.clear();
  m_words.reserve(kChunkWords);

  CCoffFileStreamer file(source);
  ReadFileHeader(file);
  ReadOptionalHeader(file);
  for (uint32_t i = 0; i < m_fileHeader.sectionCount; ++i) LoadNextSection(file);
  return true;
}

void CTMS320C67xxCoffParser::ReadFileHeader(CCoffFileStreamer& file) {
  sCoffFileHeader& h = m_fileHeader;
  h.versionId = file.ReadU16();
  h.sectionCount = file.ReadU16();
  h.timeStamp = file.ReadU32();
  h.symbolTablePosition = file.ReadU32();
  h.symbolCount = file.ReadU32();
  h.optionalHeaderSize = file.ReadU16();
  h.flags = file.ReadU16();
  h.targetId = file.ReadU16();
  if (h.targetId != kTargetId) throw CCOFFParserException(kWrongTarget);
  // Formed in 64 bits: a large symbol count cannot wrap it back into the file.
  m_stringTablePosition = static_cast<uint64_t>(h.symbolTablePosition) +
                          static_cast<uint64_t>(kSymbolEntryBytes) * h.symbolCount;
}

void CTMS320C67xxCoffParser::ReadOptionalHeader(CCoffFileStreamer& file) {
  sCoffOptionalHeader& o = m_optionalHeader;
  o.magic = file.ReadU16();
  o.versionStamp = file.ReadU16();
  o.codeSize = file.ReadU32();
  o.dataSize = file.ReadU32();
  o.bssSize = file.ReadU32();
  o.entryPoint = file.ReadU32();
  o.codeStart = file.ReadU32();
  o.dataStart = file.ReadU32();
  if (o.magic != kOptionalMagic) throw CCOFFParserException(kWrongMagic);
}

sCoffSectionHeader CTMS320C67xxCoffParser::ReadSectionHeader(CCoffFileStreamer& file) {
  sCoffSectionHeader s;
  s.name = file.ReadSectionName(m_stringTablePosition);
  s.physicalAddress = file.ReadU32();
  s.virtualAddress = file.ReadU32();
  s.size = file.ReadU32();
  s.rawDataPosition = file.ReadU32();
  s.relocationPosition = file.ReadU32();
  (void)file.ReadU32();  // line-number entries' position
  s.relocationCount = file.ReadU32();
  (void)file.ReadU32();  // line-number entries' count
  s.flags = file.ReadU32();
  (void)file.ReadU16();  // reserved
  s.page = file.ReadU16();
  if (s.physicalAddress != s.virtualAddress) throw CCOFFParserException(kVirtualAddress);
  return s;
}

// One section header, and for a loadable section its data: whole 1024-word
// chunks, the remaining words, then the last 1 to 3 bytes as a partial word.
void CTMS320C67xxCoffParser::LoadNextSection(CCoffFileStreamer& file) {
  m_sections.push_back(ReadSectionHeader(file));
  const sCoffSectionHeader& s = m_sections.back();
  if (!IsLoadable(s)) return;

  // The whole section must lie in the file before any of it is handed over.
  const uint64_t position = s.rawDataPosition;
  if (position > file.Size() || s.size > file.Size() - position) {
    throw CCOFFParserException(kCannotReadLength);
  }

  const uint32_t fullChunks = s.size / kChunkBytes;
  for (uint32_t k = 0; k < fullChunks; ++k) {
    file.ReadWords(position + static_cast<uint64_t>(kChunkBytes) * k, m_words, kChunkWords);
    if (!LoadSection(s.physicalAddress + kChunkBytes * k, m_words)) {
      throw CCOFFParserException(kCannotLoad);
    }
  }
  const uint32_t restWords = (s.size / 4) % kChunkWords;
  if (restWords != 0) {
    file.ReadWords(position + static_cast<uint64_t>(kChunkBytes) * fullChunks, m_words, restWords);
    if (!LoadSection(s.physicalAddress + kChunkBytes * fullChunks, m_words)) {
      throw CCOFFParserException(kCannotLoad);
    }
  }
  const uint32_t tailBytes = s.size % 4;
  if (tailBytes != 0) {
    const uint32_t wholeBytes = s.size - tailBytes;
    uint8_t tail[4] = {0, 0, 0, 0};
    const uint64_t previous = file.SetPosition(position + wholeBytes);
    file.ReadExact(tail, tailBytes);
    file.SetPosition(previous);
    const uint32_t mask = (1u << (8 * tailBytes)) - 1;
    if (!LoadPartialWord(s.physicalAddress + wholeBytes, plat::load_le32(tail), mask)) {
      throw CCOFFParserException(kCannotLoad);
    }
  }
}

}  // namespace NV3318
