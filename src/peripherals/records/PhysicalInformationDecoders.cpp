// PhysicalInformationDecoders.cpp - decoders of the physical-information
// record, a camera's record set and a camera's limits record. See the header
// for the encodings and the rules.
//
// Each record is decoded into a scratch record first and moved into the
// target only once all of it has been read, so a refused record never leaves
// a mixture of old and new fields behind.
#include "peripherals/PhysicalInformationDecoders.h"

#include <memory>
#include <utility>

#include "peripherals/PeripheralByteOrder.h"

namespace NV3318 {

namespace {

constexpr uint16_t kRecordVersion = 1;
constexpr uint16_t kLimitsVersion = 1;

// One curve: count (at most 128) and count values; false when the count is
// too large or the values run past the block.
bool DecodeCurve(CBigEndianReader& in, std::vector<uint16_t>& curve) {
  uint16_t count = 0;
  if (!in.U16(count)) return false;
  if (count > sPwPhysicalInformation::kMaxCurveValues) return false;
  if (!in.Has(2 * static_cast<size_t>(count))) return false;
  curve.assign(count, 0);
  for (uint16_t& value : curve) in.U16(value);
  return true;
}

}  // namespace

bool DecodePhysicalInformation(const uint8_t* source, size_t length, sPwPhysicalInformation& target,
                               size_t& end) {
  CBigEndianReader in(source, length);
  uint16_t version = 0;
  if (!in.U16(version) || version != kRecordVersion) return false;
  sPwPhysicalInformation record;
  double* const doubles[] = {
      &record.MinFreq,        &record.MaxFreq,   &record.MinIF,       &record.MaxIF,
      &record.FreqMultiplier, &record.GyroRatio, &record.PulsePeriod, &record.T2,
      &record.SampleLength};
  for (double* field : doubles) {
    if (!in.Double(*field)) return false;
  }
  if (!in.U8(record.DeadTime)) return false;
  std::vector<uint16_t>* const curves[] = {&record.NoiseLevelCurve, &record.TuningCurve,
                                           &record.MatchingCurve, &record.PulseWidthCurve,
                                           &record.FreqStepCurve};
  for (std::vector<uint16_t>* curve : curves) {
    if (!DecodeCurve(in, *curve)) return false;
  }
  // The record type has a virtual destructor and no move operations of its
  // own: move the fields one by one.
  target.MinFreq = record.MinFreq;
  target.MaxFreq = record.MaxFreq;
  target.MinIF = record.MinIF;
  target.MaxIF = record.MaxIF;
  target.FreqMultiplier = record.FreqMultiplier;
  target.GyroRatio = record.GyroRatio;
  target.PulsePeriod = record.PulsePeriod;
  target.T2 = record.T2;
  target.SampleLength = record.SampleLength;
  target.DeadTime = record.DeadTime;
  target.NoiseLevelCurve = std::move(record.NoiseLevelCurve);
  target.TuningCurve = std::move(record.TuningCurve);
  target.MatchingCurve = std::move(record.MatchingCurve);
  target.PulseWidthCurve = std::move(record.PulseWidthCurve);
  target.FreqStepCurve = std::move(record.FreqStepCurve);
  end = in.Position();
  return true;
}

bool DecodeCameraPhysicalInformation(const uint8_t* source, size_t length,
                                     sPwPhysicalInformationSet& target) {
  CBigEndianReader in(source, length);
  uint8_t count = 0;
  if (!in.U8(count)) return false;
  size_t position = in.Position();
  for (unsigned k = 0; k < count; ++k) {
    auto record = std::make_unique<sPwPhysicalInformation>();
    size_t used = 0;
    if (!DecodePhysicalInformation(source + position, length - position, *record, used))
      return false;
    target.Records.push_back(record.get());
    record.release();
    position += used;
  }
  return true;
}

bool DecodeShortPhysicalInformation(const uint8_t* source, size_t length, sPhysicalLimits& target) {
  CBigEndianReader in(source, length);
  if (!in.Has(kPhysicalLimitsBytes)) return false;
  uint16_t version = 0;
  in.U16(version);
  if (version != kLimitsVersion) return false;
  in.Double(target.MinFreqLimit);
  in.Double(target.MaxFreqLimit);
  in.Double(target.MinIFLimit);
  in.Double(target.MaxIFLimit);
  in.Double(target.FreqMultiplierFactor);
  in.U16(target.Spare);
  return true;
}

}  // namespace NV3318
