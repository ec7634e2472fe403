// scpi_binary.h - the binary layout of measurement results in a response:
// the IEEE 488.2 definite-length block header (IEEE 488.2 §8.7.9) and the
// instrument's own memory layout of the data elements.
//
// Layout rules, one writer per rule (golden tests pin each):
// - unsigned 32-bit integers and IEEE 754 binary32 floats: least significant
//   byte first;
// - the unsigned 64-bit time stamp: least significant byte first;
// - IEEE 754 binary64 doubles: two 32-bit words, the word with the sign, the
//   exponent and the upper mantissa first, each word least significant byte
//   first (1.0 is 00 00 F0 3F 00 00 00 00).
// The readers undo the writers (tests, clients' view).
//
// Context: any thread; no state. Depends on nothing but the standard
// library.
// Limits: a block header expresses at most 999,999,999 data bytes (nine
// length digits); every length up to 999,999 keeps the six-digit "#6" form
// that the instrument's clients expect.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace NV3318 {

// Data bytes that the six-digit form "#6%06u" can announce.
constexpr uint64_t kScpiBlockSixDigitLimit = 999999;
// Data bytes that any header can announce (nine length digits).
constexpr uint64_t kScpiBlockLimit = 999999999;

// The header of a block of `length` data bytes: "#6" and six digits up to
// 999,999 bytes, beyond that as many digits as the length needs. Empty when
// the length cannot be expressed.
inline std::string scpi_block_header(uint64_t length) {
  if (length > kScpiBlockLimit) return {};
  char header[16];
  int written = 0;
  if (length <= kScpiBlockSixDigitLimit) {
    written = std::snprintf(header, sizeof header, "#6%06u", static_cast<unsigned>(length));
  } else {
    const int digits = std::snprintf(nullptr, 0, "%u", static_cast<unsigned>(length));
    written = std::snprintf(header, sizeof header, "#%d%u", digits, static_cast<unsigned>(length));
  }
  if (written <= 0 || written >= static_cast<int>(sizeof header)) return {};
  return std::string(header, static_cast<size_t>(written));
}

// ---- writers: each returns the position after the element ----

inline char* scpi_put_uint32(char* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFFu);
  return out + 4;
}

inline char* scpi_put_float(char* out, float value) {
  return scpi_put_uint32(out, std::bit_cast<uint32_t>(value));
}

inline char* scpi_put_uint64(char* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFFu);
  return out + 8;
}

inline char* scpi_put_double(char* out, double value) {
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  out = scpi_put_uint32(out, static_cast<uint32_t>(bits >> 32));
  return scpi_put_uint32(out, static_cast<uint32_t>(bits));
}

// ---- readers ----

inline uint32_t scpi_get_uint32(const char* in) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    value |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  }
  return value;
}

inline float scpi_get_float(const char* in) { return std::bit_cast<float>(scpi_get_uint32(in)); }

inline uint64_t scpi_get_uint64(const char* in) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    value |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  }
  return value;
}

inline double scpi_get_double(const char* in) {
  const uint64_t high = scpi_get_uint32(in);
  const uint64_t low = scpi_get_uint32(in + 4);
  return std::bit_cast<double>((high << 32) | low);
}

}  // namespace NV3318
