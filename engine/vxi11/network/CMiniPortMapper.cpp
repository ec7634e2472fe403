// CMiniPortMapper.cpp - the built-in portmapper (RFC 1833 §3, version 2).
//
// Context: the manager's thread (construction, Stop) and the two portmapper
// threads. Depends on: see the header.
#include "engine/vxi11/network/CMiniPortMapper.h"

#include <cstring>
#include <new>

#include "engine/MxDeviceOptions.h"
#include "engine/core/MxDeviceStatus.h"
#include "engine/os/COSClock.h"
#include "engine/os/COSNetwork.h"
#include "engine/os/OSStatus.h"
#include "engine/vxi11/network/CXdrDecoder.h"
#include "engine/vxi11/network/OncRpc.h"
#include "engine/vxi11/network/PortMapper.h"
#include "engine/vxi11/network/Vxi11Wire.h"
#include "platform/kernel.h"
#include "platform/net.h"

namespace {

constexpr int kThreadPriority = 15;
// How long the UDP thread waits for a datagram before it waits again.
constexpr uint32_t kUdpWaitMs = 5000;
// Longest wait for room to send a TCP reply (a fresh connection has it).
constexpr uint32_t kReplySendMs = 1000;
// Pause when the process has no descriptor left for a new connection and
// none of the portmapper's own to give up.
constexpr uint32_t kNoDescriptorPauseMs = 100;

static_assert(CMiniPortMapper::kMaxConnections + 1 <= plat::net::kMaxPollEntries,
              "the listener and every connection are polled at once");

// 127.0.0.0/8 (RFC 1122 §3.2.1.3).
bool IsLoopback(uint32_t address) { return (address >> 24) == 127; }

// A SUCCESS reply, with one result word when `result` is not null, record
// mark included.
size_t SuccessReply(const uint8_t xid[4], const uint32_t* result, uint8_t* out) {
  size_t total = RpcWriteSuccessHeader(xid, out);
  if (result != nullptr) {
    XdrWriteWord(out + total, *result);
    total += 4;
  }
  RpcFinishRecord(out, total);
  return total;
}

}  // namespace

CMiniPortMapper::CMiniPortMapper(uint16_t corePort, uint16_t listenPort, uint32_t* status,
                                 uint32_t callTimeMs)
    : m_corePort(corePort), m_callTimeUs(static_cast<uint64_t>(callTimeMs) * 1000) {
  m_tcpBuffer.reset(new (std::nothrow) uint8_t[kMaxConnections * kCallBytes]);
  m_udpBuffer.reset(new (std::nothrow) uint8_t[kBufferBytes]);
  if (!m_tcpBuffer || !m_udpBuffer) {
    *status = kMxNoMemory;
    return;
  }
  uint32_t osStatus = 0;
  m_listener.Create(&osStatus);
  if (osStatus == 0) m_listener.Listen(listenPort, &osStatus);
  if (osStatus == 0) m_udp.Create(&osStatus);
  if (osStatus == 0) {
    // Broadcasts reach only a socket bound to the wildcard address.
    const uint32_t bindAddress = COSNetwork::GetBindAddress();
    m_udp.Bind(IsLoopback(bindAddress) ? bindAddress : COSNetwork::kAnyAddress,
               m_listener.GetLocalPort(), &osStatus);
  }
  if (osStatus != 0) {
    *status = kMxDriverFault;
    return;
  }
  m_tcpThread.reset(new (std::nothrow)
                        tThreadOfMember(tAutoThreadMemberFunctor(this, &CMiniPortMapper::RunTcp)));
  m_udpThread.reset(new (std::nothrow)
                        tThreadOfMember(tAutoThreadMemberFunctor(this, &CMiniPortMapper::RunUdp)));
  // A thread that cannot be made, for want of memory or otherwise, is the
  // driver's failure, as a socket's is.
  if (!m_tcpThread || !m_udpThread) {
    *status = kMxDriverFault;
    return;
  }
  m_tcpThread->Start(kThreadPriority, &osStatus);
  if (osStatus == 0) m_udpThread->Start(kThreadPriority, &osStatus);
  if (osStatus != 0) {
    *status = kMxDriverFault;
    return;
  }
  *status = 0;
}

CMiniPortMapper::~CMiniPortMapper() { Stop(); }

void CMiniPortMapper::Stop() {
  // The TCP thread wakes from its poll, fails to accept, closes its
  // connections and ends.
  m_stopping.store(true);
  m_listener.Shutdown();
  m_udp.Shutdown();
  if (m_tcpThread) m_tcpThread->Stop();
  m_tcpThread.reset();
  for (size_t i = 0; i < kMaxConnections; ++i) CloseConnection(i);
  m_listener.Close();
  m_tcpBuffer.reset();
  if (m_udpThread) m_udpThread->Stop();
  m_udpThread.reset();
  m_udp.Close();
  m_udpBuffer.reset();
}

size_t CMiniPortMapper::BuildErrorReply(const uint8_t xid[4], eRpcRefusal refusal, uint8_t* out) {
  return RpcBuildRefusal(refusal, xid, kPmapVersion, out);
}

size_t CMiniPortMapper::AnswerCall(const uint8_t* call, size_t length, bool overLong,
                                   uint16_t corePort, uint16_t ownPort, uint8_t* out) {
  SRpcCall header;
  RpcReadCall(call, length, &header);
  eRpcRefusal refusal = RpcCheckCall(header, kPmapProgram, kPmapVersion);
  if (refusal == eRpcRefusal::kNone && overLong) refusal = eRpcRefusal::kGarbageArgs;
  if (refusal != eRpcRefusal::kNone) return BuildErrorReply(header.xid, refusal, out);
  CXdrDecoder arguments(header.arguments, header.argumentBytes);
  SPmapMapping mapping;
  uint32_t result = 0;
  switch (header.procedure) {
    case kPmapProcNull:
      return SuccessReply(header.xid, nullptr, out);
    case kPmapProcGetPort:
      if (!PmapDecodeMapping(arguments, &mapping)) {
        return BuildErrorReply(header.xid, eRpcRefusal::kGarbageArgs, out);
      }
      // RFC 1833 §3.1: an unregistered program answers port 0.
      if (mapping.program == kVxi11CoreProgram && mapping.version == kVxi11Version &&
          mapping.protocol == kPmapProtocolTcp) {
        result = corePort;
      }
      if (mapping.program == kPmapProgram && mapping.version == kPmapVersion &&
          (mapping.protocol == kPmapProtocolTcp || mapping.protocol == kPmapProtocolUdp)) {
        result = ownPort;
      }
      return SuccessReply(header.xid, &result, out);
    default:
      return BuildErrorReply(header.xid, eRpcRefusal::kProcUnavail, out);
  }
}

size_t CMiniPortMapper::Answer(const uint8_t* call, size_t length, bool overLong,
                               uint8_t* out) const {
  return AnswerCall(call, length, overLong, m_corePort, GetListenPort(), out);
}

void CMiniPortMapper::RunTcp() {
  const uint64_t limitUs = m_callTimeUs;
  for (;;) {
    // The listener first, then every open connection.
    plat::net::PollEntry entries[kMaxConnections + 1];
    size_t indexOf[kMaxConnections + 1];
    size_t count = 0;
    entries[count].handle = m_listener.GetDescriptor();
    entries[count++].wanted = plat::net::kPollRead;
    uint64_t now = COSClock::Microseconds();
    int64_t waitMs = plat::net::kWaitForever;
    for (size_t i = 0; i < kMaxConnections; ++i) {
      if (!m_connections[i].open) continue;
      const uint64_t deadline = m_connections[i].acceptedUs + limitUs;
      const int64_t leftMs =
          deadline > now ? static_cast<int64_t>((deadline - now + 999) / 1000) : 0;
      if (waitMs == plat::net::kWaitForever || leftMs < waitMs) waitMs = leftMs;
      indexOf[count] = i;
      entries[count].handle = m_connections[i].socket.GetDescriptor();
      entries[count++].wanted = plat::net::kPollRead;
    }
    if (plat::net::poll(entries, count, waitMs) < 0) break;
    for (size_t e = 1; e < count; ++e) {
      if (entries[e].ready != 0) ReadConnection(indexOf[e]);
    }
    // Connections whose call did not come in time go without a reply.
    now = COSClock::Microseconds();
    for (size_t i = 0; i < kMaxConnections; ++i) {
      if (m_connections[i].open && now - m_connections[i].acceptedUs >= limitUs) {
        CloseConnection(i);
      }
    }
    if (entries[0].ready != 0 && !AcceptConnection()) break;
  }
  for (size_t i = 0; i < kMaxConnections; ++i) CloseConnection(i);
}

bool CMiniPortMapper::AcceptConnection() {
  if (m_stopping.load()) return false;
  uint32_t status = 0;
  COSTcpSocket accepted = COSTcpSocket::Accept(m_listener, 0, &status);
  if (status == kOSStatusTimeout) return true;  // the connection went before its accept
  size_t place = kMaxConnections;
  size_t oldest = kMaxConnections;
  for (size_t i = 0; i < kMaxConnections; ++i) {
    if (!m_connections[i].open) {
      if (place == kMaxConnections) place = i;
    } else if (oldest == kMaxConnections ||
               m_connections[i].acceptedUs < m_connections[oldest].acceptedUs) {
      oldest = i;
    }
  }
  if (status == kOSStatusNoResources) {
    // No descriptor for it: give up the oldest of ours, or wait a moment.
    if (oldest != kMaxConnections) {
      CloseConnection(oldest);
    } else {
      plat::delay(plat::ms_to_ticks(kNoDescriptorPauseMs));
    }
    return true;
  }
  if (status != 0) return false;
  if (place == kMaxConnections) {
    CloseConnection(oldest);
    place = oldest;
  }
  SConnection& connection = m_connections[place];
  connection.socket = accepted;
  connection.acceptedUs = COSClock::Microseconds();
  connection.received = 0;
  connection.calls = 0;
  connection.open = true;
  return true;
}

void CMiniPortMapper::ReadConnection(size_t index) {
  SConnection& connection = m_connections[index];
  uint8_t* const stream = BufferOf(index);
  uint32_t status = 0;
  const size_t received = connection.socket.Receive(stream + connection.received,
                                                    kCallBytes - connection.received, 0, &status);
  if (status == kOSStatusTimeout) return;
  if (status != 0) {
    CloseConnection(index);  // the peer ended
    return;
  }
  connection.received += received;
  // Every whole call that has arrived, in order (a client may send the next
  // one before it reads the reply).
  for (;;) {
    uint8_t call[kCallBytes];
    size_t length = 0;
    size_t consumed = 0;
    const bool whole = RpcJoinRecord(stream, connection.received, call, &length, &consumed);
    if (!whole && connection.received < kCallBytes) return;
    uint8_t reply[kMaxReplyBytes];
    const size_t replyLength = Answer(call, length, !whole, reply);
    connection.socket.Send(reply, replyLength, kReplySendMs, &status);
    ++connection.calls;
    // A call cut to the buffer leaves the stream out of step; an answered
    // call is the connection's last; a refusal (an rpcbind client asks for
    // versions 4 and 3 first) lets the client go on, kMaxCalls at most.
    const bool answered = replyLength >= kRpcSuccessHeaderBytes &&
                          XdrReadWord(reply + 12) == kRpcMsgAccepted &&
                          XdrReadWord(reply + 24) == kRpcSuccess;
    if (status != 0 || !whole || answered || connection.calls >= kMaxCalls) {
      CloseConnection(index);
      return;
    }
    connection.received -= consumed;
    std::memmove(stream, stream + consumed, connection.received);
  }
}

void CMiniPortMapper::CloseConnection(size_t index) {
  SConnection& connection = m_connections[index];
  if (!connection.open) return;
  connection.socket.Close();
  connection.socket.Reset();
  connection.open = false;
  connection.received = 0;
  connection.calls = 0;
}

void CMiniPortMapper::RunUdp() {
  uint8_t reply[kMaxReplyBytes];
  for (;;) {
    uint32_t status = 0;
    uint32_t address = 0;
    uint16_t port = 0;
    const size_t length = m_udp.ReceiveFrom(m_udpBuffer.get(), kBufferBytes - 4, kUdpWaitMs,
                                            &address, &port, &status);
    if (status == kOSStatusTimeout) continue;
    if (status != 0) return;
    if (!PmapAnswersDatagram(m_udpBuffer.get(), length)) continue;
    const size_t replyLength = Answer(m_udpBuffer.get(), length, false, reply);
    // A datagram carries the reply without record mark (RFC 5531 §11 applies to streams).
    m_udp.SendTo(reply + kRpcRecordMarkBytes, replyLength - kRpcRecordMarkBytes, address, port,
                 &status);
  }
}
