// CVxi11AbortChannel.h - the abort channel of one core-channel connection
// (DEVICE_ASYNC, program 0x0607B0 version 1, VXI-11 B.6.3): a TCP listener
// of its own, whose port create_link reports as abortPort, on which the
// client calls device_abort (procedure 1) to end a call blocked on the core
// channel.
//
// Connections are served one after the other for as long as the core
// connection lives: when one closes, the next is accepted (a client may
// open the abort channel again). The NULL procedure (0) is answered as on
// every ONC RPC program.
//
// Context: constructed and destroyed by the connection's CInstrumentServer;
// the body runs in its own "MX-Device" thread (priority 8, above the
// connection threads, so that an abort is not queued behind the call it
// ends). Depends on: COSThread, COSTcpSocket, COSMutex, CRpcRecordReader,
// OncRpc, Vxi11Wire, CVxi11LinkManager (device_abort).
// Limits: one abort connection at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/os/COSMutex.h"
#include "engine/os/COSTcpSocket.h"
#include "engine/os/COSThread.h"
#include "engine/vxi11/network/CRpcRecordReader.h"
#include "engine/vxi11/network/OncRpc.h"

class CVxi11Connection;

class CVxi11AbortChannel : private COSThread {
 public:
  static constexpr int kPriority = 8;
  // Receive buffer: a device_abort call with the largest credentials fits.
  static constexpr size_t kReceiveBytes = 4200;

  // Listens on a port of the stack's choice and starts the thread; the
  // calls act for the owner's links.
  explicit CVxi11AbortChannel(CVxi11Connection* owner);
  // Ends the thread (the blocked accept or receive is woken) and closes the sockets.
  ~CVxi11AbortChannel() override;

  // Longest reply record, mark included (a refusal; device_abort's is 32).
  static constexpr size_t kMaxReplyBytes = kRpcMaxRefusalBytes;

  // The reply to one call record (the bytes after the record marks;
  // `overLong` when it was cut to the receive buffer), record mark
  // included, into `out` (kMaxReplyBytes); returns its length. device_abort
  // acts on the links of `owner` in the running link table.
  static size_t AnswerCall(CVxi11Connection* owner, const uint8_t* record, size_t length,
                           bool overLong, uint8_t* out);

  bool InitializationFailed() const override { return m_initFailed; }
  // The listener's port (abortPort of create_link).
  uint16_t GetPort() const { return m_listener.GetLocalPort(); }

 protected:
  void Body() override;

 private:
  // Accepts and serves connections until the channel stops.
  void Serve();
  // Serves the calls of one connection until it ends.
  void ServeConnection(COSTcpSocket& connection);

  bool m_initFailed = true;
  CVxi11Connection* m_owner;
  COSTcpSocket m_listener;
  COSMutex m_lock;  // guards m_connection and m_stopping against the destructor
  COSTcpSocket m_connection;
  bool m_stopping = false;
  std::unique_ptr<uint8_t[]> m_receive;
};
