// CRpcSocketSource.h - a connected TCP socket as the byte source of a record
// reader, each receive bounded by an optional time-out.
//
// Context: the thread that serves the connection. Depends on: COSTcpSocket,
// CRpcRecordReader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/os/COSTcpSocket.h"
#include "engine/os/OSStatus.h"
#include "engine/vxi11/network/CRpcRecordReader.h"

class CRpcSocketSource : public CRpcByteSource {
 public:
  explicit CRpcSocketSource(COSTcpSocket& socket, uint32_t timeoutMs = kOSWaitForever)
      : m_socket(socket), m_timeoutMs(timeoutMs) {}

  size_t Receive(uint8_t* buffer, size_t length, uint32_t timeoutMs, uint32_t* status) override {
    *status = 0;
    const uint32_t limit = timeoutMs < m_timeoutMs ? timeoutMs : m_timeoutMs;
    return m_socket.Receive(buffer, length, limit, status);
  }

 private:
  COSTcpSocket& m_socket;
  uint32_t m_timeoutMs;
};
