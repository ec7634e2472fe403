// scpi_lexical.h - the character classes of program messages and the
// definite-length block header (IEEE 488.2 §7.7.6.2), shared by the
// splitter and the parameter parser.
//
// Context: any thread; pure functions. Bytes are unsigned; lengths counted.
#pragma once

#include <cstdint>

namespace NV3318 {

// White space of a program message: every control byte and the space.
inline bool scpi_is_blank(uint8_t c) { return c >= 1 && c <= 32; }
inline bool scpi_is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
inline bool scpi_is_lower(uint8_t c) { return c >= 'a' && c <= 'z'; }
inline uint8_t scpi_upper(uint8_t c) {
  return scpi_is_lower(c) ? static_cast<uint8_t>(c - 'a' + 'A') : c;
}

// Reads a definite block's header at block[0] ("#", a digit n from 1 to 9
// that the caller has checked, then n length digits) within `length` bytes.
// Returns false when the header is malformed or its data run past `length`;
// otherwise the data's offset from block[0] and its length.
inline bool scpi_read_definite_block(const uint8_t* block, uint32_t length, uint32_t& dataStart,
                                     uint32_t& dataLength) {
  const uint32_t digits = block[1] - '0';
  if (digits > length - 2) return false;
  uint32_t value = 0;
  for (uint32_t k = 0; k < digits; ++k) {
    if (!scpi_is_digit(block[2 + k])) return false;
    value = value * 10 + (block[2 + k] - '0');  // at most 9 digits: fits
  }
  dataStart = 2 + digits;
  if (value > length - dataStart) return false;
  dataLength = value;
  return true;
}

}  // namespace NV3318
