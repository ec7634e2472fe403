// PeripheralByteOrder.h - the byte order of peripheral device data: every
// multi-byte value is big-endian (most significant byte first); doubles are
// IEEE 754 binary64 and floats binary32, sent most significant byte first.
//
// One pair of helpers per width (GetBigEndianN / PutBigEndianN) and a
// bounded reader, CBigEndianReader, that walks a received block and refuses
// every read that would pass the block's end, so that a decoder never reads
// outside the bytes it was given.
//
// Context: any thread; no state beyond the reader's own position.
// Depends on: the standard library only.
// Limits: the reader never owns or copies the block; the block must outlive it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

namespace NV3318 {

inline uint16_t GetBigEndian16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t GetBigEndian24(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}
inline uint32_t GetBigEndian32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline uint64_t GetBigEndian64(const uint8_t* p) {
  return (static_cast<uint64_t>(GetBigEndian32(p)) << 32) | GetBigEndian32(p + 4);
}
inline double GetBigEndianDouble(const uint8_t* p) {
  return std::bit_cast<double>(GetBigEndian64(p));
}
inline float GetBigEndianFloat(const uint8_t* p) { return std::bit_cast<float>(GetBigEndian32(p)); }

inline void PutBigEndian16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutBigEndian24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
inline void PutBigEndian32(uint8_t* p, uint32_t v) {
  PutBigEndian16(p, static_cast<uint16_t>(v >> 16));
  PutBigEndian16(p + 2, static_cast<uint16_t>(v));
}
inline void PutBigEndian64(uint8_t* p, uint64_t v) {
  PutBigEndian32(p, static_cast<uint32_t>(v >> 32));
  PutBigEndian32(p + 4, static_cast<uint32_t>(v));
}
inline void PutBigEndianDouble(uint8_t* p, double v) {
  PutBigEndian64(p, std::bit_cast<uint64_t>(v));
}
inline void PutBigEndianFloat(uint8_t* p, float v) {
  PutBigEndian32(p, std::bit_cast<uint32_t>(v));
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
    return Take(2, [&](const uint8_t* p) { v = GetBigEndian16(p); });
  }
  bool U24(uint32_t& v) {
    return Take(3, [&](const uint8_t* p) { v = GetBigEndian24(p); });
  }
  bool U32(uint32_t& v) {
    return Take(4, [&](const uint8_t* p) { v = GetBigEndian32(p); });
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
