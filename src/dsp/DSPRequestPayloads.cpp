// DSPRequestPayloads.cpp - the payloads of the DSP requests (see
// DSPRequestPayloads.h).
//
// Context: the owner of the DSP lock.
// Depends on: DSPMessage.h.
#include "dsp/DSPRequestPayloads.h"

#include "dsp/DSPMessage.h"

namespace NV3318 {

uint32_t DSPBuildRequestPayload(uint32_t id, const sDSPRequestParameters& parameters,
                                uint32_t* message, uint32_t* variableBytes, uint32_t* unitIndex) {
  (void)parameters;
  (void)message;
  (void)unitIndex;
  *variableBytes = 0;
  switch (id) {
    case GET_SEARCH_RESULT:
    case TRIGGER:
    case ABORT:
    case REQUEST_SIGNAL:
    case RELEASE_SIGNAL:
      return kDSPOk;  // header only
    default:
      return kDSPNotAllowed;
  }
}

}  // namespace NV3318
