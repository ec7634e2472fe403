// COSThread.h - base class of every engine thread (event observers, VXI-11
// server threads).
//
// The constructor creates the kernel thread suspended ("MX-Device", at the
// creation priority of the engine's options, 15); Start gives it its working priority, lets it run
// and waits until the body has announced itself (state 1, then SignalStarted). The body runs with
// the run mutex held, so Stop, which takes and gives back the run mutex, is a
// join (one that a thread release of the caller does not end early). The
// caller must first make the body leave its loop.
//
// The start semaphore belongs to the thread record and lives as long as it:
// a body may announce itself after Start has stopped waiting (its wait was
// broken by a thread release), and its post must find a semaphore that still
// exists.
//
// Context: constructed, started, stopped and destroyed by an owner thread;
// Body runs in the new thread.
// Depends on: platform/kernel.h (threads), COSMutex, COSSemaphore,
// MxDeviceOptions (priority, stack).
// Limits: the platform owns the stack (max(the option's 12,000 bytes, 256 KiB)). Stop
// called from the thread itself returns at once instead of joining itself;
// the object must then be destroyed by another thread once the body returned.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/MxDeviceOptions.h"
#include "engine/os/COSMutex.h"
#include "engine/os/COSSemaphore.h"
#include "platform/kernel.h"

class COSThread {
 public:
  static constexpr int kCreationPriority = kMxOptThreadCreationPriority;
  static constexpr size_t kStackBytes = kMxOptThreadStackBytes;

  COSThread();
  virtual ~COSThread();
  COSThread(const COSThread&) = delete;
  COSThread& operator=(const COSThread&) = delete;

  virtual bool InitializationFailed() const = 0;

  // Runs the thread at the priority and waits for its start announcement;
  // status 0 when the body set state 1 before signalling, else kOSStatusFailed.
  virtual void Start(int priority, uint32_t* status);

  // Waits until the body has returned (from the thread itself: returns at once).
  virtual void Stop();

  uint32_t GetState() const { return m_state.load(); }
  void SetState(uint32_t value) { m_state.store(value); }
  // Posts the start semaphore that Start waits on (harmless once Start has
  // returned).
  void SignalStarted();

  // The calling kernel thread's handle.
  static plat::thread_handle GetCurrentThread() { return plat::thread_self(); }
  // This object's kernel thread.
  plat::thread_handle GetThreadHandle() const { return m_thread; }

 protected:
  // The thread body.
  virtual void Body() = 0;

 private:
  // Kernel entry: runs the body with the run mutex held.
  static void Run(uintptr_t data);

  std::atomic<uint32_t> m_state{0};
  COSSemaphore m_startSemaphore;  // count 0, limit 1
  plat::thread_handle m_thread = 0;
  COSMutex m_runMutex;
  std::atomic<bool> m_resumed{false};
};
