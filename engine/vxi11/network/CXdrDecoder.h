// CXdrDecoder.h - reads XDR items (RFC 4506) from the arguments of one
// received call, never past its end.
//
// Every read is bounded by the bytes the record holds: a word or an opaque
// whose declared length runs past the end fails, and so does every later
// read (the caller answers GARBAGE_ARGS). Padding after the last opaque of a
// call is skipped as far as it is there.
//
// Context: the thread that owns the record. Depends on: OncRpc (XDR words).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/vxi11/network/OncRpc.h"

class CXdrDecoder {
 public:
  CXdrDecoder(const uint8_t* data, size_t length) : m_data(data), m_length(data ? length : 0) {}

  // One unsigned int, enum or Boolean word.
  bool Word(uint32_t* value) {
    if (m_failed || m_length - m_offset < 4) return Fail();
    *value = XdrReadWord(m_data + m_offset);
    m_offset += 4;
    return true;
  }

  // A Boolean (RFC 4506 §4.4); any non-zero word is taken as true.
  bool Boolean(bool* value) {
    uint32_t word = 0;
    if (!Word(&word)) return false;
    *value = word != 0;
    return true;
  }

  // A variable-length opaque or string (RFC 4506 §4.10, §4.11): its length
  // word, then as many bytes, which must all be in the record. `*bytes`
  // points into the record.
  bool Opaque(const uint8_t** bytes, uint32_t* length) {
    uint32_t declared = 0;
    if (!Word(&declared)) return false;
    if (declared > m_length - m_offset) return Fail();
    *bytes = m_data + m_offset;
    *length = declared;
    const size_t padded = XdrPadded(declared);
    m_offset += padded <= m_length - m_offset ? padded : m_length - m_offset;
    return true;
  }

  bool Failed() const { return m_failed; }
  size_t Remaining() const { return m_failed ? 0 : m_length - m_offset; }

 private:
  bool Fail() {
    m_failed = true;
    return false;
  }

  const uint8_t* m_data;
  size_t m_length;
  size_t m_offset = 0;
  bool m_failed = false;
};
