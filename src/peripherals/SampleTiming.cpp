// SampleTiming.cpp - the timing words of device command 0x07 (see
// SampleTiming.h).
//
// Context: the caller's thread; ParameterTreeLock for each node read.
#include "peripherals/SampleTiming.h"

#include <cmath>
#include <string>

#include "parameters/BoundParameterNodes.h"
#include "peripherals/PeripheralResults.h"

namespace NV3318 {
namespace {

// The lock spans both the null test and the read, so the node cannot be swapped between them by
// code that takes the same lock.
template <typename T>
bool ReadValue(CParameterNode* node, T& value) {
  CRecursiveMutexGuard guard(ParameterTreeLock);
  return node != nullptr && node->GetAttribute(Value, value) == 0;
}

}  // namespace

uint32_t SampleTimingWord(double seconds) {
  const double value = seconds * 1000000.0 * 1.1;
  // Written as a negated comparison so that NaN, which fails every comparison, also ends here; 0.5
  // s passes and gives 550000.
  if (!(value > 0.0)) return 0;
  // Must precede the cast, because converting a double beyond the target's range is undefined
  // behaviour; infinity is caught here too.
  if (value >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(value);
}

int ComputeSampleTiming(const std::vector<double>& recordSampleLengths,
                        bool omitsPhysicalInformation, uint32_t& timingWord,
                        std::vector<uint32_t>& sampleWords) {
  double offset = 0.0;
  double shortDuration = 0.0;
  std::string mode;
  double length = 0.0;
  if (!ReadValue(MeasureParmsSampleOffsetNode, offset) ||
      !ReadValue(SystemAcquisitionShortDurationNode, shortDuration) ||
      !ReadValue(MeasureParmsSampleModeNode, mode)) {
    return kNoData;
  }
  const bool automatic = mode == "AUTO";
  // The length node is read only outside "AUTO", so its failure cannot fail an automatic
  // measurement. Both outputs are still untouched on this return.
  if (!automatic && !ReadValue(MeasureParmsSampleLengthNode, length)) return kNoData;

  timingWord = SampleTimingWord(shortDuration + offset);
  sampleWords.clear();
  for (const double recordLength : recordSampleLengths) {
    double sample = length;
    // With 0.0 the word carries the offset alone.
    if (automatic) sample = omitsPhysicalInformation ? 0.0 : recordLength;
    sampleWords.push_back(SampleTimingWord(sample + offset));
  }
  return 0;
}

bool ReadLimitedListSetting() {
  bool limited = false;
  // A failed read and a stored false look the same to the caller.
  return ReadValue(CurrentProbeLimitedListNode, limited) && limited;
}

}  // namespace NV3318
