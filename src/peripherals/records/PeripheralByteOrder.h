// PeripheralByteOrder.h - the byte order of peripheral device data: every
// multi-byte value is big-endian (most significant byte first); doubles are
// IEEE 754 binary64 and floats binary32, sent most significant byte first.
//
// Integers are read and written with plat::load_beN / store_beN; this
// header adds the floating-point pairs and a bounded reader,
// CBigEndianReader, that walks a received block and refuses every read that
// would pass the block's end, so that a decoder never reads outside the
// bytes it was given.
//
// Context: any thread; no state beyond the reader's own position.
// Depends on: platform/byte_order.h.
// Limits: the reader never owns or copies the block; the block must outlive it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/byte_order.h"

namespace NV3318 {

inline double GetBigEndianDouble(const uint8_t* p) {
  return std::bit_cast<double>(plat::load_be64(p));
}
inline float GetBigEndianFloat(const uint8_t* p) {
  return std::bit_cast<float>(plat::load_be32(p));
}
inline void PutBigEndianDouble(uint8_t* p, double v) {
  plat::store_be64(p, std::bit_cast<uint64_t>(v));
}
inline void PutBigEndianFloat(uint8_t* p, float v) {
  plat::store_be32(p, std::bit_cast<uint32_t>(v));
}

// A cursor over a received block. Every read either takes its bytes from
// inside the block and advances, or fails (false) and leaves the cursor and
// the output unchanged.
class CBigEndianReader {
 public:
  CBigEndianReader(const uint8_t* data, size_t size)
      : m_data(data), m_size(data != nullptr ? size : 0) {}

  size_t Position() const { return m_position; }
  size_t Remaining() const { return m_size - m_position; }
  bool Has(size_t bytes) const { return bytes <= Remaining(); }

  bool Skip(size_t bytes) {
    if (!Has(bytes)) return false;
    m_position += bytes;
    return true;
  }
  bool U8(uint8_t& v) {
    if (!Has(1)) return false;
    v = m_data[m_position++];
    return true;
  }
  bool U16(uint16_t& v) {
    return Take(2, [&](const uint8_t* p) { v = plat::load_be16(p); });
  }
  bool U24(uint32_t& v) {
    return Take(3, [&](const uint8_t* p) { v = plat::load_be24(p); });
  }
  bool U32(uint32_t& v) {
    return Take(4, [&](const uint8_t* p) { v = plat::load_be32(p); });
  }
  bool Double(double& v) {
    return Take(8, [&](const uint8_t* p) { v = GetBigEndianDouble(p); });
  }
  bool Float(float& v) {
    return Take(4, [&](const uint8_t* p) { v = GetBigEndianFloat(p); });
  }
  // `bytes` raw bytes as a string (identity texts).
  bool Text(size_t bytes, std::string& v) {
    return Take(bytes,
                [&](const uint8_t* p) { v.assign(reinterpret_cast<const char*>(p), bytes); });
  }

 private:
  template <typename F>
  bool Take(size_t bytes, F&& store) {
    if (!Has(bytes)) return false;
    store(m_data + m_position);
    m_position += bytes;
    return true;
  }

  const uint8_t* m_data;
  size_t m_size;
  size_t m_position = 0;
};

}  // namespace NV3318
