// platform/src/kernel_internal.h - the private state of the real-time kernel
// stand-in and the wait machinery its parts share: the time, thread,
// synchronisation and interrupt files (kernel_*.cpp) include it; it is not
// part of the platform's public headers.
//
// Context: any thread may call in, including code that runs from the static
// initialisers of other translation units before main() and from static
// destructors after it. All state lives in one Kernel built on first use by
// kernel() (a function-local static, defined in kernel_threads.cpp) and
// deliberately never destroyed, so that neither initialisation order nor
// destruction order of other files can reach it half-built or torn down.
//
// Depends on: the C++ standard library (mutexes, condition variables, the
// steady clock), the Linux futex system call (QueueSignal) and POSIX threads
// (thread identities and the thread-specific key whose destructor forgets a
// thread this layer did not create).
//
// How waits work: every blocking primitive owns one WaitQueue (a std::mutex
// and a QueueSignal, a condition variable on a futex word of its own). A
// waiting thread registers the queue in its thread record; thread_release
// and a change of the tick length notify that queue, so a wait can be broken
// or re-timed without polling. A thread that holds the scheduler lock gives
// it up while it sleeps in any kernel wait and takes it back (same depth)
// before the wait returns, so a DSR that needs the scheduler lock can wake
// it.
//
// Every sleep of a kernel wait goes through sleep_once and every wake of a
// queue through count_woken: the kernel keeps a count of the created threads
// that run (resumed, not ended, not asleep), and a wake counts the sleepers
// it wakes as running before it notifies them. So when the count is 0 no
// created thread runs or is about to, which is what a step of the manual
// ticks (plat::test_clock) waits for.
//
// Limits: handles carry a 16-bit slot index, so a table holds at most 65535
// live entries.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/PlatformOptions.h"
#include "platform/kernel.h"

namespace plat::detail {

using SteadyClock = std::chrono::steady_clock;

// Handles: slot index in the low 16 bits (never 0), generation above it.
constexpr uint32_t kIndexBits = 16;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr uint32_t kMaxSlots = kIndexMask;  // slots 1..65535
// A freed slot is reused only once this many freed slots are queued (or the
// table is full), so a stale handle does not come back quickly.
constexpr size_t kReuseAfterFreed = NV_PLAT_HANDLE_REUSE_AFTER_FREED;

inline int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

// Print a firmware bug on stderr and end the process.
[[noreturn]] void die(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The condition variable of a WaitQueue: its waiters sleep on a futex word
// that every notify bumps, and a notify makes a system call only while some
// thread sleeps. Unlike the C library's condition variable it leaves the
// queue's lock as a plain lock when a waiter takes it back, so letting that
// lock go later wakes nobody in vain. Same use as std::condition_variable:
// wait with the lock held; the lock is held again on return; a return may
// be spurious.
class QueueSignal {
 public:
  QueueSignal() = default;
  QueueSignal(const QueueSignal&) = delete;
  QueueSignal& operator=(const QueueSignal&) = delete;

  void wait(std::unique_lock<std::mutex>& lock) { sleep(lock, nullptr); }
  template <typename Ready>
  void wait(std::unique_lock<std::mutex>& lock, Ready ready) {
    while (!ready()) sleep(lock, nullptr);
  }
  std::cv_status wait_until(std::unique_lock<std::mutex>& lock, SteadyClock::time_point until) {
    sleep(lock, &until);
    return SteadyClock::now() >= until ? std::cv_status::timeout : std::cv_status::no_timeout;
  }
  void notify_one() { wake(1); }
  void notify_all() { wake(INT32_MAX); }

 private:
  void sleep(std::unique_lock<std::mutex>& lock, const SteadyClock::time_point* until);
  void wake(int32_t how_many);

  std::atomic<uint32_t> m_sequence{0};  // the futex word
  std::atomic<uint32_t> m_sleepers{0};
};

// A lock and a condition variable that the waiters of one primitive share.
// A wake is given after the lock is let go (unlock_then_wake), so that the
// woken waiter finds the lock free instead of blocking on it once more; the
// queue therefore outlives every wake still on its way.
struct WaitQueue {
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  ~WaitQueue() {
    while (waking.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }

  std::mutex m;
  QueueSignal cv;
  std::atomic<uint32_t> waking{0};  // wakes given after the lock was let go, not yet done

  // Manual ticks (plat::test_clock): created threads asleep on this queue
  // that no wake has counted as running again yet, and the number of wakes
  // that did (under m). A wake moves the sleepers to the kernel's running
  // count before it notifies, so a woken thread is never seen asleep.
  uint32_t counted_sleepers = 0;
  uint64_t wake_generation = 0;
};

enum class Wake { kOne, kAll };

// Counts the created threads asleep on `queue` as running again (its lock
// held) before they are notified; true when there were any, and then every
// waiter must be notified (which of them one notify would reach is unknown).
bool count_woken(WaitQueue& queue);

// Lets the queue's lock go, then wakes one waiter or all of them. The wake is
// counted while the lock is still held: whoever takes the lock next (the
// waiter that then ends the primitive) sees it, and the queue's destructor
// waits for it.
inline void unlock_then_wake(WaitQueue& queue, std::unique_lock<std::mutex>& lock, Wake whom) {
  if (count_woken(queue)) whom = Wake::kAll;
  queue.waking.fetch_add(1, std::memory_order_relaxed);
  lock.unlock();
  if (whom == Wake::kOne) {
    queue.cv.notify_one();
  } else {
    queue.cv.notify_all();
  }
  queue.waking.fetch_sub(1, std::memory_order_release);
}

enum class StartState { kSuspended, kResumed, kDiscarded };

struct ThreadRecord {
  thread_handle handle = 0;
  const char* name = "";  // interned: valid for the life of the process
  std::atomic<int> priority{0};
  bool created = false;  // by thread_create; false for a foreign thread
  thread_entry entry = nullptr;
  uintptr_t data = 0;

  // Life cycle, under gate.m.
  WaitQueue gate;
  StartState start = StartState::kSuspended;
  bool finished = false;
  bool has_os_thread = false;
  pthread_t os_thread{};
  std::atomic<bool> deleting{false};

  // Release: the sticky flag, and the queue the thread sleeps on (under
  // wait_m) so that a release or a tick change can wake it.
  std::atomic<bool> released{false};
  std::mutex wait_m;
  WaitQueue* waiting_on = nullptr;

  WaitQueue sleep;  // what delay() sleeps on

  // Manual ticks: the tick a timed sleep of this thread ends at (all ones
  // while it is not in one), and whether it sleeps in a kernel wait or has
  // declared an outside wait (for the message of a step that does not settle).
  std::atomic<tick_t> sleep_deadline{~tick_t{0}};
  std::atomic<bool> asleep{false};
  std::atomic<int> outside{0};

  // A foreign thread that counts in steps as a created one does
  // (counted_in_steps_begin), set and cleared by the thread itself, and the
  // name a step that does not settle gives it.
  std::atomic<bool> counted{false};
  std::atomic<const char*> counted_name{nullptr};

  // Whether the manual ticks count this thread (read by the thread itself,
  // or by a step after `counted`).
  bool counts() const { return created || counted.load(); }
};

struct ThreadSlot {
  std::shared_ptr<ThreadRecord> record;
  uint16_t generation = 0;
};

struct VectorState {
  bool level = false;       // the line is asserted
  bool edge = false;        // an edge is latched
  bool masked = true;       // vectors start masked, as after a reset
  bool in_service = false;  // delivered and not yet acknowledged
  uint32_t attached = 0;    // interrupt object slot, 0 = none
  uint64_t begun = 0;       // deliveries started
  uint64_t done = 0;        // deliveries finished (ISR and DSR, or skipped)
};

struct InterruptObject {
  bool used = false;
  uint16_t generation = 0;
  uint32_t vector = 0;
  int priority = 0;
  uintptr_t data = 0;
  isr_fn isr = nullptr;
  dsr_fn dsr = nullptr;
};

struct Kernel {
  Kernel() {
    base_ns = monotonic_ns();
    threads.resize(1);  // slot 0 is never used: handle 0 means none
    interrupt_objects.resize(1);
    pthread_key_create(&foreign_key, &forget_foreign_thread);
  }

  static void forget_foreign_thread(void* record);

  // Ticks.
  std::mutex clock_m;
  int64_t base_ns = 0;
  tick_t base_ticks = 0;
  uint64_t tick_ns = uint64_t{kDefaultTickMicroseconds} * 1000;
  // Added to the steady clock's nanoseconds for monotonic_us() (set by
  // set_clock_start); atomic for the lock-free reading.
  std::atomic<int64_t> clock_offset_ns{0};

  // Manual ticks (plat::test_clock), under clock_m: the count stands at
  // manual_now; monotonic_us() reads manual_base_us plus the ticks stepped
  // since manual_base_ticks at the tick length. `manual` is atomic as well,
  // so that monotonic_us() and test_clock::enabled() can see without the
  // lock that the ticks are not manual.
  std::atomic<bool> manual{false};
  tick_t manual_now = 0;
  tick_t manual_base_ticks = 0;
  uint64_t manual_base_us = 0;

  // Created threads (and foreign ones counted in steps) that run: resumed,
  // not finished, and not asleep in a kernel wait or declared in an outside
  // wait. A step of the manual clock
  // returns once it is 0. Signed: a wake counts a sleeper before the
  // sleeper's own bookkeeping ends.
  std::atomic<int64_t> running{0};
  std::atomic<bool> step_active{false};

  // Threads.
  std::mutex threads_m;
  std::vector<ThreadSlot> threads;
  std::deque<uint32_t> free_threads;
  size_t created_threads = 0;
  pthread_key_t foreign_key{};

  std::mutex names_m;
  std::set<std::string, std::less<>> names;

  // Scheduler lock and interrupt disable; each thread keeps its own depth.
  std::mutex scheduler_m;
  std::mutex interrupts_m;

  // Interrupt controller.
  std::mutex irq_m;
  std::condition_variable irq_work;      // the delivery thread waits here
  std::condition_variable irq_progress;  // drain and detach wait here
  std::array<VectorState, kVectorCount> vectors{};
  std::vector<InterruptObject> interrupt_objects;
  std::deque<uint32_t> free_interrupt_objects;
  bool delivery_started = false;
  uint32_t delivering = 0;  // object slot whose ISR or DSR runs now
  uint64_t controlled = 0;  // vectors whose mask a controller hook holds (under irq_m)

  // The board's interrupt controller hook. Calls into it are made under
  // hook_m shared (never under irq_m), so that removing it (exclusive) waits
  // for them while calls from several threads still run side by side.
  std::shared_mutex hook_m;
  InterruptControllerHook* hook = nullptr;
  uint64_t hook_vectors = 0;
};

// The kernel state, built on first use and never destroyed.
Kernel& kernel();

inline uint32_t make_handle(uint32_t index, uint16_t generation) {
  return (uint32_t{generation} << kIndexBits) | index;
}

// Pick a slot index from a table of slots: a fresh one while the table can
// grow and few slots are free, else the oldest freed one. 0 when full.
template <typename Slots>
uint32_t take_slot(Slots& slots, std::deque<uint32_t>& free) {
  if (!free.empty() && (free.size() >= kReuseAfterFreed || slots.size() > kMaxSlots)) {
    const uint32_t index = free.front();
    free.pop_front();
    return index;
  }
  if (slots.size() > kMaxSlots) return 0;
  slots.emplace_back();
  return static_cast<uint32_t>(slots.size() - 1);
}

// The record of the calling thread; a foreign thread gets one on first use
// (kernel_threads.cpp).
ThreadRecord& current_record();

// Manual ticks: no counted thread runs and no interrupt is deliverable or in
// delivery, read as one state (kernel_interrupts.cpp).
bool quiescent();

// When the tick `deadline` begins on the monotonic clock, at the current
// tick length; nothing when it has begun already. Far deadlines are cut to
// one long sleep (the caller checks again). In kernel_time.cpp.
std::optional<SteadyClock::time_point> deadline_time(tick_t deadline);

// ---------------------------------------------------------------- waits ----

// Gives up the caller's scheduler lock while it sleeps in a kernel wait and
// takes it back, at the same depth, when the guard ends. Declare it before
// any internal lock so that it ends after them. Defined with the scheduler
// lock, whose per-thread depth it saves (kernel_sync.cpp).
class SleepGuard {
 public:
  SleepGuard() = default;
  SleepGuard(const SleepGuard&) = delete;
  SleepGuard& operator=(const SleepGuard&) = delete;
  ~SleepGuard();

  // Called right before the thread sleeps, with the primitive's lock held.
  void before_sleep();

 private:
  int m_savedDepth = 0;
};

// Marks the calling thread as sleeping on a queue for the length of a wait,
// so that thread_release and a tick change can wake it.
class WaitRegistration {
 public:
  WaitRegistration(ThreadRecord& self, WaitQueue& queue) : m_self(self) {
    std::lock_guard<std::mutex> lock(m_self.wait_m);
    m_self.waiting_on = &queue;
  }
  WaitRegistration(const WaitRegistration&) = delete;
  WaitRegistration& operator=(const WaitRegistration&) = delete;
  ~WaitRegistration() {
    std::lock_guard<std::mutex> lock(m_self.wait_m);
    m_self.waiting_on = nullptr;
  }

 private:
  ThreadRecord& m_self;
};

// Wake the queue a thread sleeps on, if any.
inline void wake_waiting(ThreadRecord& record) {
  std::lock_guard<std::mutex> lock(record.wait_m);
  if (record.waiting_on != nullptr) {
    std::lock_guard<std::mutex> queue_lock(record.waiting_on->m);
    count_woken(*record.waiting_on);
    record.waiting_on->cv.notify_all();
  }
}

// One sleep of the calling thread on `queue` (its lock `lock` held) until it
// is notified or the absolute tick `deadline` (nullptr: none) comes; false,
// without sleeping, when the deadline has come already. A created thread is
// counted as not running while it sleeps (manual ticks). The caller checks
// its condition again after any return. `guard` (may be null) gives up the
// scheduler lock for the sleep.
bool sleep_once(WaitQueue& queue, std::unique_lock<std::mutex>& lock, ThreadRecord& self,
                SleepGuard* guard, const tick_t* deadline);

enum class WaitEnd { kReady, kReleased, kTimedOut };

// Which comes first when both hold: a pending release, or the condition
// (used where the condition was handed to this very waiter, so it must not
// be lost).
enum class Precedence { kReleaseFirst, kConditionFirst };

// Sleep on `queue` (its lock `lock` held, the caller registered) until
// `ready()` holds, the caller is released or the absolute tick `deadline`
// (nullptr: none) has come.
template <typename Ready>
WaitEnd sleep_on(WaitQueue& queue, std::unique_lock<std::mutex>& lock, ThreadRecord& self,
                 SleepGuard& guard, const tick_t* deadline, Precedence precedence, Ready ready) {
  for (;;) {
    if (precedence == Precedence::kConditionFirst && ready()) return WaitEnd::kReady;
    if (self.released.exchange(false)) {
      // A wake-up meant for another waiter may have come to this one.
      if (ready()) queue.cv.notify_one();
      return WaitEnd::kReleased;
    }
    if (ready()) return WaitEnd::kReady;
    if (!sleep_once(queue, lock, self, &guard, deadline)) return WaitEnd::kTimedOut;
  }
}

}  // namespace plat::detail
