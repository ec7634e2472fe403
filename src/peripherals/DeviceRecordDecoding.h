// DeviceRecordDecoding.h - physical-information records as a device sends
// them (big-endian, doubles most significant byte first): one record, a
// camera's record set (a count byte, then the records back to back) and a
// camera's 44-byte limits record.
//
// Record: 0 StructVersion (1), 2..66 nine doubles (MinFreq .. SampleLength),
// 74 DeadTime, then five curves, each a u16 count (at most 128) and that
// many u16 values. Limits: 0 version (1), 2..34 five doubles, 42 spare u16.
//
// Context: pure functions, any thread.
// Depends on: sPwPhysicalInformation.h.
// Limits: every decoder reads only the bytes it is given; a record shorter
// than its layout is refused like a bad version or a curve over 128 values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "peripherals/sPwPhysicalInformation.h"

namespace NV3318 {

// A camera's limits (defaults 0, 0, 0, 0, 1 and 0).
struct sPhysicalLimits {
  double MinFreqLimit = 0.0;
  double MaxFreqLimit = 0.0;
  double MinIFLimit = 0.0;
  double MaxIFLimit = 0.0;
  double FreqMultiplierFactor = 1.0;
  uint16_t Spare = 0;
};

// One record from `size` bytes; `end` receives the offset behind it.
bool DecodeDeviceRecord(const uint8_t* bytes, size_t size, sPwPhysicalInformation& record,
                        size_t& end);
// A record set, appended to `set`; a failed record is not kept.
bool DecodeDeviceRecordSet(const uint8_t* bytes, size_t size, sPwPhysicalInformationSet& set);
// The limits record.
bool DecodeDeviceLimits(const uint8_t* bytes, size_t size, sPhysicalLimits& limits);

}  // namespace NV3318
