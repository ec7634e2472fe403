// CNV3318HostAcquisition_pending.cpp - the sequence flow until its own
// file is in: an initiated acquisition ends with error 47
// (posted to the initiating host as "Firmware error"), never with invented
// results.
//
// Context: the acquisition thread.
// Depends on: CAcqException.h.
#include "Host/CAcqException.h"
#include "Host/acquisition/CNV3318HostAcquisition.h"
#include "parameters/eError.h"

namespace NV3318 {

uint32_t CNV3318HostAcquisition::AcquisitionSequenceFlow(MeasuringProbeRef&, int) {
  throw CAcqError(kErrorNotAllowed);
}

}  // namespace NV3318
