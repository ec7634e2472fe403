// CTMS320C67xxCoffParser.h - reader of TI COFF executables for the
// TMS320C6000 family (COFF version 2, target ID 0x0099, optional-header
// magic 0x0108), as described in TI's "Common Object File Format"
// application report (SPRAAO8).
//
// The reader checks the file header and the optional header, walks the
// section headers in file order and hands the raw data of every loadable
// section to its derived class: whole words in chunks of at most 1024
// (LoadSection), and the last 1 to 3 bytes of a section whose size is not a
// multiple of 4 as one partial word (LoadPartialWord), so that the derived
// class can merge them into the word already in place. It knows nothing
// about where the words go: the DSP program loader writes them into the
// DSP (CNV3318DSPLoader), nv-coffdump only records them.
//
// A section is loadable when its flags have STYP_TEXT (0x20) or STYP_DATA
// (0x40), not STYP_COPY (0x10), and its size is greater than 0 as a signed
// value. Its physical and virtual addresses must be equal.
//
// The file is read through a byte source: the flash file layer for a
// firmware path (Parse(fileName)), or any other source (host tools, fuzz
// targets). Every field is little-endian and read on its own. Every read is
// bounded by the file's size: section data, section names in the string
// table and the headers themselves never reach past its end; a malformed
// file fails with the message of the read that cannot be made.
//
// Failures throw CCOFFParserException with one of the reader's messages;
// sections handed over before the failure stay where they were placed.
//
// Context: one thread at a time per object; an object serves one parse.
// Depends on: platform/files.h, CCOFFParserException.h.
// Limits: relocation, line-number and symbol entries are not read; the
// string table is used for long section names only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace NV3318 {

// File header (22 bytes at offset 0).
struct sCoffFileHeader {
  uint16_t versionId = 0;
  uint16_t sectionCount = 0;
  uint32_t timeStamp = 0;
  uint32_t symbolTablePosition = 0;
  uint32_t symbolCount = 0;
  uint16_t optionalHeaderSize = 0;
  uint16_t flags = 0;
  uint16_t targetId = 0;
};

// Optional header (28 bytes at offset 22, read whatever the size field says).
struct sCoffOptionalHeader {
  uint16_t magic = 0;
  uint16_t versionStamp = 0;
  uint32_t codeSize = 0;
  uint32_t dataSize = 0;
  uint32_t bssSize = 0;
  uint32_t entryPoint = 0;
  uint32_t codeStart = 0;
  uint32_t dataStart = 0;
};

// One section header (48 bytes each, from offset 50); the line-number
// fields and the reserved half-word are skipped.
struct sCoffSectionHeader {
  std::string name;
  uint32_t physicalAddress = 0;
  uint32_t virtualAddress = 0;
  uint32_t size = 0;
  uint32_t rawDataPosition = 0;
  uint32_t relocationPosition = 0;
  uint32_t relocationCount = 0;
  uint32_t flags = 0;
  uint16_t page = 0;
};

// Where the reader's bytes come from: a file of known size read at any
// offset.
class CCoffByteSource {
 public:
  virtual ~CCoffByteSource() = default;
  virtual uint64_t Size() const = 0;
  // Read exactly `bytes` bytes at `offset`; false when that cannot be done.
  virtual bool ReadAt(uint64_t offset, void* buffer, size_t bytes) = 0;
};

class CTMS320C67xxCoffParser {
 public:
  static constexpr uint16_t kTargetId = 0x0099;       // TMS320C6000
  static constexpr uint16_t kOptionalMagic = 0x0108;  // executable optional header
  static constexpr uint32_t kChunkWords = 1024;       // words per LoadSection call
  static constexpr uint32_t kFileHeaderBytes = 22;
  static constexpr uint32_t kOptionalHeaderBytes = 28;
  static constexpr uint32_t kSectionHeaderBytes = 48;
  static constexpr uint32_t kSymbolEntryBytes = 18;

  CTMS320C67xxCoffParser();
  virtual ~CTMS320C67xxCoffParser();
  CTMS320C67xxCoffParser(const CTMS320C67xxCoffParser&) = delete;
  CTMS320C67xxCoffParser& operator=(const CTMS320C67xxCoffParser&) = delete;

  // Read the file at a firmware path ("/romfs/...") through the flash file
  // layer and hand over every loadable section. True, or throws
  // CCOFFParserException ("Cannot open the file." when it cannot be opened).
  bool Parse(const char* fileName);
  // The same over any byte source.
  bool Parse(CCoffByteSource& source);

  // What the last parse read (complete after a successful parse).
  const sCoffFileHeader& GetFileHeader() const { return m_fileHeader; }
  const sCoffOptionalHeader& GetOptionalHeader() const { return m_optionalHeader; }
  const std::vector<sCoffSectionHeader>& GetSectionHeaders() const { return m_sections; }

  // True when the section's data is handed over.
  static bool IsLoadable(const sCoffSectionHeader& section);

 protected:
  // Place `words` at DSP address `address`; false when they were not placed
  // (the parse then fails with "Could not load section.").
  virtual bool LoadSection(uint32_t address, const std::vector<uint32_t>& words) = 0;
  // Place the bytes of `value` selected by `byteMask` (0x000000FF,
  // 0x0000FFFF or 0x00FFFFFF: the section's last 1 to 3 bytes, lowest
  // address in the lowest byte) into the word at `address`, keeping its
  // other bytes; false when that failed.
  virtual bool LoadPartialWord(uint32_t address, uint32_t value, uint32_t byteMask) = 0;

 private:
  // Reads the file with a position of its own, every read bounded by the
  // file's size.
  class CCoffFileStreamer {
   public:
    explicit CCoffFileStreamer(CCoffByteSource& source) : m_source(source) {}
    uint64_t Size() const { return m_source.Size(); }
    void ReadExact(void* buffer, size_t bytes);
    uint8_t Read();
    uint64_t SetPosition(uint64_t position);
    uint16_t ReadU16();
    uint32_t ReadU32();
    void ReadWords(uint64_t position, std::vector<uint32_t>& words, uint32_t count);
    std::string ReadSectionName(uint64_t stringTablePosition);

   private:
    CCoffByteSource& m_source;
    uint64_t m_position = 0;
  };

  void ReadFileHeader(CCoffFileStreamer& file);
  void ReadOptionalHeader(CCoffFileStreamer& file);
  sCoffSectionHeader ReadSectionHeader(CCoffFileStreamer& file);
  void LoadNextSection(CCoffFileStreamer& file);

  sCoffFileHeader m_fileHeader;
  sCoffOptionalHeader m_optionalHeader;
  uint64_t m_stringTablePosition = 0;
  std::vector<sCoffSectionHeader> m_sections;
  std::vector<uint32_t> m_words;  // one chunk at a time
};

}  // namespace NV3318
