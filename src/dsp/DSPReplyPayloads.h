// DSPReplyPayloads.h - the payloads of the DSP's replies: pure decoders
// over a reply as it lies in the host's reply buffer.
//
// Each decoder reads fixed words of the reply buffer (which always holds at
// least the reply's fixed length), so it never reads outside the buffer.
//
// Context: any thread (pure).
// Depends on: DSPMessage.h.
#pragma once

#include <cstdint>

namespace NV3318 {

// SYSTEM_READY: the DSP program's and the CPLD's versions (low halves of the
// words at bytes 24, 28, 32 and 36).
struct sDSPVersions {
  uint16_t dspMajor = 0;
  uint16_t dspMinor = 0;
  uint16_t cpldMajor = 0;
  uint16_t cpldMinor = 0;
};
sDSPVersions DSPDecodeVersions(const uint32_t* reply);

// RETURN_SEARCH_RESULT: the double at bytes 24-31.
double DSPDecodeSearchResult(const uint32_t* reply);

// RETURN_TRIGGER_OUT: the word at bytes 24-27 is not 0.
bool DSPDecodeTriggerOutResult(const uint32_t* reply);

}  // namespace NV3318
