// CRecursiveMutex.cpp - a kernel mutex that its owning thread may take again.
//
// Context: any thread except ISRs and DSRs. Depends on platform/kernel.h.
// The calling thread's handle is fetched before the scheduler lock is taken,
// so the scheduler-locked sections only compare and store words.
#include "parameters/CRecursiveMutex.h"

CRecursiveMutex::CRecursiveMutex() = default;

CRecursiveMutex::~CRecursiveMutex() = default;

// Count one more hold when the caller owns the lock already.
bool CRecursiveMutex::TakeAgainIfOwner(plat::thread_handle self) {
  plat::SchedulerLockGuard scheduler;
  if (m_owner == 0 || m_owner != self) return false;
  ++m_count;
  return true;
}

// Record the first hold of a caller that has just taken the kernel mutex.
void CRecursiveMutex::RecordFirstHold(plat::thread_handle self) {
  plat::SchedulerLockGuard scheduler;
  m_count = 1;
  m_owner = self;
}

// Take the lock, or count one more hold of the owner. A wait broken by
// plat::thread_release is taken up again, so no caller goes on unguarded;
// the release is then made pending again for the thread's next wait.
bool CRecursiveMutex::Lock() {
  const plat::thread_handle self = plat::thread_self();
  if (TakeAgainIfOwner(self)) return true;
  // May sleep: the scheduler lock is not held here.
  plat::lock_retrying(m_mutex);
  RecordFirstHold(self);
  return true;
}

// Take the lock if it is free or already ours, without waiting.
bool CRecursiveMutex::TryLock() {
  const plat::thread_handle self = plat::thread_self();
  if (TakeAgainIfOwner(self)) return true;
  if (!m_mutex.try_lock()) return false;
  RecordFirstHold(self);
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
