// CVxi11InterruptChannel.h - the client side of a VXI-11 host's interrupt
// channel (DEVICE_INTR, program 0x0607B1 version 1, VXI-11 B.6.4): made by
// create_intr_chan, ended by destroy_intr_chan, used to send device_intr_srq
// (procedure 30) when a link's device requests service.
//
// device_intr_srq goes over TCP (record marked) or UDP (one datagram without
// record mark) to the host's address and port. Each call carries an xid of
// its own (a client's duplicate-request cache would drop a repeated one);
// no reply is awaited, and replies that the host's server sends anyway are
// read and dropped before the next call so that they never fill the socket.
//
// Bounded in time: the TCP connect of create_intr_chan waits at most
// NV_ENGINE_VXI11_INTR_CONNECT_TIMEOUT_MS and holds no lock meanwhile; a TCP
// send waits at most NV_ENGINE_VXI11_INTR_SEND_TIMEOUT_MS under the channel's
// mutex, after which the stream is out of step and is closed (the channel
// stays established; later sends fail at once).
//
// Statuses: kVxi11NoChannel no channel (VXI-11 error 6), kVxi11StatusChannelEstablished a channel
// exists (29), kVxi11NotSupported a protocol other than TCP (0) or UDP (1) (8), kMxDriverFault the
// send failed (3), kVxi11ParameterError a handle longer than 40 bytes (5).
//
// Context: Connect and Disconnect from the connection's thread; sends from
// the threads that raise service requests. Depends on: COSTcpSocket,
// COSUdpSocket, COSMutex, OncRpc, CXdrEncoder, Vxi11Wire, MxDeviceOptions.
#pragma once

#include <cstdint>

#include "engine/os/COSMutex.h"
#include "engine/os/COSTcpSocket.h"
#include "engine/os/COSUdpSocket.h"

class CVxi11InterruptChannel {
 public:
  static constexpr int32_t kProtocolNone = -1;
  static constexpr int32_t kProtocolTcp = 0;
  static constexpr int32_t kProtocolUdp = 1;
  // Longest device_intr_srq handle (VXI-11 B.6.4: opaque handle<40>).
  static constexpr uint32_t kMaxHandleBytes = 40;

  CVxi11InterruptChannel();
  ~CVxi11InterruptChannel();
  CVxi11InterruptChannel(const CVxi11InterruptChannel&) = delete;
  CVxi11InterruptChannel& operator=(const CVxi11InterruptChannel&) = delete;

  bool InitializationFailed() const { return m_initFailed; }

  // create_intr_chan: host address (IPv4, host order), port, protocol family.
  void Connect(uint32_t hostAddress, uint16_t port, uint32_t protocol, uint32_t* status);
  // destroy_intr_chan.
  void Disconnect(uint32_t* status);
  // Sends device_intr_srq with the handle.
  void SendServiceRequest(uint32_t handleLength, const uint8_t* handle, uint32_t* status);
  // Whether create_intr_chan has set up a channel that is not destroyed.
  bool IsEstablished();

 private:
  // Closes the socket in use (under the mutex).
  void CloseLocked();
  // Reads and drops whatever the host's server sent back (under the mutex).
  void DrainRepliesLocked();

  bool m_initFailed = true;
  COSMutex m_lock;
  uint32_t m_hostAddress = 0;
  uint16_t m_hostPort = 0;
  bool m_established = false;
  int32_t m_protocol = kProtocolNone;
  COSTcpSocket m_tcp;
  COSUdpSocket m_udp;
};
