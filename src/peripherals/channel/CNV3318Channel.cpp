// CNV3318Channel.cpp - the routing path of one channel of the measurement input.
//
// Context: a value type, any thread. Depends on: the standard library.
#include "peripherals/CNV3318Channel.h"

#include <algorithm>
#include <stdexcept>

namespace NV3318 {

CNV3318Channel::CNV3318Channel(const uint8_t* path, uint8_t count)
    : m_length(std::min(count, kMaxPathLength)) {
  std::copy(path, path + m_length, m_path);
}

CNV3318Channel::CNV3318Channel(const CNV3318Channel& other) { *this = other; }

CNV3318Channel& CNV3318Channel::operator=(const CNV3318Channel& other) {
  // A path assigned to itself stays as it is (std::copy must not copy a
  // range onto itself).
  if (this == &other) return *this;
  // Only the valid bytes are copied; bytes behind the length stay as they were.
  m_length = std::min(other.m_length, kMaxPathLength);
  std::copy(other.m_path, other.m_path + m_length, m_path);
  return *this;
}

uint8_t CNV3318Channel::operator[](uint32_t index) const {
  if (index >= m_length) throw std::out_of_range("Access to a CNV3318Channel out of bounds");
  return m_path[index];
}

std::string CNV3318Channel::GetText() const {
  std::string text;
  for (uint8_t i = 0; i < m_length; ++i) {
    if (i > 0) text += '/';
    text += std::to_string(m_path[i]);
  }
  return text;
}

}  // namespace NV3318
