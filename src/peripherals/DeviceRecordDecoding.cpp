// DeviceRecordDecoding.cpp - physical-information records from device bytes
// (see DeviceRecordDecoding.h).
//
// Context: pure functions, any thread.
#include "peripherals/DeviceRecordDecoding.h"

#include "peripherals/PeripheralByteOrder.h"

namespace NV3318 {
namespace {

// Checks the count before resizing, so a corrupt count can neither allocate a huge curve nor run
// past the input: a count of 3 needs 6 more bytes, and 0 gives an empty curve. On failure `curve`
// is untouched.
bool ReadCurve(CBigEndianReader& in, std::vector<uint16_t>& curve) {
  uint16_t count = 0;
  if (!in.U16(count) || count > sPwPhysicalInformation::kMaxCurveValues ||
      in.Remaining() < size_t{count} * 2) {
    return false;
  }
  curve.resize(count);
  // The result of U16 can be ignored because the check on Remaining() already covers every value.
  for (uint16_t& value : curve) in.U16(value);
  return true;
}

}  // namespace

bool DecodeDeviceRecord(const uint8_t* bytes, size_t size, sPwPhysicalInformation& record,
                        size_t& end) {
  CBigEndianReader in(bytes, size);
  uint16_t version = 0;
  if (!in.U16(version) || version != 1) return false;
  // Decoding goes into a local record, so a failure part-way leaves the caller's `record` and
  // `end` unchanged.
  sPwPhysicalInformation decoded;
  // The order of these pointers is the order of the doubles in the device's bytes; reordering them
  // would swap fields without any error.
  double* doubles[] = {&decoded.MinFreq,   &decoded.MaxFreq,    &decoded.MinIF,
                       &decoded.MaxIF,     &decoded.FreqMultiplier, &decoded.GyroRatio,
                       &decoded.PulsePeriod, &decoded.T2,       &decoded.SampleLength};
  for (double* value : doubles) {
    if (!in.Double(*value)) return false;
  }
  // The || chain evaluates left to right, which fixes the reading order: the dead time first, then
  // the five curves.
  if (!in.U8(decoded.DeadTime) || !ReadCurve(in, decoded.NoiseLevelCurve) ||
      !ReadCurve(in, decoded.TuningCurve) || !ReadCurve(in, decoded.MatchingCurve) ||
      !ReadCurve(in, decoded.PulseWidthCurve) || !ReadCurve(in, decoded.FreqStepCurve)) {
    return false;
  }
  // Fields are assigned one by one, so anything else the record holds keeps its value.
  record.MinFreq = decoded.MinFreq;
  record.MaxFreq = decoded.MaxFreq;
  record.MinIF = decoded.MinIF;
  record.MaxIF = decoded.MaxIF;
  record.FreqMultiplier = decoded.FreqMultiplier;
  record.GyroRatio = decoded.GyroRatio;
  record.PulsePeriod = decoded.PulsePeriod;
  record.T2 = decoded.T2;
  record.SampleLength = decoded.SampleLength;
  record.DeadTime = decoded.DeadTime;
  record.NoiseLevelCurve = std::move(decoded.NoiseLevelCurve);
  record.TuningCurve = std::move(decoded.TuningCurve);
  record.MatchingCurve = std::move(decoded.MatchingCurve);
  record.PulseWidthCurve = std::move(decoded.PulseWidthCurve);
  record.FreqStepCurve = std::move(decoded.FreqStepCurve);
  // The offset counts from the record's own first byte. With five empty curves it is 2 + 72 + 1 +
  // 10 = 85.
  end = in.Position();
  return true;
}

bool DecodeDeviceRecordSet(const uint8_t* bytes, size_t size, sPwPhysicalInformationSet& set) {
  CBigEndianReader in(bytes, size);
  uint8_t count = 0;
  if (!in.U8(count)) return false;
  size_t at = in.Position();
  for (uint8_t i = 0; i < count; ++i) {
    auto* record = new sPwPhysicalInformation;
    size_t used = 0;
    // `used` is relative to this record, so `at` adds it up: two records with empty curves start
    // at 1 and 86, and end at 171.
    if (!DecodeDeviceRecord(bytes + at, size - at, *record, used)) {
      delete record;
      return false;
    }
    // `set` holds the raw pointer from here on. Records appended before a later one fails stay in
    // the set although the function returns false.
    set.Records.push_back(record);
    at += used;
  }
  return true;
}

bool DecodeDeviceLimits(const uint8_t* bytes, size_t size, sPhysicalLimits& limits) {
  CBigEndianReader in(bytes, size);
  uint16_t version = 0;
  sPhysicalLimits decoded;
  // The fields take 2 + 40 + 2 = 44 bytes; bytes behind them are ignored. `limits` is assigned
  // only after the last read succeeds.
  if (!in.U16(version) || version != 1 || !in.Double(decoded.MinFreqLimit) ||
      !in.Double(decoded.MaxFreqLimit) || !in.Double(decoded.MinIFLimit) ||
      !in.Double(decoded.MaxIFLimit) || !in.Double(decoded.FreqMultiplierFactor) ||
      !in.U16(decoded.Spare)) {
    return false;
  }
  limits = decoded;
  return true;
}

}  // namespace NV3318
