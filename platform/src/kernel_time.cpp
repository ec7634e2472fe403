// platform/src/kernel_time.cpp - the kernel's ticks: the tick count, the
// tick length a test may change, delays, and the deadlines of timed waits.
//
// Context: any thread. There is no tick thread: the count is worked out
// from the monotonic clock under the clock lock whenever it is read. A
// change of the tick length re-bases the count at the current tick and
// wakes every thread sleeping in a kernel wait, so that it re-times its
// sleep at once.
//
// Depends on: kernel_internal.h (the clock fields of the kernel state, the
// thread table, the wait machinery) and the C++ steady clock.
//
// Limits: the count starts at 0 when the kernel state is built (its first
// use); a tick lasts at least 1 us; a far deadline is slept in steps of at
// most one hour, re-reading the clock between them.
#include <algorithm>
#include <chrono>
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

}  // namespace

namespace detail {

// When the tick `deadline` begins on the monotonic clock, at the current
// tick length; nothing when it has begun already. Far deadlines are cut to
// one long sleep (the caller checks again).
std::optional<SteadyClock::time_point> deadline_time(tick_t deadline) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.clock_m);
  const int64_t now = monotonic_ns();
  if (deadline <= ticks_at(k, now)) return std::nullopt;
  const uint64_t ticks_from_base = deadline - k.base_ticks;
  int64_t at = now + kLongestSleepNs;
  if (ticks_from_base <= static_cast<uint64_t>(kLongestSleepNs) / k.tick_ns) {
    at = std::min(at, k.base_ns + static_cast<int64_t>(ticks_from_base * k.tick_ns));
  }
  return SteadyClock::time_point(std::chrono::nanoseconds(at));
}

}  // namespace detail

// Current tick count.
tick_t now_ticks() {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.clock_m);
  return ticks_at(k, monotonic_ns());
}

// Change the length of a tick; the count goes on from where it is, and every
// thread sleeping in a timed wait or a delay re-times its sleep at once.
void set_tick_microseconds(uint32_t us) {
  Kernel& k = kernel();
  if (us == 0) us = 1;
  {
    std::lock_guard<std::mutex> lock(k.clock_m);
    const int64_t now = monotonic_ns();
    k.base_ticks = ticks_at(k, now);
    k.base_ns = now;
    k.tick_ns = uint64_t{us} * 1000;
  }
  std::vector<std::shared_ptr<ThreadRecord>> records;
  {
    std::lock_guard<std::mutex> lock(k.threads_m);
    for (const ThreadSlot& slot : k.threads) {
      if (slot.record) records.push_back(slot.record);
    }
  }
  for (const auto& record : records) wake_waiting(*record);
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

// Monotonic wall time in microseconds.
uint64_t monotonic_us() { return static_cast<uint64_t>(monotonic_ns() / 1000); }

}  // namespace plat
