// CThread.h - base class of every long-lived thread object of the instrument.
//
// A thread object owns one kernel thread, created suspended by the
// constructor with the object itself as entry data, and a "started"
// semaphore: the new thread posts it as the first thing it does, so Start()
// returns only once the thread has begun to run. The thread's body is the
// derived class's ThreadMain(); when it returns, the kernel thread ends and
// the object stays valid until it is destroyed.
//
// Context: constructed and started by start-up or module code (any thread);
// ThreadMain runs in the new thread.
// Depends on: platform/kernel.h (thread_create, thread_resume,
// thread_delete, Semaphore). The platform owns the stack (max(requested,
// plat::kMinimumStackBytes)); no stack block is allocated here.
// Limits: a thread object is started once (a second Start returns false at
// once). ThreadMain must have returned before the object is destroyed:
// deleting a running kernel thread is a firmware bug that the platform
// reports and aborts on. A derived class whose thread loops forever stops it
// in its own destructor first.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/kernel.h"

class CThread {
 public:
  // Create the kernel thread, suspended. The name must outlive the object.
  CThread(int priority, const char* name, size_t stackSize);
  virtual ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Let the thread run and wait until it has entered its body. False when
  // the kernel thread could not be created, when Start was called before
  // (a thread object is started once; the later call returns at once), or
  // when the wait was broken.
  bool Start();

  // Kernel handle of the thread (0 when it could not be created).
  plat::thread_handle GetHandle() const { return m_handle; }

 protected:
  // The thread's body.
  virtual void ThreadMain() = 0;

 private:
  // Kernel entry: announce the start, then run the body.
  static void ThreadEntry(uintptr_t data);

  plat::Semaphore m_started{0};
  plat::thread_handle m_handle = 0;
  std::atomic<bool> m_startCalled{false};  // set by the first Start
};
