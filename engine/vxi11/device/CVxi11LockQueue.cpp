// CVxi11LockQueue.cpp - the device lock and the exchange of a VXI-11
// interface, and their waiters.
//
// Context: see the header. Depends on: COSMutex, COSSemaphore, COSClock.
#include "engine/vxi11/device/CVxi11LockQueue.h"

#include "engine/MxDeviceOptions.h"
#include "engine/core/MxDeviceStatus.h"
#include "engine/os/COSClock.h"
#include "engine/os/OSStatus.h"
#include "engine/vxi11/device/CVxi11OperationGuard.h"
#include "engine/vxi11/device/Vxi11DeviceStatus.h"

CVxi11LockQueue::CVxi11LockQueue() : m_idleLimitMs(kMxOptVxi11ExchangeIdleMs) {
  m_mutex.Initialize();
}

CVxi11LockQueue::~CVxi11LockQueue() { m_mutex.Destroy(); }

// ------------------------------------------------------------ requests ---

bool CVxi11LockQueue::MayGo(uint32_t lid, eKind kind, eAdmission admission) const {
  if (kind == kNothingRequest) return false;
  if (m_holder == 0 || m_holder == lid) return true;
  if (m_locked) return false;
  // Another link holds an exchange alone.
  return kind == kPassRequest && admission == kExempt;
}

void CVxi11LockQueue::Take(uint32_t lid, eKind kind) {
  switch (kind) {
    case kLockRequest:
      m_holder = lid;
      m_locked = true;
      break;
    case kClaimRequest:
      if (m_holder != lid) m_phase = kNoExchange;
      m_holder = lid;
      if (m_phase != kInput) {  // a new message
        m_idleSpent = 0;
        m_answerRead = false;
      }
      m_phaseBeforeClaim = m_phase;
      m_phase = kClaimed;
      m_lastActivity = COSClock::Microseconds();
      break;
    case kPassRequest:
    case kNothingRequest:
      break;
  }
}

void CVxi11LockQueue::Acquire(uint32_t lid, uint32_t timeout, uint32_t* status) {
  if (*status != 0) return;
  COSMutexHold hold(m_mutex);
  if (!m_enabled) {
    *status = kVxi11Aborted;
  } else if (MayGo(lid, kLockRequest, kHeldBack)) {
    Take(lid, kLockRequest);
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

bool CVxi11LockQueue::Pass(uint32_t lid, eAdmission admission, bool waitlock, uint32_t lockTimeout,
                           uint32_t ioTimeout, const std::atomic<bool>* aborted, uint32_t* status) {
  if (*status != 0) return false;
  COSMutexHold hold(m_mutex);
  eKind kind = admission == kClaim ? kClaimRequest : kPassRequest;
  if (admission == kOwnAnswer && !(m_holder == lid && (m_phase == kInput || m_phase == kEnded))) {
    // No message of this link is in the device: its read takes nothing.
    if (m_locked && m_holder != lid && !waitlock) {
      if (m_enabled) *status = kVxi11DeviceLocked;
    }
    kind = kNothingRequest;
  }
  if (kind == kClaimRequest && m_holder == lid && !m_locked && m_phase == kEnded &&
      WantedSince() != 0) {
    // Its turn is over: the waiting links go first.
    if (m_answerRead) {
      EndExchange();
    } else {
      GiveUpExchange();
    }
    Serve();
  }
  if (*status != 0) {
  } else if (!m_enabled) {
    *status = kVxi11Aborted;
  } else if (MayGo(lid, kind, admission)) {
    Take(lid, kind);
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
    return waiter.metLock;
  }
  return false;
}

void CVxi11LockQueue::WaitHoldingNothing(uint32_t lid, uint32_t ioTimeout,
                                         const std::atomic<bool>* aborted, uint32_t* status) {
  if (*status != 0) return;
  COSMutexHold hold(m_mutex);
  if (!m_enabled) {
    *status = kVxi11Aborted;
    return;
  }
  SWaiter waiter;
  waiter.lid = lid;
  waiter.kind = kNothingRequest;
  waiter.ioTimeout = ioTimeout;
  WaitInQueue(&waiter, aborted, status);
}

// What the waiter waits for decides its limit: the device lock allows
// lock_timeout with waitlock (else nothing) and fails with kVxi11DeviceLocked; an
// exchange allows io_timeout and fails with kVxi11IoTimeout.
uint32_t CVxi11LockQueue::TimeLeft(const SWaiter& waiter, uint64_t now, uint32_t* failure) const {
  uint32_t limit = 0;
  if (waiter.kind == kLockRequest) {
    limit = waiter.lockTimeout;
    *failure = kVxi11DeviceLocked;
  } else if (waiter.kind == kNothingRequest) {
    limit = waiter.ioTimeout;
    *failure = kVxi11IoTimeout;
  } else if (m_locked) {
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

bool CVxi11LockQueue::HolderHasCall() const {
  for (const SCallMark* at = m_calls; at != nullptr; at = at->next) {
    if (at->lid == m_holder) return true;
  }
  return false;
}

uint64_t CVxi11LockQueue::WantedSince() const {
  for (const SWaiter* at = m_head; at != nullptr; at = at->next) {
    if (at->kind != kNothingRequest && at->lid != m_holder) return at->since;
  }
  return 0;
}

// Once its message has ended the holder may be idle for the limit since its
// last call; an unfinished message may be idle for the limit in total while
// another link waits, so that bytes trickled in now and then do not keep it.
uint64_t CVxi11LockQueue::BoundAt() const {
  if (m_holder == 0 || m_locked || HolderHasCall()) return 0;
  const uint64_t limit = static_cast<uint64_t>(m_idleLimitMs) * 1000;
  if (m_phase == kEnded || m_phase == kOrphaned) return m_lastActivity + limit;
  if (m_phase != kInput) return 0;
  const uint64_t since = WantedSince();
  if (since == 0) return 0;
  const uint64_t from = since > m_lastActivity ? since : m_lastActivity;
  return m_idleSpent >= limit ? from : from + limit - m_idleSpent;
}

void CVxi11LockQueue::GiveUpExchange() {
  if (m_phase == kInput) {
    ++m_messagesDropped;
    m_messageToDrop = m_holder;
  } else {
    ++m_givenUp;
    m_responseToGiveUp = true;
  }
  EndExchange();
}

// The mutex is held on entry and on return; it is given up for each wait.
// The waiter wakes when it is served, kicked or closed, when what it waits
// for changes (to look at its limit again), and when the bound is due.
void CVxi11LockQueue::WaitInQueue(SWaiter* waiter, const std::atomic<bool>* aborted,
                                  uint32_t* status) {
  waiter->semaphore.Initialize(0, 1);
  if (waiter->semaphore.InitializationFailed()) {
    *status = kMxNoMemory;
    return;
  }
  waiter->since = COSClock::Microseconds();
  Append(waiter);
  // An abort that came before the waiter was queued found nothing to kick:
  // its mark, set before the kick, is seen here.
  if (aborted != nullptr && aborted->load()) {
    Unlink(waiter);
    waiter->state = kKicked;
  }
  uint32_t failure = 0;
  while (waiter->state == kWaiting) {
    const uint64_t now = COSClock::Microseconds();
    uint32_t wait = TimeLeft(*waiter, now, &failure);
    if (m_locked) waiter->metLock = true;
    if (wait == 0) {
      Unlink(waiter);
      waiter->state = kRefused;
      break;
    }
    // A read that holds nothing is no link waiting for the device.
    const uint64_t bound = waiter->kind == kNothingRequest ? 0 : BoundAt();
    if (bound != 0) {
      if (bound <= now) {
        // The holder was idle for too long while this link waited.
        GiveUpExchange();
        Serve();
        continue;
      }
      const uint64_t untilBound = (bound - now + 999) / 1000;
      if (untilBound < wait) wait = static_cast<uint32_t>(untilBound);
    }
    waiter->sawLocked = m_locked;
    waiter->sawBound = bound;
    m_mutex.Unlock();
    CVxi11OperationGuard::GiveHeldWakes();  // before the thread blocks
    uint32_t waitStatus = 0;
    waiter->semaphore.Wait(wait, &waitStatus);
    m_mutex.Hold();
    if (waitStatus != 0 && waitStatus != kOSStatusTimeout && waiter->state == kWaiting) {
      Unlink(waiter);
      waiter->state = kRefused;
      failure = kMxDriverFault;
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
  waiter->semaphore.Destroy();
}

// ------------------------------------------------------------ exchange ---

void CVxi11LockQueue::ExchangeDelivered(uint32_t lid, bool end) {
  COSMutexHold hold(m_mutex);
  if (m_holder != lid || m_phase == kNoExchange || m_phase == kOrphaned) return;
  m_phase = end ? kEnded : kInput;
  m_deviceIdle = false;  // the device reports again once it has the bytes
  m_lastActivity = COSClock::Microseconds();
}

void CVxi11LockQueue::AnswerRead(uint32_t lid) {
  COSMutexHold hold(m_mutex);
  if (m_holder == lid && m_phase == kEnded) m_answerRead = true;
}

void CVxi11LockQueue::ClaimDone(uint32_t lid) {
  COSMutexHold hold(m_mutex);
  if (m_holder != lid || m_phase != kClaimed) return;
  m_phase = m_phaseBeforeClaim;
  if (m_phase == kNoExchange || m_deviceIdle) {
    EndExchange();
    Serve();
  }
}

bool CVxi11LockQueue::ExchangeSettled(bool idle) {
  COSMutexHold hold(m_mutex);
  m_deviceIdle = idle;
  if (!idle || m_holder == 0) return false;
  if (m_phase != kInput && m_phase != kEnded && m_phase != kOrphaned) return false;
  EndExchange();
  Serve();
  return true;
}

bool CVxi11LockQueue::LinkGone(uint32_t lid) {
  COSMutexHold hold(m_mutex);
  if (lid == 0 || m_holder != lid) return false;
  m_locked = false;
  if (m_phase == kClaimed) m_phase = m_phaseBeforeClaim;
  const bool started = m_phase == kInput || m_phase == kEnded || m_phase == kOrphaned;
  if (started && !m_deviceIdle) {
    m_phase = kOrphaned;  // ends when the device has dropped what was left
    Serve();
    return true;
  }
  EndExchange();
  Serve();
  return false;
}

bool CVxi11LockQueue::HasExchange(uint32_t lid) {
  COSMutexHold hold(m_mutex);
  return lid != 0 && m_holder == lid && m_phase != kNoExchange;
}

bool CVxi11LockQueue::HasMessage(uint32_t lid) {
  COSMutexHold hold(m_mutex);
  return lid != 0 && m_holder == lid && (m_phase == kInput || m_phase == kEnded);
}

bool CVxi11LockQueue::TakeGivenUp(uint32_t* droppedOrigin) {
  COSMutexHold hold(m_mutex);
  const bool pending = m_responseToGiveUp;
  m_responseToGiveUp = false;
  *droppedOrigin = m_messageToDrop;
  m_messageToDrop = 0;
  return pending;
}

void CVxi11LockQueue::EndExchange() {
  m_phase = kNoExchange;
  m_idleSpent = 0;
  m_answerRead = false;
  if (!m_locked) m_holder = 0;
}

void CVxi11LockQueue::CallBegins(SCallMark* mark, uint32_t lid) {
  COSMutexHold hold(m_mutex);
  mark->lid = lid;
  mark->next = m_calls;
  m_calls = mark;
  if (lid != m_holder || m_phase != kInput || m_locked) return;
  // The idle time of an unfinished message counts while another link waits.
  const uint64_t since = WantedSince();
  if (since == 0) return;
  const uint64_t from = since > m_lastActivity ? since : m_lastActivity;
  const uint64_t now = COSClock::Microseconds();
  if (now > from) m_idleSpent += now - from;
}

void CVxi11LockQueue::CallEnds(SCallMark* mark) {
  COSMutexHold hold(m_mutex);
  SCallMark** at = &m_calls;
  while (*at != nullptr && *at != mark) at = &(*at)->next;
  if (*at == nullptr) return;
  *at = mark->next;
  mark->next = nullptr;
  if (mark->lid == m_holder) {
    m_lastActivity = COSClock::Microseconds();
    Serve();  // the waiters start counting the bound from now
  }
}

// ---------------------------------------------------------------- lock ---

void CVxi11LockQueue::Release(uint32_t lid) {
  COSMutexHold hold(m_mutex);
  if (lid == 0 || m_holder != lid || !m_locked) return;
  m_locked = false;
  if (m_phase == kNoExchange) m_holder = 0;
  Serve();
}

void CVxi11LockQueue::Kick(uint32_t lid) {
  COSMutexHold hold(m_mutex);
  for (SWaiter* at = m_head; at != nullptr; at = at->next) {
    if (at->lid == lid) {
      Unlink(at);
      Wake(at, kKicked);
      return;
    }
  }
}

void CVxi11LockQueue::Enable() {
  COSMutexHold hold(m_mutex);
  m_enabled = true;
  m_deviceIdle = true;
}

void CVxi11LockQueue::Disable() {
  COSMutexHold hold(m_mutex);
  m_enabled = false;
  m_holder = 0;
  m_locked = false;
  m_phase = kNoExchange;
  m_idleSpent = 0;
  m_responseToGiveUp = false;
  m_messageToDrop = 0;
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
// claim makes its link the holder for those behind it). The others look
// again at their limits only when what those depend on has changed since
// their last look: the device lock, or a bound that is now due earlier.
// Waking every waiter at every change made 31 lock waiters cost each query
// 31 wake-ups.
void CVxi11LockQueue::Serve() {
  SWaiter* at = m_head;
  while (at != nullptr) {
    SWaiter* next = at->next;
    if (MayGo(at->lid, at->kind, at->admission)) {
      Unlink(at);
      Take(at->lid, at->kind);
      Wake(at, kGranted);
    }
    at = next;
  }
  const uint64_t bound = BoundAt();
  for (at = m_head; at != nullptr; at = at->next) {
    if (at->kind == kNothingRequest) continue;  // its limit depends on nothing here
    if (m_locked) at->metLock = true;
    const bool boundSooner = bound != 0 && (at->sawBound == 0 || bound < at->sawBound);
    if (at->sawLocked != m_locked || boundSooner) at->semaphore.Post();
  }
}

// Posted under the mutex: the waiter takes the mutex before it leaves, so its
// entry and semaphore still exist.
void CVxi11LockQueue::Wake(SWaiter* waiter, eWaitState state) {
  waiter->state = state;
  waiter->semaphore.Post();
}
