// CDspIntr.h - the DSP's interrupt to the host as an object that the event
// register watches: the event device that CNV3318DSP names ("/dev/dsp-int").
//
// It is never read: readiness in select means a DSP interrupt is pending,
// and each select that reports it consumes that one event.
//
// Context: see CRegistrableObject.h.
// Depends on: CRegistrableObject, dsp/CNV3318DSP.h.
#pragma once

#include "Host/acquisition/CRegistrableObject.h"

namespace NV3318 {

class CDspIntr : public CRegistrableObject {
 public:
  CDspIntr();
};

}  // namespace NV3318
