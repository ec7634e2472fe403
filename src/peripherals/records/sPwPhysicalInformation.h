// sPwPhysicalInformation.h - the physical information of a measuring
// peripheral's probe head: its frequency range, IF range, gyromagnetic
// ratio, pulse timing, sample length, dead time and five calibration curves,
// and the set of such records that a probe or camera owns.
//
// The records are decoded from a device's memory or filled from the user's
// probe file; the DSP link describes them to the DSP (PW_PROBE_CONNECT).
//
// Context: owned by the peripheral objects, read under their locks.
// Depends on: the standard library only.
// Limits: a curve holds at most kMaxCurveValues values wherever it comes
// from; each curve is a vector, so its count is its size.
#pragma once

#include <cstdint>
#include <vector>

namespace NV3318 {

class sPwPhysicalInformation {
 public:
  static constexpr uint32_t kMaxCurveValues = 128;

  sPwPhysicalInformation() = default;
  virtual ~sPwPhysicalInformation() = default;

  double MinFreq = 0.0;         // lowest NMR frequency the head can measure
  double MaxFreq = 0.0;         // highest NMR frequency the head can measure
  double MinIF = 0.0;           // lowest intermediate frequency
  double MaxIF = 0.0;           // highest intermediate frequency
  double FreqMultiplier = 1.0;  // frequency multiplier of the head
  double GyroRatio = 1.0;       // frequency per unit of flux density
  double PulsePeriod = 0.0;     // excitation pulse period
  double T2 = 0.0;              // relaxation time of the sample
  double SampleLength = 0.0;    // in the unit of the sample-length setting
  uint8_t DeadTime = 0;         // dead time (microseconds)
  std::vector<uint16_t> NoiseLevelCurve;
  std::vector<uint16_t> TuningCurve;
  std::vector<uint16_t> MatchingCurve;
  std::vector<uint16_t> PulseWidthCurve;
  std::vector<uint16_t> FreqStepCurve;
};

// The records of one probe or camera; owns them.
class sPwPhysicalInformationSet {
 public:
  sPwPhysicalInformationSet() = default;
  virtual ~sPwPhysicalInformationSet() {
    for (sPwPhysicalInformation* record : Records) delete record;
  }
  sPwPhysicalInformationSet(const sPwPhysicalInformationSet&) = delete;
  sPwPhysicalInformationSet& operator=(const sPwPhysicalInformationSet&) = delete;

  std::vector<sPwPhysicalInformation*> Records;
};

}  // namespace NV3318
