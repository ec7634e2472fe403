// CNV3318HostAcquisition_setup.cpp - the acquisition's set-up and sequence
// flows on its shared state: the selected channel list and its class, the
// peripherals' registry and the trigger-waiting flow (AcquisitionSetup.cpp
// and AcquisitionSequence.cpp hold the flows).
//
// Context: the acquisition thread.
// Depends on: AcquisitionFlows.h, CAcqPeripherals.
#include "Host/acquisition/AcquisitionFlows.h"
#include "Host/acquisition/CAcqPeripherals.h"
#include "Host/acquisition/CNV3318HostAcquisition.h"

namespace NV3318 {

MeasuringProbeRef CNV3318HostAcquisition::AcquisitionSetupFlow(double startFrequency,
                                                               int& skipSearch) {
  const sAcqSelection selection{SelectedChannels(), s_channelClass.load()};
  return NV3318::AcquisitionSetupFlow(selection, RegistryPeripherals(), startFrequency, skipSearch);
}

uint32_t CNV3318HostAcquisition::AcquisitionSequenceFlow(MeasuringProbeRef& probe, int skipSearch) {
  const sAcqSelection selection{SelectedChannels(), s_channelClass.load()};
  return NV3318::AcquisitionSequenceFlow(
      selection, RegistryPeripherals(), probe, skipSearch,
      [](sTriggerResult& result) { TriggerWaitingFlow(result); },
      sSequenceHandOver{[] { DecideNextSequence(); }, &ApplySequenceDecision});
}

}  // namespace NV3318
