// SampleTiming.h - the acquisition's timing as a measuring device is told it
// with device command 0x07.
//
// timing word = (short duration + offset) x 1000000 x 1.1 and, per
// physical-information record, sample word = (length + offset) x 1000000 x
// 1.1, where offset is "measure_parms/sample/offset", short duration
// "system/acquisition/short_duration", and length the record's SampleLength
// when "measure_parms/sample/mode" is exactly "AUTO" (0 for a device that
// omits its physical information), else "measure_parms/sample/length". A
// word is the value truncated to 32 bits: negative values (and NaN) give 0,
// values past the word's range its largest value.
//
// Context: the caller's thread; each node is read alone under
// ParameterTreeLock.
// Depends on: parameters/BoundParameterNodes.h.
#pragma once

#include <cstdint>
#include <vector>

namespace NV3318 {

// The device command that carries the timing.
inline constexpr uint8_t kCommandSampleTiming = 0x07;

// A time in seconds as a timing word.
uint32_t SampleTimingWord(double seconds);

// The timing word and one sample word per record (given by its
// SampleLength): 0, or 48 when a node
// cannot be read.
int ComputeSampleTiming(const std::vector<double>& recordSampleLengths,
                        bool omitsPhysicalInformation, uint32_t& timingWord,
                        std::vector<uint32_t>& sampleWords);

// The node "current_probe/limited_list" (false when it cannot be read).
bool ReadLimitedListSetting();

}  // namespace NV3318
