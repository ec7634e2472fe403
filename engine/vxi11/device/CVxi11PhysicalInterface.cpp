// CVxi11PhysicalInterface.cpp - the VXI-11 physical interface: the engine's
// contract, the link operations and the interface's lifecycle.
//
// Context: see the header. Depends on: CPhysicalInterface, the interface's
// queues, gate and I/O event, CVxi11LinkManager,
// CVxi11PhysicalInterfaceManager, CVxi11Connection.
#include "engine/vxi11/device/CVxi11PhysicalInterface.h"

#include <cstdio>
#include <cstring>

#include "engine/core/MxDevicePlugin.h"
#include "engine/core/MxDeviceStatus.h"
#include "engine/os/OSStatus.h"
#include "engine/vxi11/device/CVxi11Connection.h"
#include "engine/vxi11/device/CVxi11LinkManager.h"
#include "engine/vxi11/device/CVxi11PhysicalInterfaceManager.h"
#include "engine/vxi11/device/Vxi11DeviceStatus.h"

CVxi11PhysicalInterface::CVxi11PhysicalInterface(CVxi11PhysicalInterfaceManager* manager,
                                                 uint32_t interfaceNumber, uint32_t* status)
    : CPhysicalInterface(nullptr, interfaceNumber, kMxPluginVxi11, status),
      m_manager(manager),
      m_operationQueue(m_lockQueue, m_gate, m_ioEvent) {
  std::snprintf(m_name, sizeof m_name, "inst%lu", static_cast<unsigned long>(interfaceNumber));
  m_callsMutex.Initialize();
  m_callsDrained.Initialize(0, 1);
  m_constructed = *status == 0 && !m_lockQueue.InitializationFailed() &&
                  !m_gate.InitializationFailed() && !m_ioEvent.InitializationFailed() &&
                  !m_operationQueue.InitializationFailed() &&
                  !m_readsHoldingNothing.InitializationFailed() &&
                  !m_callsMutex.InitializationFailed() && !m_callsDrained.InitializationFailed();
}

CVxi11PhysicalInterface::~CVxi11PhysicalInterface() {
  m_callsDrained.Destroy();
  m_callsMutex.Destroy();
}

CVxi11OperationGuard::SInterfaceObjects CVxi11PhysicalInterface::Objects() {
  return CVxi11OperationGuard::SInterfaceObjects{m_operationQueue, m_lockQueue, m_gate, m_open,
                                                 this};
}

// The engine cannot dispatch while a link operation is inside the gate: the
// operation's own events are woken when it leaves (CVxi11OperationGuard).
bool CVxi11PhysicalInterface::DefersEventWakes() { return m_gate.IsOperationThread(); }

// ------------------------------------------------------------ lifecycle ---

bool CVxi11PhysicalInterface::IsOpen() { return m_open.load(); }

// Queues enabled, the gate held by the engine until its first enable, the
// device name registered; a refused registration closes everything again.
void CVxi11PhysicalInterface::Open(const void* settings, uint32_t* status) {
  if (*status != 0) return;
  if (m_open.load()) {
    *status = kMxInterfaceAlreadyOpen;
    return;
  }
  m_operationQueue.Enable();
  m_lockQueue.Enable();
  m_readsHoldingNothing.Enable();
  m_ioEvent.Enable();
  m_gate.ResetForOpen();
  m_piece.store(nullptr);
  m_operationKind.store(kNone);
  m_remainingRead.store(0);
  m_newMessageRequested.store(false);
  m_readyForInput.store(false);
  m_statusByteArrived.store(false);
  m_pollExpired.store(false);
  m_pollEndPending.store(false);
  if (m_manager != nullptr) {
    m_manager->Register(this, settings, status);
  } else {
    m_open.store(true);
  }
  if (*status != 0) {
    m_gate.Close();
    m_ioEvent.Disable();
    m_readsHoldingNothing.Disable();
    m_lockQueue.Disable();
    m_operationQueue.Disable();
  }
}

// Every waiter answers kVxi11Aborted; the interface's links go (each giving up the
// lock it holds). Called by the engine under its hold, or from inside a link
// operation whose bus-side call failed: the links' removal does not wait for
// the calling thread's own call.
void CVxi11PhysicalInterface::Close(uint32_t* status) {
  if (*status != 0) return;
  const bool wasOpen = m_manager != nullptr ? m_manager->MarkClosed(this) : m_open.exchange(false);
  if (!wasOpen) return;
  // The queue first: an operation waiting for its turn must not become the
  // head (and find the interface closed) while the others are woken.
  m_operationQueue.Disable();
  m_lockQueue.Disable();
  m_readsHoldingNothing.Disable();
  m_ioEvent.Disable();
  m_gate.Close();
  m_piece.store(nullptr);
  m_operationKind.store(kNone);
  m_remainingRead.store(0);
  m_newMessageRequested.store(false);
  m_statusByteArrived.store(false);
  if (CVxi11LinkManager* links = CVxi11LinkManager::Instance()) {
    links->DestroyLinksOfInterface(this);
  }
}

void CVxi11PhysicalInterface::Shutdown() {
  uint32_t status = 0;
  Close(&status);
  // Also when it was closed before: a create_link that found the interface
  // open has finished with it once its links are gone.
  if (CVxi11LinkManager* links = CVxi11LinkManager::Instance()) {
    links->DestroyLinksOfInterface(this);
  }
  COSMutexHold hold(m_callsMutex);
  while (m_calls != 0) {
    m_drainWaiting = true;
    m_callsMutex.Unlock();
    uint32_t waitStatus = 0;
    m_callsDrained.Wait(kOSWaitForever, &waitStatus);
    m_callsMutex.Hold();
  }
  m_drainWaiting = false;
}

void CVxi11PhysicalInterface::BeginCall() {
  COSMutexHold hold(m_callsMutex);
  ++m_calls;
}

void CVxi11PhysicalInterface::EndCall() {
  COSMutexHold hold(m_callsMutex);
  if (m_calls != 0) --m_calls;
  if (m_calls == 0 && m_drainWaiting) m_callsDrained.Post();
}

void CVxi11PhysicalInterface::PostBusEvent(uint32_t code) {
  if (code == kMxBusInterfaceRemoved || code == kMxBusPluginGone) {
    PostEvent(code);
    return;
  }
  uint32_t status = 0;
  m_gate.EnterOperation(0, kOSWaitForever, nullptr, &status);
  if (status != 0) return;
  PostEvent(code);
  m_gate.LeaveOperation();
  WakeDeferredEvents();
}

// ------------------------------------------------------- engine contract ---

void CVxi11PhysicalInterface::EnableEventDispatching(uint32_t* status) {
  if (*status != 0) return;
  if (!m_open.load()) {
    *status = kMxInterfaceNotOpen;
    return;
  }
  m_gate.LeaveDispatcher();
}

void CVxi11PhysicalInterface::DisableEventDispatching(uint32_t* status) {
  if (*status != 0) return;
  if (!m_open.load()) {
    *status = kMxInterfaceNotOpen;
    return;
  }
  m_gate.EnterDispatcher();
}

void CVxi11PhysicalInterface::EnableTrigger(uint32_t* status) {
  if (*status == 0) m_triggerAllowed.store(true);
}

void CVxi11PhysicalInterface::DisableTrigger(uint32_t* status) {
  if (*status == 0) m_triggerAllowed.store(false);
}

void CVxi11PhysicalInterface::EnableRemoteLocal(uint32_t* status) {
  if (*status == 0) m_remoteLocalAllowed.store(true);
}

void CVxi11PhysicalInterface::DisableRemoteLocal(uint32_t* status) {
  if (*status == 0) m_remoteLocalAllowed.store(false);
}

void CVxi11PhysicalInterface::RequestNewMessage(uint32_t* status) {
  if (*status != 0) return;
  if (!m_open.load()) {
    *status = kMxInterfaceNotOpen;
    return;
  }
  m_newMessageRequested.store(true);
}

void CVxi11PhysicalInterface::ReadyForInput(uint32_t* status) {
  if (*status != 0) return;
  if (!m_open.load()) {
    *status = kMxInterfaceNotOpen;
    return;
  }
  m_readyForInput.store(true);
  m_ioEvent.Post(CVxi11IoEvent::kReadyForInput);
}

void CVxi11PhysicalInterface::RequestLocalControl(uint32_t* status) {
  if (*status == 0 && !m_open.load()) *status = kMxInterfaceNotOpen;
}

void CVxi11PhysicalInterface::ReceiveInput(CMessageChunk* chunk, uint32_t* status) {
  if (*status != 0) return;
  if (!m_open.load()) {
    *status = kMxInterfaceNotOpen;
    return;
  }
  m_piece.store(chunk);
  m_ioEvent.Post(CVxi11IoEvent::kReceiveTarget);
}

void CVxi11PhysicalInterface::CancelInput(uint32_t* count, bool* end, uint32_t* status) {
  if (*status != 0) return;
  if (!m_open.load()) {
    *status = kMxInterfaceNotOpen;
    return;
  }
  // A piece is filled and completed within one bus-side call: nothing is
  // ever half received when the engine cancels.
  m_piece.store(nullptr);
  *count = 0;
  *end = false;
}

void CVxi11PhysicalInterface::SendOutput(CMessageChunk* chunk, bool endsWithTermChar, bool end,
                                         uint32_t* status) {
  if (*status != 0) return;
  if (!m_open.load()) {
    *status = kMxInterfaceNotOpen;
    return;
  }
  m_pieceEndsWithTermChar.store(endsWithTermChar);
  m_pieceEnd.store(end);
  m_piece.store(chunk);
  m_ioEvent.Post(CVxi11IoEvent::kOutputPiece);
}

void CVxi11PhysicalInterface::CancelOutput(uint32_t* count, uint32_t* status) {
  if (*status != 0) return;
  if (!m_open.load()) {
    *status = kMxInterfaceNotOpen;
    return;
  }
  m_piece.store(nullptr);
  *count = 0;
}

bool CVxi11PhysicalInterface::IsWriteActive() { return m_operationKind.load() == kWrite; }

bool CVxi11PhysicalInterface::IsReadActive() { return m_operationKind.load() == kRead; }

// A write piece stops at the size create_link announced; a read piece at what
// the read still asks for.
void CVxi11PhysicalInterface::LimitTransfer(CMessageChunk* chunk) {
  const uint32_t start = chunk->GetWindowStart();
  uint32_t limit = 0;
  switch (m_operationKind.load()) {
    case kWrite:
      limit = kMaxWritePiece;
      break;
    case kRead:
      limit = m_remainingRead.load();
      break;
    default:
      return;
  }
  if (chunk->GetWindowLength() > limit) chunk->SetWindow(start, start + limit);
}

bool CVxi11PhysicalInterface::IsTermCharEnabled() { return m_termCharEnabled.load(); }

uint8_t CVxi11PhysicalInterface::GetTermChar() { return m_termChar.load(); }

uint32_t CVxi11PhysicalInterface::GetSecondaryFlag() { return m_constructed ? 1 : 0; }

void CVxi11PhysicalInterface::AssertServiceRequest(uint32_t* status) {
  if (*status != 0) return;
  if (!m_open.load()) {
    *status = kMxInterfaceNotOpen;
    return;
  }
  if (CVxi11LinkManager* links = CVxi11LinkManager::Instance()) {
    links->SendServiceRequest(this, status);
  }
}

void CVxi11PhysicalInterface::ClearServiceRequest(uint32_t* status) {
  if (*status != 0) return;
  if (!m_open.load()) {
    *status = kMxInterfaceNotOpen;
    return;
  }
  if (CVxi11LinkManager* links = CVxi11LinkManager::Instance()) links->ClearServiceRequest(this);
}

// The answer of the running serial poll; one that comes after its poll gave
// up is dropped.
void CVxi11PhysicalInterface::SetStatusByteResponse(uint8_t statusByte, uint32_t* status) {
  if (*status != 0) return;
  if (!m_open.load()) {
    *status = kMxInterfaceNotOpen;
    return;
  }
  if (m_pollExpired.load()) return;
  m_statusByte.store(statusByte);
  m_statusByteArrived.store(true);
  m_ioEvent.Post(CVxi11IoEvent::kStatusByte);
}

// ------------------------------------------------------- link operations ---

void CVxi11PhysicalInterface::RunDeferredBusWork() {
  if (m_pollEndPending.exchange(false)) SerialPollEnd();
  // An exchange given up while its message was unfinished: the message is
  // dropped, never executed, and the application learns of the time-out.
  // One given up while its response was unread (or still to come): nobody
  // else may read that response.
  uint32_t dropped = 0;
  const bool responseGivenUp = m_lockQueue.TakeDropsOwed(&dropped);
  if (dropped != 0) AbandonExchange(dropped, true);
  if (responseGivenUp) GiveUpResponse();
}

void CVxi11PhysicalInterface::CountPiece(std::atomic<uint32_t>* pieces,
                                         std::atomic<uint32_t>* largest, uint32_t size) {
  pieces->fetch_add(1);
  uint32_t seen = largest->load();
  while (size > seen && !largest->compare_exchange_weak(seen, size)) {
  }
}

// Copies the data into the receive targets the device arms, at most
// kMaxWritePiece bytes a piece, END with the last byte when the call has it.
uint32_t CVxi11PhysicalInterface::Write(uint32_t lid, bool waitlock, uint32_t lockTimeout, bool end,
                                        uint32_t ioTimeout, uint32_t size, const uint8_t* data,
                                        uint32_t* status) {
  if (*status != 0) return 0;
  // The rest of a message the idle rule dropped is refused, through its END.
  if (m_lockQueue.RefusesDroppedPiece(lid, end)) {
    *status = kVxi11IoTimeout;
    return 0;
  }
  // No bytes move nothing: such a write claims nothing, unless its END ends
  // the link's unfinished message.
  if (size == 0 && !(end && m_lockQueue.HasUnfinishedMessage(lid))) {
    CVxi11OperationGuard pass(Objects(), lid, waitlock, lockTimeout, ioTimeout, status,
                              CVxi11LockQueue::kExempt);
    return 0;
  }
  SClaimEnd claimEnd{m_lockQueue, lid};
  CVxi11OperationGuard guard(Objects(), lid, waitlock, lockTimeout, ioTimeout, status,
                             CVxi11LockQueue::kClaim);
  if (*status != 0) return 0;
  RunDeferredBusWork();
  // The message was dropped while the write waited: its END has nothing to end.
  if (size == 0 && !m_lockQueue.HasUnfinishedMessage(lid)) return 0;
  m_operationKind.store(kWrite);
  m_writeLink.store(lid);
  InputRequested();
  uint32_t accepted = 0;
  bool endOnly = size == 0;  // an END with no bytes still goes in a piece
  while (accepted < size || endOnly) {
    CMessageChunk* piece = m_piece.load();
    if (piece != nullptr && m_newMessageRequested.exchange(false)) {
      InputStarted();  // a new message begins with this piece
      piece = m_piece.load();
    }
    if (piece == nullptr) {
      m_ioEvent.Wait(lid, CVxi11IoEvent::kReceiveTarget, &guard, status);
      if (*status != 0) {
        m_operationKind.store(kNone);
        return accepted;
      }
      continue;
    }
    if (piece->GetWindowLength() == 0 && !endOnly) {
      // An empty target goes back at once; the device arms the next one.
      m_piece.store(nullptr);
      InputReceived(0, false);
      continue;
    }
    const uint32_t room = piece->GetWindowLength();
    const uint32_t count = room < size - accepted ? room : size - accepted;
    if (count != 0) std::memcpy(piece->GetWindowData(), data + accepted, count);
    accepted += count;
    endOnly = false;
    const bool last = accepted == size;
    if (last) m_operationKind.store(kNone);  // the rest of the buffer waits for the next write
    m_piece.store(nullptr);
    CountPiece(&m_inputPieces, &m_largestInputPiece, count);
    if (end && last) m_inputPiecesWithEnd.fetch_add(1);
    InputReceived(count, end && last);
    m_lockQueue.Delivered(lid, count, end && last);
  }
  return accepted;
}

// Copies the response pieces the device sends until the request is filled,
// a piece carries END or ends with the term character: only the answer to
// the link's own message. A read of a link with none in the device asks the
// device for a response when no link's message is in it (from IDLE the
// protocol reports the query UNTERMINATED, -420 through the application;
// from DONE nothing), then leaves it; such a read, and one whose message
// ends without an answer, hold nothing for the rest of their io_timeout.
uint32_t CVxi11PhysicalInterface::Read(uint32_t lid, bool waitlock, uint32_t lockTimeout,
                                       bool termChrSet, uint8_t termChar, uint32_t ioTimeout,
                                       uint32_t requestSize, uint8_t* destination, uint32_t* reason,
                                       uint32_t* status) {
  *reason = 0;
  if (*status != 0) return 0;
  CVxi11OperationGuard guard(Objects(), lid, waitlock, lockTimeout, ioTimeout, status,
                             CVxi11LockQueue::kOwnAnswer);
  if (*status != 0) return 0;
  if (requestSize == 0) return 0;
  const CVxi11LockQueue::eRead read = guard.GetRead();
  if (read != CVxi11LockQueue::kReadNothing) {
    RunDeferredBusWork();
    m_termCharEnabled.store(termChrSet);
    m_termChar.store(termChar);
    if (read == CVxi11LockQueue::kReadOwnAnswer) {
      uint32_t delivered = 0;
      if (TakeOwnAnswer(lid, guard, requestSize, destination, &delivered, reason, status)) {
        return delivered;
      }
      // Its message ran without an answer: the protocol found the query
      // UNTERMINATED as the message ended, with this read's request pending.
    } else if (m_lockQueue.MayProbe(lid)) {
      // Looked at inside the gate, where no other link's message can
      // arrive unseen.
      m_pieceEndsWithTermChar.store(false);
      m_pieceEnd.store(false);
      m_remainingRead.store(requestSize);
      m_operationKind.store(kRead);
      OutputRequested();
      m_operationKind.store(kNone);
      m_remainingRead.store(0);
    }
  }
  WaitHoldingNothing(lid, guard, status);
  return 0;
}

bool CVxi11PhysicalInterface::TakeOwnAnswer(uint32_t lid, CVxi11OperationGuard& guard,
                                            uint32_t requestSize, uint8_t* destination,
                                            uint32_t* delivered, uint32_t* reason,
                                            uint32_t* status) {
  m_pieceEndsWithTermChar.store(false);
  m_pieceEnd.store(false);
  m_remainingRead.store(requestSize);
  m_operationKind.store(kRead);
  OutputRequested();
  while (*delivered < requestSize && *reason == 0) {
    CMessageChunk* piece = m_piece.load();
    if (piece == nullptr && *delivered == 0 && !m_lockQueue.HasMessage(lid)) {
      // The message ran without an answer: the exchange has ended (looked
      // at inside the gate, where the device cannot end it unseen).
      m_operationKind.store(kNone);
      m_remainingRead.store(0);
      return false;
    }
    if (piece == nullptr) {
      m_ioEvent.Wait(lid, CVxi11IoEvent::kOutputPiece, &guard, status);
      if (*status != 0) {
        m_operationKind.store(kNone);
        m_remainingRead.store(0);
        break;
      }
      continue;
    }
    const uint32_t length = piece->GetWindowLength();
    const uint32_t wanted = requestSize - *delivered;
    const uint32_t count = length < wanted ? length : wanted;
    if (length == 0 && !m_pieceEnd.load() && !m_pieceEndsWithTermChar.load()) {
      // An empty piece (armed for a read that had given up) goes back at
      // once; the device sends the next one cut to this read.
      m_piece.store(nullptr);
      OutputSent(0);
      continue;
    }
    std::memcpy(destination + *delivered, piece->GetWindowData(), count);
    // END and CHR belong to the piece's last byte: only a piece taken whole tells them.
    if (count == length) {
      if (m_pieceEnd.load()) *reason |= kReasonEnd;
      if (m_pieceEndsWithTermChar.load()) *reason |= kReasonChr;
    }
    *delivered += count;
    m_piece.store(nullptr);
    m_remainingRead.store(requestSize - *delivered);
    if (*delivered == requestSize || *reason != 0) {
      m_operationKind.store(kNone);
      m_remainingRead.store(0);
    }
    CountPiece(&m_outputPieces, &m_largestOutputPiece, count);
    m_lockQueue.AnswerMoved(lid, count, (*reason & kReasonEnd) != 0);
    OutputSent(count);
  }
  return true;
}

// Entered before the admission goes, so that device_abort (which marks the
// admission, then the reads holding nothing) finds it in one or the other.
void CVxi11PhysicalInterface::WaitHoldingNothing(uint32_t lid, CVxi11OperationGuard& guard,
                                                 uint32_t* status) {
  guard.Account();
  const uint32_t left = guard.GetRemaining();
  CVxi11ReadsHoldingNothing::SEntry entry;
  m_readsHoldingNothing.Enter(&entry, lid, status);
  if (*status != 0) return;
  if (guard.IsAborted()) entry.aborted.store(true);
  guard.Dissolve();
  m_readsHoldingNothing.Wait(&entry, left, status);
}

void CVxi11PhysicalInterface::ReadStatusByte(CVxi11Connection* connection, const uint8_t xid[4],
                                             uint32_t lid, bool waitlock, uint32_t lockTimeout,
                                             uint32_t ioTimeout, uint32_t* status) {
  if (*status != 0) return;
  uint32_t result = 0;
  uint8_t answer = 0;
  {
    CVxi11OperationGuard guard(Objects(), lid, waitlock, lockTimeout, ioTimeout, &result,
                               CVxi11LockQueue::kExempt);
    if (result == 0) {
      RunDeferredBusWork();
      m_pollExpired.store(false);
      m_statusByteArrived.store(false);
      SerialPollBegin();
      // The engine may have answered inside SerialPollBegin already.
      if (!m_statusByteArrived.load()) {
        m_ioEvent.Wait(lid, CVxi11IoEvent::kStatusByte, &guard, &result);
      }
      if (result == kVxi11IoTimeout) m_pollExpired.store(true);  // a late answer is dropped
      uint32_t gateStatus = 0;
      guard.EnterGate(&gateStatus);  // a wait that failed may have left the gate
      if (guard.IsEntered()) {
        SerialPollEnd();
      } else {
        m_pollEndPending.store(true);
      }
      answer = m_statusByte.load();
    }
  }
  // The reply goes out once the device is the engine's again.
  uint32_t sendStatus = 0;
  if (connection != nullptr) connection->SendReadStbReply(xid, answer, result, &sendStatus);
  *status = result;
}

template <typename TBody>
void CVxi11PhysicalInterface::RunSimpleOperation(uint32_t lid, bool waitlock, uint32_t lockTimeout,
                                                 uint32_t ioTimeout, uint32_t* status,
                                                 CVxi11LockQueue::eAdmission admission,
                                                 TBody body) {
  if (*status != 0) return;
  CVxi11OperationGuard guard(Objects(), lid, waitlock, lockTimeout, ioTimeout, status, admission);
  if (*status != 0) return;
  RunDeferredBusWork();
  body(guard);
}

// The GET holds the exchange until the device has done with it, so that no
// other link's message begins around it.
void CVxi11PhysicalInterface::Trigger(uint32_t lid, bool waitlock, uint32_t lockTimeout,
                                      uint32_t ioTimeout, uint32_t* status) {
  SClaimEnd claimEnd{m_lockQueue, lid};
  RunSimpleOperation(lid, waitlock, lockTimeout, ioTimeout, status, CVxi11LockQueue::kTrigger,
                     [&](CVxi11OperationGuard&) {
                       if (!m_triggerAllowed.load()) {
                         *status = kVxi11NotSupported;
                         return;
                       }
                       m_lockQueue.TriggerSent(lid);
                       DeviceTrigger();
                     });
}

void CVxi11PhysicalInterface::Clear(uint32_t lid, bool waitlock, uint32_t lockTimeout,
                                    uint32_t ioTimeout, uint32_t* status) {
  RunSimpleOperation(lid, waitlock, lockTimeout, ioTimeout, status, CVxi11LockQueue::kExempt,
                     [&](CVxi11OperationGuard& guard) {
                       // The link's next bytes begin a new message.
                       m_lockQueue.Cleared(lid);
                       m_readyForInput.store(false);
                       DeviceClear();
                       // Without a device-clear callback the device is ready at once.
                       if (m_readyForInput.load()) return;
                       m_ioEvent.Wait(lid, CVxi11IoEvent::kReadyForInput, &guard, status);
                     });
}

void CVxi11PhysicalInterface::Remote(uint32_t lid, bool waitlock, uint32_t lockTimeout,
                                     uint32_t ioTimeout, uint32_t* status) {
  RunSimpleOperation(lid, waitlock, lockTimeout, ioTimeout, status, CVxi11LockQueue::kExempt,
                     [&](CVxi11OperationGuard&) {
                       if (!m_remoteLocalAllowed.load()) {
                         *status = kVxi11NotSupported;
                         return;
                       }
                       RemoteLocalChanged(kMxRemoteWithLockout);
                     });
}

void CVxi11PhysicalInterface::Local(uint32_t lid, bool waitlock, uint32_t lockTimeout,
                                    uint32_t ioTimeout, uint32_t* status) {
  RunSimpleOperation(lid, waitlock, lockTimeout, ioTimeout, status, CVxi11LockQueue::kExempt,
                     [&](CVxi11OperationGuard&) {
                       if (!m_remoteLocalAllowed.load()) {
                         *status = kVxi11NotSupported;
                         return;
                       }
                       RemoteLocalChanged(kMxLocal);
                     });
}

void CVxi11PhysicalInterface::Lock(uint32_t lid, bool waitlock, uint32_t lockTimeout,
                                   uint32_t* status) {
  if (*status != 0) return;
  if (!m_open.load()) {
    *status = kMxInterfaceNotOpen;
    return;
  }
  m_lockQueue.Acquire(lid, waitlock ? lockTimeout : 0, status);
}

void CVxi11PhysicalInterface::Unlock(uint32_t lid, uint32_t* status) {
  if (*status != 0) return;
  if (!m_open.load()) {
    *status = kMxInterfaceNotOpen;
    return;
  }
  m_lockQueue.Release(lid);
}

// The link's exchange, if it had begun, leaves nothing behind in the device:
// its partial input and unread response go without an error (inside the
// gate, as a bus action of its own).
void CVxi11PhysicalInterface::LinkGone(uint32_t lid) {
  if (!m_lockQueue.LinkGone(lid)) return;
  uint32_t status = 0;
  m_gate.EnterOperation(0, kOSWaitForever, nullptr, &status);
  if (status != 0) return;
  AbandonExchange(lid);
  m_gate.LeaveOperation();
  WakeDeferredEvents();
}

bool CVxi11PhysicalInterface::HasOpenExchange(uint32_t lid) { return m_lockQueue.HasExchange(lid); }

// A read still waiting in the device when its exchange ends (its message ran
// without an answer) is woken to leave.
void CVxi11PhysicalInterface::ExchangeReport(eExchange state) {
  const eVxi11ExchangeEvent report = state == eExchange::kIdle ? eVxi11ExchangeEvent::kDeviceIdle
                                     : state == eExchange::kBusy
                                         ? eVxi11ExchangeEvent::kDeviceBusy
                                         : eVxi11ExchangeEvent::kDeviceAnswer;
  if (m_lockQueue.DeviceReported(report) && m_operationKind.load() == kRead) {
    m_ioEvent.Post(CVxi11IoEvent::kOutputPiece);
  }
}

void CVxi11PhysicalInterface::Abort(uint32_t lid, uint32_t* status) {
  if (*status != 0) return;
  if (!m_open.load()) {
    *status = kMxInterfaceNotOpen;
    return;
  }
  // The admission first, then the reads holding nothing (see WaitHoldingNothing).
  m_operationQueue.Abort(lid);
  m_readsHoldingNothing.Abort(lid);
}

CVxi11PhysicalInterface::SStatistics CVxi11PhysicalInterface::GetStatistics() const {
  SStatistics statistics;
  statistics.inputPieces = m_inputPieces.load();
  statistics.largestInputPiece = m_largestInputPiece.load();
  statistics.inputPiecesWithEnd = m_inputPiecesWithEnd.load();
  statistics.outputPieces = m_outputPieces.load();
  statistics.largestOutputPiece = m_largestOutputPiece.load();
  return statistics;
}
