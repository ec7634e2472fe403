// CVxi11LockQueue.cpp - the device lock and the exchange of a VXI-11
// interface, and their waiters.
//
// Context: see the header. Depends on: COSMutex, COSSemaphore, COSClock.
#include "engine/vxi11/device/CVxi11LockQueue.h"

#include <algorithm>
#include <new>

#include "engine/MxDeviceOptions.h"
#include "engine/core/MxDeviceStatus.h"
#include "engine/os/COSClock.h"
#include "engine/os/OSStatus.h"
#include "engine/vxi11/device/CVxi11OperationGuard.h"
#include "engine/vxi11/device/Vxi11CallWait.h"
#include "engine/vxi11/device/Vxi11DeviceStatus.h"

namespace {

// The bytes that earn back a whole idle allowance (see Vxi11Exchange.h).
constexpr uint64_t kBytesPerAllowance = 1024;

// The holder's new message takes a turn where the table says so (its
// message has ended: executing, answer, answered).
bool TakesTurn(eVxi11Exchange state) {
  return Vxi11ExchangeFind(state, eVxi11ExchangeEvent::kTurn) != nullptr;
}

}  // namespace

CVxi11LockQueue::CVxi11LockQueue() : m_idleLimitMs(kMxOptVxi11ExchangeIdleMs) {
  m_mutex.Initialize();
}

CVxi11LockQueue::~CVxi11LockQueue() { m_mutex.Destroy(); }

// ------------------------------------------------------------ requests ---

bool CVxi11LockQueue::MayGo(uint32_t lid, eKind kind, eAdmission admission) const {
  if (kind == kReadRequest) return !(m_locked && m_holder != lid);
  if (m_holder == 0 || m_holder == lid) return true;
  if (m_locked) return false;
  // Another link holds an exchange alone.
  return kind == kPassRequest && admission == kExempt;
}

void CVxi11LockQueue::Grant(uint32_t lid, eKind kind) {
  switch (kind) {
    case kLockRequest:
      m_holder = lid;
      m_locked = true;
      break;
    case kClaimRequest:
      if (m_holder != lid) m_exchange = eVxi11Exchange::kFree;
      m_holder = lid;
      Apply(eVxi11ExchangeEvent::kClaim);
      break;
    case kPassRequest:
    case kReadRequest:
      break;
  }
}

CVxi11LockQueue::eRead CVxi11LockQueue::ReadOf(uint32_t lid) const {
  if (m_holder == lid && Vxi11ExchangeHasMessage(m_exchange)) return kReadOwnAnswer;
  if (m_exchange == eVxi11Exchange::kFree && (m_holder == 0 || m_holder == lid)) return kReadProbe;
  return kReadNothing;
}

void CVxi11LockQueue::Acquire(uint32_t lid, uint32_t timeout, uint32_t* status) {
  if (*status != 0) return;
  COSMutexHold hold(m_mutex);
  if (!m_enabled) {
    *status = kVxi11Aborted;
  } else if (MayGo(lid, kLockRequest, kHeldBack)) {
    Account(COSClock::Microseconds());
    Grant(lid, kLockRequest);
    GrantWaiters();
  } else if (timeout == 0) {
    *status = kVxi11DeviceLocked;
  } else {
    SWaiter waiter;
    waiter.lid = lid;
    waiter.kind = kLockRequest;
    waiter.waitlock = true;
    waiter.lockTimeout = timeout;
    WaitInQueue(&waiter, nullptr, status);
  }
}

bool CVxi11LockQueue::Admit(uint32_t lid, eAdmission admission, bool waitlock, uint32_t lockTimeout,
                            uint32_t ioTimeout, const std::atomic<bool>* aborted, uint32_t* status,
                            eRead* read) {
  if (*status != 0) return false;
  COSMutexHold hold(m_mutex);
  const eKind kind = admission == kClaim       ? kClaimRequest
                     : admission == kOwnAnswer ? kReadRequest
                                               : kPassRequest;
  if (kind == kClaimRequest && m_holder == lid && !m_locked && TakesTurn(m_exchange) &&
      WantedSince() != 0) {
    // Its turn is over: the waiting links go first.
    Account(COSClock::Microseconds());
    Apply(eVxi11ExchangeEvent::kTurn);
    GrantWaiters();
  }
  bool waitedForLock = false;
  if (!m_enabled) {
    *status = kVxi11Aborted;
  } else if (MayGo(lid, kind, admission)) {
    if (kind == kClaimRequest) {
      Account(COSClock::Microseconds());
      Grant(lid, kind);
      GrantWaiters();
    }
  } else if (aborted != nullptr && aborted->load()) {
    *status = kVxi11Aborted;
  } else {
    SWaiter waiter;
    waiter.lid = lid;
    waiter.kind = kind;
    waiter.admission = admission;
    waiter.waitlock = waitlock;
    waiter.lockTimeout = lockTimeout;
    waiter.ioTimeout = ioTimeout;
    WaitInQueue(&waiter, aborted, status);
    waitedForLock = waiter.waitedForLock;
  }
  if (*status == 0 && read != nullptr && kind == kReadRequest) *read = ReadOf(lid);
  return waitedForLock;
}

// What the waiter waits for decides its limit: the device lock allows
// lock_timeout with waitlock (else nothing) and fails with
// kVxi11DeviceLocked; an exchange allows io_timeout and fails with
// kVxi11IoTimeout. A read waits only for the lock.
uint32_t CVxi11LockQueue::TimeLeft(const SWaiter& waiter, uint64_t now, uint32_t* failure) const {
  uint32_t limit = 0;
  if (waiter.kind == kLockRequest) {
    limit = waiter.lockTimeout;
    *failure = kVxi11DeviceLocked;
  } else if (m_locked || waiter.kind == kReadRequest) {
    limit = waiter.waitlock ? waiter.lockTimeout : 0;
    *failure = kVxi11DeviceLocked;
  } else {
    limit = waiter.ioTimeout;
    *failure = kVxi11IoTimeout;
  }
  if (limit == kOSWaitForever) return kOSWaitForever;
  const uint64_t elapsed = (now - waiter.since) / 1000;
  return elapsed >= limit ? 0 : limit - static_cast<uint32_t>(elapsed);
}

// The mutex is held on entry and on return; it is given up for each wait.
// The waiter wakes when it is granted, kicked or closed, when what it waits
// for changes (to look at its limit again), and when the idle rule's
// deadline comes.
void CVxi11LockQueue::WaitInQueue(SWaiter* waiter, const std::atomic<bool>* aborted,
                                  uint32_t* status) {
  waiter->semaphore.Initialize(0, 1);
  if (waiter->semaphore.InitializationFailed()) {
    *status = kMxNoMemory;
    return;
  }
  // A lock request, or a read waiting for another link's lock, holds
  // nothing another client waits for.
  const bool onlyWaits = waiter->kind == kLockRequest || waiter->kind == kReadRequest;
  CVxi11CallWait::COnlyWaiting mark(onlyWaits);
  waiter->since = COSClock::Microseconds();
  Account(waiter->since);
  Append(waiter);
  // An abort that came before the waiter was queued found nothing to kick:
  // its mark, set before the kick, is seen here.
  if (aborted != nullptr && aborted->load()) {
    Unlink(waiter);
    waiter->state = kKicked;
  }
  Restamp(waiter->since);
  uint32_t failure = 0;
  while (waiter->state == kWaiting) {
    const uint64_t now = COSClock::Microseconds();
    uint32_t wait = TimeLeft(*waiter, now, &failure);
    if (m_locked) waiter->waitedForLock = true;
    if (wait == 0) {
      Account(now);
      Unlink(waiter);
      waiter->state = kRefused;
      GrantWaiters();
      break;
    }
    const uint64_t deadline = Deadline();
    if (deadline != 0) {
      if (deadline <= now) {
        // The holder's allowance ran out while this link waited.
        Account(now);
        Apply(eVxi11ExchangeEvent::kIdleBound);
        GrantWaiters();
        continue;
      }
      const uint64_t untilDeadline = (deadline - now + 999) / 1000;
      if (untilDeadline < wait) wait = static_cast<uint32_t>(untilDeadline);
    }
    waiter->lockedWhenLooked = m_locked;
    waiter->deadlineWhenLooked = deadline;
    m_mutex.Unlock();
    CVxi11OperationGuard::GiveHeldWakes();  // before the thread blocks
    uint32_t waitStatus = 0;
    waiter->semaphore.Wait(wait, &waitStatus);
    m_mutex.Hold();
    if (waitStatus != 0 && waitStatus != kOSStatusTimeout && waiter->state == kWaiting) {
      Account(COSClock::Microseconds());
      Unlink(waiter);
      waiter->state = kRefused;
      failure = kMxDriverFault;
      GrantWaiters();
    }
  }
  switch (waiter->state) {
    case kGranted:
      break;  // a grant that raced with the time-out still counts
    case kKicked:
    case kClosed:
      *status = kVxi11Aborted;
      break;
    case kRefused:
    case kWaiting:
      *status = failure;
      break;
  }
  mark.End();
  waiter->semaphore.Destroy();
}

// ------------------------------------------------------------ exchange ---

bool CVxi11LockQueue::HolderHasMovingCall() const {
  for (const SCallMark* at = m_calls; at != nullptr; at = at->next) {
    if (at->lid == m_holder && at->moves) return true;
  }
  return false;
}

uint64_t CVxi11LockQueue::WantedSince() const {
  for (const SWaiter* at = m_head; at != nullptr; at = at->next) {
    if (at->kind != kReadRequest && at->lid != m_holder) return at->since;
  }
  return 0;
}

bool CVxi11LockQueue::Spending() const {
  return m_holder != 0 && !m_locked && Vxi11ExchangeAwaitsHolder(m_exchange) &&
         !HolderHasMovingCall() && WantedSince() != 0;
}

void CVxi11LockQueue::Account(uint64_t now) {
  if (m_spendingSinceUs == 0) return;
  const uint64_t spent = now > m_spendingSinceUs ? now - m_spendingSinceUs : 0;
  m_allowanceUs = spent >= m_allowanceUs ? 0 : m_allowanceUs - spent;
  m_spendingSinceUs = now;
}

void CVxi11LockQueue::Restamp(uint64_t now) { m_spendingSinceUs = Spending() ? now : 0; }

uint64_t CVxi11LockQueue::Deadline() const {
  return m_spendingSinceUs == 0 ? 0 : m_spendingSinceUs + m_allowanceUs;
}

void CVxi11LockQueue::Earn(uint32_t bytes) {
  const uint64_t limit = static_cast<uint64_t>(m_idleLimitMs) * 1000;
  m_allowanceUs = std::min(limit, m_allowanceUs + bytes * limit / kBytesPerAllowance);
}

eVxi11ExchangeAction CVxi11LockQueue::Apply(eVxi11ExchangeEvent event) {
  const SVxi11ExchangeRow* row = Vxi11ExchangeFind(m_exchange, event);
  if (row == nullptr) return eVxi11ExchangeAction::kNone;
  m_exchange = row->next;
  switch (row->action) {
    case eVxi11ExchangeAction::kNone:
    case eVxi11ExchangeAction::kAbandon:
      break;
    case eVxi11ExchangeAction::kRefill:
      m_allowanceUs = static_cast<uint64_t>(m_idleLimitMs) * 1000;
      break;
    case eVxi11ExchangeAction::kEnd:
      EndExchange();
      break;
    case eVxi11ExchangeAction::kGiveUpAnswer:
      ++m_givenUp;
      m_responseToGiveUp = true;
      EndExchange();
      break;
    case eVxi11ExchangeAction::kDropMessage:
      ++m_messagesDropped;
      m_messageToDrop = m_holder;
      if (std::find(m_droppedWriters.begin(), m_droppedWriters.end(), m_holder) ==
          m_droppedWriters.end()) {
        try {
          m_droppedWriters.push_back(m_holder);
        } catch (const std::bad_alloc&) {
          // Its next pieces then begin a new message.
        }
      }
      EndExchange();
      break;
  }
  return row->action;
}

void CVxi11LockQueue::EndExchange() {
  m_exchange = eVxi11Exchange::kFree;
  if (!m_locked) m_holder = 0;
}

bool CVxi11LockQueue::RefusesDroppedPiece(uint32_t lid, bool end) {
  COSMutexHold hold(m_mutex);
  auto at = std::find(m_droppedWriters.begin(), m_droppedWriters.end(), lid);
  if (at == m_droppedWriters.end()) return false;
  if (end) m_droppedWriters.erase(at);
  return true;
}

void CVxi11LockQueue::ForgetDropped(uint32_t lid) {
  COSMutexHold hold(m_mutex);
  m_droppedWriters.erase(std::remove(m_droppedWriters.begin(), m_droppedWriters.end(), lid),
                         m_droppedWriters.end());
}

void CVxi11LockQueue::Delivered(uint32_t lid, uint32_t bytes, bool end) {
  COSMutexHold hold(m_mutex);
  if (m_holder != lid) return;
  Account(COSClock::Microseconds());
  Apply(end ? eVxi11ExchangeEvent::kDeliveredEnd : eVxi11ExchangeEvent::kDelivered);
  Earn(bytes);
  GrantWaiters();
}

void CVxi11LockQueue::AnswerMoved(uint32_t lid, uint32_t bytes, bool end) {
  COSMutexHold hold(m_mutex);
  if (m_holder != lid) return;
  Account(COSClock::Microseconds());
  Earn(bytes);
  if (end) Apply(eVxi11ExchangeEvent::kAnswerRead);
  GrantWaiters();
}

void CVxi11LockQueue::ClaimDone(uint32_t lid) {
  COSMutexHold hold(m_mutex);
  if (m_holder != lid) return;
  Account(COSClock::Microseconds());
  Apply(eVxi11ExchangeEvent::kClaimDone);
  GrantWaiters();
}

bool CVxi11LockQueue::DeviceReported(eVxi11ExchangeEvent report) {
  COSMutexHold hold(m_mutex);
  if (m_holder == 0) return false;
  Account(COSClock::Microseconds());
  const bool ended = Apply(report) == eVxi11ExchangeAction::kEnd;
  GrantWaiters();
  return ended;
}

bool CVxi11LockQueue::LinkGone(uint32_t lid) {
  COSMutexHold hold(m_mutex);
  m_droppedWriters.erase(std::remove(m_droppedWriters.begin(), m_droppedWriters.end(), lid),
                         m_droppedWriters.end());
  if (lid == 0 || m_holder != lid) return false;
  Account(COSClock::Microseconds());
  m_locked = false;
  const eVxi11ExchangeAction action = Apply(eVxi11ExchangeEvent::kLinkGone);
  if (m_exchange == eVxi11Exchange::kFree) EndExchange();
  GrantWaiters();
  return action == eVxi11ExchangeAction::kAbandon;
}

bool CVxi11LockQueue::HasExchange(uint32_t lid) {
  COSMutexHold hold(m_mutex);
  return lid != 0 && m_holder == lid && m_exchange != eVxi11Exchange::kFree;
}

bool CVxi11LockQueue::HasMessage(uint32_t lid) {
  COSMutexHold hold(m_mutex);
  return lid != 0 && m_holder == lid && Vxi11ExchangeHasMessage(m_exchange);
}

bool CVxi11LockQueue::MayProbe(uint32_t lid) {
  COSMutexHold hold(m_mutex);
  return ReadOf(lid) == kReadProbe;
}

bool CVxi11LockQueue::TakeGivenUp(uint32_t* droppedOrigin) {
  COSMutexHold hold(m_mutex);
  const bool pending = m_responseToGiveUp;
  m_responseToGiveUp = false;
  *droppedOrigin = m_messageToDrop;
  m_messageToDrop = 0;
  return pending;
}

void CVxi11LockQueue::CallBegins(SCallMark* mark, uint32_t lid, bool moves) {
  COSMutexHold hold(m_mutex);
  mark->lid = lid;
  mark->moves = moves;
  const bool holders = lid == m_holder && moves;
  if (holders) Account(COSClock::Microseconds());
  mark->next = m_calls;
  m_calls = mark;
  if (holders) Restamp(COSClock::Microseconds());
}

void CVxi11LockQueue::CallEnds(SCallMark* mark) {
  COSMutexHold hold(m_mutex);
  SCallMark** at = &m_calls;
  while (*at != nullptr && *at != mark) at = &(*at)->next;
  if (*at == nullptr) return;
  const bool holders = mark->lid == m_holder && mark->moves;
  if (holders) Account(COSClock::Microseconds());
  *at = mark->next;
  mark->next = nullptr;
  if (holders) GrantWaiters();  // the waiters watch the deadline from now
}

// ---------------------------------------------------------------- lock ---

void CVxi11LockQueue::Release(uint32_t lid) {
  COSMutexHold hold(m_mutex);
  if (lid == 0 || m_holder != lid || !m_locked) return;
  Account(COSClock::Microseconds());
  m_locked = false;
  if (m_exchange == eVxi11Exchange::kFree) m_holder = 0;
  GrantWaiters();
}

void CVxi11LockQueue::Kick(uint32_t lid) {
  COSMutexHold hold(m_mutex);
  for (SWaiter* at = m_head; at != nullptr; at = at->next) {
    if (at->lid == lid) {
      Account(COSClock::Microseconds());
      Unlink(at);
      Wake(at, kKicked);
      GrantWaiters();
      return;
    }
  }
}

void CVxi11LockQueue::Enable() {
  COSMutexHold hold(m_mutex);
  m_enabled = true;
}

void CVxi11LockQueue::Disable() {
  COSMutexHold hold(m_mutex);
  m_enabled = false;
  m_holder = 0;
  m_locked = false;
  m_exchange = eVxi11Exchange::kFree;
  m_spendingSinceUs = 0;
  m_responseToGiveUp = false;
  m_messageToDrop = 0;
  m_droppedWriters.clear();
  while (m_head != nullptr) {
    SWaiter* waiter = m_head;
    Unlink(waiter);
    Wake(waiter, kClosed);
  }
}

void CVxi11LockQueue::SetExchangeIdleLimit(uint32_t milliseconds) {
  COSMutexHold hold(m_mutex);
  m_idleLimitMs = milliseconds != 0 ? milliseconds : kMxOptVxi11ExchangeIdleMs;
}

uint32_t CVxi11LockQueue::GetHolder() {
  COSMutexHold hold(m_mutex);
  return m_holder;
}

eVxi11Exchange CVxi11LockQueue::GetExchange() {
  COSMutexHold hold(m_mutex);
  return m_exchange;
}

uint32_t CVxi11LockQueue::GetWaiterCount() {
  COSMutexHold hold(m_mutex);
  uint32_t count = 0;
  for (SWaiter* at = m_head; at != nullptr; at = at->next) ++count;
  return count;
}

uint32_t CVxi11LockQueue::GetExchangesGivenUp() {
  COSMutexHold hold(m_mutex);
  return m_givenUp;
}

uint32_t CVxi11LockQueue::GetMessagesDropped() {
  COSMutexHold hold(m_mutex);
  return m_messagesDropped;
}

// ---------------------------------------------------------------- list ---

void CVxi11LockQueue::Append(SWaiter* waiter) {
  waiter->next = nullptr;
  if (m_tail == nullptr) {
    m_head = waiter;
  } else {
    m_tail->next = waiter;
  }
  m_tail = waiter;
}

bool CVxi11LockQueue::Unlink(SWaiter* waiter) {
  SWaiter* before = nullptr;
  for (SWaiter* at = m_head; at != nullptr; before = at, at = at->next) {
    if (at != waiter) continue;
    if (before == nullptr) {
      m_head = at->next;
    } else {
      before->next = at->next;
    }
    if (m_tail == at) m_tail = before;
    at->next = nullptr;
    return true;
  }
  return false;
}

// From the front: every request that may go now goes (a lock request or a
// claim makes its link the holder for those behind it). Then the idle rule
// starts or stops spending for the new state, and the others look again at
// their limits only when what those depend on has changed since their last
// look: the device lock, or a deadline that is now earlier. Waking every
// waiter at every change made 31 lock waiters cost each query 31 wake-ups.
// Called after every change, with the time spent before it accounted.
void CVxi11LockQueue::GrantWaiters() {
  SWaiter* at = m_head;
  while (at != nullptr) {
    SWaiter* next = at->next;
    if (MayGo(at->lid, at->kind, at->admission)) {
      Unlink(at);
      Grant(at->lid, at->kind);
      Wake(at, kGranted);
    }
    at = next;
  }
  Restamp(COSClock::Microseconds());
  const uint64_t deadline = Deadline();
  for (at = m_head; at != nullptr; at = at->next) {
    if (m_locked) at->waitedForLock = true;
    const bool sooner =
        deadline != 0 && (at->deadlineWhenLooked == 0 || deadline < at->deadlineWhenLooked);
    if (at->lockedWhenLooked != m_locked || sooner) at->semaphore.Post();
  }
}

// Posted under the mutex: the waiter takes the mutex before it leaves, so its
// entry and semaphore still exist.
void CVxi11LockQueue::Wake(SWaiter* waiter, eWaitState state) {
  waiter->state = state;
  waiter->semaphore.Post();
}
