// board_sync.h - small locking helpers shared by the board drivers.
//
// The drivers take their mutexes "retrying until the lock is obtained": a
// kernel mutex wait ends early when the thread is released
// (plat::thread_release). Retrying would swallow that release, so a thread
// released while it waited for a driver lock would then block in the
// driver's real wait (an empty pipe) instead of returning EINTR. These
// helpers retry and hand the release on to the thread's next blocking wait.
//
// Context: any thread, never an ISR or DSR.
// Depends on: platform/kernel.h.
#pragma once

#include "platform/kernel.h"
#include "platform/lock_hold.h"

namespace board_sync {

using plat::lock_retrying;

// Holds a kernel mutex for a scope (taken with lock_retrying).
using MutexHold = plat::ScopedHold<plat::Mutex>;

// Holds interrupts disabled for a scope.
class InterruptsOff {
 public:
  InterruptsOff() { plat::interrupts_disable(); }
  ~InterruptsOff() { plat::interrupts_enable(); }
  InterruptsOff(const InterruptsOff&) = delete;
  InterruptsOff& operator=(const InterruptsOff&) = delete;
};

}  // namespace board_sync
