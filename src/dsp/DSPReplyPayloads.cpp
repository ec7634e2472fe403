// DSPReplyPayloads.cpp - decoders of the DSP's replies (see
// DSPReplyPayloads.h).
//
// Context: any thread. Depends on DSPMessage.h.
#include "dsp/DSPReplyPayloads.h"

#include "dsp/DSPMessage.h"

namespace NV3318 {

sDSPVersions DSPDecodeVersions(const uint32_t* reply) {
  sDSPVersions v;
  v.dspMajor = static_cast<uint16_t>(reply[6]);
  v.dspMinor = static_cast<uint16_t>(reply[7]);
  v.cpldMajor = static_cast<uint16_t>(reply[8]);
  v.cpldMinor = static_cast<uint16_t>(reply[9]);
  return v;
}

double DSPDecodeSearchResult(const uint32_t* reply) { return DSPGetDouble(reply + 6); }

bool DSPDecodeTriggerOutResult(const uint32_t* reply) { return reply[6] != 0; }

}  // namespace NV3318
