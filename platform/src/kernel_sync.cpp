// platform/src/kernel_sync.cpp - the kernel's synchronisation primitives:
// mutex, counting semaphore, event flags, condition variable, and the
// scheduler lock that every kernel wait gives up while it sleeps.
//
// Context: any thread; ISRs and DSRs only post, set, signal or poll, never
// wait. The state of each primitive is guarded by the lock of its own
// WaitQueue (a mutex's owner word is also taken and let go atomically when
// nobody waits); a waiter sleeps on that queue, registered in its thread
// record so that thread_release and a change of the tick length can wake it.
//
// Depends on: kernel_internal.h (thread records, the wait machinery, the
// scheduler mutex of the kernel state), the C++ standard library and the
// Linux futex system call (the queues' sleeps).
//
// Limits: mutexes are not recursive and have no priority inheritance (a
// thread that locks a mutex it holds aborts the process); a semaphore count
// stops at its largest value; condition variable signals go to the oldest
// waiter first.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>

#include "kernel_internal.h"

namespace plat {

using namespace detail;

// ------------------------------------------------------- queue signal -----

namespace detail {

// Sleep until a notify after the caller (holding `lock`) looked, or `until`.
void QueueSignal::sleep(std::unique_lock<std::mutex>& lock, const SteadyClock::time_point* until) {
  const uint32_t seen = m_sequence.load();
  m_sleepers.fetch_add(1);
  lock.unlock();
  timespec limit{};
  if (until != nullptr) {
    // The steady clock is CLOCK_MONOTONIC, the clock of a bit-set wait.
    const int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(until->time_since_epoch()).count();
    limit.tv_sec = static_cast<time_t>(ns < 0 ? 0 : ns / 1000000000);
    limit.tv_nsec = static_cast<long>(ns < 0 ? 0 : ns % 1000000000);
  }
  // EAGAIN (a notify came first), EINTR and ETIMEDOUT all end the sleep.
  (void)syscall(SYS_futex, &m_sequence, FUTEX_WAIT_BITSET_PRIVATE, seen,
                until != nullptr ? &limit : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  m_sleepers.fetch_sub(1);
  lock.lock();
}

// Wake up to `how_many` sleepers; a sleeper about to sleep sees the new
// sequence and does not.
void QueueSignal::wake(int32_t how_many) {
  m_sequence.fetch_add(1);
  if (m_sleepers.load() == 0) return;
  (void)syscall(SYS_futex, &m_sequence, FUTEX_WAKE_PRIVATE, how_many, nullptr, nullptr, 0);
}

}  // namespace detail

// -------------------------------------------------------------- mutex -----

// The mutex's state is one word: the owner's handle in the low 32 bits and
// kWaiting while a thread sleeps (or is about to) for it. A free mutex is
// taken (the word goes from 0 to the owner), and one nobody waits for let
// go, by one atomic operation on the word; everything else happens under the
// queue's lock, and while kWaiting is set the word changes only there.
struct Mutex::Impl {
  static constexpr uint64_t kOwnerMask = 0xFFFFFFFFu;
  static constexpr uint64_t kWaiting = uint64_t{1} << 32;

  WaitQueue queue;
  std::atomic<uint64_t> word{0};
  uint32_t waiters = 0;  // threads asleep (or about to sleep) on the mutex, under queue.m

  static thread_handle owner_of(uint64_t w) { return static_cast<thread_handle>(w & kOwnerMask); }

  // Under queue.m, with kWaiting set while anyone waits: the free mutex
  // becomes the caller's.
  void take_locked(thread_handle self) {
    word.store(uint64_t{self} | (waiters != 0 ? kWaiting : 0));
  }

  // Under queue.m: a thread is about to sleep for the mutex.
  void add_waiter() {
    ++waiters;
    word.fetch_or(kWaiting);
  }

  // Under queue.m: a waiter ends its wait without the mutex.
  void drop_waiter() {
    if (--waiters == 0) word.fetch_and(~kWaiting);
  }

  bool free_now() const { return owner_of(word.load()) == 0; }

  // Take the mutex back after a condition wait: no release breaks this.
  void relock(ThreadRecord& self, SleepGuard& guard) {
    uint64_t expected = 0;
    if (word.compare_exchange_strong(expected, self.handle)) return;
    std::unique_lock<std::mutex> lock(queue.m);
    add_waiter();
    while (!free_now()) sleep_once(queue, lock, self, &guard, nullptr);
    --waiters;
    take_locked(self.handle);
  }
};

Mutex::Mutex() : m(std::make_unique<Impl>()) {}
Mutex::~Mutex() = default;

// Wait for the mutex and hold it.
bool Mutex::lock() {
  ThreadRecord& self = current_record();
  // A free mutex and no release pending: taken without a wait registration.
  uint64_t expected = 0;
  if (self.released.load()) {
    expected = m->word.load();
  } else if (m->word.compare_exchange_strong(expected, self.handle)) {
    return true;
  }
  if (Impl::owner_of(expected) == self.handle) {
    die("kernel: thread '%s' locks a mutex it already holds\n", self.name);
  }
  SleepGuard guard;
  WaitRegistration registration(self, m->queue);
  std::unique_lock<std::mutex> lock(m->queue.m);
  m->add_waiter();
  const WaitEnd end = sleep_on(m->queue, lock, self, guard, nullptr, Precedence::kReleaseFirst,
                               [&] { return m->free_now(); });
  if (end != WaitEnd::kReady) {
    m->drop_waiter();
    return false;
  }
  --m->waiters;
  m->take_locked(self.handle);
  return true;
}

// Hold the mutex if it is free, without waiting.
bool Mutex::try_lock() {
  const thread_handle self = current_record().handle;
  uint64_t expected = 0;
  if (m->word.compare_exchange_strong(expected, self)) return true;
  if ((expected & Impl::kWaiting) == 0) return false;  // held, nobody waits
  // Free for a moment while waiters are being woken: taken where they take
  // it, and still by an atomic step, since the last of them may have gone
  // meanwhile and handed the word back to the fast paths.
  std::lock_guard<std::mutex> lock(m->queue.m);
  uint64_t w = m->word.load();
  while (Impl::owner_of(w) == 0) {
    if (m->word.compare_exchange_weak(w, w | self)) return true;
  }
  return false;
}

// Let the mutex go; one waiter takes it.
void Mutex::unlock() {
  uint64_t w = m->word.load(std::memory_order_relaxed);
  while ((w & Impl::kWaiting) == 0) {
    if (m->word.compare_exchange_weak(w, 0)) return;
  }
  std::unique_lock<std::mutex> lock(m->queue.m);
  m->word.store(m->waiters != 0 ? Impl::kWaiting : 0);
  if (m->waiters != 0) unlock_then_wake(m->queue, lock, Wake::kOne);
}

// ----------------------------------------------------------- semaphore ----

struct Semaphore::Impl {
  WaitQueue queue;
  uint32_t count = 0;
  uint32_t waiters = 0;  // threads asleep (or about to sleep) for a count

  bool take(const tick_t* deadline) {
    ThreadRecord& self = current_record();
    {
      // A count there and no release pending: taken without a wait registration.
      std::lock_guard<std::mutex> lock(queue.m);
      if (count > 0 && !self.released.load()) {
        --count;
        return true;
      }
    }
    SleepGuard guard;
    WaitRegistration registration(self, queue);
    std::unique_lock<std::mutex> lock(queue.m);
    ++waiters;
    const WaitEnd end = sleep_on(queue, lock, self, guard, deadline, Precedence::kReleaseFirst,
                                 [&] { return count > 0; });
    --waiters;
    if (end != WaitEnd::kReady) return false;
    --count;
    return true;
  }
};

Semaphore::Semaphore(uint32_t initial) : m(std::make_unique<Impl>()) { m->count = initial; }
Semaphore::~Semaphore() = default;

// Take one count, waiting without limit.
bool Semaphore::wait() { return m->take(nullptr); }

// Take one count, waiting until the absolute tick `deadline` at most.
bool Semaphore::timed_wait(tick_t deadline) { return m->take(&deadline); }

// Take one count if there is one.
bool Semaphore::try_wait() {
  std::lock_guard<std::mutex> lock(m->queue.m);
  if (m->count == 0) return false;
  --m->count;
  return true;
}

// Add one count (it stops at the largest count rather than wrap to 0).
void Semaphore::post() { post(1); }

// Add several counts; waiters they may serve are woken together.
void Semaphore::post(uint32_t count) {
  if (count == 0) return;
  std::unique_lock<std::mutex> lock(m->queue.m);
  m->count = count > UINT32_MAX - m->count ? UINT32_MAX : m->count + count;
  if (m->waiters != 0) unlock_then_wake(m->queue, lock, count == 1 ? Wake::kOne : Wake::kAll);
}

// Current count.
uint32_t Semaphore::peek() const {
  std::lock_guard<std::mutex> lock(m->queue.m);
  return m->count;
}

// ---------------------------------------------------------- event flags ---

struct EventFlags::Impl {
  WaitQueue queue;
  uint32_t value = 0;

  bool satisfied(uint32_t pattern, uint32_t mode) const {
    return (mode & kOr) != 0 ? (value & pattern) != 0 : (value & pattern) == pattern;
  }

  uint32_t take(uint32_t pattern, uint32_t mode) {
    const uint32_t result = value;
    if ((mode & kClear) != 0) value &= ~pattern;
    return result;
  }

  uint32_t wait(uint32_t pattern, uint32_t mode, const tick_t* deadline) {
    ThreadRecord& self = current_record();
    SleepGuard guard;
    WaitRegistration registration(self, queue);
    std::unique_lock<std::mutex> lock(queue.m);
    const WaitEnd end = sleep_on(queue, lock, self, guard, deadline, Precedence::kReleaseFirst,
                                 [&] { return satisfied(pattern, mode); });
    return end == WaitEnd::kReady ? take(pattern, mode) : 0;
  }
};

EventFlags::EventFlags() : m(std::make_unique<Impl>()) {}
EventFlags::~EventFlags() = default;

// Set bits and wake the waiters whose condition now holds.
void EventFlags::set(uint32_t bits) {
  std::unique_lock<std::mutex> lock(m->queue.m);
  m->value |= bits;
  unlock_then_wake(m->queue, lock, Wake::kAll);
}

// Clear the bits given.
void EventFlags::clear(uint32_t bits) {
  std::lock_guard<std::mutex> lock(m->queue.m);
  m->value &= ~bits;
}

// Current flag word.
uint32_t EventFlags::peek() const {
  std::lock_guard<std::mutex> lock(m->queue.m);
  return m->value;
}

// Wait without limit for the pattern.
uint32_t EventFlags::wait(uint32_t pattern, uint32_t mode) {
  return m->wait(pattern, mode, nullptr);
}

// Wait for the pattern until the absolute tick `deadline` at most.
uint32_t EventFlags::timed_wait(uint32_t pattern, uint32_t mode, tick_t deadline) {
  return m->wait(pattern, mode, &deadline);
}

// Test for the pattern without waiting.
uint32_t EventFlags::poll(uint32_t pattern, uint32_t mode) {
  std::lock_guard<std::mutex> lock(m->queue.m);
  return m->satisfied(pattern, mode) ? m->take(pattern, mode) : 0;
}

// ---------------------------------------------------- condition variable --

struct CondVar::Impl {
  explicit Impl(Mutex& bound) : mutex(bound) {}

  struct Waiter {
    bool signaled = false;
    std::list<Waiter*>::iterator position;
  };

  Mutex& mutex;
  WaitQueue queue;
  std::list<Waiter*> waiters;  // oldest first

  bool wait(const tick_t* deadline) {
    ThreadRecord& self = current_record();
    SleepGuard guard;
    // A pending release ends the wait before the mutex is let go.
    if (self.released.exchange(false)) return false;
    bool signaled = false;
    {
      WaitRegistration registration(self, queue);
      std::unique_lock<std::mutex> lock(queue.m);
      Waiter waiter;
      waiters.push_back(&waiter);
      waiter.position = std::prev(waiters.end());
      mutex.unlock();
      // A signal handed to this waiter wins over a release that comes with
      // it, so that the signal is not lost; the release stays pending.
      const WaitEnd end = sleep_on(queue, lock, self, guard, deadline, Precedence::kConditionFirst,
                                   [&] { return waiter.signaled; });
      (void)end;
      // A signalled waiter was taken off the list by the signaller.
      signaled = waiter.signaled;
      if (!signaled) waiters.erase(waiter.position);
    }
    mutex.m->relock(self, guard);
    return signaled;
  }

  // Hand a signal to the oldest waiter(s), then let `lock` (of queue.m) go.
  void wake(size_t how_many, std::unique_lock<std::mutex>& lock) {
    bool any = false;
    while (how_many-- > 0 && !waiters.empty()) {
      waiters.front()->signaled = true;
      waiters.pop_front();
      any = true;
    }
    if (any) unlock_then_wake(queue, lock, Wake::kAll);
  }
};

CondVar::CondVar(Mutex& mutex) : m(std::make_unique<Impl>(mutex)) {}
CondVar::~CondVar() = default;

// Wait for a signal without limit.
bool CondVar::wait() { return m->wait(nullptr); }

// Wait for a signal until the absolute tick `deadline` at most.
bool CondVar::timed_wait(tick_t deadline) { return m->wait(&deadline); }

// Wake the oldest waiter.
void CondVar::signal() {
  std::unique_lock<std::mutex> lock(m->queue.m);
  m->wake(1, lock);
}

// Wake every waiter.
void CondVar::broadcast() {
  std::unique_lock<std::mutex> lock(m->queue.m);
  m->wake(SIZE_MAX, lock);
}

// ------------------------------------------------------ scheduler lock ----

namespace {

thread_local int t_scheduler_depth = 0;  // the calling thread's scheduler lock depth

}  // namespace

namespace detail {

// Take the scheduler lock back, at the depth given up, after a sleep.
SleepGuard::~SleepGuard() {
  if (m_savedDepth > 0) {
    kernel().scheduler_m.lock();
    t_scheduler_depth = m_savedDepth;
  }
}

// Called right before the thread sleeps, with the primitive's lock held.
void SleepGuard::before_sleep() {
  if (m_savedDepth == 0 && t_scheduler_depth > 0) {
    m_savedDepth = t_scheduler_depth;
    t_scheduler_depth = 0;
    kernel().scheduler_m.unlock();
  }
}

}  // namespace detail

// Take the scheduler lock (recursive per thread).
void scheduler_lock() {
  if (t_scheduler_depth == 0) kernel().scheduler_m.lock();
  ++t_scheduler_depth;
}

// Release one level of the scheduler lock; an unpaired call does nothing.
void scheduler_unlock() {
  if (t_scheduler_depth == 0) return;
  if (--t_scheduler_depth == 0) kernel().scheduler_m.unlock();
}

}  // namespace plat
