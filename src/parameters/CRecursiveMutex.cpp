// CRecursiveMutex.cpp - a kernel mutex that its owning thread may take again.
//
// Context: any thread except ISRs and DSRs. Depends on platform/kernel.h.
// The calling thread's handle is fetched before the scheduler lock is taken,
// so the scheduler-locked sections only compare and store words.
#include "parameters/CRecursiveMutex.h"

CRecursiveMutex::CRecursiveMutex() = default;

CRecursiveMutex::~CRecursiveMutex() = default;

// Take the lock, or count one more hold of the owner.
bool CRecursiveMutex::Lock() {
  const plat::thread_handle self = plat::thread_self();
  plat::scheduler_lock();
  if (m_owner != 0 && m_owner == self) {
    ++m_count;
    plat::scheduler_unlock();
    return true;
  }
  plat::scheduler_unlock();

  // May sleep: the scheduler lock is not held here.
  if (!m_mutex.lock()) return false;

  plat::scheduler_lock();
  m_count = 1;
  m_owner = self;
  plat::scheduler_unlock();
  return true;
}

// Take the lock if it is free or already ours, without waiting.
bool CRecursiveMutex::TryLock() {
  const plat::thread_handle self = plat::thread_self();
  plat::scheduler_lock();
  if (m_owner != 0 && m_owner == self) {
    ++m_count;
    plat::scheduler_unlock();
    return true;
  }
  plat::scheduler_unlock();

  if (!m_mutex.try_lock()) return false;

  plat::scheduler_lock();
  m_count = 1;
  m_owner = self;
  plat::scheduler_unlock();
  return true;
}

// Release one hold; the kernel mutex is freed outside the scheduler lock.
void CRecursiveMutex::Unlock() {
  const plat::thread_handle self = plat::thread_self();
  plat::scheduler_lock();
  if (m_owner != self || m_count <= 0) {
    // Not held by the caller: an unpaired Unlock must not free another
    // thread's hold or unlock a kernel mutex that the caller does not own.
    plat::scheduler_unlock();
    return;
  }
  const int32_t remaining = m_count - 1;
  if (remaining > 0) {
    m_count = remaining;
    plat::scheduler_unlock();
    return;
  }
  m_owner = 0;
  m_count = 0;
  plat::scheduler_unlock();
  m_mutex.unlock();
}

// True when the calling thread owns the lock.
bool CRecursiveMutex::IsHeldByCurrentThread() const {
  const plat::thread_handle self = plat::thread_self();
  plat::SchedulerLockGuard guard;
  return m_owner != 0 && m_owner == self && m_count > 0;
}
