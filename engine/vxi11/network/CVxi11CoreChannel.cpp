// CVxi11CoreChannel.cpp - the DEVICE_CORE procedures (VXI-11 B.6.2) on one
// connection.
//
// Context: see the header. Depends on: see the header.
#include "engine/vxi11/network/CVxi11CoreChannel.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/MxDeviceOptions.h"
#include "engine/core/MxDeviceStatus.h"
#include "engine/os/COSClock.h"
#include "engine/vxi11/device/CVxi11LinkManager.h"
#include "engine/vxi11/device/CVxi11OperationGuard.h"
#include "engine/vxi11/device/Vxi11CallWait.h"
#include "engine/vxi11/network/CInstrumentServer.h"
#include "engine/vxi11/network/CXdrDecoder.h"
#include "engine/vxi11/network/CXdrEncoder.h"

namespace {

// The link table of the running plug-in, or null with kMxDriverFault (the plug-in
// is being taken down).
CVxi11LinkManager* Links(uint32_t* status) {
  CVxi11LinkManager* links = CVxi11LinkManager::Instance();
  if (links == nullptr && *status == 0) *status = kMxDriverFault;
  return links;
}

}  // namespace

// Indexed by procedure number; the procedures VXI-11 leaves unassigned (1-9,
// 21, 24) are refused with PROC_UNAVAIL.
const CVxi11CoreChannel::Procedure CVxi11CoreChannel::kProcedures[kVxi11CoreProcedureCount] = {
    &CVxi11CoreChannel::NullProcedure,     // 0 NULL
    &CVxi11CoreChannel::DefaultProcedure,  // 1
    &CVxi11CoreChannel::DefaultProcedure,  // 2
    &CVxi11CoreChannel::DefaultProcedure,  // 3
    &CVxi11CoreChannel::DefaultProcedure,  // 4
    &CVxi11CoreChannel::DefaultProcedure,  // 5
    &CVxi11CoreChannel::DefaultProcedure,  // 6
    &CVxi11CoreChannel::DefaultProcedure,  // 7
    &CVxi11CoreChannel::DefaultProcedure,  // 8
    &CVxi11CoreChannel::DefaultProcedure,  // 9
    &CVxi11CoreChannel::CreateLink,        // 10 create_link
    &CVxi11CoreChannel::DeviceWrite,       // 11 device_write
    &CVxi11CoreChannel::DeviceRead,        // 12 device_read
    &CVxi11CoreChannel::DeviceReadStb,     // 13 device_readstb
    &CVxi11CoreChannel::DeviceTrigger,     // 14 device_trigger
    &CVxi11CoreChannel::DeviceClear,       // 15 device_clear
    &CVxi11CoreChannel::DeviceRemote,      // 16 device_remote
    &CVxi11CoreChannel::DeviceLocal,       // 17 device_local
    &CVxi11CoreChannel::DeviceLock,        // 18 device_lock
    &CVxi11CoreChannel::DeviceUnlock,      // 19 device_unlock
    &CVxi11CoreChannel::DeviceEnableSrq,   // 20 device_enable_srq
    &CVxi11CoreChannel::DefaultProcedure,  // 21
    &CVxi11CoreChannel::DeviceDocmd,       // 22 device_docmd
    &CVxi11CoreChannel::DestroyLink,       // 23 destroy_link
    &CVxi11CoreChannel::DefaultProcedure,  // 24
    &CVxi11CoreChannel::CreateIntrChan,    // 25 create_intr_chan
    &CVxi11CoreChannel::DestroyIntrChan,   // 26 destroy_intr_chan
};

CVxi11CoreChannel::CVxi11CoreChannel(const COSTcpSocket& connection, CInstrumentServer* owner)
    : m_owner(owner), m_socket(connection), m_source(m_socket) {
  m_idleSinceUs.store(COSClock::Microseconds());
  m_sendLock.Initialize();
  m_linkLock.Initialize();
  m_receive.reset(new (std::nothrow) uint8_t[kReceiveBytes]);
  m_reply.reset(new (std::nothrow) uint8_t[kReplyBytes]);
  m_reader.reset(new (std::nothrow) CRpcRecordReader(
      m_source, CRpcRecordReader::kDefaultStagingBytes, kMxOptVxi11RecordTimeMs));
  m_initFailed = !m_receive || !m_reply || !m_reader || !m_reader->Valid() ||
                 m_sendLock.InitializationFailed() || m_linkLock.InitializationFailed();
}

CVxi11CoreChannel::~CVxi11CoreChannel() {
  if (!m_closed) m_socket.Close();
  m_linkLock.Destroy();
  m_sendLock.Destroy();
}

void CVxi11CoreChannel::Close() {
  if (m_closed.exchange(true)) return;
  m_socket.Close();
}

std::vector<uint32_t> CVxi11CoreChannel::GetLinks() {
  COSMutexHold hold(m_linkLock);
  return m_links;
}

void CVxi11CoreChannel::RememberLink(uint32_t lid) {
  COSMutexHold hold(m_linkLock);
  m_links.push_back(lid);
}

void CVxi11CoreChannel::ForgetLink(uint32_t lid) {
  COSMutexHold hold(m_linkLock);
  m_links.erase(std::remove(m_links.begin(), m_links.end(), lid), m_links.end());
}

// ------------------------------------------------------- the serve loop ---

size_t CVxi11CoreChannel::CSource::Receive(uint8_t* buffer, size_t length, uint32_t timeoutMs,
                                           uint32_t* status) {
  if (CVxi11OperationGuard::HoldsWakes()) {
    // What is there already is taken without waking the engine.
    const size_t received = m_socket.Receive(buffer, length, 0, status);
    if (received != 0 || *status != kOSStatusTimeout) return received;
    CVxi11OperationGuard::GiveHeldWakes();
  }
  return m_socket.Receive(buffer, length, timeoutMs, status);
}

bool CVxi11CoreChannel::ReceiveRecord(size_t* length, bool* overLong) {
  uint32_t status = 0;
  const CRpcRecordReader::eResult result =
      m_reader->Read(m_receive.get(), kReceiveBytes, length, &status);
  *overLong = result == CRpcRecordReader::eResult::kOverLong;
  return result == CRpcRecordReader::eResult::kRecord || *overLong;
}

void CVxi11CoreChannel::Serve() {
  if (m_initFailed) return;
  CVxi11OperationGuard::CWakesHeldUntilBlock held;
  CVxi11CallWait::CThreadMark waits(&m_onlyWaitingSinceUs);
  size_t length = 0;
  bool overLong = false;
  while (ReceiveRecord(&length, &overLong)) {
    if (!BeginCall()) return;
    Dispatch(m_receive.get(), length, overLong);
    EndCall();
  }
}

bool CVxi11CoreChannel::BeginCall() {
  uint64_t seen = m_activity.load();
  for (;;) {
    if ((seen & kActivityStateMask) == kActivityEnded) return false;
    const uint64_t calls = (seen & ~kActivityStateMask) + kActivityCallStep;
    // Running before it is marked: an end seen after the mark finds it.
    m_onlyWaitingSinceUs.store(0);
    m_callRunning.store(true);
    if (m_activity.compare_exchange_weak(seen, calls | kActivityInCall)) return true;
    m_callRunning.store(false);
  }
}

void CVxi11CoreChannel::EndCall() {
  m_callRunning.store(false);
  uint64_t seen = m_activity.load();
  while ((seen & kActivityStateMask) == kActivityInCall &&
         !m_activity.compare_exchange_weak(seen, (seen & ~kActivityStateMask) | kActivityIdle)) {
  }
  // Ended while its call ran (the peer went, or the call only waited and
  // the connection was taken for a new client): the reply is out, and the
  // socket goes.
  if ((seen & kActivityStateMask) == kActivityEnded) m_socket.Shutdown();
}

bool CVxi11CoreChannel::EndConnection() {
  uint64_t seen = m_activity.load();
  while ((seen & kActivityStateMask) != kActivityEnded &&
         !m_activity.compare_exchange_weak(seen, (seen & ~kActivityStateMask) | kActivityEnded)) {
  }
  m_socket.Shutdown();
  return (seen & kActivityStateMask) == kActivityInCall;
}

void CVxi11CoreChannel::Dispatch(const uint8_t* record, size_t length, bool overLong) {
  SRpcCall call;
  RpcReadCall(record, length, &call);
  // Only a device_write carries a held wake on (see CWakesHeldUntilBlock).
  if (call.procedure != kVxi11ProcDeviceWrite) CVxi11OperationGuard::GiveHeldWakes();
  eRpcRefusal refusal = RpcCheckCall(call, kVxi11CoreProgram, kVxi11Version);
  if (refusal == eRpcRefusal::kNone && call.procedure >= kVxi11CoreProcedureCount) {
    refusal = eRpcRefusal::kProcUnavail;
  }
  if (refusal != eRpcRefusal::kNone) {
    SendErrorReply(call.xid, refusal);
    return;
  }
  const Procedure procedure = kProcedures[call.procedure];
  if (overLong && procedure != &CVxi11CoreChannel::DefaultProcedure) {
    // The record was drained: its arguments are cut and are not decoded.
    if (call.procedure == kVxi11ProcDeviceWrite) {
      SendResults(call.xid, {kVxi11ErrParameter, 0});
    } else {
      SendErrorReply(call.xid, eRpcRefusal::kGarbageArgs);
    }
    return;
  }
  CXdrDecoder arguments(call.arguments, call.argumentBytes);
  (this->*procedure)(call, arguments);
}

// --------------------------------------------------------------- replies ---

void CVxi11CoreChannel::Send(const uint8_t* record, size_t length) {
  // A call's reply is the last it does: the connection is idle from there
  // (stamped before the client can see the reply, so that connections
  // served one after the other are idle in that order).
  const uint64_t now = COSClock::Microseconds();
  m_idleSinceUs.store(now);
  // From here the call holds nothing its client waits for: the connection
  // cap may take the connection as if the call had ended (its socket is
  // shut down once the call has ended, after this reply).
  if (m_callRunning.load()) m_onlyWaitingSinceUs.store(now | 1u);
  COSMutexHold hold(m_sendLock);
  uint32_t status = 0;
  m_socket.Send(record, length, &status);
}

void CVxi11CoreChannel::SendErrorReply(const uint8_t xid[4], eRpcRefusal code) {
  uint8_t reply[kRpcMaxRefusalBytes];
  Send(reply, RpcBuildRefusal(code, xid, kVxi11Version, reply));
}

void CVxi11CoreChannel::SendResults(const uint8_t xid[4], std::initializer_list<uint32_t> results) {
  uint8_t reply[kRpcSuccessHeaderBytes + 16];
  CXdrEncoder encoder(reply, sizeof reply, RpcWriteSuccessHeader(xid, reply));
  for (uint32_t word : results) encoder.Word(word);
  RpcFinishRecord(reply, encoder.Length());
  Send(reply, encoder.Length());
}

void CVxi11CoreChannel::SendReadStbReply(const uint8_t xid[4], uint8_t statusByte,
                                         uint32_t engineStatus) {
  SendResults(xid, {Vxi11ErrorOfStatus(engineStatus), statusByte});
}

// ------------------------------------------------------------ procedures ---

void CVxi11CoreChannel::NullProcedure(const SRpcCall& call, CXdrDecoder&) {
  SendResults(call.xid, {});
}

void CVxi11CoreChannel::DefaultProcedure(const SRpcCall& call, CXdrDecoder&) {
  SendErrorReply(call.xid, eRpcRefusal::kProcUnavail);
}

void CVxi11CoreChannel::CreateLink(const SRpcCall& call, CXdrDecoder& arguments) {
  SVxi11CreateLinkParms parms;
  if (!Vxi11DecodeCreateLinkParms(arguments, &parms)) {
    SendErrorReply(call.xid, eRpcRefusal::kGarbageArgs);
    return;
  }
  // The name as a terminated string, cut at 199 characters; a NUL byte
  // inside ends it there.
  char name[kVxi11MaxDeviceNameBytes + 1];
  const uint32_t length = std::min(parms.deviceLength, kVxi11MaxDeviceNameBytes);
  std::memcpy(name, parms.device, length);
  name[length] = '\0';
  uint32_t status = 0;
  uint32_t lid = 0;
  if (CVxi11LinkManager* links = Links(&status)) {
    lid = links->CreateLink(m_owner, parms.lockDevice, parms.lockTimeout, name, &status);
  }
  if (status != 0) lid = 0;
  if (lid != 0) RememberLink(lid);
  SendResults(call.xid,
              {Vxi11ErrorOfStatus(status), lid, m_owner->GetAbortPort(), kVxi11MaxRecvSize});
}

void CVxi11CoreChannel::DeviceWrite(const SRpcCall& call, CXdrDecoder& arguments) {
  SVxi11WriteParms parms;
  if (!Vxi11DecodeWriteParms(arguments, &parms)) {
    SendErrorReply(call.xid, eRpcRefusal::kGarbageArgs);
    return;
  }
  if (parms.dataLength > kVxi11MaxRecvSize) {
    SendResults(call.xid, {kVxi11ErrParameter, 0});
    return;
  }
  uint32_t status = 0;
  uint32_t size = 0;
  bool replied = false;
  // The reply goes out before the engine is woken for what the data
  // brought: its dispatcher would otherwise run first on a shared CPU.
  const auto reply = [&](uint32_t accepted, uint32_t writeStatus) {
    SendResults(call.xid, {Vxi11ErrorOfStatus(writeStatus), std::min(accepted, parms.dataLength)});
  };
  if (CVxi11LinkManager* links = Links(&status)) {
    size =
        links->DeviceWrite(m_owner, parms.lid, (parms.flags & kVxi11FlagWaitLock) != 0,
                           parms.lockTimeout, (parms.flags & kVxi11FlagEnd) != 0, parms.ioTimeout,
                           parms.dataLength, parms.data, &status, reply, &replied);
  }
  if (!replied) reply(size, status);
}

void CVxi11CoreChannel::DeviceRead(const SRpcCall& call, CXdrDecoder& arguments) {
  SVxi11ReadParms parms;
  if (!Vxi11DecodeReadParms(arguments, &parms)) {
    SendErrorReply(call.xid, eRpcRefusal::kGarbageArgs);
    return;
  }
  const bool capped = parms.requestSize > kVxi11MaxRecvSize;
  const uint32_t request = capped ? kVxi11MaxRecvSize : parms.requestSize;
  uint8_t* const data = m_reply.get() + kReadReplyHeaderBytes;
  uint32_t status = 0;
  uint32_t reason = 0;
  uint32_t length = 0;
  bool replied = false;
  // As for device_write, the reply goes out before the engine is woken for
  // the response's end.
  const auto reply = [&](uint32_t delivered, uint32_t readReason, uint32_t readStatus) {
    if (delivered > request) delivered = request;
    readReason &= kVxi11ReasonChr | kVxi11ReasonEnd;
    if (delivered == request && !capped) readReason |= kVxi11ReasonReqCnt;
    uint8_t* const record = m_reply.get();
    size_t total = RpcWriteSuccessHeader(call.xid, record);
    XdrWriteWord(record + total, Vxi11ErrorOfStatus(readStatus));
    XdrWriteWord(record + total + 4, readReason);
    XdrWriteWord(record + total + 8, delivered);
    total = kReadReplyHeaderBytes + XdrPadded(delivered);
    // Zero padding, never the bytes of an earlier reply.
    std::memset(data + delivered, 0, XdrPadded(delivered) - delivered);
    RpcFinishRecord(record, total);
    Send(record, total);
  };
  if (CVxi11LinkManager* links = Links(&status)) {
    length = links->DeviceRead(m_owner, parms.lid, (parms.flags & kVxi11FlagWaitLock) != 0,
                               parms.lockTimeout, (parms.flags & kVxi11FlagTermChrSet) != 0,
                               parms.termChar, parms.ioTimeout, request, data, &reason, &status,
                               reply, &replied);
  }
  if (!replied) reply(length, reason, status);
}

void CVxi11CoreChannel::DeviceReadStb(const SRpcCall& call, CXdrDecoder& arguments) {
  SVxi11GenericParms parms;
  if (!Vxi11DecodeGenericParms(arguments, &parms)) {
    SendErrorReply(call.xid, eRpcRefusal::kGarbageArgs);
    return;
  }
  uint32_t status = 0;
  if (CVxi11LinkManager* links = Links(&status)) {
    // The link table sends the reply in every case (after the serial poll,
    // or with status byte 0 when the call fails before it).
    links->DeviceReadStb(m_owner, call.xid, parms.lid, (parms.flags & kVxi11FlagWaitLock) != 0,
                         parms.lockTimeout, parms.ioTimeout, &status);
    return;
  }
  SendReadStbReply(call.xid, 0, status);
}

void CVxi11CoreChannel::GenericCall(const SRpcCall& call, CXdrDecoder& arguments,
                                    GenericOperation operation) {
  SVxi11GenericParms parms;
  if (!Vxi11DecodeGenericParms(arguments, &parms)) {
    SendErrorReply(call.xid, eRpcRefusal::kGarbageArgs);
    return;
  }
  uint32_t status = 0;
  (this->*operation)(parms, &status);
  SendResults(call.xid, {Vxi11ErrorOfStatus(status)});
}

void CVxi11CoreChannel::Trigger(const SVxi11GenericParms& parms, uint32_t* status) {
  if (CVxi11LinkManager* links = Links(status)) {
    links->DeviceTrigger(m_owner, parms.lid, (parms.flags & kVxi11FlagWaitLock) != 0,
                         parms.lockTimeout, parms.ioTimeout, status);
  }
}

void CVxi11CoreChannel::Clear(const SVxi11GenericParms& parms, uint32_t* status) {
  if (CVxi11LinkManager* links = Links(status)) {
    links->DeviceClear(m_owner, parms.lid, (parms.flags & kVxi11FlagWaitLock) != 0,
                       parms.lockTimeout, parms.ioTimeout, status);
  }
}

void CVxi11CoreChannel::Remote(const SVxi11GenericParms& parms, uint32_t* status) {
  if (CVxi11LinkManager* links = Links(status)) {
    links->DeviceRemote(m_owner, parms.lid, (parms.flags & kVxi11FlagWaitLock) != 0,
                        parms.lockTimeout, parms.ioTimeout, status);
  }
}

void CVxi11CoreChannel::Local(const SVxi11GenericParms& parms, uint32_t* status) {
  if (CVxi11LinkManager* links = Links(status)) {
    links->DeviceLocal(m_owner, parms.lid, (parms.flags & kVxi11FlagWaitLock) != 0,
                       parms.lockTimeout, parms.ioTimeout, status);
  }
}

void CVxi11CoreChannel::DeviceTrigger(const SRpcCall& call, CXdrDecoder& arguments) {
  GenericCall(call, arguments, &CVxi11CoreChannel::Trigger);
}

void CVxi11CoreChannel::DeviceClear(const SRpcCall& call, CXdrDecoder& arguments) {
  GenericCall(call, arguments, &CVxi11CoreChannel::Clear);
}

void CVxi11CoreChannel::DeviceRemote(const SRpcCall& call, CXdrDecoder& arguments) {
  GenericCall(call, arguments, &CVxi11CoreChannel::Remote);
}

void CVxi11CoreChannel::DeviceLocal(const SRpcCall& call, CXdrDecoder& arguments) {
  GenericCall(call, arguments, &CVxi11CoreChannel::Local);
}

void CVxi11CoreChannel::DeviceLock(const SRpcCall& call, CXdrDecoder& arguments) {
  SVxi11LockParms parms;
  if (!Vxi11DecodeLockParms(arguments, &parms)) {
    SendErrorReply(call.xid, eRpcRefusal::kGarbageArgs);
    return;
  }
  uint32_t status = 0;
  if (CVxi11LinkManager* links = Links(&status)) {
    links->DeviceLock(m_owner, parms.lid, (parms.flags & kVxi11FlagWaitLock) != 0,
                      parms.lockTimeout, &status);
  }
  SendResults(call.xid, {Vxi11ErrorOfStatus(status)});
}

void CVxi11CoreChannel::DeviceUnlock(const SRpcCall& call, CXdrDecoder& arguments) {
  uint32_t lid = 0;
  if (!Vxi11DecodeLink(arguments, &lid)) {
    SendErrorReply(call.xid, eRpcRefusal::kGarbageArgs);
    return;
  }
  uint32_t status = 0;
  if (CVxi11LinkManager* links = Links(&status)) links->DeviceUnlock(m_owner, lid, &status);
  SendResults(call.xid, {Vxi11ErrorOfStatus(status)});
}

void CVxi11CoreChannel::DeviceEnableSrq(const SRpcCall& call, CXdrDecoder& arguments) {
  SVxi11EnableSrqParms parms;
  if (!Vxi11DecodeEnableSrqParms(arguments, &parms)) {
    SendErrorReply(call.xid, eRpcRefusal::kGarbageArgs);
    return;
  }
  uint32_t status = 0;
  if (CVxi11LinkManager* links = Links(&status)) {
    links->DeviceEnableSrq(m_owner, parms.lid, parms.enable, parms.handleLength, parms.handle,
                           &status);
  }
  SendResults(call.xid, {Vxi11ErrorOfStatus(status)});
}

// The instrument has no commands for device_docmd: error 8 and an empty
// data_out, whatever the arguments. The record keeps the size of a reply
// with a full data_out: zero bytes follow the results (a client reads the
// results and skips the rest of the record).
void CVxi11CoreChannel::DeviceDocmd(const SRpcCall& call, CXdrDecoder&) {
  constexpr size_t kPaddingBytes = 4092;
  uint8_t reply[kRpcSuccessHeaderBytes + 8 + kPaddingBytes] = {};
  CXdrEncoder encoder(reply, sizeof reply, RpcWriteSuccessHeader(call.xid, reply));
  encoder.Word(kVxi11ErrNotSupported);
  encoder.Word(0);
  RpcFinishRecord(reply, sizeof reply);
  Send(reply, sizeof reply);
}

void CVxi11CoreChannel::DestroyLink(const SRpcCall& call, CXdrDecoder& arguments) {
  uint32_t lid = 0;
  if (!Vxi11DecodeLink(arguments, &lid)) {
    SendErrorReply(call.xid, eRpcRefusal::kGarbageArgs);
    return;
  }
  uint32_t status = 0;
  if (CVxi11LinkManager* links = Links(&status)) links->DestroyLink(m_owner, lid, &status);
  if (status == 0) ForgetLink(lid);
  SendResults(call.xid, {Vxi11ErrorOfStatus(status)});
}

void CVxi11CoreChannel::CreateIntrChan(const SRpcCall& call, CXdrDecoder& arguments) {
  SVxi11RemoteFunc parms;
  if (!Vxi11DecodeRemoteFunc(arguments, &parms)) {
    SendErrorReply(call.xid, eRpcRefusal::kGarbageArgs);
    return;
  }
  // Another interrupt program is refused at the RPC level, not with a
  // VXI-11 error.
  if (parms.programNumber != kVxi11IntrProgram) {
    SendErrorReply(call.xid, eRpcRefusal::kProgUnavail);
    return;
  }
  if (parms.programVersion != kVxi11Version) {
    SendErrorReply(call.xid, eRpcRefusal::kProgMismatch);
    return;
  }
  uint32_t status = 0;
  m_owner->CreateIntrChan(parms.hostAddress, parms.hostPort, parms.programFamily, &status);
  SendResults(call.xid, {Vxi11ErrorOfStatus(status)});
}

void CVxi11CoreChannel::DestroyIntrChan(const SRpcCall& call, CXdrDecoder&) {
  uint32_t status = 0;
  m_owner->DestroyIntrChan(&status);
  SendResults(call.xid, {Vxi11ErrorOfStatus(status)});
}
