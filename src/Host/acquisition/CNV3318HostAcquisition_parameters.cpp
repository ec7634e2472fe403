// CNV3318HostAcquisition_parameters.cpp - the acquisition's mode defaults,
// reference-clock selection and reset on its shared state
// (AcquisitionParameters.cpp holds the operations).
//
// Context: the parser thread.
// Depends on: AcquisitionParameters.h.
#include "Host/acquisition/AcquisitionParameters.h"
#include "Host/acquisition/CNV3318HostAcquisition.h"

namespace NV3318 {

void CNV3318HostAcquisition::SetDefaultModes() { NV3318::SetDefaultModes(); }

uint32_t CNV3318HostAcquisition::ConfigureExtRef(const char* mode) {
  return NV3318::ConfigureExtRef(mode != nullptr ? mode : "", DspRunning(), Initiated() != 0,
                                 ParserDspEvents());
}

uint32_t CNV3318HostAcquisition::Reset() {
  class CControl : public CAcqControl {
   public:
    bool IsDspRunning() const override { return DspRunning(); }
    bool IsInitiated() const override { return Initiated() != 0; }
    uint32_t AbortTrigger(bool fromReset) override {
      return CNV3318HostAcquisition::AbortTrigger(fromReset);
    }
    void ClearLastAcquisitionError() override { s_lastAcqError.store(0); }
  };
  CControl control;
  return ResetAcquisition(control);
}

}  // namespace NV3318
