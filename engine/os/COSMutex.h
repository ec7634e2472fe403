// COSMutex.h - the engine's mutex: a thin wrapper over one kernel mutex, and
// the two scoped holds the engine takes it with.
//
// The engine allocates these as separate objects and keeps pointers to them.
// The mutex is not recursive: a thread must not lock it twice (the kernel
// stand-in reports that and aborts).
//
// A kernel mutex wait ends early when the waiting thread is released
// (plat::thread_release). Most of the engine's sections must have the lock
// (the event queue, the handle table, the interface list, the device link of
// a physical interface, a join): they use COSMutexHold, the platform's
// ScopedHold over this mutex, which retries a released wait and hands the
// release on to the thread's next blocking wait. Where the engine's status
// contract reports a failed lock (kMxDriverFault from an application operation's
// device mutex, from the plug-in registry) the section uses
// COSMutexBreakableHold, which tells whether the lock was taken.
//
// Context: any thread, never an ISR or DSR. Depends on: platform/kernel.h
// (Mutex), platform/lock_hold.h (ScopedHold, LockTraits).
// Limits: Lock, and a breakable hold, broken by plat::thread_release report
// kOSStatusFailed and leave the mutex unlocked. A mutex that was never
// created (its owner reports the initialisation failure and is not used)
// holds nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/kernel.h"
#include "platform/lock_hold.h"

class COSMutex {
 public:
  COSMutex() = default;
  ~COSMutex() = default;
  COSMutex(const COSMutex&) = delete;
  COSMutex& operator=(const COSMutex&) = delete;

  // Creates the kernel mutex; the init-failed byte stays set when it cannot be made.
  void Initialize();
  bool InitializationFailed() const { return m_initFailed != 0; }
  // Destroys the kernel mutex (it must not be held).
  void Destroy();

  // Takes the mutex; status 0, or kOSStatusFailed when the wait was broken.
  void Lock(uint32_t* status);
  // Takes the mutex however often the wait is broken; a release seen on the
  // way stays pending for the thread's next blocking wait.
  void Hold();
  void Unlock();

 private:
  uint8_t m_initFailed = 1;
  std::unique_ptr<plat::Mutex> m_mutex;
};

template <>
struct plat::LockTraits<COSMutex> {
  static void acquire(COSMutex& mutex) { mutex.Hold(); }
  static void release(COSMutex& mutex) { mutex.Unlock(); }
};

// Holds a COSMutex for a scope; the hold always succeeds.
using COSMutexHold = plat::ScopedHold<COSMutex>;

// Holds a COSMutex for a scope unless a thread release breaks the wait;
// Locked() tells whether the lock was taken (the caller reports kMxDriverFault).
class COSMutexBreakableHold {
 public:
  explicit COSMutexBreakableHold(COSMutex& mutex) : m_mutex(mutex) {
    uint32_t status = 0;
    m_mutex.Lock(&status);
    m_locked = status == 0;
  }
  ~COSMutexBreakableHold() {
    if (m_locked) plat::LockTraits<COSMutex>::release(m_mutex);
  }
  COSMutexBreakableHold(const COSMutexBreakableHold&) = delete;
  COSMutexBreakableHold& operator=(const COSMutexBreakableHold&) = delete;
  bool Locked() const { return m_locked; }

 private:
  COSMutex& m_mutex;
  bool m_locked = false;
};
