// fuzz_coff_parser.cpp - libFuzzer target for the TI COFF program reader.
//
// Each input is a COFF file read through the reader's byte-source seam. The
// reader must either refuse it with its exception or hand over every
// loadable section exactly: chunks of at most 1024 words at consecutive
// addresses, then at most one partial word with a 1-, 2- or 3-byte mask, in
// all size / 4 words and size % 4 bytes, every byte taken from inside the
// file. ASan reports any read past the input.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dsp/CCOFFParserException.h"
#include "dsp/CTMS320C67xxCoffParser.h"

namespace {

using NV3318::CTMS320C67xxCoffParser;

class InputSource : public NV3318::CCoffByteSource {
 public:
  InputSource(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  uint64_t Size() const override { return m_size; }
  bool ReadAt(uint64_t offset, void* buffer, size_t bytes) override {
    if (offset > m_size || bytes > m_size - offset) return false;
    if (bytes > 0) std::memcpy(buffer, m_data + offset, bytes);
    return true;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
};

struct Handed {
  uint32_t address;
  uint32_t words;
  uint32_t mask;  // 0 for a chunk
};

class CheckingParser : public CTMS320C67xxCoffParser {
 public:
  std::vector<Handed> handed;

 protected:
  bool LoadSection(uint32_t address, const std::vector<uint32_t>& words) override {
    if (words.empty() || words.size() > kChunkWords) abort();
    handed.push_back({address, static_cast<uint32_t>(words.size()), 0});
    return true;
  }
  bool LoadPartialWord(uint32_t address, uint32_t value, uint32_t byteMask) override {
    if (byteMask != 0xFFu && byteMask != 0xFFFFu && byteMask != 0xFFFFFFu) abort();
    if ((value & ~byteMask) != 0) abort();
    handed.push_back({address, 0, byteMask});
    return true;
  }
};

uint32_t MaskBytes(uint32_t mask) { return mask == 0xFFu ? 1 : mask == 0xFFFFu ? 2 : 3; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputSource source(data, size);
  CheckingParser parser;
  try {
    if (!parser.Parse(source)) abort();
  } catch (const NV3318::CCOFFParserException&) {
    return 0;
  }

  // Replay the sections: what was handed must add up, section by section.
  size_t at = 0;
  for (const NV3318::sCoffSectionHeader& s : parser.GetSectionHeaders()) {
    if (s.physicalAddress != s.virtualAddress) abort();
    if (!CTMS320C67xxCoffParser::IsLoadable(s)) continue;
    if (static_cast<uint64_t>(s.rawDataPosition) + s.size > size) abort();
    uint32_t words = 0;
    while (at < parser.handed.size() && parser.handed[at].mask == 0 && words < s.size / 4) {
      if (parser.handed[at].address != s.physicalAddress + 4 * words) abort();
      words += parser.handed[at].words;
      ++at;
    }
    if (words != s.size / 4) abort();
    if (s.size % 4 != 0) {
      if (at >= parser.handed.size() || parser.handed[at].mask == 0) abort();
      if (MaskBytes(parser.handed[at].mask) != s.size % 4) abort();
      if (parser.handed[at].address != s.physicalAddress + (s.size & ~3u)) abort();
      ++at;
    }
  }
  if (at != parser.handed.size()) abort();
  return 0;
}
