// CDspIntr.cpp - see CDspIntr.h.
#include "Host/acquisition/CDspIntr.h"

#include "dsp/CNV3318DSP.h"

namespace NV3318 {

CDspIntr::CDspIntr() : CRegistrableObject(CNV3318DSP::GetInterruptDeviceName()) {}

}  // namespace NV3318
