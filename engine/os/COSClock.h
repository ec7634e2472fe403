// COSClock.h - the runtime clock that the engine's time budgets use (VXI-11
// io_timeout and lock_timeout accounting): monotonic wall time in
// microseconds, not CPU time, so a thread that waits still uses up its budget.
//
// Context: any thread. Depends on: platform/kernel.h (monotonic_us).
// Limits: unaffected by the kernel tick scale; wraps after about 584,000 years.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

class COSClock {
 public:
  // Microseconds of monotonic wall time since an arbitrary start.
  static uint64_t Microseconds() { return plat::monotonic_us(); }
};
