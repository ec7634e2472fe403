// CVxi11AbortChannel.cpp - device_abort on the abort channel (VXI-11 B.6.3).
//
// Context: see the header. Depends on: see the header.
#include "engine/vxi11/network/CVxi11AbortChannel.h"

#include <new>

#include "engine/MxDeviceOptions.h"
#include "engine/core/MxDeviceStatus.h"
#include "engine/os/OSStatus.h"
#include "engine/vxi11/device/CVxi11LinkManager.h"
#include "engine/vxi11/network/CRpcSocketSource.h"
#include "engine/vxi11/network/CXdrDecoder.h"
#include "engine/vxi11/network/OncRpc.h"
#include "engine/vxi11/network/Vxi11Wire.h"
#include "platform/kernel.h"

namespace {

// Staging of a connection's record reader (abort calls are small).
constexpr size_t kAbortStagingBytes = 512;

}  // namespace

CVxi11AbortChannel::CVxi11AbortChannel(CVxi11Connection* owner) : m_owner(owner) {
  m_lock.Initialize();
  m_receive.reset(new (std::nothrow) uint8_t[kReceiveBytes]);
  if (m_lock.InitializationFailed() || !m_receive) return;
  uint32_t status = 0;
  m_listener.Create(&status);
  if (status == 0) m_listener.Listen(0, &status);
  if (status == 0) Start(kPriority, &status);
  m_initFailed = status != 0;
}

CVxi11AbortChannel::~CVxi11AbortChannel() {
  if (!m_lock.InitializationFailed()) {
    COSMutexHold hold(m_lock);
    m_stopping = true;
    SetState(3);
    m_listener.Shutdown();
    m_connection.Shutdown();
  }
  COSThread::Stop();
  m_listener.Close();
  m_lock.Destroy();
}

void CVxi11AbortChannel::Body() {
  SetState(1);
  SignalStarted();
  Serve();
}

void CVxi11AbortChannel::Serve() {
  RpcServeConnectionsInTurn(m_listener, m_lock, m_stopping, m_connection,
                            [this](COSTcpSocket& connection) { ServeConnection(connection); });
}

void CVxi11AbortChannel::ServeConnection(COSTcpSocket& connection) {
  CRpcSocketSource source(connection);
  CRpcRecordReader reader(source, kAbortStagingBytes, kMxOptVxi11RecordTimeMs);
  for (;;) {
    size_t length = 0;
    uint32_t status = 0;
    const CRpcRecordReader::eResult result =
        reader.Read(m_receive.get(), kReceiveBytes, &length, &status);
    if (result != CRpcRecordReader::eResult::kRecord &&
        result != CRpcRecordReader::eResult::kOverLong) {
      return;
    }
    uint8_t reply[kMaxReplyBytes];
    const size_t replyLength = AnswerCall(m_owner, m_receive.get(), length,
                                          result == CRpcRecordReader::eResult::kOverLong, reply);
    connection.Send(reply, replyLength, &status);
  }
}

size_t CVxi11AbortChannel::AnswerCall(CVxi11Connection* owner, const uint8_t* record, size_t length,
                                      bool overLong, uint8_t* out) {
  SRpcCall call;
  RpcReadCall(record, length, &call);
  eRpcRefusal refusal = RpcCheckCall(call, kVxi11AsyncProgram, kVxi11Version);
  if (refusal == eRpcRefusal::kNone && call.procedure != kVxi11ProcNull &&
      call.procedure != kVxi11ProcDeviceAbort) {
    refusal = eRpcRefusal::kProcUnavail;
  }
  if (refusal == eRpcRefusal::kNone && overLong) refusal = eRpcRefusal::kGarbageArgs;
  uint32_t lid = 0;
  CXdrDecoder arguments(call.arguments, call.argumentBytes);
  if (refusal == eRpcRefusal::kNone && call.procedure == kVxi11ProcDeviceAbort &&
      !Vxi11DecodeLink(arguments, &lid)) {
    refusal = eRpcRefusal::kGarbageArgs;
  }
  if (refusal != eRpcRefusal::kNone) {
    return RpcBuildRefusal(refusal, call.xid, kVxi11Version, out);
  }
  size_t total = RpcWriteSuccessHeader(call.xid, out);
  if (call.procedure == kVxi11ProcDeviceAbort) {
    uint32_t status = 0;
    CVxi11LinkManager* links = CVxi11LinkManager::Instance();
    if (links != nullptr) {
      links->DeviceAbort(owner, lid, &status);
    } else {
      status = kMxDriverFault;
    }
    XdrWriteWord(out + total, Vxi11ErrorOfStatus(status));
    total += 4;
  }
  RpcFinishRecord(out, total);
  return total;
}
