// CNV3318DSPLoader.cpp - the DSP program loader (see CNV3318DSPLoader.h).
//
// Context: the acquisition thread.
// Depends on: board/board_hpi.h, parameters/CLogger.h.
#include "dsp/CNV3318DSPLoader.h"

#include <cstddef>
#include <type_traits>

#include "board/board_hpi.h"
#include "parameters/CLogger.h"

namespace NV3318 {

namespace {

using ssize_type = std::make_signed_t<size_t>;

}  // namespace

bool CNV3318DSPLoader::LoadSection(uint32_t address, const std::vector<uint32_t>& words) {
  const uint32_t count = static_cast<uint32_t>(words.size());
  Logger.Printf("Loading code at 0x%08X , size %zd bytes\n", address,
                static_cast<ssize_type>(4 * static_cast<size_t>(count)));
  hpi_write_block(address, words.data(), count);
  // Reads each word back at its byte address, four apart, and gives up at the first mismatch,
  // leaving the section written. An empty section returns true.
  for (uint32_t i = 0; i < count; ++i) {
    if (hpi_read_word(address + 4 * i) != words[i]) return false;
  }
  return true;
}

bool CNV3318DSPLoader::LoadPartialWord(uint32_t address, uint32_t value, uint32_t byteMask) {
  // This size only feeds the log line; the merge below relies on the mask alone.
  const size_t bytes = byteMask == 0xFFu ? 1 : byteMask == 0xFFFFu ? 2 : 3;
  Logger.Printf("Loading code at 0x%08X , size %zd bytes\n", address,
                static_cast<ssize_type>(bytes));
  // Bytes outside the mask keep their memory contents: 0x11223344 merged with 0xAABBCCDD under
  // mask 0xFFFF gives 0x1122CCDD.
  const uint32_t merged = (hpi_read_word(address) & ~byteMask) | (value & byteMask);
  hpi_write_word(address, merged);
  // Compares the whole word, so the preserved bytes are verified too.
  return hpi_read_word(address) == merged;
}

}  // namespace NV3318
