// sim/PeripheralBytes.h - the byte order of the peripheral link and of the
// peripherals' memory: every multi-byte value most significant byte first,
// doubles and singles as IEEE 754 binary64/binary32 bit patterns, the serial
// number as 24 bits. One append/read pair per rule.
//
// Context: pure functions. Limits: the readers take a position and the
// buffer, and report false instead of reading past its end.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sim::be {

inline void put8(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value));
}
inline void put16(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}
inline void put24(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 16));
  put16(out, value & 0xFFFFu);
}
inline void put32(std::vector<uint8_t>& out, uint32_t value) {
  put16(out, value >> 16);
  put16(out, value & 0xFFFFu);
}
inline void put_double(std::vector<uint8_t>& out, double value) {
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  put32(out, static_cast<uint32_t>(bits >> 32));
  put32(out, static_cast<uint32_t>(bits));
}
inline void put_float(std::vector<uint8_t>& out, float value) {
  put32(out, std::bit_cast<uint32_t>(value));
}

// Readers: the value at `at`, advancing it; false (nothing read) when the
// value would end beyond the bytes.
inline bool get_unsigned(std::span<const uint8_t> bytes, size_t& at, size_t width,
                         uint64_t& value) {
  if (at > bytes.size() || bytes.size() - at < width) return false;
  value = 0;
  for (size_t i = 0; i < width; ++i) value = (value << 8) | bytes[at + i];
  at += width;
  return true;
}
inline bool get16(std::span<const uint8_t> bytes, size_t& at, uint16_t& value) {
  uint64_t v = 0;
  if (!get_unsigned(bytes, at, 2, v)) return false;
  value = static_cast<uint16_t>(v);
  return true;
}
inline bool get24(std::span<const uint8_t> bytes, size_t& at, uint32_t& value) {
  uint64_t v = 0;
  if (!get_unsigned(bytes, at, 3, v)) return false;
  value = static_cast<uint32_t>(v);
  return true;
}
inline bool get32(std::span<const uint8_t> bytes, size_t& at, uint32_t& value) {
  uint64_t v = 0;
  if (!get_unsigned(bytes, at, 4, v)) return false;
  value = static_cast<uint32_t>(v);
  return true;
}
inline bool get_double(std::span<const uint8_t> bytes, size_t& at, double& value) {
  uint64_t v = 0;
  if (!get_unsigned(bytes, at, 8, v)) return false;
  value = std::bit_cast<double>(v);
  return true;
}

// The XOR of bytes (a frame or a header whose check byte makes it 0).
inline uint8_t xor_of(std::span<const uint8_t> bytes) {
  uint8_t x = 0;
  for (const uint8_t b : bytes) x ^= b;
  return x;
}

}  // namespace sim::be
