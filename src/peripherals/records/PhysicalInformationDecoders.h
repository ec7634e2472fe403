// PhysicalInformationDecoders.h - the decoders of the physical information
// that a measuring device keeps in its memory or answers to its queries: one
// physical-information record, a camera's record set, and a camera's limits
// record.
//
// Device encoding of one record (big-endian; doubles IEEE 754 binary64, most
// significant byte first):
//   0  u16 version, must be 1
//   2  nine doubles: MinFreq, MaxFreq, MinIF, MaxIF, FreqMultiplier,
//      GyroRatio, PulsePeriod, T2, SampleLength
//  74  u8 DeadTime
//  75  five curves in the order NoiseLevelCurve, TuningCurve, MatchingCurve,
//      PulseWidthCurve, FreqStepCurve: u16 count (at most 128), then count
//      u16 values
// A record occupies 85 + 2 x (sum of the counts) bytes; the next record of a
// set starts right behind it. A record set is one count byte followed by that
// many records. The limits record is 44 bytes: u16 version (1), MinFreqLimit,
// MaxFreqLimit, MinIFLimit, MaxIFLimit, FreqMultiplierFactor (doubles), u16
// spare.
//
// Every decoder takes the bytes received and their number and never reads
// past them: a record that announces more bytes than are present is refused
// like a wrong version or a curve count above 128. The decoders return false
// on refusal and never throw (apart from std::bad_alloc).
//
// Context: any thread; the callers hold the peripherals' lock for the
// objects they fill. Depends on: sPwPhysicalInformation.h, sPhysicalLimits.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "peripherals/sPhysicalLimits.h"
#include "peripherals/sPwPhysicalInformation.h"

namespace NV3318 {

// Size of a record whose five curves are empty.
constexpr size_t kPhysicalInformationFixedBytes = 85;
// Size of the limits record.
constexpr size_t kPhysicalLimitsBytes = 44;

// Decode one record from the `length` bytes at `source` into `target`. On
// success stores the number of bytes the record occupies in `end` (the next
// record starts there) and returns true. On refusal returns false and leaves
// `target` and `end` as they were.
bool DecodePhysicalInformation(const uint8_t* source, size_t length, sPwPhysicalInformation& target,
                               size_t& end);

// Decode a record set (count byte, then the records) and append its records to
// `target`, which is not emptied first. A count of 0 succeeds and adds
// nothing. When a record is refused, the records decoded before it stay in
// the set and the result is false.
bool DecodeCameraPhysicalInformation(const uint8_t* source, size_t length,
                                     sPwPhysicalInformationSet& target);

// Decode the 44-byte limits record. On refusal (`length` below 44 or a
// version other than 1) `target` is left as it was.
bool DecodeShortPhysicalInformation(const uint8_t* source, size_t length, sPhysicalLimits& target);

}  // namespace NV3318
