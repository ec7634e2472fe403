// CVxi11OperationGuard.cpp - admission and I/O budget of a VXI-11 link
// operation.
//
// Context: the operation's connection thread. Depends on: the interface's
// queues and gate, COSClock.
#include "engine/vxi11/device/CVxi11OperationGuard.h"

#include "engine/core/CPhysicalInterface.h"
#include "engine/core/MxDeviceStatus.h"
#include "engine/os/COSClock.h"
#include "engine/os/OSStatus.h"
#include "engine/vxi11/device/CVxi11EventDispatcherGate.h"
#include "engine/vxi11/device/CVxi11LockQueue.h"
#include "engine/vxi11/device/CVxi11PhysicalInterface.h"
#include "engine/vxi11/device/Vxi11DeviceStatus.h"

CVxi11OperationGuard::CVxi11OperationGuard(const SInterfaceObjects& objects, uint32_t lid,
                                           bool waitlock, uint32_t lockTimeout, uint32_t ioTimeout,
                                           uint32_t* status, CVxi11LockQueue::eAdmission admission)
    : m_objects(objects), m_lid(lid) {
  if (*status != 0) return;
  // A write of the message and a read of its answer move the exchange.
  const bool moves =
      admission == CVxi11LockQueue::kClaim || admission == CVxi11LockQueue::kOwnAnswer;
  m_objects.lock.CallBegins(&m_call, lid, moves);
  m_callMarked = true;
  StartBudget(ioTimeout);
  m_objects.operations.Register(&m_entry, lid, status);
  if (*status != 0) return;
  m_registered = true;
  const bool waitedForLock = m_objects.lock.Admit(lid, admission, waitlock, lockTimeout, ioTimeout,
                                                  &m_entry.aborted, status, &m_read);
  if (*status != 0) return;
  if (m_read == CVxi11LockQueue::kReadNothing) {
    if (waitedForLock) StartBudget(ioTimeout);
    return;  // it holds nothing: it waits outside the order of operations
  }
  m_objects.operations.Promote(&m_entry);
  // The time spent waiting for another link's exchange counts against
  // io_timeout; the time spent waiting for its device lock does not.
  if (waitedForLock) StartBudget(ioTimeout);
  Account();
  m_objects.operations.WaitTurn(&m_entry, m_remaining, status);
  if (*status != 0) return;
  if (!m_objects.open.load()) {
    *status = kMxInterfaceNotOpen;
    return;
  }
  EnterGate(status);
}

CVxi11OperationGuard::~CVxi11OperationGuard() { Dissolve(); }

namespace {
// Set while a CEndWakesHeld is open on the thread.
thread_local bool t_endWakesHeld = false;
// Set while a CWakesHeldUntilBlock is open on the thread.
thread_local bool t_holdUntilBlock = false;
// The interface whose events' wake the thread holds, with its pin.
thread_local CVxi11PhysicalInterface* t_heldWakes = nullptr;
}  // namespace

CVxi11OperationGuard::CEndWakesHeld::CEndWakesHeld() : m_outer(t_endWakesHeld) {
  t_endWakesHeld = true;
}

CVxi11OperationGuard::CEndWakesHeld::~CEndWakesHeld() { t_endWakesHeld = m_outer; }

CVxi11OperationGuard::CWakesHeldUntilBlock::CWakesHeldUntilBlock() : m_outer(t_holdUntilBlock) {
  t_holdUntilBlock = true;
}

CVxi11OperationGuard::CWakesHeldUntilBlock::~CWakesHeldUntilBlock() {
  GiveHeldWakes();
  t_holdUntilBlock = m_outer;
}

bool CVxi11OperationGuard::HoldEndWakes(CVxi11PhysicalInterface* pi) {
  if (!t_holdUntilBlock || pi == nullptr) return false;
  if (t_heldWakes == pi) {
    pi->EndCall();  // one pin is enough
    return true;
  }
  GiveHeldWakes();
  t_heldWakes = pi;
  return true;
}

void CVxi11OperationGuard::GiveHeldWakes() {
  CVxi11PhysicalInterface* const pi = t_heldWakes;
  if (pi == nullptr) return;
  t_heldWakes = nullptr;
  pi->WakeDeferredEvents();
  pi->EndCall();
}

bool CVxi11OperationGuard::HoldsWakes() { return t_heldWakes != nullptr; }

void CVxi11OperationGuard::Dissolve() {
  LeaveGate(!t_endWakesHeld);
  if (m_registered) {
    m_objects.operations.Unregister(&m_entry);
    m_registered = false;
  }
  if (m_callMarked) {
    m_objects.lock.CallEnds(&m_call);
    m_callMarked = false;
  }
}

void CVxi11OperationGuard::LeaveGate() { LeaveGate(true); }

void CVxi11OperationGuard::LeaveGate(bool wake) {
  if (!m_entered) return;
  m_objects.gate.LeaveOperation();
  m_entered = false;
  // The events the operation posted inside wake the dispatcher now that it
  // can get in.
  if (wake && m_objects.events != nullptr) m_objects.events->WakeDeferredEvents();
}

void CVxi11OperationGuard::EnterGate(uint32_t* status) {
  if (*status != 0 || m_entered) return;
  Account();
  m_objects.gate.EnterOperation(m_lid, m_remaining, &m_entry.aborted, status);
  if (*status == 0) m_entered = true;
}

void CVxi11OperationGuard::StartBudget(uint32_t budget) {
  m_remaining = budget;
  m_lastReading = COSClock::Microseconds();
}

// Whole milliseconds come off the budget; the fraction stays for the next
// reading, so that many short steps cost what they took.
void CVxi11OperationGuard::Account() {
  const uint64_t now = COSClock::Microseconds();
  const uint64_t elapsedMs = (now - m_lastReading) / 1000;
  m_lastReading += elapsedMs * 1000;
  if (m_remaining == kOSWaitForever) return;
  m_remaining = elapsedMs >= m_remaining ? 0 : m_remaining - static_cast<uint32_t>(elapsedMs);
}
