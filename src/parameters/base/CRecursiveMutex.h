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
// Taking the lock cannot be broken: a kernel wait ended early by
// plat::thread_release is retried until the lock is held, and the release
// is then handed on to the thread's next blocking wait (it stays pending).
// Callers never go on without the lock they asked for, and a thread released
// while it queued for the lock still sees the release where it waits next.
//
// Context: any thread; never an ISR or DSR (Lock may sleep).
// Depends on: platform/kernel.h (Mutex, thread_self, thread_release,
// scheduler lock).
// Limits: an Unlock by a thread that does not hold the lock is ignored; the
// nesting count is a signed 32-bit number.
#pragma once

#include <cstdint>

#include "platform/kernel.h"
#include "platform/lock_hold.h"

class CRecursiveMutex {
 public:
  CRecursiveMutex();
  ~CRecursiveMutex();
  CRecursiveMutex(const CRecursiveMutex&) = delete;
  CRecursiveMutex& operator=(const CRecursiveMutex&) = delete;

  // Take the lock, or count one more hold when the caller already owns it.
  // Waits as long as another thread holds it, however often the wait is
  // released; always true (the caller holds the lock on return). A release
  // met while waiting stays pending for the thread's next blocking wait.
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

template <>
struct plat::LockTraits<CRecursiveMutex> {
  static void acquire(CRecursiveMutex& mutex) { mutex.Lock(); }
  static void release(CRecursiveMutex& mutex) { mutex.Unlock(); }
};

// Holds a CRecursiveMutex from construction to the end of the scope.
using CRecursiveMutexGuard = plat::ScopedHold<CRecursiveMutex>;
