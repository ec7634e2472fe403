// ChannelPath.h - test support: a channel's routing path written as its
// numbers, Path({1, 2}) for connector 2 of the multiplexer on input 1.
//
// Context: test threads only.
// Depends on: peripherals/CNV3318Channel.h.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "peripherals/CNV3318Channel.h"

namespace nvtest {

inline NV3318::CNV3318Channel Path(std::initializer_list<uint8_t> numbers) {
  const std::vector<uint8_t> path(numbers);
  return NV3318::CNV3318Channel(path.data(), static_cast<uint8_t>(path.size()));
}

}  // namespace nvtest
