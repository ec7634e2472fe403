// CXdrEncoder.h - writes XDR items (RFC 4506) into a caller's buffer of a
// fixed size: the results of a reply or the arguments of a call.
//
// A write that does not fit fails and so does every later one; the buffer
// is never written past its end.
//
// Context: the thread that owns the buffer. Depends on: OncRpc (XDR words).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/vxi11/network/OncRpc.h"

class CXdrEncoder {
 public:
  // Writes from `offset` of the buffer (the bytes before it are the caller's).
  CXdrEncoder(uint8_t* buffer, size_t capacity, size_t offset = 0)
      : m_buffer(buffer), m_capacity(capacity), m_offset(offset > capacity ? capacity : offset) {}

  bool Word(uint32_t value) {
    if (m_failed || m_capacity - m_offset < 4) return Fail();
    XdrWriteWord(m_buffer + m_offset, value);
    m_offset += 4;
    return true;
  }

  // A variable-length opaque: its length, the bytes, zero bytes up to a
  // multiple of four.
  bool Opaque(const uint8_t* bytes, uint32_t length) {
    const size_t padded = XdrPadded(length);
    if (m_failed || m_capacity - m_offset < 4 || m_capacity - m_offset - 4 < padded) return Fail();
    Word(length);
    if (length != 0) std::memcpy(m_buffer + m_offset, bytes, length);
    std::memset(m_buffer + m_offset + length, 0, padded - length);
    m_offset += padded;
    return true;
  }

  bool Failed() const { return m_failed; }
  // Bytes of the buffer written so far (the caller's offset included).
  size_t Length() const { return m_offset; }

 private:
  bool Fail() {
    m_failed = true;
    return false;
  }

  uint8_t* m_buffer;
  size_t m_capacity;
  size_t m_offset;
  bool m_failed = false;
};
