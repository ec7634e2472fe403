// CNV3318HostAcquisition_dsp.cpp - the class's DSP command helpers, which
// the thread and the trigger flows call by their class names: one exchange
// with its abortable wait, the DSP abort, the heartbeat check, the
// triggered measurement, the bus-trigger wait, the classification of a
// channel list, the status word and the operation state. They are the
// acquisition's one set of DSP commands (AcquisitionDspCommands.cpp), which
// the set-up and search flows use as well.
//
// Context: the acquisition thread (ClassifyChannels and ProcessDSPStatus
// also the parser thread). Depends on: AcquisitionFlows.h, CAcqPeripherals.
#include "Host/acquisition/AcquisitionFlows.h"
#include "Host/acquisition/CAcqPeripherals.h"
#include "Host/acquisition/CNV3318HostAcquisition.h"

namespace NV3318 {

void CNV3318HostAcquisition::DSPTransaction(uint32_t requestId, uint32_t replyId,
                                            uint16_t timeoutMs) {
  ::NV3318::DSPTransaction(requestId, replyId, timeoutMs);
}

void CNV3318HostAcquisition::AbortDSP() { ::NV3318::AbortDSP(); }

void CNV3318HostAcquisition::CheckHeartbeat(uint32_t heartbeat, uint32_t line) {
  CheckDspHeartbeat(heartbeat, line);
}

void CNV3318HostAcquisition::TriggerMeasurement(sTriggerResult& result) {
  ::NV3318::TriggerMeasurement(result);
}

void CNV3318HostAcquisition::WaitForTrigger() { ::NV3318::WaitForTrigger(); }

int32_t CNV3318HostAcquisition::ClassifyChannels(const std::vector<CNV3318Channel>& channels) {
  return ::NV3318::ClassifyChannels(channels, RegistryPeripherals());
}

void CNV3318HostAcquisition::ProcessDSPStatus(uint32_t status) {
  ::NV3318::ProcessDSPStatus(status);
}

void CNV3318HostAcquisition::SetOperationState(uint32_t state) {
  ::NV3318::SetOperationState(state);
}

}  // namespace NV3318
