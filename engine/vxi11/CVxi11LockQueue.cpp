// CVxi11LockQueue.cpp - the device lock of a VXI-11 interface and its waiters.
//
// Context: see the header. Depends on: COSMutex, COSSemaphore.
#include "engine/vxi11/CVxi11LockQueue.h"

#include "engine/core/MxDeviceStatus.h"
#include "engine/os/OSStatus.h"
#include "engine/vxi11/Vxi11DeviceStatus.h"

CVxi11LockQueue::CVxi11LockQueue() { m_mutex.Initialize(); }

CVxi11LockQueue::~CVxi11LockQueue() { m_mutex.Destroy(); }

void CVxi11LockQueue::Acquire(uint32_t lid, uint32_t timeout, uint32_t* status) {
  if (*status != 0) return;
  m_mutex.Hold();
  if (!m_enabled) {
    *status = kVxi11Aborted;
  } else if (m_holder == 0 || m_holder == lid) {
    m_holder = lid;  // nobody waits while nobody holds the lock
  } else if (timeout == 0) {
    *status = kVxi11DeviceLocked;
  } else {
    WaitInQueue(lid, false, timeout, nullptr, status);
  }
  m_mutex.Unlock();
}

void CVxi11LockQueue::Pass(uint32_t lid, uint32_t timeout, const std::atomic<bool>* aborted,
                           uint32_t* status) {
  if (*status != 0) return;
  m_mutex.Hold();
  if (!m_enabled) {
    *status = kVxi11Aborted;
  } else if (m_holder == 0 || m_holder == lid) {
    // Passes through at once.
  } else if (aborted != nullptr && aborted->load()) {
    *status = kVxi11Aborted;
  } else if (timeout == 0) {
    *status = kVxi11DeviceLocked;
  } else {
    WaitInQueue(lid, true, timeout, aborted, status);
  }
  m_mutex.Unlock();
}

// The mutex is held on entry and on return; it is given up for the wait.
void CVxi11LockQueue::WaitInQueue(uint32_t lid, bool passOnly, uint32_t timeout,
                                  const std::atomic<bool>* aborted, uint32_t* status) {
  SWaiter waiter;
  waiter.lid = lid;
  waiter.passOnly = passOnly;
  waiter.semaphore.Initialize(0, 1);
  if (waiter.semaphore.InitializationFailed()) {
    *status = kMxNoMemory;
    return;
  }
  Append(&waiter);
  // An abort that came before the waiter was queued found nothing to kick:
  // its mark, set before the kick, is seen here.
  if (aborted != nullptr && aborted->load()) {
    Unlink(&waiter);
    *status = kVxi11Aborted;
    waiter.semaphore.Destroy();
    return;
  }
  m_mutex.Unlock();
  uint32_t waitStatus = 0;
  waiter.semaphore.Wait(timeout, &waitStatus);
  m_mutex.Hold();
  Unlink(&waiter);  // still queued when the wait ran out or was broken
  switch (waiter.state) {
    case kGranted:
      break;  // a grant that raced with the time-out still counts
    case kKicked:
    case kClosed:
      *status = kVxi11Aborted;
      break;
    case kWaiting:
      *status = waitStatus == kOSStatusTimeout ? kVxi11DeviceLocked : kMxDriverFault;
      break;
  }
  waiter.semaphore.Destroy();
}

void CVxi11LockQueue::Release(uint32_t lid) {
  COSMutexHold hold(m_mutex);
  if (lid == 0 || m_holder != lid) return;
  m_holder = 0;
  GrantFromFront();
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
}

void CVxi11LockQueue::Disable() {
  COSMutexHold hold(m_mutex);
  m_enabled = false;
  m_holder = 0;
  while (m_head != nullptr) {
    SWaiter* waiter = m_head;
    Unlink(waiter);
    Wake(waiter, kClosed);
  }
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

// Passes at the front go through; the first lock request becomes the holder.
void CVxi11LockQueue::GrantFromFront() {
  while (m_head != nullptr && m_holder == 0) {
    SWaiter* waiter = m_head;
    Unlink(waiter);
    if (!waiter->passOnly) m_holder = waiter->lid;
    Wake(waiter, kGranted);
  }
  if (m_holder != 0) GrantPassesOfHolder();
}

void CVxi11LockQueue::GrantPassesOfHolder() {
  SWaiter* at = m_head;
  while (at != nullptr) {
    SWaiter* next = at->next;
    if (at->passOnly && at->lid == m_holder) {
      Unlink(at);
      Wake(at, kGranted);
    }
    at = next;
  }
}

// Posted under the mutex: the waiter takes the mutex before it leaves, so its
// entry and semaphore still exist.
void CVxi11LockQueue::Wake(SWaiter* waiter, eWaitState state) {
  waiter->state = state;
  waiter->semaphore.Post();
}
