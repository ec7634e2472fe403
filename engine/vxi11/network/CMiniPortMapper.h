// CMiniPortMapper.h - the built-in portmapper (RFC 1833, version 2) that the
// instrument starts when no portmapper answers on its machine: it maps the
// one program the instrument offers, DEVICE_CORE version 1 over TCP, to the
// core-channel listener's port.
//
// It serves TCP and UDP on the portmapper port (111; tests give another), each
// in a thread of its own, with the answers of AnswerCall: NULL, GETPORT,
// and PROC_UNAVAIL for every other procedure, SET and UNSET
// included (the mapping is the instrument's own, set at construction).
//
// TCP: one answered call per connection. The first call that is answered
// (NULL or GETPORT) is the connection's last: the reply is sent in one
// record and the connection closed. A refused call (a client of rpcbind asks
// for portmapper versions 4 and 3 before it falls back to 2) leaves the
// connection open for the next call, up to kMaxCalls calls. Each accepted
// connection has NV_ENGINE_VXI11_PORTMAPPER_CALL_MS from its accept for all of
// it; then it is closed without a reply. Up to
// NV_ENGINE_VXI11_PORTMAPPER_CONNECTIONS connections are served side by side by
// the one thread (it polls them all), so a slow or silent client delays no
// other. At the bound, a new connection makes room: the one accepted
// earliest is closed without a reply. A call longer than kCallBytes is
// answered GARBAGE_ARGS with its xid and the connection closed.
//
// UDP: a datagram that is a call (PmapAnswersDatagram: message type CALL, at
// least the 40 bytes of a call header) gets one datagram back; anything else
// is dropped without a reply.
//
// The UDP socket is bound to the wildcard address unless the network mode
// serves the loopback address only, so that a client's broadcast GETPORT
// (discovery) reaches it.
//
// Context: constructed and stopped by the instrument-server manager; RunTcp
// and RunUdp in their "MX-Device" threads (priority 15).
// Depends on: COSTcpSocket, COSUdpSocket, COSClock, tThread, OncRpc,
// PortMapper, MxDeviceOptions, platform/net.h (poll).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/MxDeviceOptions.h"
#include "engine/os/COSTcpSocket.h"
#include "engine/os/COSUdpSocket.h"
#include "engine/vxi11/network/OncRpc.h"
#include "engine/vxi11/network/PortMapper.h"
#include "engine/vxi11/network/tThread.h"

class CMiniPortMapper {
 public:
  // Receive buffer of the UDP thread: a call of any credential fits.
  static constexpr size_t kBufferBytes = 4200;
  // Bytes of a TCP connection's call, record marks included: a GETPORT with
  // the largest credential and verifier RFC 5531 allows fits.
  static constexpr size_t kCallBytes = 1024;
  // Calls one connection may make (the last of them answered or not).
  static constexpr uint32_t kMaxCalls = 4;
  // Connections served side by side.
  static constexpr size_t kMaxConnections = kMxOptVxi11PortMapperConnections;
  // Longest reply record, mark included.
  static constexpr size_t kMaxReplyBytes = kPmapMaxAnswerBytes;

  // Serves the portmapper on `listenPort`, mapping DEVICE_CORE to
  // `corePort`; a TCP connection has `callTimeMs` for its call. *status 0,
  // kMxNoMemory or kMxDriverFault (a socket or a thread could not be made;
  // the port is taken or needs privileges).
  CMiniPortMapper(uint16_t corePort, uint16_t listenPort, uint32_t* status,
                  uint32_t callTimeMs = kMxOptVxi11PortMapperCallMs);
  ~CMiniPortMapper();
  CMiniPortMapper(const CMiniPortMapper&) = delete;
  CMiniPortMapper& operator=(const CMiniPortMapper&) = delete;

  // Ends both threads and closes the sockets (also done by the destructor).
  void Stop();

  // Answers one call record (the bytes after the record marks; `overLong`
  // when it was cut to the buffer) into `out` (kMaxReplyBytes), record mark
  // included; returns the reply's length.
  size_t Answer(const uint8_t* call, size_t length, bool overLong, uint8_t* out) const;

  // The answer to one call record as Answer gives it, for the mapping of
  // DEVICE_CORE to `corePort` and of the portmapper itself to `ownPort`.
  // NULL answers; GETPORT answers `corePort` for its one mapping, DEVICE_CORE
  // version 1 over TCP, `ownPort` for the portmapper itself (version 2, TCP
  // or UDP, as a portmapper that registers itself does), and 0 for any other
  // mapping (RFC 1833: unregistered). Every other procedure, SET and UNSET
  // included, answers PROC_UNAVAIL: the one mapping belongs to the
  // instrument, and no other program on the machine may move or remove it.
  // Every refusal is built by BuildErrorReply.
  static size_t AnswerCall(const uint8_t* call, size_t length, bool overLong, uint16_t corePort,
                           uint16_t ownPort, uint8_t* out);

  // The portmapper's refusal of the call `xid` (RFC 5531 reply record with
  // the accept_stat or reject_stat of `refusal`; PROG_MISMATCH names
  // version 2 as both the lowest and the highest), record mark included,
  // into `out` (at least kRpcMaxRefusalBytes); returns its length.
  static size_t BuildErrorReply(const uint8_t xid[4], eRpcRefusal refusal, uint8_t* out);

  // The port DEVICE_CORE is mapped to.
  uint16_t GetMappedPort() const { return m_corePort; }
  // The TCP and UDP port served (the given one, or the stack's choice for 0).
  uint16_t GetListenPort() const { return m_listener.GetLocalPort(); }

  // Thread bodies.
  void RunTcp();
  void RunUdp();

 private:
  using tThreadOfMember = detail::tThread<tAutoThreadMemberFunctor<CMiniPortMapper> >;

  // One TCP connection waiting for (the rest of) its call.
  struct SConnection {
    COSTcpSocket socket;
    uint64_t acceptedUs = 0;
    size_t received = 0;  // bytes of the stream in the connection's buffer
    uint32_t calls = 0;   // calls answered on it
    bool open = false;
  };

  // Takes a new connection from the listener into a free place, closing the
  // oldest connection when every place is taken; false when the listener
  // failed (the thread then ends).
  bool AcceptConnection();
  // Reads what arrived on connection `index` and answers the whole calls;
  // closes it after its last call, or when the peer ended or failed.
  void ReadConnection(size_t index);
  void CloseConnection(size_t index);
  uint8_t* BufferOf(size_t index) { return m_tcpBuffer.get() + index * kCallBytes; }

  const uint16_t m_corePort;
  const uint64_t m_callTimeUs;
  COSTcpSocket m_listener;
  COSUdpSocket m_udp;
  std::atomic<bool> m_stopping{false};
  SConnection m_connections[kMaxConnections];
  std::unique_ptr<uint8_t[]> m_tcpBuffer;  // kCallBytes per connection
  std::unique_ptr<uint8_t[]> m_udpBuffer;
  std::unique_ptr<tThreadOfMember> m_tcpThread;
  std::unique_ptr<tThreadOfMember> m_udpThread;
};
