// FuzzInputStream.h - a fuzz input handed to the RPC record reader as a
// socket would: in pieces of 1 to 16 bytes chosen by a seed (0: whole), then
// a socket error at its end.
//
// Context: fuzz targets only (one thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/os/OSStatus.h"
#include "engine/vxi11/network/CRpcRecordReader.h"

class CFuzzInputStream : public CRpcByteSource {
 public:
  CFuzzInputStream(const uint8_t* data, size_t size, uint8_t seed)
      : m_data(data), m_size(size), m_seed(seed) {}
  size_t Receive(uint8_t* buffer, size_t length, uint32_t, uint32_t* status) override {
    if (m_offset == m_size) {
      *status = kOSStatusSocketError;
      return 0;
    }
    size_t piece = m_seed == 0 ? length : 1 + (m_seed * (m_offset + 7)) % 16;
    if (piece > length) piece = length;
    if (piece > m_size - m_offset) piece = m_size - m_offset;
    std::memcpy(buffer, m_data + m_offset, piece);
    m_offset += piece;
    return piece;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_offset = 0;
  uint8_t m_seed;
};
