// CEventObserver.h - the thread ("MX-Device", priority 8 by the engine's
// options) that waits for a device's events and runs the application's
// callbacks through the interface object.
//
// Stop sets the stop byte, aborts the wait and joins. Called from the
// observer's own thread (a callback that disables its own device) it only
// sets the stop byte and aborts: the loop ends when the callback returns and
// another thread destroys the object later.
//
// Context: created and stopped by the interface object's owner; Body in its
// own thread. Depends on: COSThread, CFunctionCallInterface, MxDeviceOptions.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/MxDeviceOptions.h"
#include "engine/os/COSThread.h"

class CFunctionCallInterface;

class CEventObserver : public COSThread {
 public:
  static constexpr int kPriority = kMxOptObserverPriority;

  explicit CEventObserver(CFunctionCallInterface* owner);
  ~CEventObserver() override;

  bool InitializationFailed() const override { return GetThreadHandle() == 0; }
  // Starts the thread at the observer priority; any failure reports kMxDriverFault.
  void StartDispatching(uint32_t* status);
  // Tells the loop to end, aborts the wait and joins (not from its own thread).
  void Stop() override;
  // The calling thread is this observer's thread.
  bool IsOwnThread() const { return GetThreadHandle() == COSThread::GetCurrentThread(); }
  bool IsStopping() const { return m_stop.load(); }

 protected:
  void Body() override;

 private:
  CFunctionCallInterface* m_owner;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_started{false};
};
