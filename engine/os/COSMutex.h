// COSMutex.h - the engine's mutex: a thin wrapper over one kernel mutex.
//
// The engine allocates these as separate objects and keeps pointers to them.
// The mutex is not recursive: a thread must not lock it twice (the kernel
// stand-in reports that and aborts).
//
// Context: any thread. Depends on: platform/kernel.h (Mutex).
// Limits: a lock broken by plat::thread_release reports kOSStatusFailed and
// leaves the mutex unlocked.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/kernel.h"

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
  void Unlock();

 private:
  uint8_t m_initFailed = 1;
  std::unique_ptr<plat::Mutex> m_mutex;
};

// Scoped holder of a COSMutex for code that cannot fail on a lock (tests,
// short sections); Locked() tells whether the lock was taken.
class COSMutexGuard {
 public:
  explicit COSMutexGuard(COSMutex& mutex) : m_mutex(mutex) {
    uint32_t status = 0;
    m_mutex.Lock(&status);
    m_locked = status == 0;
  }
  ~COSMutexGuard() {
    if (m_locked) m_mutex.Unlock();
  }
  COSMutexGuard(const COSMutexGuard&) = delete;
  COSMutexGuard& operator=(const COSMutexGuard&) = delete;
  bool Locked() const { return m_locked; }

 private:
  COSMutex& m_mutex;
  bool m_locked = false;
};
