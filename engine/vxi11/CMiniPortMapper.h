// CMiniPortMapper.h - the built-in portmapper (RFC 1833, version 2) that the
// instrument starts when no portmapper answers on its machine: it maps the
// one program the instrument offers, DEVICE_CORE version 1 over TCP, to the
// core-channel listener's port.
//
// It serves TCP and UDP on the portmapper port (111; tests give another), each
// in a thread of its own:
//   * NULL answers; GETPORT answers the listener's port for DEVICE_CORE
//     version 1 over TCP, its own port for the portmapper itself, and 0 for
//     any other mapping (RFC 1833: "unregistered");
//   * SET and UNSET of that one mapping are accepted from callers on the
//     loopback network only (a later run of the server replaces a mapping left
//     behind); SET of any other mapping answers FALSE;
//   * DUMP, CALLIT and unknown procedures answer PROC_UNAVAIL; other programs
//     PROG_UNAVAIL, other versions PROG_MISMATCH 2-2, other RPC versions
//     RPC_MISMATCH 2-2.
// A TCP connection is served call after call until the client closes it or
// stays silent for the idle time (MxDeviceOptions.h); one connection at a
// time. A datagram gets one datagram back; an empty one is ignored.
//
// The UDP socket is bound to the wildcard address unless the network mode
// serves the loopback address only, so that a client's broadcast GETPORT
// (discovery) reaches it.
//
// Context: constructed and stopped by the instrument-server manager; RunTcp
// and RunUdp in their "MX-Device" threads (priority 15).
// Depends on: COSTcpSocket, COSUdpSocket, COSMutex, tThread, CRpcRecordReader,
// OncRpc, PortMapper, MxDeviceOptions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/os/COSMutex.h"
#include "engine/os/COSTcpSocket.h"
#include "engine/os/COSUdpSocket.h"
#include "engine/vxi11/PortMapper.h"
#include "engine/vxi11/tThread.h"

class CMiniPortMapper {
 public:
  // Receive buffer of each thread: a call of any credential fits.
  static constexpr size_t kBufferBytes = 4200;
  // Longest reply record, mark included.
  static constexpr size_t kMaxReplyBytes = kPmapMaxAnswerBytes;

  // Serves the portmapper on `listenPort`, mapping DEVICE_CORE to
  // `corePort`. *status 0, 0x543F0 (no memory) or 0x543FF (a socket or a
  // thread could not be made; the port is taken or needs privileges).
  CMiniPortMapper(uint16_t corePort, uint16_t listenPort, uint32_t* status);
  ~CMiniPortMapper();
  CMiniPortMapper(const CMiniPortMapper&) = delete;
  CMiniPortMapper& operator=(const CMiniPortMapper&) = delete;

  // Ends both threads and closes the sockets (also done by the destructor).
  void Stop();

  // Answers one call record (the bytes after the record marks; `overLong`
  // when it was cut to the buffer) into `out` (kMaxReplyBytes), record mark
  // included; returns the reply's length. `localCaller`: the call came from
  // the loopback network (SET and UNSET are refused otherwise).
  size_t Answer(const uint8_t* call, size_t length, bool overLong, bool localCaller, uint8_t* out);

  // The refusal of a call with `code`, record mark included, into `out`.
  static size_t BuildErrorReply(const uint8_t xid[4], uint32_t code, uint8_t* out);

  // The port DEVICE_CORE is mapped to now (0 after an UNSET).
  uint16_t GetMappedPort() const { return m_corePort.load(); }
  // The TCP and UDP port served (the given one, or the stack's choice for 0).
  uint16_t GetListenPort() const { return m_listener.GetLocalPort(); }

  // Thread bodies.
  void RunTcp();
  void RunUdp();

 private:
  using tThreadOfMember = detail::tThread<tAutoThreadMemberFunctor<CMiniPortMapper> >;

  // Serves the calls of one accepted connection until it ends.
  void ServeConnection(COSTcpSocket& connection);

  std::atomic<uint16_t> m_corePort;
  COSTcpSocket m_listener;
  COSUdpSocket m_udp;
  COSMutex m_connectionLock;  // guards m_connection and m_stopping against Stop
  COSTcpSocket m_connection;
  bool m_stopping = false;
  std::unique_ptr<uint8_t[]> m_tcpBuffer;
  std::unique_ptr<uint8_t[]> m_udpBuffer;
  std::unique_ptr<tThreadOfMember> m_tcpThread;
  std::unique_ptr<tThreadOfMember> m_udpThread;
};
