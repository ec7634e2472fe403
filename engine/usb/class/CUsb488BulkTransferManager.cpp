// CUsb488BulkTransferManager.cpp - USBTMC Bulk-OUT headers and payloads,
// Bulk-IN responses (USBTMC 1.0 §3.2, USB488 §3.2).
//
// Context: see the header.
#include "engine/usb/class/CUsb488BulkTransferManager.h"

#include <algorithm>

#include "engine/core/CPhysicalInterface.h"
#include "engine/core/MxDeviceStatus.h"
#include "engine/usb/class/CUsb488Class.h"
#include "engine/usb/class/CUsb488ClassRequests.h"
#include "engine/usb/class/CUsbInterfaceClassIoManager.h"

namespace {

// Runs USBTMC messages over the bulk endpoints as a small state machine. A 12-byte header is
// received first and decides what follows: a payload the engine collects chunk by chunk, a
// response the engine sends, or a trigger that is finished at once. The flags for an armed header,
// an open message and a pending request decide who may use bulk-OUT next, so each path clears its
// own flag before it calls StartReception. Completions, cancels and aborts all end by returning to
// header reception while it is enabled.
uint32_t DataBytes(uint32_t sent) {
  return sent >= usbtmc::kHeaderBytes ? sent - usbtmc::kHeaderBytes : 0;
}

}  // namespace

CUsb488BulkTransferManager::CUsb488BulkTransferManager(CUsb488Class* owner,
                                                       uint32_t maxTransferSize)
    : m_owner(owner), m_maxTransferSize(maxTransferSize) {}

// m_io is kept only when every registration succeeded. Until then it stays null, and the other
// methods take null as not attached.
void CUsb488BulkTransferManager::Attach(CUsbInterfaceClassIoManager* io, uint32_t* status) {
  if (*status != 0) return;
  io->RegisterReceiveBuffer(kUsbEndpointBulkOut, &m_headerChunk, status);
  io->RegisterReceiveBuffer(kUsbEndpointBulkOut, &m_paddingChunk, status);
  io->RegisterTransmitBuffer(kUsbEndpointBulkIn, &m_inHeaderChunk, status);
  if (*status == 0) m_io = io;
}

// ------------------------------------------------------------ reception ---

void CUsb488BulkTransferManager::StartReception() {
  // The flag records the wish even when the header cannot be armed now. The end of the open
  // message or request sees it and calls here again.
  m_receptionEnabled = true;
  if (m_io == nullptr || m_headerArmed || m_messageOutActive || m_requestInActive) return;
  m_headerChunk.SetWindow(0, usbtmc::kHeaderBytes);
  m_headerChunk.SetNext(nullptr);
  uint32_t status = 0;
  m_io->StartReceive(kUsbEndpointBulkOut, &m_headerChunk, &status);
  if (status == 0) {
    m_headerArmed = true;
  } else {
    // After a failed start the completion paths no longer re-arm by themselves, since they check
    // this flag first.
    m_receptionEnabled = false;
  }
}

void CUsb488BulkTransferManager::StopReception() {
  // Only an armed header is aborted here. A payload chunk that is receiving is left to CancelInput
  // and AbortBulkOut.
  if (m_headerArmed && m_io != nullptr) {
    uint32_t count = 0;
    uint32_t status = 0;
    m_io->AbortTransfer(kUsbEndpointBulkOut, &count, &status);
  }
  m_headerArmed = false;
  m_receptionEnabled = false;
}

void CUsb488BulkTransferManager::Deactivate() {
  // Must come before Reset, which forgets the chunk that the padding is linked to.
  UnchainPadding();
  m_messageOutActive = false;
  m_out.Reset();
  m_requestInActive = false;
  m_headerOnlyPending = false;
  m_in.Reset();
  m_inHeaderChunk.SetNext(nullptr);
}

void CUsb488BulkTransferManager::OnBulkOutComplete(uint32_t result, uint32_t count) {
  if (m_headerArmed) {
    // Cleared before dispatching, because DispatchHeader may call StartReception, which does
    // nothing while a header counts as armed.
    m_headerArmed = false;
    DispatchHeader(result, count);
  } else if (m_messageOutActive && m_out.chunk != nullptr) {
    PayloadComplete(result, count);
  }
}

void CUsb488BulkTransferManager::ErrorPath() {
  if (m_io == nullptr) return;
  // The status is zeroed before each step so that an error from one does not carry over into the
  // next. The halt is set and cleared within this call, and the header is armed again only after
  // the flush.
  uint32_t status = 0;
  m_io->Halt(kUsbEndpointBulkOut, &status);
  status = 0;
  m_io->FlushFifo(kUsbEndpointBulkOut, &status);
  status = 0;
  m_io->ClearHalt(kUsbEndpointBulkOut, &status);
  if (m_receptionEnabled) StartReception();
}

void CUsb488BulkTransferManager::DispatchHeader(uint32_t result, uint32_t count) {
  // Whoever aborted the header decides whether to arm it again, so nothing is re-armed here.
  if (result == kUsbResultAborted) return;
  usbtmc::SBulkOutHeader header;
  const uint32_t received = std::min(count, usbtmc::kHeaderBytes);
  if (result != kUsbResultCompleted ||
      !usbtmc::DecodeBulkOutHeader(m_headerChunk.GetData(), received, &header)) {
    ErrorPath();
    return;
  }
  CPhysicalInterface* engine = m_owner->GetPhysicalInterface();
  switch (usbtmc::ClassifyBulkOutHeader(header)) {
    case usbtmc::kMessageOut:
      m_out.Reset();
      m_out.bTag = header.bTag;
      m_out.transferSize = header.transferSize;
      m_out.remaining = header.transferSize;
      m_out.eom = (header.attributes & usbtmc::kAttrEom) != 0;
      m_out.padding = static_cast<uint8_t>(usbtmc::PaddingAfter(header.transferSize));
      m_out.active = true;
      // The state is complete before the engine hears of the message, because ReceiveInput fails
      // with kMxDriverFault unless this flag is set. The header is not re-armed: bulk-OUT now
      // waits for the engine's chunks.
      m_messageOutActive = true;
      m_lastOutTag = header.bTag;
      m_owner->GetRemoteLocal()->GoRemote();
      m_owner->GetRequests()->EndAborts();
      if (engine != nullptr) engine->InputRequested();
      return;
    case usbtmc::kMessageInRequest:
      m_in.Reset();
      m_in.bTag = header.bTag;
      m_in.transferSize = header.transferSize;
      m_in.termCharEnabled = (header.attributes & usbtmc::kAttrTermCharEnabled) != 0;
      m_in.termChar = header.termChar;
      m_in.requestActive = true;
      // Keeps StartReception from arming a header until the request is answered, cancelled or
      // aborted.
      m_requestInActive = true;
      m_lastInTag = header.bTag;
      m_owner->GetRequests()->EndAborts();
      if (engine != nullptr) engine->OutputRequested();
      return;
    case usbtmc::kTriggerMessage:
      m_owner->GetRemoteLocal()->GoRemote();
      // A trigger has no payload, so the header is armed again at once. With triggers disabled the
      // message still switches to remote but does not reach the engine.
      if (m_owner->IsTriggerEnabled() && engine != nullptr) engine->DeviceTrigger();
      StartReception();
      return;
    case usbtmc::kInvalidHeader:
      ErrorPath();
      return;
  }
}

// ------------------------------------------------------------- payloads ---

uint32_t CUsb488BulkTransferManager::Account(uint32_t count, bool* end) {
  *end = false;
  // Splits a received count into data and padding. With 10 bytes remaining, a count of 4 returns 4
  // and leaves 6. With 6 remaining and 2 padding bytes chained, a count of 8 returns 6, leaves 0
  // and sets end if the header carried EOM.
  if (count < m_out.remaining) {
    m_out.remaining -= count;
    return count;
  }
  count = m_out.remaining;  // the rest was padding
  m_out.remaining = 0;
  *end = m_out.eom;
  return count;
}

void CUsb488BulkTransferManager::UnchainPadding() {
  // Needs m_out.chunk still set, so callers run this before clearing it or resetting m_out.
  // Otherwise the engine's chunk would keep a link to this object's padding chunk.
  if (m_out.paddingChained && m_out.chunk != nullptr) m_out.chunk->SetNext(nullptr);
  m_out.paddingChained = false;
}

void CUsb488BulkTransferManager::ReportInput(uint32_t count, bool end) {
  CPhysicalInterface* engine = m_owner->GetPhysicalInterface();
  if (engine == nullptr) return;
  // The count is tested first so that an empty report does not use up the new-message request.
  // InputStarted then comes with the first data.
  if (count != 0 && m_owner->TakeNewMessageRequested()) engine->InputStarted();
  engine->InputReceived(count, end);
}

void CUsb488BulkTransferManager::ReceiveInput(CMessageChunk* chunk, uint32_t* status) {
  if (*status != 0) return;
  if (m_io == nullptr || !m_messageOutActive) {
    *status = kMxDriverFault;
    return;
  }
  m_out.chunk = chunk;
  chunk->SetNext(nullptr);
  // Padding follows only the last data byte, so it is chained only to a chunk that takes exactly
  // what remains. For 10 bytes with 2 of padding, a first chunk of 4 gets none; a second of 6
  // matches the 6 remaining and gets the 2 bytes chained.
  if (m_out.padding != 0 && chunk->GetWindowLength() == m_out.remaining) {
    m_paddingChunk.SetWindow(0, m_out.padding);
    m_paddingChunk.SetNext(nullptr);
    chunk->SetNext(&m_paddingChunk);
    m_out.paddingChained = true;
  }
  m_io->StartReceive(kUsbEndpointBulkOut, chunk, status);
  if (*status != 0) {
    // Undoes the chunk but leaves the message open, so the engine can offer a chunk again.
    UnchainPadding();
    m_out.chunk = nullptr;
  }
}

void CUsb488BulkTransferManager::PayloadComplete(uint32_t result, uint32_t count) {
  bool end = false;
  const uint32_t data = Account(count, &end);
  // The chunk is released before the engine is told. It may answer InputReceived with the next
  // ReceiveInput, and clearing afterwards would wipe out that new chunk.
  UnchainPadding();
  m_out.chunk = nullptr;
  // A completed chunk with data still to come keeps the message open and the header unarmed. Any
  // other result ends the message, even with bytes remaining.
  if (m_out.remaining == 0 || result != kUsbResultCompleted) {
    m_messageOutActive = false;
    m_out.Reset();
    if (result != kUsbResultAborted) {
      // A short packet means the host ended the transfer here, so bulk-OUT is halted, flushed and
      // released before the next header is armed.
      if (result == kUsbResultShortPacket && m_io != nullptr) {
        uint32_t status = 0;
        m_io->Halt(kUsbEndpointBulkOut, &status);
        status = 0;
        m_io->FlushFifo(kUsbEndpointBulkOut, &status);
        status = 0;
        m_io->ClearHalt(kUsbEndpointBulkOut, &status);
      }
      if (m_receptionEnabled) StartReception();
    }
  }
  ReportInput(data, end);
}

void CUsb488BulkTransferManager::CancelInput(uint32_t* count, bool* end, uint32_t* status) {
  if (*status != 0) return;
  *count = 0;
  *end = false;
  // With no chunk receiving, the cancel succeeds with a count of 0.
  if (m_out.chunk == nullptr || m_io == nullptr) return;
  uint32_t arrived = 0;
  uint32_t abortStatus = 0;
  m_io->AbortTransfer(kUsbEndpointBulkOut, &arrived, &abortStatus);
  *count = Account(arrived, end);
  UnchainPadding();
  m_out.chunk = nullptr;
  // A message cut off part way stays open, and a later ReceiveInput continues with what remains.
  // Only a fully received one makes way for the next header.
  if (m_out.remaining == 0) {
    m_messageOutActive = false;
    m_out.Reset();
    if (m_receptionEnabled) StartReception();
  }
}

void CUsb488BulkTransferManager::LimitTransfer(CMessageChunk* chunk) const {
  const uint32_t room = chunk->GetWindowLength();
  // An open message is limited by its unread bytes, otherwise the host's requested maximum
  // applies. With a window of 512, 100 bytes asked and a larger controller limit, the window
  // shrinks to 100 from its current start.
  const uint32_t asked = m_messageOutActive ? m_out.remaining : m_in.transferSize;
  const uint32_t limit = std::min({room, asked, m_maxTransferSize});
  chunk->SetWindow(chunk->GetWindowStart(), chunk->GetWindowStart() + limit);
}

// -------------------------------------------------------------- bulk-IN ---

void CUsb488BulkTransferManager::SendOutput(CMessageChunk* chunk, bool endsWithTermChar, bool end,
                                            uint32_t* status) {
  if (*status != 0) return;
  // Each request takes one response, so a second one before completion is refused.
  if (m_io == nullptr || !m_requestInActive || m_in.queued) {
    *status = kMxDriverFault;
    return;
  }
  usbtmc::EncodeDevDepMsgInHeader(m_inHeaderChunk.GetData(), m_in.bTag, chunk->GetWindowLength(),
                                  end, endsWithTermChar);
  m_inHeaderChunk.SetWindow(0, usbtmc::kHeaderBytes);
  m_inHeaderChunk.SetNext(chunk);
  chunk->SetNext(nullptr);
  m_io->StartTransmit(kUsbEndpointBulkIn, &m_inHeaderChunk, status);
  if (*status == 0) {
    m_in.queued = true;
  } else {
    // The request stays pending after a failed start, so the engine may send again.
    m_inHeaderChunk.SetNext(nullptr);
  }
}

void CUsb488BulkTransferManager::OnBulkInComplete(uint32_t result, uint32_t count) {
  // Both flags are read before Reset clears them. They keep an empty abort answer, or a completion
  // that follows a cancel, from being reported as engine output.
  const bool headerOnly = m_headerOnlyPending || m_in.headerOnly;
  const bool wasQueued = m_in.queued;
  m_requestInActive = false;
  m_headerOnlyPending = false;
  m_in.Reset();
  m_inHeaderChunk.SetNext(nullptr);
  // The cancel and abort paths re-arm the header themselves, so only a completed transfer does it
  // here.
  if (result == kUsbResultCompleted && m_receptionEnabled) StartReception();
  if (!headerOnly && wasQueued) {
    CPhysicalInterface* engine = m_owner->GetPhysicalInterface();
    // The count includes the 12-byte header: 112 sent are 100 data bytes, and fewer than 12 are
    // none.
    if (engine != nullptr) engine->OutputSent(DataBytes(count));
  }
}

void CUsb488BulkTransferManager::CancelOutput(uint32_t* count, uint32_t* status) {
  if (*status != 0) return;
  *count = 0;
  if (m_io == nullptr || !m_in.queued) return;
  uint32_t local = 0;
  // Halting first makes the abort act even when no transfer is running; AbortBulkIn forces the
  // same with a set status.
  m_io->Halt(kUsbEndpointBulkIn, &local);
  uint32_t sent = 0;
  local = 0;
  m_io->AbortTransfer(kUsbEndpointBulkIn, &sent, &local);
  local = 0;
  m_io->ClearHalt(kUsbEndpointBulkIn, &local);
  *count = DataBytes(sent);
  m_requestInActive = false;
  m_in.Reset();
  m_inHeaderChunk.SetNext(nullptr);
  if (m_receptionEnabled) StartReception();
}

// ------------------------------------------------------- class requests ---

// An aborted transfer is no message: the engine's receive ends with what
// came, never with END, and the message the transfer belonged to (earlier
// transfers without EOM, chunks the engine has handed on) is withdrawn, so
// none of it runs and the next message starts alone.
uint32_t CUsb488BulkTransferManager::AbortBulkOut() {
  uint32_t count = 0;
  // Remembered before Reset clears the chunk. An engine with no chunk receiving gets no
  // InputReceived, but its message is still withdrawn.
  const bool receiving = m_out.chunk != nullptr;
  if (receiving && m_io != nullptr) {
    uint32_t arrived = 0;
    uint32_t status = 0;
    m_io->AbortTransfer(kUsbEndpointBulkOut, &arrived, &status);
    bool end = false;
    count = Account(arrived, &end);
  }
  UnchainPadding();
  m_messageOutActive = false;
  m_out.Reset();
  // Runs after the message flag is cleared, as StartReception would otherwise refuse to arm the
  // header.
  DiscardBulkOut();
  if (receiving) ReportInput(count, false);
  CPhysicalInterface* engine = m_owner->GetPhysicalInterface();
  if (engine != nullptr) engine->WithdrawMessage();
  return count;
}

void CUsb488BulkTransferManager::AbortBulkIn() {
  m_abortedInBytes = 0;
  if (m_io == nullptr || !m_requestInActive) return;
  if (!m_in.queued) {
    // Nothing queued yet: an empty DEV_DEP_MSG_IN ends the host's read.
    const uint8_t bTag = m_in.bTag;
    // From here SendOutput is refused, so the engine cannot queue a response beside the empty one.
    m_requestInActive = false;
    m_headerOnlyPending = true;
    m_in.Reset();
    m_in.bTag = bTag;
    m_in.headerOnly = true;
    usbtmc::EncodeDevDepMsgInHeader(m_inHeaderChunk.GetData(), bTag, 0, false, false);
    m_inHeaderChunk.SetWindow(0, usbtmc::kHeaderBytes);
    m_inHeaderChunk.SetNext(nullptr);
    uint32_t status = 0;
    m_io->StartTransmit(kUsbEndpointBulkIn, &m_inHeaderChunk, &status);
    // On success OnBulkInComplete re-arms the header once the empty response has gone out.
    if (status == 0) {
      m_in.queued = true;
    } else {
      m_headerOnlyPending = false;
      m_in.Reset();
      if (m_receptionEnabled) StartReception();
    }
    return;
  }
  // A DEV_DEP_MSG_IN is on its way: flush what is left of it; the endpoint
  // ends the host's read with a short packet.
  uint32_t sent = 0;
  // A set status makes the bulk-IN endpoint's abort act whether or not it is
  // halted (otherwise it acts only on a halted endpoint or a running
  // transfer); the abort leaves the status as it is.
  uint32_t forced = kMxTransferAborted;
  m_io->AbortTransfer(kUsbEndpointBulkIn, &sent, &forced);
  m_abortedInBytes = DataBytes(sent);
  m_requestInActive = false;
  m_in.Reset();
  m_inHeaderChunk.SetNext(nullptr);
  if (m_receptionEnabled) StartReception();
  CPhysicalInterface* engine = m_owner->GetPhysicalInterface();
  if (engine != nullptr) engine->OutputSent(m_abortedInBytes);
}

void CUsb488BulkTransferManager::EndPendingRequest() {
  // Sends nothing to the host. A response already queued is left to its completion or abort.
  if (!m_requestInActive || m_in.queued) return;
  m_requestInActive = false;
  m_in.Reset();
  if (m_receptionEnabled) StartReception();
}

void CUsb488BulkTransferManager::DiscardBulkOut() {
  // Saved because StopReception switches reception off.
  const bool enabled = m_receptionEnabled;
  StopReception();
  if (m_io != nullptr && !m_io->IsFifoEmpty(kUsbEndpointBulkOut)) {
    uint32_t status = 0;
    m_io->FlushFifo(kUsbEndpointBulkOut, &status);
  }
  if (enabled) StartReception();
}
