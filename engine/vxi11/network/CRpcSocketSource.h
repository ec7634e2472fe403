// CRpcSocketSource.h - a connected TCP socket as the byte source of a record
// reader, each receive bounded by an optional time-out; and the accept loop
// of a listener whose connections are served one at a time.
//
// Context: the thread that serves the connection. Depends on: COSTcpSocket,
// COSMutex, CRpcRecordReader, platform/kernel.h (delay).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/os/COSMutex.h"
#include "engine/os/COSTcpSocket.h"
#include "engine/os/OSStatus.h"
#include "engine/vxi11/network/CRpcRecordReader.h"
#include "platform/kernel.h"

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

// Accepts the connections of `listener` one at a time and serves each with
// `serve(connection)`, until the listener fails or `stopping` is set. The
// connection being served stands in `current` under `lock` (with
// `stopping`), so that a stop can close it and end the serving. A moment
// without descriptors is waited out: the listener itself is fine.
template <class TServe>
void RpcServeConnectionsInTurn(COSTcpSocket& listener, COSMutex& lock, const bool& stopping,
                               COSTcpSocket& current, TServe serve) {
  for (;;) {
    uint32_t status = 0;
    COSTcpSocket accepted = COSTcpSocket::Accept(listener, &status);
    if (status == kOSStatusNoResources) {
      plat::delay(plat::ms_to_ticks(100));
      continue;
    }
    if (status != 0) return;
    {
      COSMutexHold hold(lock);
      if (stopping) {
        accepted.Close();
        return;
      }
      current = accepted;
    }
    serve(accepted);
    COSMutexHold hold(lock);
    current.Reset();
    accepted.Close();
  }
}
