// CVxi11InterruptChannel.cpp - device_intr_srq to the host's interrupt
// channel (VXI-11 B.6.4) over TCP or UDP.
//
// Context: see the header. Depends on: see the header.
#include "engine/vxi11/network/CVxi11InterruptChannel.h"

#include <atomic>

#include "engine/MxDeviceOptions.h"
#include "engine/core/MxDeviceStatus.h"
#include "engine/os/OSStatus.h"
#include "engine/vxi11/network/CXdrEncoder.h"
#include "engine/vxi11/network/OncRpc.h"
#include "engine/vxi11/network/Vxi11Wire.h"
#include "platform/kernel.h"

namespace {

// xids of device_intr_srq calls: one sequence for the process, started from
// the clock so that a restarted instrument does not repeat the last run's.
uint32_t NextXid() {
  static std::atomic<uint32_t> next{static_cast<uint32_t>(plat::monotonic_us() * 2654435761u)};
  return next.fetch_add(1);
}

}  // namespace

CVxi11InterruptChannel::CVxi11InterruptChannel() {
  m_lock.Initialize();
  m_initFailed = m_lock.InitializationFailed();
}

CVxi11InterruptChannel::~CVxi11InterruptChannel() {
  if (!m_initFailed) {
    COSMutexHold hold(m_lock);
    CloseLocked();
  }
  m_lock.Destroy();
}

void CVxi11InterruptChannel::CloseLocked() {
  if (m_protocol == kProtocolTcp) m_tcp.Close();
  if (m_protocol == kProtocolUdp) m_udp.Close();
  m_protocol = kProtocolNone;
  m_hostAddress = 0;
  m_hostPort = 0;
  m_established = false;
}

bool CVxi11InterruptChannel::IsEstablished() {
  COSMutexHold hold(m_lock);
  return m_established;
}

void CVxi11InterruptChannel::Connect(uint32_t hostAddress, uint16_t port, uint32_t protocol,
                                     uint32_t* status) {
  if (*status != 0) return;
  {
    COSMutexHold hold(m_lock);
    if (m_established) {
      *status = kVxi11StatusChannelEstablished;
      return;
    }
  }
  if (protocol != static_cast<uint32_t>(kProtocolTcp) &&
      protocol != static_cast<uint32_t>(kProtocolUdp)) {
    *status = kVxi11NotSupported;
    return;
  }
  uint32_t osStatus = 0;
  COSTcpSocket tcp;
  if (protocol == static_cast<uint32_t>(kProtocolTcp)) {
    // Connected without the mutex: the service requests of other links
    // never wait for an unreachable host.
    tcp.Create(&osStatus);
    if (osStatus == 0) tcp.Connect(hostAddress, port, kMxOptVxi11IntrConnectTimeoutMs, &osStatus);
    if (osStatus != 0) {
      tcp.Close();
      *status = kVxi11NoChannel;
      return;
    }
  }
  COSMutexHold hold(m_lock);
  if (m_established) {
    tcp.Close();
    *status = kVxi11StatusChannelEstablished;
    return;
  }
  if (protocol == static_cast<uint32_t>(kProtocolUdp)) {
    m_udp.Create(&osStatus);
    if (osStatus != 0) {
      *status = kVxi11NoChannel;
      return;
    }
  } else {
    m_tcp = tcp;
  }
  m_protocol = static_cast<int32_t>(protocol);
  m_hostAddress = hostAddress;
  m_hostPort = port;
  m_established = true;
}

void CVxi11InterruptChannel::Disconnect(uint32_t* status) {
  if (*status != 0) return;
  COSMutexHold hold(m_lock);
  if (!m_established) {
    *status = kVxi11NoChannel;
    return;
  }
  CloseLocked();
}

void CVxi11InterruptChannel::DrainRepliesLocked() {
  uint8_t scratch[256];
  for (;;) {
    uint32_t osStatus = 0;
    m_tcp.Receive(scratch, sizeof scratch, 0, &osStatus);
    if (osStatus != 0) return;  // nothing more (or the stream ended: the send tells)
  }
}

void CVxi11InterruptChannel::SendServiceRequest(uint32_t handleLength, const uint8_t* handle,
                                                uint32_t* status) {
  if (*status != 0) return;
  if (handleLength > kMaxHandleBytes) {
    *status = kVxi11ParameterError;
    return;
  }
  uint8_t record[kRpcCallHeaderBytes + 4 + kMaxHandleBytes];
  uint8_t xid[4];
  XdrWriteWord(xid, NextXid());
  RpcWriteCallHeader(xid, kVxi11IntrProgram, kVxi11Version, kVxi11ProcDeviceIntrSrq, record);
  CXdrEncoder encoder(record, sizeof record, kRpcCallHeaderBytes);
  encoder.Opaque(handle, handleLength);
  RpcFinishRecord(record, encoder.Length());

  COSMutexHold hold(m_lock);
  if (!m_established) {
    *status = kVxi11NoChannel;
    return;
  }
  uint32_t osStatus = 0;
  size_t sent = 0;
  size_t expected = 0;
  if (m_protocol == kProtocolTcp) {
    DrainRepliesLocked();
    expected = encoder.Length();
    sent = m_tcp.Send(record, expected, kMxOptVxi11IntrSendTimeoutMs, &osStatus);
    // A send cut short leaves the stream out of step: nothing more goes over it.
    if (osStatus != 0) m_tcp.Close();
  } else {
    expected = encoder.Length() - kRpcRecordMarkBytes;
    sent =
        m_udp.SendTo(record + kRpcRecordMarkBytes, expected, m_hostAddress, m_hostPort, &osStatus);
  }
  if (osStatus != 0 || sent != expected) *status = kMxDriverFault;
}
