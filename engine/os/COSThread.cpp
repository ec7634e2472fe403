// COSThread.cpp - engine thread base over the kernel stand-in's threads.
//
// Context: owner thread (construction, Start, Stop, destruction) and the new
// thread (Run). Depends on: platform/kernel.h, COSMutex, COSSemaphore.
#include "engine/os/COSThread.h"

#include "engine/os/OSStatus.h"

// Creates the kernel thread, suspended, the run mutex and the start semaphore.
COSThread::COSThread() {
  m_runMutex.Initialize();
  m_startSemaphore.Initialize(0, 1);
  m_thread = plat::thread_create(kCreationPriority, &COSThread::Run,
                                 reinterpret_cast<uintptr_t>(this), "MX-Device", kStackBytes);
}

// Deletes the kernel thread; the body must have returned (the kernel stand-in
// reports a thread deleted while it runs and aborts).
COSThread::~COSThread() {
  if (m_thread != 0) plat::thread_delete(m_thread);
  m_runMutex.Destroy();
  m_startSemaphore.Destroy();
}

// Runs the body with the run mutex held.
void COSThread::Run(uintptr_t data) {
  COSThread* self = reinterpret_cast<COSThread*>(data);
  uint32_t status = 0;
  self->m_runMutex.Lock(&status);
  if (status != 0) {
    // Nothing can run without the run mutex; release Start.
    self->SignalStarted();
    return;
  }
  self->Body();
  self->m_runMutex.Unlock();
}

// Resumes the thread at its working priority and waits for its announcement.
void COSThread::Start(int priority, uint32_t* status) {
  if (m_thread == 0 || m_resumed.load()) {
    *status = kOSStatusFailed;
    return;
  }
  if (m_startSemaphore.InitializationFailed()) {
    *status = kOSStatusFailed;
    return;
  }
  plat::thread_set_priority(m_thread, priority);
  m_resumed.store(true);
  plat::thread_resume(m_thread);
  uint32_t waitStatus = 0;
  m_startSemaphore.Wait(kOSWaitForever, &waitStatus);
  *status = (waitStatus == 0 && m_state.load() == 1) ? kOSStatusSuccess : kOSStatusFailed;
}

// Joins the body by passing through the run mutex. The pass always holds (a
// thread release of the caller does not end the join early; it is handed on
// to the caller's next wait), so the caller may destroy the thread after it.
void COSThread::Stop() {
  if (m_thread == 0 || !m_resumed.load()) return;
  if (plat::thread_self() == m_thread) return;  // never join oneself
  COSMutexHold join(m_runMutex);
}

// Tells Start that the body has begun.
void COSThread::SignalStarted() { m_startSemaphore.Post(); }
