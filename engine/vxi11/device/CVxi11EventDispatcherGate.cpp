// CVxi11EventDispatcherGate.cpp - the engine's counted holds and the link
// operation inside, for one VXI-11 interface.
//
// Context: see the header. Depends on: COSMutex, COSSemaphore, platform/kernel.h.
#include "engine/vxi11/device/CVxi11EventDispatcherGate.h"

#include <cstdint>

#include "engine/core/MxDeviceStatus.h"
#include "engine/os/OSStatus.h"
#include "engine/vxi11/device/CVxi11OperationGuard.h"
#include "engine/vxi11/device/Vxi11DeviceStatus.h"

CVxi11EventDispatcherGate::CVxi11EventDispatcherGate() {
  m_mutex.Initialize();
  // Counts one wake per waiting engine hold; stale wakes only cost a re-check.
  m_engineWake.Initialize(0, INT32_MAX);
}

CVxi11EventDispatcherGate::~CVxi11EventDispatcherGate() {
  m_engineWake.Destroy();
  m_mutex.Destroy();
}

void CVxi11EventDispatcherGate::EnterOperation(uint32_t lid, uint32_t timeout,
                                               const std::atomic<bool>* aborted, uint32_t* status) {
  if (*status != 0) return;
  const plat::thread_handle self = plat::thread_self();
  m_mutex.Hold();
  if (m_closed) {
    *status = kVxi11Aborted;
    m_mutex.Unlock();
    return;
  }
  if (m_holds == 0 && !m_operationInside && m_head == nullptr) {
    m_operationInside = true;
    m_operationThread = self;
    m_mutex.Unlock();
    return;
  }
  // The mark is read in the section that queues the waiter: an abort either
  // set it before (seen here) or wakes the queued waiter afterwards.
  if (aborted != nullptr && aborted->load()) {
    *status = kVxi11Aborted;
    m_mutex.Unlock();
    return;
  }
  if (timeout == 0) {
    *status = kVxi11IoTimeout;
    m_mutex.Unlock();
    return;
  }
  SWaiter waiter;
  waiter.lid = lid;
  waiter.thread = self;
  waiter.semaphore.Initialize(0, 1);
  if (waiter.semaphore.InitializationFailed()) {
    *status = kMxNoMemory;
    m_mutex.Unlock();
    return;
  }
  if (m_tail == nullptr) {
    m_head = &waiter;
  } else {
    m_tail->next = &waiter;
  }
  m_tail = &waiter;
  m_mutex.Unlock();
  CVxi11OperationGuard::GiveHeldWakes();  // before the thread blocks

  uint32_t waitStatus = 0;
  waiter.semaphore.Wait(timeout, &waitStatus);

  m_mutex.Hold();
  if (waitStatus != 0 && waiter.state != kWaiting) {
    // Granted, aborted or closed as the wait gave up: a grant is posted after
    // the mutex was let go and may still be on its way. The post is taken
    // before the semaphore goes.
    m_mutex.Unlock();
    bool released = false;
    for (;;) {
      uint32_t drain = 0;
      waiter.semaphore.Wait(kOSWaitForever, &drain);
      if (drain == 0) break;
      released = true;  // a thread release ends the wait before the count
    }
    if (released) plat::thread_release(self);
    m_mutex.Hold();
    waitStatus = 0;
  }
  switch (waiter.state) {
    case kGranted:
      if (m_closed) {
        // Closed after the grant: the gate is handed back, nothing runs.
        if (m_operationInside && m_operationThread == self) {
          m_operationInside = false;
          m_operationThread = 0;
        }
        *status = kVxi11Aborted;
      }
      break;
    case kAborted:
    case kClosed:
      *status = kVxi11Aborted;
      break;
    case kWaiting:
      Unlink(&waiter);
      *status = waitStatus == kOSStatusTimeout ? kVxi11IoTimeout : kMxDriverFault;
      break;
  }
  waiter.semaphore.Destroy();
  m_mutex.Unlock();
}

void CVxi11EventDispatcherGate::LeaveOperation() {
  const plat::thread_handle self = plat::thread_self();
  m_mutex.Hold();
  if (!m_operationInside || m_operationThread != self) {
    m_mutex.Unlock();
    return;
  }
  m_operationInside = false;
  m_operationThread = 0;
  if (m_closed) {
    m_mutex.Unlock();
    return;
  }
  // Engine holds that waited for this operation have counted themselves:
  // they go on, and no operation gets in before they end.
  COSSemaphore* const granted = GrantLocked();
  UnlockThenWake(granted, nullptr, m_engineWaiters);
}

void CVxi11EventDispatcherGate::WakeAborted(uint32_t lid) {
  if (lid == 0) return;
  COSMutexHold hold(m_mutex);
  for (SWaiter* at = m_head; at != nullptr; at = at->next) {
    if (at->lid != lid) continue;
    Unlink(at);
    at->state = kAborted;
    at->semaphore.Post();
    return;
  }
}

void CVxi11EventDispatcherGate::EnterDispatcher() {
  const plat::thread_handle self = plat::thread_self();
  m_mutex.Hold();
  if (m_closed) {
    m_mutex.Unlock();
    return;
  }
  ++m_holds;
  if (!m_operationInside || m_operationThread == self) {
    m_mutex.Unlock();
    return;
  }
  ++m_engineWaiters;
  bool released = false;
  while (m_operationInside && !m_closed) {
    m_mutex.Unlock();
    uint32_t waitStatus = 0;
    m_engineWake.Wait(kOSWaitForever, &waitStatus);
    if (waitStatus != 0) released = true;
    m_mutex.Hold();
  }
  --m_engineWaiters;
  m_mutex.Unlock();
  // A thread release seen on the way stays pending for the caller's next wait.
  if (released) plat::thread_release(self);
}

void CVxi11EventDispatcherGate::LeaveDispatcher() {
  m_mutex.Hold();
  if (m_closed || m_holds == 0 || --m_holds != 0) {
    m_mutex.Unlock();
    return;
  }
  COSSemaphore* const deferred = TakeDeferredWakeLocked();
  COSSemaphore* const granted = GrantLocked();
  UnlockThenWake(deferred, granted, 0);
}

bool CVxi11EventDispatcherGate::DeferWakeUntilReleased(COSSemaphore* semaphore) {
  COSMutexHold hold(m_mutex);
  if (m_closed || m_holds == 0 || m_deferredWake != nullptr) return false;
  m_deferredWake = semaphore;
  return true;
}

bool CVxi11EventDispatcherGate::TakeBackDeferredWake(COSSemaphore* semaphore) {
  COSMutexHold hold(m_mutex);
  if (m_deferredWake != semaphore) return false;
  m_deferredWake = nullptr;
  return true;
}

COSSemaphore* CVxi11EventDispatcherGate::TakeDeferredWakeLocked() {
  COSSemaphore* const semaphore = m_deferredWake;
  m_deferredWake = nullptr;
  return semaphore;
}

// The semaphores outlive the posts: the deferred wake is the I/O event's,
// which lives with the interface, and a granted waiter takes its post
// before its semaphore goes (EnterOperation).
void CVxi11EventDispatcherGate::UnlockThenWake(COSSemaphore* first, COSSemaphore* second,
                                               uint32_t engineWakes) {
  m_mutex.Unlock();
  if (first != nullptr) first->Post();
  if (second != nullptr) second->Post();
  for (; engineWakes != 0; --engineWakes) m_engineWake.Post();
}

void CVxi11EventDispatcherGate::ResetForOpen() {
  COSMutexHold hold(m_mutex);
  m_closed = false;
  m_holds = 1;
}

void CVxi11EventDispatcherGate::Close() {
  COSMutexHold hold(m_mutex);
  m_closed = true;
  m_holds = 0;
  if (COSSemaphore* deferred = TakeDeferredWakeLocked()) deferred->Post();
  while (m_head != nullptr) {
    SWaiter* waiter = m_head;
    Unlink(waiter);
    waiter->state = kClosed;
    waiter->semaphore.Post();
  }
  for (uint32_t i = 0; i < m_engineWaiters; ++i) m_engineWake.Post();
}

uint32_t CVxi11EventDispatcherGate::GetHoldCount() {
  COSMutexHold hold(m_mutex);
  return m_holds;
}

bool CVxi11EventDispatcherGate::IsOperationInside() {
  COSMutexHold hold(m_mutex);
  return m_operationInside;
}

bool CVxi11EventDispatcherGate::IsOperationThread() {
  const plat::thread_handle self = plat::thread_self();
  COSMutexHold hold(m_mutex);
  return m_operationInside && m_operationThread == self;
}

uint32_t CVxi11EventDispatcherGate::GetWaitingOperations() {
  COSMutexHold hold(m_mutex);
  uint32_t count = 0;
  for (SWaiter* at = m_head; at != nullptr; at = at->next) ++count;
  return count;
}

// The caller posts the waiter's semaphore after letting the mutex go
// (UnlockThenWake): a waiter that gave up meanwhile finds itself granted and
// takes that post before its semaphore goes.
COSSemaphore* CVxi11EventDispatcherGate::GrantLocked() {
  if (m_closed || m_holds != 0 || m_operationInside || m_head == nullptr) return nullptr;
  SWaiter* waiter = m_head;
  Unlink(waiter);
  m_operationInside = true;
  m_operationThread = waiter->thread;
  waiter->state = kGranted;
  return &waiter->semaphore;
}

void CVxi11EventDispatcherGate::Unlink(SWaiter* waiter) {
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
    return;
  }
}
