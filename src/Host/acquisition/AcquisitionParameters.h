// AcquisitionParameters.h - the acquisition's parts of the mode defaults,
// the reference-clock selection (INPut:CLOCk) and *RST.
//
//   SetDefaultModes  the twelve mode nodes of the acquisition take their
//                    default values (subscribers run only for a change);
//                    limits, search range, timer period, units keep theirs.
//   ConfigureExtRef  store the mode in "ref_clock_parms/mode" and tell the
//                    DSP (EXTERNAL_REFERENCE): 0, 38 (the DSP did not
//                    complete the exchange), 43 (the DSP is not running),
//                    47 (an unforeseen exception), 51 (initiated). The
//                    node keeps the new mode on 38 and 47.
//   ResetAcquisition abort, restore the defaults, empty the result store,
//                    invalidate the intermediate results, forget the last
//                    error: 0 or 43.
//
// A reply that an earlier parser-side exchange gave up on is cleared with
// ABORT before EXTERNAL_REFERENCE is sent, and after one that times out.
//
// Context: the parser thread (the DSP lock keeps its exchange apart from
// the acquisition thread's). Depends on: AcquisitionFlows.h, the bound nodes,
// AcquisitionStores.h.
#pragma once

#include <cstdint>
#include <string>

#include "Host/acquisition/CDspReplyEvents.h"

namespace NV3318 {

// What the reset needs of the acquisition's state and operations.
class CAcqControl {
 public:
  virtual ~CAcqControl() = default;
  virtual bool IsDspRunning() const = 0;
  virtual bool IsInitiated() const = 0;
  // Abort the running acquisition and wait until it has been handled.
  virtual uint32_t AbortTrigger(bool fromReset) = 0;
  virtual void ClearLastAcquisitionError() = 0;
};

void SetDefaultModes();
uint32_t ConfigureExtRef(const std::string& mode, bool dspRunning, bool initiated,
                         CDspReplyEvents& events);
uint32_t ResetAcquisition(CAcqControl& control);

}  // namespace NV3318
