// CVxi11LockQueue.h - the VXI-11 device lock of one interface (VXI-11
// standard, B.6.9 device_lock, B.6.10 device_unlock) and the FIFO of the
// links that wait for it.
//
// The holder is one link (device_lock, or create_link with lockDevice). Two
// kinds of request wait behind it, in arrival order:
// - a lock request (Acquire) that becomes the holder in its turn;
// - a pass (Pass), made by every link operation (device_write, device_read,
//   ...) on its way in: the lock is only passed through, the operation goes
//   on once no other link holds it.
// When the holder lets go, the waiters are served from the front: passes go
// through one after the other until a lock request becomes the new holder;
// then the passes of that new holder's own link go through as well. A pass is
// never itself a holder, so an operation that does not wait for the lock
// (waitlock clear) is refused with 0x54315 only while another link really
// holds the device, and a refused request never stays queued.
//
// Every waiter owns its entry (in its own frame) and a semaphore of its own;
// a waker posts it under the queue's mutex, so the waiter cannot be gone. A
// waiter that gives up (time-out, kick, closing) leaves the queue, so that a
// request that failed never becomes the holder later.
//
// Context: connection threads (link operations, device_lock, unlock), the
// abort channel's thread (Kick), the engine's threads (Enable and Disable,
// from the interface's Open and Close).
// Depends on: COSMutex, COSSemaphore, Vxi11DeviceStatus.
// Limits: waits in milliseconds by COSSemaphore::Wait (0 tries once,
// 0xFFFFFFFF waits for ever).
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/os/COSMutex.h"
#include "engine/os/COSSemaphore.h"

class CVxi11LockQueue {
 public:
  CVxi11LockQueue();
  ~CVxi11LockQueue();
  CVxi11LockQueue(const CVxi11LockQueue&) = delete;
  CVxi11LockQueue& operator=(const CVxi11LockQueue&) = delete;

  bool InitializationFailed() const { return m_mutex.InitializationFailed(); }

  // Makes `lid` the holder: 0 at once when nobody holds the lock or `lid`
  // holds it already; else waits up to `timeout` ms for its turn. Failures:
  // 0x54315 (held by another link and the wait ran out, or `timeout` 0),
  // 0x54396 (kicked, or the queue disabled), 0x543F0, 0x543FF (the wait was
  // broken).
  void Acquire(uint32_t lid, uint32_t timeout, uint32_t* status);

  // Passes the lock for an operation of `lid`: 0 at once when nobody or
  // `lid` holds it; else waits as Acquire does. `aborted` (may be null) is
  // the operation's abort mark: set, it ends the wait with 0x54396, also
  // when it was set before the wait began.
  void Pass(uint32_t lid, uint32_t timeout, const std::atomic<bool>* aborted, uint32_t* status);

  // The holder `lid` lets go; nothing when `lid` does not hold the lock.
  void Release(uint32_t lid);

  // Ends the wait of the first waiting request of `lid` with 0x54396.
  void Kick(uint32_t lid);

  // The interface opens / closes. Disable forgets the holder and wakes every
  // waiter with 0x54396; requests made while disabled answer 0x54396.
  void Enable();
  void Disable();

  // The holder, 0 when none; the number of waiting requests (diagnostics, tests).
  uint32_t GetHolder();
  uint32_t GetWaiterCount();

 private:
  enum eWaitState : uint8_t { kWaiting, kGranted, kKicked, kClosed };
  struct SWaiter {
    uint32_t lid = 0;
    bool passOnly = false;
    eWaitState state = kWaiting;
    COSSemaphore semaphore;
    SWaiter* next = nullptr;
  };

  // Queues a waiter and waits for it; the mutex is held on entry and exit.
  void WaitInQueue(uint32_t lid, bool passOnly, uint32_t timeout, const std::atomic<bool>* aborted,
                   uint32_t* status);
  void Append(SWaiter* waiter);
  bool Unlink(SWaiter* waiter);
  // Serves the waiters at the front after the holder let go.
  void GrantFromFront();
  // Lets the waiting passes of the holder's own link through.
  void GrantPassesOfHolder();
  static void Wake(SWaiter* waiter, eWaitState state);

  COSMutex m_mutex;
  bool m_enabled = false;
  uint32_t m_holder = 0;
  SWaiter* m_head = nullptr;
  SWaiter* m_tail = nullptr;
};
