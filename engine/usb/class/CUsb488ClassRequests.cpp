// CUsb488ClassRequests.cpp - USBTMC and USB488 class requests and the
// interrupt-IN status notifications.
//
// Context: see the header.
#include "engine/usb/class/CUsb488ClassRequests.h"

#include <cstring>

#include "engine/core/CPhysicalInterface.h"
#include "engine/usb/class/CRemoteLocalStateMachine.h"
#include "engine/usb/class/CUsb488BulkTransferManager.h"
#include "engine/usb/class/CUsb488Capabilities.h"
#include "engine/usb/class/CUsb488Class.h"
#include "engine/usb/class/CUsbInterfaceClassIoManager.h"
#include "engine/usb/class/UsbtmcWire.h"
#include "platform/byte_order.h"

using namespace usbtmc;

namespace {
constexpr uint16_t kIndicatorPulseMs = 500;
// Bit 6 of the status byte, which is RQS in a serial poll. SendStatusByteNotification uses it to
// tell a service request that still stands from one withdrawn before its poll.
constexpr uint8_t kRqs = 0x40;
}  // namespace

// The table has no initialiser, so each entry is first pointed at the refusing handler and then
// the supported requests overwrite theirs. It ends at index 254; Dispatch handles request 255
// itself.
CUsb488ClassRequests::CUsb488ClassRequests(CUsb488Class* owner) : m_owner(owner) {
  for (Handler& handler : m_table) handler = &CUsb488ClassRequests::Unsupported;
  m_table[kInitiateAbortBulkOut] = &CUsb488ClassRequests::InitiateAbortBulkOut;
  m_table[kCheckAbortBulkOutStatus] = &CUsb488ClassRequests::CheckAbortBulkOutStatus;
  m_table[kInitiateAbortBulkIn] = &CUsb488ClassRequests::InitiateAbortBulkIn;
  m_table[kCheckAbortBulkInStatus] = &CUsb488ClassRequests::CheckAbortBulkInStatus;
  m_table[kInitiateClear] = &CUsb488ClassRequests::InitiateClear;
  m_table[kCheckClearStatus] = &CUsb488ClassRequests::CheckClearStatus;
  m_table[kGetCapabilities] = &CUsb488ClassRequests::GetCapabilities;
  m_table[kIndicatorPulse] = &CUsb488ClassRequests::IndicatorPulse;
  m_table[kReadStatusByte] = &CUsb488ClassRequests::ReadStatusByte;
  m_table[kRenControl] = &CUsb488ClassRequests::RenControl;
  m_table[kGoToLocal] = &CUsb488ClassRequests::GoToLocal;
  m_table[kLocalLockout] = &CUsb488ClassRequests::LocalLockout;
}

void CUsb488ClassRequests::Attach(CUsbInterfaceClassIoManager* io, uint32_t* status) {
  if (*status != 0) return;
  io->RegisterTransmitBuffer(kUsbEndpointControl, &m_controlChunk, status);
  io->RegisterTransmitBuffer(kUsbEndpointInterruptIn, &m_notifyChunk, status);
  // The pointer is kept only when both buffers were accepted. Until then Answer, Stall and
  // StartNextPoll see null and return.
  if (*status == 0) m_io = io;
}

// Every handler but the refusing one first checks the request's shape; a
// request that fails it stalls endpoint 0 and does nothing else.
void CUsb488ClassRequests::Dispatch(const SUsbSetupPacket& setup, uint32_t* status) {
  if (*status != 0) return;
  // bRequest can be 0 to 255 but the table has 255 entries, so 255 would index one past the end
  // and is refused here instead.
  const Handler handler =
      setup.bRequest < 255 ? m_table[setup.bRequest] : &CUsb488ClassRequests::Unsupported;
  if (handler != &CUsb488ClassRequests::Unsupported &&
      !IsWellFormed(setup.bmRequestType, setup.bRequest, setup.wValue, setup.wLength)) {
    Stall();
    return;
  }
  (this->*handler)(setup, status);
}

// Copies the bytes into the control chunk before starting the transmission, which lets the
// handlers pass arrays from their own stack. The caller must keep count within the chunk's size.
void CUsb488ClassRequests::Answer(const unsigned char* bytes, uint32_t count, uint32_t* status) {
  if (m_io == nullptr) return;
  std::memcpy(m_controlChunk.GetData(), bytes, count);
  // The same chunk carries each answer, so the window and the link left by the previous one are
  // set anew every time.
  m_controlChunk.SetWindow(0, count);
  m_controlChunk.SetNext(nullptr);
  m_io->StartTransmit(kUsbEndpointControl, &m_controlChunk, status);
}

// Works on its own status: refusing a request is a normal answer to the host and does not show up
// as a driver error in the caller.
void CUsb488ClassRequests::Stall() {
  if (m_io == nullptr) return;
  uint32_t status = 0;
  m_io->Halt(kUsbEndpointControl, &status);
}

// This query changes state, so a status check must look at its own flag before calling it. The
// bits in exclude name the split the caller handles itself; 0 asks about all of them.
bool CUsb488ClassRequests::IsBusy(uint32_t exclude) {
  CUsb488BulkTransferManager* bulk = m_owner->GetBulkTransfers();
  // A clear is finished once the engine has reported ready for each device clear and no bulk-IN
  // request is left. Both conditions are needed, as in CheckClearStatus.
  if (m_clearInProgress && m_clearCount == 0 && !bulk->IsRequestInActive()) {
    m_clearInProgress = false;
  }
  // A bulk-OUT abort does its work inside the initiating request, so it blocks nobody: the next
  // request that does not exclude it drops the split and its byte count. A status check arriving
  // after that is told that no split is in progress.
  if (m_abortOutInProgress && (exclude & kSplitAbortOut) == 0) {
    m_abortOutInProgress = false;
    m_nbytesRxd = 0;
  }
  if (m_abortInInProgress && !bulk->IsRequestInActive()) m_abortInInProgress = false;
  return (m_clearInProgress && (exclude & kSplitClear) == 0) ||
         (m_abortInInProgress && (exclude & kSplitAbortIn) == 0) ||
         (m_abortOutInProgress && (exclude & kSplitAbortOut) == 0);
}

// A pending request without queued data counts as inactive here, although IsRequestInActive alone
// is enough to keep a clear or an abort-in pending.
bool CUsb488ClassRequests::IsBulkInActive() const {
  const CUsb488BulkTransferManager* bulk = m_owner->GetBulkTransfers();
  return bulk->IsRequestInActive() && bulk->InTransfer().queued;
}

// m_clearCount stays as it is, because the engine may still owe a ReadyForInput for a device clear
// already begun.
void CUsb488ClassRequests::ClearSplitStates() {
  m_clearInProgress = false;
  EndAborts();
}

// The byte counts may keep old values: the status checks report them only while the matching flag
// is set.
void CUsb488ClassRequests::EndAborts() {
  m_abortInInProgress = false;
  m_abortOutInProgress = false;
}

// -------------------------------------------------------- split requests ---

// USBTMC 1.0 §4.2.1.2.
void CUsb488ClassRequests::InitiateAbortBulkOut(const SUsbSetupPacket& setup, uint32_t* status) {
  CUsb488BulkTransferManager* bulk = m_owner->GetBulkTransfers();
  const uint8_t bTag = static_cast<uint8_t>(setup.wValue);
  unsigned char answer[2] = {kStatusSuccess, bTag};
  // The tests run from general to specific: another split running, no message to abort, a message
  // with another tag. A refusal puts a tag known to the bulk manager in the second byte. With tag
  // 7 in transfer, a request for tag 5 is answered "transfer not in progress" and 7.
  if (IsBusy(0)) {
    answer[0] = kStatusSplitInProgress;
    answer[1] = bulk->GetLastOutTag();
  } else if (!bulk->IsMessageOutActive()) {
    answer[0] = kStatusFailed;
    answer[1] = bulk->GetLastOutTag();
  } else if (bTag != bulk->OutTransfer().bTag) {
    answer[0] = kStatusTransferNotInProgress;
    answer[1] = bulk->OutTransfer().bTag;
  } else {
    m_abortOutInProgress = true;
    uint32_t local = 0;
    // Bulk-OUT is halted while the received data is thrown away and released again below. The
    // local status keeps a failed halt from stopping the abort or the answer.
    m_io->Halt(kUsbEndpointBulkOut, &local);
    Answer(answer, 2, status);
    // Read before AbortBulkOut ends the transfer these sizes belong to. With transferSize 1000 and
    // remaining 400, before is 600; if the abort discards 64 more bytes, the status check reports
    // 664.
    const uint32_t before = bulk->OutTransfer().transferSize - bulk->OutTransfer().remaining;
    const uint32_t aborted = bulk->AbortBulkOut();
    // Starts from zero again so that an error from the halt is not handed to ClearHalt.
    local = 0;
    m_io->ClearHalt(kUsbEndpointBulkOut, &local);
    m_nbytesRxd = aborted + before;
    return;
  }
  Answer(answer, 2, status);
}

// USBTMC 1.0 §4.2.1.3.
void CUsb488ClassRequests::CheckAbortBulkOutStatus(const SUsbSetupPacket&, uint32_t* status) {
  unsigned char answer[8] = {};
  // The result can be fetched once: this check ends the split, and a second one finds none in
  // progress. The count goes little-endian into bytes 4 to 7, so 664 (0x298) is sent as 98 02 00
  // 00.
  if (m_abortOutInProgress) {
    m_abortOutInProgress = false;
    answer[0] = kStatusSuccess;
    plat::store_le32(answer + 4, m_nbytesRxd);
  } else {
    answer[0] = IsBusy(kSplitAbortOut) ? kStatusSplitInProgress : kStatusSplitNotInProgress;
  }
  Answer(answer, 8, status);
}

// USBTMC 1.0 §4.2.1.4.
void CUsb488ClassRequests::InitiateAbortBulkIn(const SUsbSetupPacket& setup, uint32_t* status) {
  CUsb488BulkTransferManager* bulk = m_owner->GetBulkTransfers();
  const uint8_t bTag = static_cast<uint8_t>(setup.wValue);
  unsigned char answer[2] = {kStatusSuccess, bTag};
  if (IsBusy(0)) {
    answer[0] = kStatusSplitInProgress;
    answer[1] = bulk->GetLastInTag();
  } else if (bulk->IsRequestInActive()) {
    if (bTag == bulk->InTransfer().bTag) {
      // The flag stays set until the bulk-IN request is gone, which the status check or IsBusy
      // notices. The byte count is read after AbortBulkIn because that call produces it.
      m_abortInInProgress = true;
      Answer(answer, 2, status);
      bulk->AbortBulkIn();
      m_nbytesTxd = bulk->GetAbortedInBytes();
      return;
    }
    answer[0] = kStatusTransferNotInProgress;
    answer[1] = bulk->InTransfer().bTag;
  } else {
    // With no bulk-IN request the answer depends on bulk-OUT: a message being received, or bytes
    // still in the FIFO, may yet lead to a response, so the host gets "transfer not in progress"
    // rather than a plain failure.
    const bool outPending = bulk->IsMessageOutActive() || !m_io->IsFifoEmpty(kUsbEndpointBulkOut);
    answer[0] = outPending ? kStatusTransferNotInProgress : kStatusFailed;
    answer[1] = bulk->GetLastInTag();
  }
  Answer(answer, 2, status);
}

// USBTMC 1.0 §4.2.1.5.
void CUsb488ClassRequests::CheckAbortBulkInStatus(const SUsbSetupPacket&, uint32_t* status) {
  CUsb488BulkTransferManager* bulk = m_owner->GetBulkTransfers();
  unsigned char answer[8] = {};
  if (m_abortInInProgress) {
    // The abort stays pending for as long as the request does. The count is filled in only with
    // success; until then bytes 4 to 7 are zero.
    if (bulk->IsRequestInActive()) {
      answer[0] = kStatusPending;
      answer[1] = 1;
    } else {
      m_abortInInProgress = false;
      answer[0] = kStatusSuccess;
      plat::store_le32(answer + 4, m_nbytesTxd);
    }
  } else {
    answer[0] = IsBusy(kSplitAbortIn) ? kStatusSplitInProgress : kStatusSplitNotInProgress;
    answer[1] = IsBulkInActive() ? 1 : 0;
  }
  Answer(answer, 8, status);
}

// USBTMC 1.0 §4.2.1.6: the transfers end, the device clear runs, and a
// read the clear found waiting ends too (nothing answers it any more).
void CUsb488ClassRequests::InitiateClear(const SUsbSetupPacket&, uint32_t* status) {
  CUsb488BulkTransferManager* bulk = m_owner->GetBulkTransfers();
  if (IsBusy(0)) {
    const unsigned char busy = kStatusSplitInProgress;
    Answer(&busy, 1, status);
    return;
  }
  uint32_t local = 0;
  // Unlike in the bulk-OUT abort, this halt outlives the handler. ReadyForInput lifts it when the
  // last outstanding device clear is done.
  m_io->Halt(kUsbEndpointBulkOut, &local);
  m_clearInProgress = true;
  // Must be counted before DeviceClear is called: ReadyForInput ignores a report that finds the
  // count at zero, and the halt would then remain.
  ++m_clearCount;
  const unsigned char success = kStatusSuccess;
  Answer(&success, 1, status);
  // Whatever waits in bulk-OUT was sent before the clear and never runs,
  // also when it came behind a read still pending (the header reception is
  // unarmed then, and the read's end below arms it again).
  if (bulk->IsMessageOutActive()) {
    bulk->AbortBulkOut();
  } else {
    bulk->DiscardBulkOut();
  }
  m_owner->GetRemoteLocal()->GoRemote();
  CPhysicalInterface* engine = m_owner->GetPhysicalInterface();
  if (engine != nullptr) engine->DeviceClear();
  // Without this the read would keep IsRequestInActive true and CheckClearStatus would answer
  // pending.
  bulk->EndPendingRequest();
}

// USBTMC 1.0 §4.2.1.7.
void CUsb488ClassRequests::CheckClearStatus(const SUsbSetupPacket&, uint32_t* status) {
  CUsb488BulkTransferManager* bulk = m_owner->GetBulkTransfers();
  unsigned char answer[2] = {};
  if (m_clearInProgress) {
    // While the device clear or a read is outstanding the host sees pending. The first check after
    // both have ended reports success and ends the split, and the next one reports that none is in
    // progress.
    if (m_clearCount == 0 && !bulk->IsRequestInActive()) {
      m_clearInProgress = false;
      answer[0] = kStatusSuccess;
    } else {
      answer[0] = kStatusPending;
      answer[1] = IsBulkInActive() ? 1 : 0;
    }
  } else {
    answer[0] = IsBusy(kSplitClear) ? kStatusSplitInProgress : kStatusSplitNotInProgress;
    answer[1] = IsBulkInActive() ? 1 : 0;
  }
  Answer(answer, 2, status);
}

// ------------------------------------------------------ other requests ---

void CUsb488ClassRequests::GetCapabilities(const SUsbSetupPacket&, uint32_t* status) {
  unsigned char answer[CUsb488Capabilities::kBytes];
  // CopyTo fills the whole record, so the status byte has to be written after it. The capabilities
  // are sent even when a split transaction makes the status "in progress".
  m_owner->GetCapabilities()->CopyTo(answer);
  answer[0] = IsBusy(0) ? kStatusSplitInProgress : kStatusSuccess;
  Answer(answer, sizeof answer, status);
}

// USBTMC 1.0 §4.2.1.9: a device that does not announce the pulse stalls it.
void CUsb488ClassRequests::IndicatorPulse(const SUsbSetupPacket&, uint32_t* status) {
  if (!m_owner->GetCapabilities()->IsIndicatorPulseAccepted()) {
    Stall();
    return;
  }
  const unsigned char answer = IsBusy(0) ? kStatusSplitInProgress : kStatusSuccess;
  Answer(&answer, 1, status);
  if (answer == kStatusSuccess) m_io->PulseIndicator(kIndicatorPulseMs, status);
}

// USB488 §4.3.1: the control answer carries status 0; the status byte
// follows on interrupt-IN with this request's bTag.
void CUsb488ClassRequests::ReadStatusByte(const SUsbSetupPacket& setup, uint32_t* status) {
  // Seven bits are kept because the notification sets the eighth: tag 5 comes back as 0x85.
  const uint8_t bTag = static_cast<uint8_t>(setup.wValue & 0x7F);
  unsigned char answer[3] = {kStatusSuccess, bTag, 0};
  if (IsBusy(0)) {
    answer[0] = kStatusSplitInProgress;
  } else if (m_readCount == kQueuedReads) {
    // A read whose poll has begun has already left the queue. Eight can therefore wait behind a
    // running one, and the next is refused without a notification.
    answer[0] = kStatusFailed;
  }
  Answer(answer, 3, status);
  if (answer[0] != kStatusSuccess) return;
  // The free slot lies m_readCount places behind the head, wrapping at the end: with head 6 and
  // three waiting it is (6 + 3) % 8 = 1.
  m_reads[(m_readHead + m_readCount) % kQueuedReads] = bTag;
  ++m_readCount;
  StartNextPoll();
}

void CUsb488ClassRequests::RenControl(const SUsbSetupPacket& setup, uint32_t* status) {
  // IsBusy is asked once and its result kept, so that the state change and the answer below rest
  // on the same decision.
  const bool busy = IsBusy(0);
  if (!busy) {
    if (setup.wValue == 0) {
      m_owner->GetRemoteLocal()->RenDeasserted();
    } else {
      m_owner->GetRemoteLocal()->RenAsserted();
    }
  }
  const unsigned char answer = busy ? kStatusSplitInProgress : kStatusSuccess;
  Answer(&answer, 1, status);
}

void CUsb488ClassRequests::GoToLocal(const SUsbSetupPacket&, uint32_t* status) {
  const bool busy = IsBusy(0);
  if (!busy) m_owner->GetRemoteLocal()->GoToLocal();
  const unsigned char answer = busy ? kStatusSplitInProgress : kStatusSuccess;
  Answer(&answer, 1, status);
}

void CUsb488ClassRequests::LocalLockout(const SUsbSetupPacket&, uint32_t* status) {
  const bool busy = IsBusy(0);
  if (!busy) m_owner->GetRemoteLocal()->LocalLockout();
  const unsigned char answer = busy ? kStatusSplitInProgress : kStatusSuccess;
  Answer(&answer, 1, status);
}

void CUsb488ClassRequests::Unsupported(const SUsbSetupPacket&, uint32_t*) { Stall(); }

// ------------------------------------------------------------ completions ---

void CUsb488ClassRequests::OnControlComplete(uint32_t result) {
  // Only a data stage that completed is followed by the status stage; an aborted one leaves
  // endpoint 0 alone.
  if (result != kUsbResultCompleted || m_io == nullptr) return;
  uint32_t status = 0;
  m_io->CompleteStatusStage(&status);
}

void CUsb488ClassRequests::ReadyForInput() {
  // The count is unsigned, so a report without an outstanding clear must not lower it. It can
  // exceed one: after a deactivation drops the split, a new clear may start while the engine still
  // works on the old one. Bulk-OUT then stays halted until the second report.
  if (m_clearCount == 0) return;
  if (--m_clearCount == 0 && m_io != nullptr) {
    uint32_t status = 0;
    m_io->ClearHalt(kUsbEndpointBulkOut, &status);
  }
}

void CUsb488ClassRequests::OnActivate() {
  m_active = true;
  StartNextPoll();
}

// The split transactions and the notifications in flight end; a service
// request still wanted is notified after the next activation.
void CUsb488ClassRequests::OnDeactivate() {
  if (!m_active) return;
  m_active = false;
  ClearSplitStates();
  m_nbytesRxd = 0;
  m_nbytesTxd = 0;
  m_notificationInProgress = false;
  // A status byte that arrives for the poll dropped here finds no poll waiting. It sends nothing
  // and merely ends the serial poll in the engine.
  m_poll = kPollNone;
  m_readHead = 0;
  m_readCount = 0;
}

// ---------------------------------------------------------- notifications ---

void CUsb488ClassRequests::StartNextPoll() {
  // One poll at a time, from its start until its notification has been taken. Whatever is refused
  // here stays queued for a later call.
  if (m_notificationInProgress || !m_active || m_io == nullptr) return;
  if (m_serviceRequestPending) {
    m_serviceRequestPending = false;
    m_poll = kPollService;
    m_pollTag = 0;
  } else if (m_readCount != 0) {
    m_poll = kPollRead;
    m_pollTag = m_reads[m_readHead];
    m_readHead = (m_readHead + 1) % kQueuedReads;
    --m_readCount;
  } else {
    return;
  }
  // Set, like m_poll above, before the engine is asked: SendStatusByteNotification discards a
  // status byte that finds either of them unset.
  m_notificationInProgress = true;
  CPhysicalInterface* engine = m_owner->GetPhysicalInterface();
  if (engine != nullptr) engine->SerialPollBegin();
}

// The poll cannot start here: the engine's service-request machine calls
// this in the middle of its own transition (a poll begun now would find it
// not yet active and answer without RQS). It starts once the machine has
// settled: when the engine lets the bus side go (StartPendingPoll), after
// the poll that is ending, or when the running notification was taken.
void CUsb488ClassRequests::AssertServiceRequest() { m_serviceRequestPending = true; }

void CUsb488ClassRequests::StartPendingPoll() { StartNextPoll(); }

// Withdraws only a request whose poll has not begun. For a running poll the RQS bit in its status
// byte decides.
void CUsb488ClassRequests::ClearServiceRequest() { m_serviceRequestPending = false; }

// The poll's answer: a READ_STATUS_BYTE's notification carries its bTag
// whatever RQS says; a service request's carries 0x81 and is dropped when
// the request was withdrawn before its poll (RQS clear). The poll then ends.
void CUsb488ClassRequests::SendStatusByteNotification(uint8_t statusByte) {
  bool sent = false;
  if (m_notificationInProgress && m_poll != kPollNone && m_io != nullptr) {
    // Zero stands for "send nothing". In a service poll a status byte of 0x50 contains 0x40 and is
    // sent, while 0x10 is dropped.
    uint8_t notify1 = 0;
    if (m_poll == kPollRead) {
      notify1 = StatusByteNotify1(m_pollTag);
    } else if ((statusByte & kRqs) != 0) {
      notify1 = kServiceRequestNotify1;
    }
    m_poll = kPollNone;
    if (notify1 != 0) {
      unsigned char* bytes = m_notifyChunk.GetData();
      bytes[0] = notify1;
      bytes[1] = statusByte;
      m_notifyChunk.SetWindow(0, kNotificationBytes);
      m_notifyChunk.SetNext(nullptr);
      uint32_t status = 0;
      m_io->StartTransmit(kUsbEndpointInterruptIn, &m_notifyChunk, &status);
      // If the transmission did not start, no completion will clear m_notificationInProgress. It
      // is cleared below instead, or later polls would be held back for good.
      sent = status == 0;
    }
    if (!sent) m_notificationInProgress = false;
  }
  CPhysicalInterface* engine = m_owner->GetPhysicalInterface();
  if (engine != nullptr) engine->SerialPollEnd();
  // When a notification is on its way, the next poll waits for OnInterruptInComplete.
  if (!m_notificationInProgress) StartNextPoll();
}

void CUsb488ClassRequests::OnInterruptInComplete(uint32_t result) {
  m_notificationInProgress = false;
  // After an aborted transfer the queue is left alone; the next activation or request starts it
  // again.
  if (result == kUsbResultCompleted) StartNextPoll();
}
