// sPhysicalLimits.h - the limits record of a pulsed camera: the frequency,
// IF and multiplier bounds that narrow the physical information of its heads.
//
// A camera answers it to its physical-information query (a 44-byte record,
// decoded by DecodeShortPhysicalInformation) and keeps it beside its record
// set; its initialisation narrows every record by it.
//
// Context: embedded in the camera object, read under the peripherals' lock.
// Depends on: the standard library only.
#pragma once

#include <cstdint>

namespace NV3318 {

struct sPhysicalLimits {
  double MinFreqLimit = 0.0;          // a record's MinFreq is raised to it
  double MaxFreqLimit = 0.0;          // a record's MaxFreq is lowered to it
  double MinIFLimit = 0.0;            // a record's MinIF is raised to it
  double MaxIFLimit = 0.0;            // a record's MaxIF is lowered to it
  double FreqMultiplierFactor = 1.0;  // multiplies a record's FreqMultiplier
  uint16_t Spare = 0;                 // stored with the limits, read by nothing
};

}  // namespace NV3318
