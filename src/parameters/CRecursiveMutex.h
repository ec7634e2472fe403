// CRecursiveMutex.h - a kernel mutex that its owning thread may take again.
//
// A recursive lock built from one kernel mutex, an owner thread handle and a
// nesting count. The owner and the count are read and written only inside
// the kernel's scheduler lock (short sections, no sleeping), so the ownership
// test never sees a half-updated pair; the kernel mutex itself is taken and
// released outside the scheduler lock, because taking it may sleep.
//
// ParameterTreeLock is the best-known instance; the peripherals and the SCPI
// status registers keep their own. CRecursiveMutexGuard holds one for a scope
// so that every path out of a function releases it.
//
// Context: any thread; never an ISR or DSR (Lock may sleep).
// Depends on: platform/kernel.h (Mutex, thread_self, scheduler lock).
// Limits: an Unlock by a thread that does not hold the lock is ignored; the
// nesting count is a signed 32-bit number.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

class CRecursiveMutex {
 public:
  CRecursiveMutex();
  ~CRecursiveMutex();
  CRecursiveMutex(const CRecursiveMutex&) = delete;
  CRecursiveMutex& operator=(const CRecursiveMutex&) = delete;

  // Take the lock, or count one more hold when the caller already owns it.
  // True when the caller holds the lock on return; false only when the wait
  // for the kernel mutex was broken (plat::thread_release).
  bool Lock();

  // Take the lock without waiting; false when another thread holds it.
  bool TryLock();

  // Release one hold; the last one frees the kernel mutex. A call from a
  // thread that does not hold the lock changes nothing.
  void Unlock();

  // True when the calling thread holds the lock (diagnostics and tests).
  bool IsHeldByCurrentThread() const;

 private:
  bool TakeAgainIfOwner(plat::thread_handle self);
  void RecordFirstHold(plat::thread_handle self);

  plat::Mutex m_mutex;
  plat::thread_handle m_owner = 0;  // 0 exactly when m_count is 0
  int32_t m_count = 0;              // nested holds of m_owner
};

// Holds a CRecursiveMutex from construction to the end of the scope.
class CRecursiveMutexGuard {
 public:
  explicit CRecursiveMutexGuard(CRecursiveMutex& mutex) : m_mutex(mutex), m_held(mutex.Lock()) {}
  ~CRecursiveMutexGuard() {
    if (m_held) m_mutex.Unlock();
  }
  CRecursiveMutexGuard(const CRecursiveMutexGuard&) = delete;
  CRecursiveMutexGuard& operator=(const CRecursiveMutexGuard&) = delete;

  // False when the lock could not be taken (a broken wait).
  bool IsHeld() const { return m_held; }

 private:
  CRecursiveMutex& m_mutex;
  bool m_held;
};
