// PeripheralByteOrder.h - the byte order of device data on the peripheral
// link: every multi-byte value big-endian, IEEE 754 floats and doubles sent
// most significant byte first.
//
// One helper pair for the rule: CBigEndianReader takes values out of
// received bytes, never past the bytes received (each read answers false
// and leaves the cursor when the value does not fit); PutBigEndian* append
// values to a request's data.
//
// Context: any thread; no state beyond the reader object.
// Depends on: the standard library only.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace NV3318 {

class CBigEndianReader {
 public:
  CBigEndianReader(const uint8_t* bytes, size_t size, size_t position = 0)
      : m_bytes(bytes), m_size(size), m_position(position <= size ? position : size) {}

  size_t Position() const { return m_position; }
  size_t Remaining() const { return m_size - m_position; }
  // Move the cursor to `position`; false (cursor kept) beyond the bytes.
  bool Seek(size_t position) {
    if (position > m_size) return false;
    m_position = position;
    return true;
  }

  bool U8(uint8_t& out) {
    if (Remaining() < 1) return false;
    out = m_bytes[m_position++];
    return true;
  }
  bool U16(uint16_t& out) {
    uint64_t v = 0;
    if (!Unsigned(2, v)) return false;
    out = static_cast<uint16_t>(v);
    return true;
  }
  bool U24(uint32_t& out) {
    uint64_t v = 0;
    if (!Unsigned(3, v)) return false;
    out = static_cast<uint32_t>(v);
    return true;
  }
  bool U32(uint32_t& out) {
    uint64_t v = 0;
    if (!Unsigned(4, v)) return false;
    out = static_cast<uint32_t>(v);
    return true;
  }
  bool Float(float& out) {
    uint32_t v = 0;
    if (!U32(v)) return false;
    out = std::bit_cast<float>(v);
    return true;
  }
  bool Double(double& out) {
    uint64_t v = 0;
    if (!Unsigned(8, v)) return false;
    out = std::bit_cast<double>(v);
    return true;
  }
  // `count` raw bytes; `out` points into the received bytes.
  bool Bytes(size_t count, const uint8_t*& out) {
    if (Remaining() < count) return false;
    out = m_bytes + m_position;
    m_position += count;
    return true;
  }

 private:
  bool Unsigned(size_t width, uint64_t& out) {
    if (Remaining() < width) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | m_bytes[m_position + i];
    m_position += width;
    out = v;
    return true;
  }

  const uint8_t* m_bytes;
  size_t m_size;
  size_t m_position;
};

inline void PutBigEndian16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

inline void PutBigEndian32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

}  // namespace NV3318
