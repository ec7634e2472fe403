// HexText.h - test support: bytes as hexadecimal pairs ("0A 1B "), for a
// failure's message.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace nvtest {

inline std::string hex(std::span<const uint8_t> bytes) {
  std::string text;
  char b[4];
  for (const uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02X ", v);
    text += b;
  }
  return text;
}
inline std::string hex(const std::vector<uint8_t>& bytes) {
  return hex(std::span<const uint8_t>(bytes));
}

}  // namespace nvtest
