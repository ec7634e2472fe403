// NbnsTestClock.h - the NetBIOS name server's clock in its tests: the
// kernel's ticks, which the tests hold manual (plat::test_clock).
//
// Its milliseconds are the monotonic clock's (which stands still with the
// manual ticks and moves by the stepped ticks). A wait first looks at the
// sockets, then runs the test's pump (in the waiting thread: test
// responders answer and captures record what the server sent, stamped with
// this clock), looks again and then sleeps in the kernel: to the wait's end
// without sockets, at most kLookTicks with them. So a step of the ticks
// finds the waiting thread settled, wakes it at its deadlines and returns
// once it has done what is due then; the server never sees time pass that
// the test did not step.
//
// One thing a step cannot see: while the waiting thread looks at its
// sockets it is briefly in an outside wait (the host's poll), which a step
// counts as settled. So the clock marks the look (from the wake to the next
// sleep) and the test steps through Settle(), StepUntil() and RunStepped()
// below, which also wait for the look to end.
//
// Context: the server's thread (or a test's kernel thread) waits; the test
// thread steps the ticks. Depends on: netnames/nbns.h, platform/kernel.h,
// platform/net.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "SteppedCall.h"
#include "netnames/nbns.h"
#include "platform/kernel.h"

class NbnsTestClock final : public nbns_clock {
 public:
  uint64_t now_ms() override;
  int wait(plat::net::PollEntry* entries, size_t count, int64_t timeout_ms) override;

  // Called in the waiting thread at every look at the sockets.
  void set_pump(std::function<void()> pump);

  // From the test's thread: wait until the kernel threads have settled and
  // no wait of this clock is looking at its sockets (bounded by
  // kSettleWatchdogMs of real time); false when they do not.
  bool Settle();
  // Step the ticks from deadline to deadline until `done()` holds, at most
  // `limit` ticks on; false when it does not (or nothing waits timed, or the
  // threads do not settle).
  bool StepUntil(const std::function<bool()>& done, plat::tick_t limit);
  // Run `call` on a kernel thread of its own, stepped until it has returned
  // within `limit` ticks; false when it has not (it is then stepped on to
  // its end, unbounded, so that its thread can be deleted).
  bool RunStepped(const std::function<void()>& call, plat::tick_t limit, const char* name);

 private:
  // The longest sleep of a wait on sockets: packets the test sends are seen
  // within this many ticks of stepped time.
  static constexpr plat::tick_t kLookTicks = 10;
  static constexpr int64_t kSettleWatchdogMs = 20000;
  std::atomic<bool> m_looking{false};
  std::mutex m_mutex;
  std::function<void()> m_pump;
};
