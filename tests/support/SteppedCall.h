// tests/support/SteppedCall.h - a call run on a kernel thread of its own
// while the test steps the kernel's manual ticks (plat::test_clock) from one
// of the thread's deadlines to the next, until the call has returned.
//
// Context: the test's own thread creates it and steps; the ticks must be
// manual. Depends on: platform/kernel.h. Limits: a call that waits for
// something untimed that only the test can give is driven with settle() and
// finished() instead of StepToEnd().
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "platform/kernel.h"

namespace nvtest {

class SteppedCall {
 public:
  explicit SteppedCall(std::function<void()> call, const char* name = "stepped call")
      : m_call(std::move(call)) {
    m_handle =
        plat::thread_create(10, &SteppedCall::entry, reinterpret_cast<uintptr_t>(this), name, 0);
    plat::thread_resume(m_handle);
  }
  ~SteppedCall() { plat::thread_delete(m_handle); }
  SteppedCall(const SteppedCall&) = delete;
  SteppedCall& operator=(const SteppedCall&) = delete;

  bool finished() const { return plat::thread_finished(m_handle); }

  // Steps the ticks from deadline to deadline until the call has returned,
  // at most `limit` ticks on; false when it has not (or waits for nothing
  // timed, or the threads did not settle).
  bool StepToEnd(plat::tick_t limit = ~plat::tick_t{0}) {
    const plat::tick_t start = plat::now_ticks();
    if (!plat::test_clock::settle()) return false;
    while (!finished()) {
      const plat::tick_t next = plat::test_clock::next_deadline();
      if (next == ~plat::tick_t{0} || next - start > limit) return false;
      if (!plat::test_clock::advance_to(next)) return false;
    }
    return true;
  }

 private:
  static void entry(uintptr_t data) { reinterpret_cast<SteppedCall*>(data)->m_call(); }

  std::function<void()> m_call;
  plat::thread_handle m_handle = 0;
};

// Runs `call` on a kernel thread of its own and steps the ticks until it has
// returned, at most `limit` ticks on (0: it must return without any tick
// passing); false when it has not. The call is then stepped on to its end,
// unbounded, so that its thread can be deleted (a call stuck in an untimed
// wait is reported by the deletion, with the thread's name).
inline bool RunStepped(std::function<void()> call, plat::tick_t limit,
                       const char* name = "stepped call") {
  SteppedCall stepped(std::move(call), name);
  if (stepped.StepToEnd(limit)) return true;
  (void)stepped.StepToEnd();
  return false;
}

// Steps the ticks from deadline to deadline until `done()` holds, at most
// `limit` ticks on; false when it does not, when the threads wait for
// nothing timed first or when they do not settle.
template <typename Done>
bool StepUntil(Done done, plat::tick_t limit = ~plat::tick_t{0}) {
  const plat::tick_t start = plat::now_ticks();
  if (!plat::test_clock::settle()) return false;
  while (!done()) {
    const plat::tick_t next = plat::test_clock::next_deadline();
    if (next == ~plat::tick_t{0} || next - start > limit) return false;
    if (!plat::test_clock::advance_to(next)) return false;
  }
  return true;
}

}  // namespace nvtest
