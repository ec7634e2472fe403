// platform/src/kernel_time.cpp - the kernel's ticks: the tick count, the
// tick length a test may change, delays, and the deadlines of timed waits.
//
// Context: any thread. There is no tick thread: the count is worked out
// from the monotonic clock under the clock lock whenever it is read. A
// change of the tick length re-bases the count at the current tick and
// wakes every thread sleeping in a kernel wait, so that it re-times its
// sleep at once.
//
// Manual ticks (test_clock): the count stands still and moves only when a
// test steps it. A step goes from deadline to deadline of the threads that
// sleep in timed kernel waits: it sets the count to the next one, wakes the
// threads whose deadline has come and waits until every created thread is
// asleep again (the kernel's running count is 0, see sleep_once and
// count_woken) and no interrupt delivery is pending, the two read as one
// state (quiescent(), kernel_interrupts.cpp). A foreign thread counted in
// steps (counted_in_steps_begin, kernel_threads.cpp) is counted like a
// created one.
//
// Depends on: kernel_internal.h (the clock fields of the kernel state, the
// thread table, the wait machinery) and the C++ steady clock.
//
// Limits: the count starts at 0 when the kernel state is built (its first
// use), or where set_clock_start puts it (at most kMaxClockStartSeconds of
// uptime, so that no 64-bit count of ticks, microseconds or nanoseconds
// wraps); a tick lasts at least 1 us; a far deadline is slept in steps of at
// most one hour from now, re-reading the clock between them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kernel_internal.h"

namespace plat {

using namespace detail;

namespace {

// Longest single sleep of a timed wait; a longer wait sleeps again after
// re-reading the clock, so far deadlines never overflow the clock type.
constexpr int64_t kLongestSleepNs = int64_t{3600} * 1000 * 1000 * 1000;

tick_t ticks_at(const Kernel& k, int64_t ns) {
  return k.base_ticks + static_cast<uint64_t>(ns - k.base_ns) / k.tick_ns;
}

tick_t saturating_add(tick_t a, tick_t b) { return a > ~tick_t{0} - b ? ~tick_t{0} : a + b; }

constexpr tick_t kNoDeadline = ~tick_t{0};

// Longest single sleep of a thread this layer did not create while the ticks
// are manual: it is not counted by a step, so it looks at the count again
// on its own this often.
constexpr int64_t kForeignManualSliceNs = 1000 * 1000;

// How long a step waits in real time for the threads to settle.
constexpr std::chrono::milliseconds kSettleLimit{NV_PLAT_TEST_CLOCK_SETTLE_SECONDS * 1000};
std::atomic<uint32_t> g_settle_limit_ms{0};  // 0: kSettleLimit

std::chrono::milliseconds settle_limit() {
  const uint32_t ms = g_settle_limit_ms.load();
  return ms != 0 ? std::chrono::milliseconds(ms) : kSettleLimit;
}

// The microseconds monotonic_us() reads while the ticks run.
uint64_t clock_us(const Kernel& k) {
  return static_cast<uint64_t>((monotonic_ns() + k.clock_offset_ns.load()) / 1000);
}

// The microseconds monotonic_us() reads while the ticks are manual.
uint64_t manual_us(const Kernel& k) {
  return k.manual_base_us + (k.manual_now - k.manual_base_ticks) * (k.tick_ns / 1000);
}

std::vector<std::shared_ptr<ThreadRecord>> all_records() {
  Kernel& k = kernel();
  std::vector<std::shared_ptr<ThreadRecord>> records;
  std::lock_guard<std::mutex> lock(k.threads_m);
  for (const ThreadSlot& slot : k.threads) {
    if (slot.record) records.push_back(slot.record);
  }
  return records;
}

void wake_all_waiting() {
  for (const auto& record : all_records()) wake_waiting(*record);
}

}  // namespace

namespace detail {

// When the tick `deadline` begins on the monotonic clock, at the current
// tick length; nothing when it has begun already. Far deadlines are cut to
// one long sleep (the caller checks again).
std::optional<SteadyClock::time_point> deadline_time(tick_t deadline) {
  Kernel& k = kernel();
  const bool created = current_record().counts();
  std::lock_guard<std::mutex> lock(k.clock_m);
  const int64_t now = monotonic_ns();
  if (k.manual) {
    // Only a step brings the deadline; the sleep lasts until it wakes the
    // thread (a created one) or one slice (any other).
    if (deadline <= k.manual_now) return std::nullopt;
    return SteadyClock::time_point(
        std::chrono::nanoseconds(now + (created ? kLongestSleepNs : kForeignManualSliceNs)));
  }
  const tick_t current = ticks_at(k, now);
  if (deadline <= current) return std::nullopt;
  // How far the deadline lies is measured from now, never from the base: the
  // base lies as far back as the kernel has run (or its start was set).
  if (deadline - current > static_cast<uint64_t>(kLongestSleepNs) / k.tick_ns) {
    return SteadyClock::time_point(std::chrono::nanoseconds(now + kLongestSleepNs));
  }
  // Within one long sleep of now, so the product stays within the uptime
  // plus an hour.
  const int64_t at = k.base_ns + static_cast<int64_t>((deadline - k.base_ticks) * k.tick_ns);
  return SteadyClock::time_point(std::chrono::nanoseconds(at));
}

// Count the created threads asleep on the queue as running again.
bool count_woken(WaitQueue& queue) {
  if (queue.counted_sleepers == 0) return false;
  kernel().running.fetch_add(queue.counted_sleepers);
  queue.counted_sleepers = 0;
  ++queue.wake_generation;
  return true;
}

// One sleep on the queue, counted for the manual ticks.
bool sleep_once(WaitQueue& queue, std::unique_lock<std::mutex>& lock, ThreadRecord& self,
                SleepGuard* guard, const tick_t* deadline) {
  std::optional<SteadyClock::time_point> until;
  if (deadline != nullptr) {
    until = deadline_time(*deadline);
    if (!until) return false;
  }
  if (guard != nullptr) guard->before_sleep();
  Kernel& k = kernel();
  self.sleep_deadline.store(deadline != nullptr ? *deadline : kNoDeadline);
  const uint64_t generation = queue.wake_generation;
  const bool counted = self.counts();
  if (counted) {
    ++queue.counted_sleepers;
    self.asleep.store(true);
    k.running.fetch_sub(1);
  }
  if (until) {
    queue.cv.wait_until(lock, *until);
  } else {
    queue.cv.wait(lock);
  }
  self.sleep_deadline.store(kNoDeadline);
  if (counted) {
    self.asleep.store(false);
    // Woken by no counted wake (its own time, or spuriously): it counts
    // itself as running again.
    if (queue.wake_generation == generation) {
      --queue.counted_sleepers;
      k.running.fetch_add(1);
    }
  }
  return true;
}

}  // namespace detail

// Current tick count.
tick_t now_ticks() {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.clock_m);
  if (k.manual) return k.manual_now;
  return ticks_at(k, monotonic_ns());
}

// Start the count at `ticks`, as if the kernel had counted them since a
// base that long ago.
bool set_clock_start(tick_t ticks) {
  Kernel& k = kernel();
  {
    std::lock_guard<std::mutex> lock(k.clock_m);
    if (k.manual) return false;
    constexpr uint64_t kMaxNs = kMaxClockStartSeconds * 1000 * 1000 * 1000;
    if (ticks > kMaxNs / k.tick_ns) return false;
    const int64_t now = monotonic_ns();
    const int64_t uptime = static_cast<int64_t>(ticks * k.tick_ns);
    k.base_ticks = 0;
    k.base_ns = now - uptime;
    k.clock_offset_ns.store(uptime - now);
  }
  wake_all_waiting();
  return true;
}

// Change the length of a tick; the count goes on from where it is, and every
// thread sleeping in a timed wait or a delay re-times its sleep at once.
void set_tick_microseconds(uint32_t us) {
  Kernel& k = kernel();
  if (us == 0) us = 1;
  {
    std::lock_guard<std::mutex> lock(k.clock_m);
    const int64_t now = monotonic_ns();
    if (k.manual) {
      k.manual_base_us = manual_us(k);
      k.manual_base_ticks = k.manual_now;
    } else {
      k.base_ticks = ticks_at(k, now);
      k.base_ns = now;
    }
    k.tick_ns = uint64_t{us} * 1000;
  }
  wake_all_waiting();
}

// Length of one tick in microseconds.
uint32_t tick_microseconds() {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.clock_m);
  return static_cast<uint32_t>(k.tick_ns / 1000);
}

// Sleep for a number of ticks; false when the sleep was broken by a release.
bool delay(tick_t ticks) {
  if (ticks == 0) {
    std::this_thread::yield();
    return true;
  }
  ThreadRecord& self = current_record();
  const tick_t deadline = saturating_add(now_ticks(), ticks);
  SleepGuard guard;
  WaitRegistration registration(self, self.sleep);
  std::unique_lock<std::mutex> lock(self.sleep.m);
  return sleep_on(self.sleep, lock, self, guard, &deadline, Precedence::kReleaseFirst,
                  [] { return false; }) == WaitEnd::kTimedOut;
}

// Monotonic time in microseconds: wall time, or the stepped ticks.
uint64_t monotonic_us() {
  Kernel& k = kernel();
  // The wall clock needs no lock: most readings are made with the ticks free.
  if (!k.manual.load()) return clock_us(k);
  std::lock_guard<std::mutex> lock(k.clock_m);
  if (k.manual) return manual_us(k);
  return clock_us(k);
}

// Monotonic wall time in microseconds, whatever the ticks do.
uint64_t wall_us() { return static_cast<uint64_t>(monotonic_ns() / 1000); }

// ---------------------------------------------------------- test clock ----

namespace test_clock {

namespace {

// Tell which created threads keep a step from settling.
void report_running(tick_t at) {
  std::fprintf(stderr,
               "kernel: test_clock: the step to tick %" PRIu64
               " did not settle within %d ms; still running:",
               at, static_cast<int>(settle_limit().count()));
  bool any = false;
  for (const auto& record : all_records()) {
    if (!record->counts() || record->asleep.load() || record->outside.load() > 0) continue;
    if (record->created) {
      std::lock_guard<std::mutex> lock(record->gate.m);
      if (record->start != StartState::kResumed || record->finished) continue;
    }
    const char* name = record->created ? record->name : record->counted_name.load();
    std::fprintf(stderr, " '%s'", name != nullptr ? name : record->name);
    any = true;
  }
  if (!any) std::fprintf(stderr, " (an interrupt delivery)");
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
}

// Wait until every created thread sleeps in a kernel wait (or an outside
// wait, or has ended) and, at the same time, no interrupt delivery is
// pending.
bool settle_at(tick_t at) {
  Kernel& k = kernel();
  const SteadyClock::time_point limit = SteadyClock::now() + settle_limit();
  for (;;) {
    int spins = 0;
    while (k.running.load() > 0) {
      if (SteadyClock::now() > limit) {
        report_running(at);
        return false;
      }
      if (++spins < 64) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
    interrupt_drain();
    // A thread that a delivery woke during the drain may already have made
    // the next interrupt deliverable and gone back to sleep: the drain does
    // not wait for that one, so settled is checked as one state.
    if (quiescent()) return true;
  }
}

void require_manual(const char* what) {
  if (current_record().counts()) {
    die("kernel: test_clock::%s from kernel thread '%s' (it would wait for itself)\n", what,
        current_record().name);
  }
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.clock_m);
  if (!k.manual) die("kernel: test_clock::%s while the ticks are not manual\n", what);
}

}  // namespace

// Stop the count; from here on only steps move it.
void enable() {
  Kernel& k = kernel();
  {
    std::lock_guard<std::mutex> lock(k.clock_m);
    if (k.manual) return;
    const int64_t now = monotonic_ns();
    k.manual_now = ticks_at(k, now);
    k.manual_base_ticks = k.manual_now;
    k.manual_base_us = static_cast<uint64_t>((now + k.clock_offset_ns.load()) / 1000);
    k.manual = true;
  }
  wake_all_waiting();  // timed sleeps now last until a step
}

// Back to the monotonic clock, going on from the stepped count.
void disable() {
  Kernel& k = kernel();
  {
    std::lock_guard<std::mutex> lock(k.clock_m);
    if (!k.manual) return;
    k.base_ticks = k.manual_now;
    k.base_ns = monotonic_ns();
    k.manual = false;
  }
  wake_all_waiting();
}

bool enabled() { return kernel().manual.load(); }

// Move the count to `tick`, deadline by deadline, settling at each.
bool advance_to(tick_t tick) {
  require_manual("advance_to");
  Kernel& k = kernel();
  if (!settle_at(now_ticks())) return false;
  for (;;) {
    tick_t now = 0;
    {
      std::lock_guard<std::mutex> lock(k.clock_m);
      now = k.manual_now;
    }
    const std::vector<std::shared_ptr<ThreadRecord>> records = all_records();
    tick_t next = std::max(now, tick);
    for (const auto& record : records) {
      const tick_t deadline = record->sleep_deadline.load();
      if (deadline > now && deadline < next) next = deadline;
    }
    {
      std::lock_guard<std::mutex> lock(k.clock_m);
      k.manual_now = next;
    }
    for (const auto& record : records) {
      if (record->sleep_deadline.load() <= next) wake_waiting(*record);
    }
    if (!settle_at(next)) return false;
    if (next >= tick) return true;
  }
}

bool step(tick_t ticks) { return advance_to(saturating_add(now_ticks(), ticks)); }

bool settle() {
  require_manual("settle");
  return settle_at(now_ticks());
}

void set_settle_limit_ms(uint32_t ms) { g_settle_limit_ms.store(ms); }

tick_t next_deadline() {
  const tick_t now = now_ticks();
  tick_t next = kNoDeadline;
  for (const auto& record : all_records()) {
    const tick_t deadline = record->sleep_deadline.load();
    if (deadline > now && deadline < next) next = deadline;
  }
  return next;
}

}  // namespace test_clock

// The calling thread waits outside the kernel (a socket, a host poll).
void outside_wait_begin() {
  ThreadRecord& self = current_record();
  if (self.outside.fetch_add(1) == 0 && self.counts()) kernel().running.fetch_sub(1);
}

void outside_wait_end() {
  ThreadRecord& self = current_record();
  if (self.outside.fetch_sub(1) == 1 && self.counts()) kernel().running.fetch_add(1);
}

}  // namespace plat
