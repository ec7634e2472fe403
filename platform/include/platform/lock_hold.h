// lock_hold.h - one scoped hold for the firmware's kinds of lock.
//
// A kernel mutex wait ends early when the waiting thread is released
// (thread_release). Code that must have the lock retries, and hands the
// release on to the thread's next blocking wait, so that the release is not
// swallowed: a thread released while it waited for a lock then returns from
// its next real wait (an empty pipe, a semaphore) instead of blocking there.
//
// ScopedHold<Lock> holds any lock type for a scope; LockTraits<Lock> says how
// the type is taken and given back. Kernel mutexes are provided here; other
// lock types (the recursive mutex of the parameter tree, the engine's OS
// mutex) specialise LockTraits next to their own declaration.
//
// Context: any thread, never an ISR or DSR.
// Depends on: platform/kernel.h.
#pragma once

#include "platform/kernel.h"

namespace plat {

// Hold `mutex`, however often the wait is released; a release seen on the
// way stays pending for the caller's next wait. Returns true when one was seen.
inline bool lock_retrying(Mutex& mutex) {
  bool released = false;
  while (!mutex.lock()) released = true;
  if (released) thread_release(thread_self());
  return released;
}

template <class Lock>
struct LockTraits;

template <>
struct LockTraits<Mutex> {
  static void acquire(Mutex& mutex) { lock_retrying(mutex); }
  static void release(Mutex& mutex) { mutex.unlock(); }
};

// Holds a lock from construction to destruction; the hold always succeeds.
template <class Lock>
class ScopedHold {
 public:
  explicit ScopedHold(Lock& lock) : m_lock(lock) { LockTraits<Lock>::acquire(m_lock); }
  ~ScopedHold() { LockTraits<Lock>::release(m_lock); }
  ScopedHold(const ScopedHold&) = delete;
  ScopedHold& operator=(const ScopedHold&) = delete;

 private:
  Lock& m_lock;
};

}  // namespace plat
