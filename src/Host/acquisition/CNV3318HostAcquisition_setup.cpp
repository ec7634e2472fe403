// CNV3318HostAcquisition_setup.cpp - the acquisition's set-up flow on its
// shared state: the selected channel list and its class, the peripherals'
// registry (AcquisitionSetup.cpp holds the flow).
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

}  // namespace NV3318
