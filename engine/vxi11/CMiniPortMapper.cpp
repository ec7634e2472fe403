// CMiniPortMapper.cpp - the built-in portmapper (RFC 1833 §3, version 2).
//
// Context: the manager's thread (construction, Stop) and the two portmapper
// threads. Depends on: see the header.
#include "engine/vxi11/CMiniPortMapper.h"

#include <new>

#include "engine/MxDeviceOptions.h"
#include "engine/core/MxDeviceStatus.h"
#include "engine/os/COSNetwork.h"
#include "engine/os/OSStatus.h"
#include "engine/vxi11/CRpcRecordReader.h"
#include "engine/vxi11/CRpcSocketSource.h"
#include "engine/vxi11/CXdrDecoder.h"
#include "engine/vxi11/OncRpc.h"
#include "engine/vxi11/PortMapper.h"
#include "engine/vxi11/Vxi11Wire.h"

namespace {

// Serves portmapper calls over TCP and UDP on one port number. The constructor sets up both
// sockets, then starts a thread for each. RunTcp passes accepted connections to ServeConnection
// and RunUdp loops over datagrams; both hand their calls to Answer, which works on the shared
// m_corePort. Each thread has its own receive buffer, so the lock is needed only between the TCP
// side and Stop.
constexpr int kThreadPriority = 15;
// How long the UDP thread waits for a datagram before it waits again.
constexpr uint32_t kUdpWaitMs = 5000;
// Staging of a TCP connection's record reader (portmapper calls are small).
constexpr size_t kTcpStagingBytes = 512;

// 127.0.0.0/8 (RFC 1122 §3.2.1.3).
bool IsLoopback(uint32_t address) { return (address >> 24) == 127; }

}  // namespace

CMiniPortMapper::CMiniPortMapper(uint16_t corePort, uint16_t listenPort, uint32_t* status)
    : m_corePort(corePort) {
  m_connectionLock.Initialize();
  m_tcpBuffer.reset(new (std::nothrow) uint8_t[kBufferBytes]);
  m_udpBuffer.reset(new (std::nothrow) uint8_t[kBufferBytes]);
  if (!m_tcpBuffer || !m_udpBuffer || m_connectionLock.InitializationFailed()) {
    *status = kMxNoMemory;
    return;
  }
  // Each step runs only while osStatus is still 0, so the first failure skips the rest and reaches
  // the single check below.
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
  // Both thread objects are made before either starts, so running out of memory here leaves no
  // thread running.
  m_tcpThread.reset(new (std::nothrow)
                        tThreadOfMember(tAutoThreadMemberFunctor(this, &CMiniPortMapper::RunTcp)));
  m_udpThread.reset(new (std::nothrow)
                        tThreadOfMember(tAutoThreadMemberFunctor(this, &CMiniPortMapper::RunUdp)));
  if (!m_tcpThread || !m_udpThread) {
    *status = kMxNoMemory;
    return;
  }
  // Started last, because the thread bodies use the sockets and buffers at once. If the second
  // start fails, the TCP thread runs on until Stop or the destructor.
  m_tcpThread->Start(kThreadPriority, &osStatus);
  if (osStatus == 0) m_udpThread->Start(kThreadPriority, &osStatus);
  if (osStatus != 0) {
    *status = kMxDriverFault;
    return;
  }
  *status = 0;
}

CMiniPortMapper::~CMiniPortMapper() {
  // Must precede Destroy, since Stop takes the lock.
  Stop();
  m_connectionLock.Destroy();
}

void CMiniPortMapper::Stop() {
  {
    COSMutexHold hold(m_connectionLock);
    m_stopping = true;
    m_listener.Shutdown();
    m_connection.Shutdown();
  }
  m_udp.Shutdown();
  // Done after the lock is released: the TCP thread uses the same lock and could not finish while
  // it was held here.
  if (m_tcpThread) m_tcpThread->Stop();
  m_tcpThread.reset();
  m_listener.Close();
  // Freed only once its thread has ended, as ServeConnection reads into it. A repeated Stop finds
  // the thread pointers null and skips them.
  m_tcpBuffer.reset();
  if (m_udpThread) m_udpThread->Stop();
  m_udpThread.reset();
  m_udp.Close();
  m_udpBuffer.reset();
}

size_t CMiniPortMapper::BuildErrorReply(const uint8_t xid[4], uint32_t code, uint8_t* out) {
  return RpcBuildRefusal(static_cast<eRpcRefusal>(code), xid, kPmapVersion, out);
}

size_t CMiniPortMapper::Answer(const uint8_t* call, size_t length, bool overLong, bool localCaller,
                               uint8_t* out) {
  return PmapAnswerCall(call, length, overLong, localCaller, m_corePort, GetListenPort(), out);
}

void CMiniPortMapper::RunTcp() {
  // The connection is a member, not a local, so that Stop can shut it down from another thread.
  RpcServeConnectionsInTurn(m_listener, m_connectionLock, m_stopping, m_connection,
                            [this](COSTcpSocket& connection) { ServeConnection(connection); });
}

void CMiniPortMapper::ServeConnection(COSTcpSocket& connection) {
  CRpcSocketSource source(connection, kMxOptVxi11PortMapperIdleMs);
  CRpcRecordReader reader(source, kTcpStagingBytes, kMxOptVxi11RecordTimeMs);
  const bool local = IsLoopback(connection.GetPeerAddress());
  uint8_t reply[kMaxReplyBytes];
  for (;;) {
    size_t length = 0;
    uint32_t status = 0;
    const CRpcRecordReader::eResult result =
        reader.Read(m_tcpBuffer.get(), kBufferBytes, &length, &status);
    // An over-long record still gets an answer; any other result without a record ends the
    // connection without a reply.
    if (result != CRpcRecordReader::eResult::kRecord &&
        result != CRpcRecordReader::eResult::kOverLong) {
      return;
    }
    const size_t replyLength = Answer(m_tcpBuffer.get(), length,
                                      result == CRpcRecordReader::eResult::kOverLong, local, reply);
    connection.Send(reply, replyLength, kMxOptVxi11PortMapperIdleMs, &status);
    if (status != 0) return;
  }
}

void CMiniPortMapper::RunUdp() {
  uint8_t reply[kMaxReplyBytes];
  for (;;) {
    uint32_t status = 0;
    uint32_t address = 0;
    uint16_t port = 0;
    const size_t length = m_udp.ReceiveFrom(m_udpBuffer.get(), kBufferBytes - 4, kUdpWaitMs,
                                            &address, &port, &status);
    // A time-out only starts the next wait; any other error ends the thread.
    if (status == kOSStatusTimeout) continue;
    if (status != 0) return;
    if (length == 0) continue;  // an empty datagram carries no call
    const size_t replyLength = Answer(m_udpBuffer.get(), length, false, IsLoopback(address), reply);
    // A datagram carries the reply without record mark (RFC 5531 §11 applies to streams).
    m_udp.SendTo(reply + kRpcRecordMarkBytes, replyLength - kRpcRecordMarkBytes, address, port,
                 &status);
  }
}
