// CVxi11EventDispatcherGate.h - who may work on the device of one VXI-11
// interface right now: the engine (application side), or one link operation
// (bus side), never both.
//
// The engine holds the gate through the interface's DisableEventDispatching
// and lets go through EnableEventDispatching. Its holds are counted: an
// application operation's hold and the flow hold of a device whose event
// queue is half full may be outstanding at once, and the bus side stays out
// until every hold has ended. A hold asked from the thread of the link
// operation that is inside (the engine called synchronously from that
// operation's bus-side call) takes effect at once and lets the operation
// finish; asked from any other thread it waits until the operation has left.
//
// A link operation enters with a time-out (its remaining I/O budget) and
// leaves when it waits for the engine or ends. It gets in only while the
// engine holds nothing and no other operation is inside; waiting operations
// get in in arrival order. A bus action that is not a link operation (an
// engine bus event posted by the plug-in) enters the same way with link id 0.
//
// Opening resets the gate to one engine hold (the engine's first enable ends
// it); closing ends every hold, wakes every waiter (kVxi11Aborted) and refuses
// entries until the next opening.
//
// Context: link operations in connection threads; holds from the engine's
// application threads, its observer and, synchronously, from link operations;
// Close from the engine (under its own hold or from inside a link operation).
// Depends on: COSMutex, COSSemaphore, platform/kernel.h (thread identity),
// Vxi11DeviceStatus.
// Limits: an engine hold from a thread other than the operation's waits
// without a time-out (the operation only copies while it is inside).
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/os/COSMutex.h"
#include "engine/os/COSSemaphore.h"
#include "platform/kernel.h"

class CVxi11EventDispatcherGate {
 public:
  CVxi11EventDispatcherGate();
  virtual ~CVxi11EventDispatcherGate();
  CVxi11EventDispatcherGate(const CVxi11EventDispatcherGate&) = delete;
  CVxi11EventDispatcherGate& operator=(const CVxi11EventDispatcherGate&) = delete;

  bool InitializationFailed() const {
    return m_mutex.InitializationFailed() || m_engineWake.InitializationFailed();
  }

  // ---- link operation side ----
  // Enters for the operation of `lid` (0: a bus action of the plug-in),
  // waiting up to `timeout` ms. Failures: kVxi11IoTimeout (time-out), kVxi11Aborted
  // (closed, or the operation's abort mark `aborted` is set: before or
  // during the wait), kMxNoMemory, kMxDriverFault (the wait was broken).
  void EnterOperation(uint32_t lid, uint32_t timeout, const std::atomic<bool>* aborted,
                      uint32_t* status);
  // The operation inside leaves (from its own thread).
  void LeaveOperation();
  // device_abort: ends the gate wait of `lid`'s operation with kVxi11Aborted
  // (whoever holds the gate keeps it).
  void WakeAborted(uint32_t lid);

  // ---- engine side ----
  // One more engine hold (see above); nothing while closed.
  void EnterDispatcher();
  // One engine hold ends; the next waiting operation gets in when none is
  // left. Nothing while closed or without a hold.
  void LeaveDispatcher();
  // Takes over the wake of an operation that waits for the engine outside
  // the gate: while the engine holds the gate, `semaphore` is posted when
  // the last hold ends (or the gate closes), so that the operation does not
  // wake only to find the gate held; false (the caller posts) when nothing
  // holds it or another wake is deferred already.
  bool DeferWakeUntilReleased(COSSemaphore* semaphore);
  // Takes a deferred wake back (the operation stopped waiting): true when it
  // was still deferred, false when it was posted already.
  bool TakeBackDeferredWake(COSSemaphore* semaphore);

  // ---- lifecycle ----
  // Opening: not closed, one engine hold.
  void ResetForOpen();
  // Closing: every hold ends, every waiter answers kVxi11Aborted.
  void Close();

  // ---- inspection (diagnostics, tests) ----
  uint32_t GetHoldCount();
  bool IsOperationInside();
  // The calling thread is the operation inside the gate.
  bool IsOperationThread();
  uint32_t GetWaitingOperations();

 private:
  enum eWaitState : uint8_t { kWaiting, kGranted, kAborted, kClosed };
  struct SWaiter {
    uint32_t lid = 0;
    plat::thread_handle thread = 0;
    eWaitState state = kWaiting;
    COSSemaphore semaphore;
    SWaiter* next = nullptr;
  };

  // Lets the first waiting operation in when nothing holds the gate; the
  // semaphore to post once the mutex is let go (null when none got in).
  COSSemaphore* GrantLocked();
  // Takes the deferred wake, if any, for a post once the mutex is let go.
  COSSemaphore* TakeDeferredWakeLocked();
  // Unlocks the mutex, then posts the wakes a section decided on, so that
  // the woken thread does not find the mutex still held.
  void UnlockThenWake(COSSemaphore* first, COSSemaphore* second, uint32_t engineWakes);
  void Unlink(SWaiter* waiter);

  COSMutex m_mutex;
  bool m_closed = true;
  uint32_t m_holds = 0;
  bool m_operationInside = false;
  plat::thread_handle m_operationThread = 0;
  SWaiter* m_head = nullptr;  // waiting operations, in arrival order
  SWaiter* m_tail = nullptr;
  // Engine holds waiting for the operation inside to leave.
  uint32_t m_engineWaiters = 0;
  COSSemaphore m_engineWake;
  // The wake of the operation waiting outside, due when the holds end.
  COSSemaphore* m_deferredWake = nullptr;
};
