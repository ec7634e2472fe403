// PeripheralByteOrder.h - the byte order of peripheral device data: every
// multi-byte value is big-endian (most significant byte first); doubles are
// IEEE 754 binary64 and floats binary32, sent most significant byte first.
//
// One helper pair for the rule: CBigEndianReader takes values out of
// received bytes and refuses every read that would pass their end (the read
// answers false and leaves the cursor and its output unchanged), so that a
// decoder never reads outside the bytes it was given; GetBigEndianN /
// PutBigEndianN read and write one value at a known place, and the vector
// forms of PutBigEndian16/32 append values to a request's data.
//
// Context: any thread; no state beyond the reader's own position.
// Depends on: the standard library only.
// Limits: the reader never owns or copies the bytes; they must outlive it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
inline double GetBigEndianDouble(const uint8_t* p) { return std::bit_cast<double>(GetBigEndian64(p)); }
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
inline void PutBigEndianDouble(uint8_t* p, double v) { PutBigEndian64(p, std::bit_cast<uint64_t>(v)); }
inline void PutBigEndianFloat(uint8_t* p, float v) { PutBigEndian32(p, std::bit_cast<uint32_t>(v)); }

// Append a value to a request's data.
inline void PutBigEndian16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}
inline void PutBigEndian32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// A cursor over received bytes.
class CBigEndianReader {
 public:
  CBigEndianReader(const uint8_t* bytes, size_t size, size_t position = 0)
      : m_bytes(bytes),
        m_size(bytes != nullptr ? size : 0),
        m_position(position <= m_size ? position : m_size) {}

  size_t Position() const { return m_position; }
  size_t Remaining() const { return m_size - m_position; }
  bool Has(size_t count) const { return count <= Remaining(); }
  // Move the cursor to `position`; false (cursor kept) beyond the bytes.
  bool Seek(size_t position) {
    if (position > m_size) return false;
    m_position = position;
    return true;
  }
  bool Skip(size_t count) {
    if (!Has(count)) return false;
    m_position += count;
    return true;
  }

  bool U8(uint8_t& out) {
    if (!Has(1)) return false;
    out = m_bytes[m_position++];
    return true;
  }
  bool U16(uint16_t& out) { return Take(2, [&](const uint8_t* p) { out = GetBigEndian16(p); }); }
  bool U24(uint32_t& out) { return Take(3, [&](const uint8_t* p) { out = GetBigEndian24(p); }); }
  bool U32(uint32_t& out) { return Take(4, [&](const uint8_t* p) { out = GetBigEndian32(p); }); }
  bool Float(float& out) { return Take(4, [&](const uint8_t* p) { out = GetBigEndianFloat(p); }); }
  bool Double(double& out) { return Take(8, [&](const uint8_t* p) { out = GetBigEndianDouble(p); }); }
  // `count` raw bytes; `out` points into the received bytes.
  bool Bytes(size_t count, const uint8_t*& out) {
    return Take(count, [&](const uint8_t* p) { out = p; });
  }
  // `count` raw bytes as a string (identity texts).
  bool Text(size_t count, std::string& out) {
    return Take(count, [&](const uint8_t* p) { out.assign(reinterpret_cast<const char*>(p), count); });
  }

 private:
  template <typename F>
  bool Take(size_t count, F&& store) {
    if (!Has(count)) return false;
    store(m_bytes + m_position);
    m_position += count;
    return true;
  }

  const uint8_t* m_bytes;
  size_t m_size;
  size_t m_position;
};

}  // namespace NV3318
