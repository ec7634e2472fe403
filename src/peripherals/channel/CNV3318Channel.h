// CNV3318Channel.h - the routing path of one channel of the measurement input.
//
// A path names which connector of which multiplexer (or camera) leads to a
// probe or camera head: up to five channel numbers, one per level from the
// instrument's input down (the first is the input itself, channel 1), and
// the number of valid path bytes. The SCPI channel lists, the peripherals and
// the results all carry channels in this form.
//
// Context: a value type, used from any thread by copy.
// Depends on: the standard library only.
// Limits: at most kMaxPathLength path bytes; copies clamp a longer length.
#pragma once

#include <cstdint>
#include <string>

namespace NV3318 {

class CNV3318Channel {
 public:
  static constexpr uint8_t kMaxPathLength = 5;

  CNV3318Channel() = default;
  // A path of `count` numbers (clamped to kMaxPathLength).
  CNV3318Channel(const uint8_t* path, uint8_t count);
  CNV3318Channel(const CNV3318Channel& other);
  CNV3318Channel& operator=(const CNV3318Channel& other);

  uint8_t GetLength() const { return m_length; }
  // Path byte `index`; throws std::out_of_range when index >= length.
  uint8_t operator[](uint32_t index) const;
  // The path as text: the valid bytes in decimal joined by "/" ("1/3/2").
  std::string GetText() const;
  // Paths compare by their text form (bytes behind the length do not count).
  bool operator==(const CNV3318Channel& other) const { return GetText() == other.GetText(); }

 private:
  uint8_t m_path[kMaxPathLength] = {};
  uint8_t m_length = 0;
};

}  // namespace NV3318
