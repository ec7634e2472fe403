// CNV3318HostAcquisition_pending.cpp - the set-up and sequence flows until
// their own files are in: an initiated acquisition ends with error 47
// (posted to the initiating host as "Firmware error"), never with invented
// results.
//
// Context: the acquisition thread.
// Depends on: CAcqException.h.
#include "Host/CAcqException.h"
#include "Host/acquisition/CNV3318HostAcquisition.h"
#include "parameters/eError.h"

namespace NV3318 {

MeasuringProbeRef CNV3318HostAcquisition::AcquisitionSetupFlow(double, int& skipSearch) {
  skipSearch = 0;
  throw CAcqError(kErrorNotAllowed);
}

uint32_t CNV3318HostAcquisition::AcquisitionSequenceFlow(MeasuringProbeRef&, int) {
  throw CAcqError(kErrorNotAllowed);
}

}  // namespace NV3318
