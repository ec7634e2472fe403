// tests/platform/kernel_test.cpp - the kernel stand-in: suspended thread
// creation and deletion, handles and names, ticks and their scale, timed
// waits, thread_release on every kind of wait, event flags, condition
// variables, semaphores, the scheduler lock seen by DSRs, interrupt delivery
// (ISR then DSR, level and edge lines, masking, detach, drain) and a bounded
// stress of all of them together.
//
// Nothing here sleeps to wait: waits are kernel timed waits to a deadline
// ten seconds away (a test watchdog), interrupt_drain, or, where a kernel
// wait would give up the scheduler lock, a bounded spin on an atomic. Every
// test runs with a 1 ms tick and checks that no kernel thread leaked.

#include "platform/kernel.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace plat;

constexpr uint32_t kTestTickMicroseconds = 1000;

// An absolute tick `seconds` of real time from now, at the current scale.
tick_t within(uint64_t seconds = 10) {
  return now_ticks() + seconds * 1000000 / tick_microseconds();
}

// Bounded busy wait, for the few places where a kernel wait would give up
// the scheduler lock that the test means to keep.
template <typename Condition>
bool spin_until(Condition condition) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// A kernel thread running a lambda; created suspended, deleted (joined) by
// join() or the destructor. join() waits ten seconds for the body to end; a
// thread still blocked then is a test failure, and it is released so that
// the test ends with its assertions rather than in a hang.
class TestThread {
 public:
  explicit TestThread(std::function<void()> body, const char* name = "test thread",
                      int priority = 10, size_t stack_bytes = 8192)
      : m_body(std::move(body)) {
    m_handle = thread_create(priority, &TestThread::entry, reinterpret_cast<uintptr_t>(this), name,
                             stack_bytes);
  }
  ~TestThread() { join(); }
  TestThread(const TestThread&) = delete;
  TestThread& operator=(const TestThread&) = delete;

  void start() {
    thread_resume(m_handle);
    m_started = true;
  }
  void join() {
    if (m_handle == 0) return;
    if (m_started && !m_finished.timed_wait(within())) {
      ADD_FAILURE() << "thread '" << thread_name(m_handle) << "' did not end";
      thread_release(m_handle);
    }
    thread_delete(m_handle);
    m_handle = 0;
  }
  thread_handle handle() const { return m_handle; }

 private:
  static void entry(uintptr_t data) {
    TestThread& self = *reinterpret_cast<TestThread*>(data);
    self.m_body();
    self.m_finished.post();
  }

  std::function<void()> m_body;
  Semaphore m_finished{0};
  bool m_started = false;
  thread_handle m_handle = 0;
};

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_threadsBefore = thread_count();
    set_tick_microseconds(kTestTickMicroseconds);
  }
  void TearDown() override {
    set_tick_microseconds(kDefaultTickMicroseconds);
    EXPECT_EQ(m_threadsBefore, thread_count()) << "a kernel thread leaked";
  }

 private:
  size_t m_threadsBefore = 0;
};

// ------------------------------------------------- static initialisation --

// Built by this file's static initialiser, before main: the firmware builds
// its logger, tree lock and suspended thread objects the same way, so the
// kernel must work before its own file's initialisers may have run.
struct StaticStart {
  Semaphore started{0};
  thread_handle handle = 0;
  thread_handle self_before_main = 0;
  bool started_before_main = false;

  StaticStart() {
    self_before_main = thread_self();
    handle = thread_create(
        15, [](uintptr_t s) { reinterpret_cast<Semaphore*>(s)->post(); },
        reinterpret_cast<uintptr_t>(&started), "Static Thread", 8192);
    thread_resume(handle);
    started_before_main = started.timed_wait(now_ticks() + ms_to_ticks(10000));
  }
  // Deleted by the matching static destructor, as the firmware's objects are.
  ~StaticStart() { thread_delete(handle); }
};
StaticStart g_staticStart;

TEST(StaticInitialisation, ThreadsAndWaitsWorkBeforeMain) {
  ASSERT_NE(0u, g_staticStart.handle);
  EXPECT_TRUE(g_staticStart.started_before_main);
  EXPECT_STREQ("Static Thread", thread_name(g_staticStart.handle));
  EXPECT_EQ(g_staticStart.self_before_main, thread_self());
}

// ------------------------------------------------------------- threads ----

using ThreadTest = KernelTest;

TEST_F(ThreadTest, EntryRunsOnlyAfterResumeAndStartHandshakeSeesItRunning) {
  std::atomic<bool> ran{false};
  Semaphore started(0);
  TestThread thread([&] {
    ran = true;
    started.post();
  });
  ASSERT_NE(0u, thread.handle());

  // Suspended: twenty ticks pass without the entry running.
  EXPECT_FALSE(started.timed_wait(now_ticks() + 20));
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(thread_finished(thread.handle()));

  // The start handshake: resume, then wait for the started post.
  thread.start();
  thread_resume(thread.handle());  // a second resume changes nothing
  ASSERT_TRUE(started.timed_wait(within()));
  EXPECT_TRUE(ran.load());
  thread.join();
}

TEST_F(ThreadTest, NeverResumedThreadIsDeletedWithoutRunning) {
  const size_t before = thread_count();
  std::atomic<bool> ran{false};
  const thread_handle h = thread_create(
      5, [](uintptr_t flag) { reinterpret_cast<std::atomic<bool>*>(flag)->store(true); },
      reinterpret_cast<uintptr_t>(&ran), "Never Resumed", 8192);
  ASSERT_NE(0u, h);
  EXPECT_EQ(before + 1, thread_count());

  thread_delete(h);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(before, thread_count());
  EXPECT_TRUE(thread_finished(h));
  EXPECT_STREQ("", thread_name(h)) << "a deleted handle must be unknown";
}

TEST_F(ThreadTest, KeepsFullNameAndPriorityAndGivesTheOsFifteenCharacters) {
  char os_name[32] = {};
  thread_handle seen_self = 0;
  TestThread thread(
      [&] {
        pthread_getname_np(pthread_self(), os_name, sizeof os_name);
        seen_self = thread_self();
      },
      "Power Down Monitor Thread", 10);
  const thread_handle h = thread.handle();
  EXPECT_STREQ("Power Down Monitor Thread", thread_name(h));
  EXPECT_EQ(10, thread_priority(h));
  thread_set_priority(h, 3);
  EXPECT_EQ(3, thread_priority(h));

  thread.start();
  thread.join();
  EXPECT_STREQ("Power Down Moni", os_name);
  EXPECT_EQ(h, seen_self);

  EXPECT_STREQ("", thread_name(0));
  EXPECT_EQ(-1, thread_priority(0));
  EXPECT_EQ(-1, thread_priority(h)) << "deleted";
}

TEST_F(ThreadTest, StackIsAtLeastTheRequestAndNeverBelowTheMinimum) {
  struct StackCase {
    size_t requested;
    size_t at_least;
  };
  for (const StackCase& c : {StackCase{4096, kMinimumStackBytes},
                             StackCase{80000, kMinimumStackBytes}, StackCase{1 << 20, 1 << 20}}) {
    size_t actual = 0;
    TestThread thread(
        [&] {
          pthread_attr_t attributes;
          if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstacksize(&attributes, &actual);
            pthread_attr_destroy(&attributes);
          }
        },
        "stack", 10, c.requested);
    thread.start();
    thread.join();
    EXPECT_GE(actual, c.at_least) << "requested " << c.requested;
  }
}

TEST_F(ThreadTest, ForeignThreadHasAStableHandleThatEndsWithIt) {
  const thread_handle main_handle = thread_self();
  EXPECT_NE(0u, main_handle);
  EXPECT_EQ(main_handle, thread_self());
  EXPECT_GE(thread_priority(main_handle), 0);

  const size_t before = thread_count();
  thread_handle other = 0;
  thread_handle other_again = 0;
  std::thread foreign([&] {
    other = thread_self();
    other_again = thread_self();
  });
  foreign.join();
  EXPECT_NE(0u, other);
  EXPECT_EQ(other, other_again);
  EXPECT_NE(main_handle, other);
  EXPECT_EQ(-1, thread_priority(other)) << "a foreign thread's record ends with the thread";
  EXPECT_EQ(before, thread_count()) << "foreign threads are not counted as created";
}

TEST_F(ThreadTest, HandlesOfDeletedThreadsAreNotReusedSoon) {
  std::vector<thread_handle> seen;
  for (int i = 0; i < 8; ++i) {
    TestThread thread([] {});
    seen.push_back(thread.handle());
  }
  for (size_t i = 0; i < seen.size(); ++i) {
    for (size_t j = i + 1; j < seen.size(); ++j) EXPECT_NE(seen[i], seen[j]);
    EXPECT_EQ(-1, thread_priority(seen[i]));
    thread_release(seen[i]);  // a stale handle is ignored
    thread_resume(seen[i]);
  }
}

// Deleting a running thread, or a thread deleting itself, is a firmware
// bug that must stop the process loudly with the thread's name.
class ThreadDeathTest : public KernelTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    KernelTest::SetUp();
  }
};

TEST_F(ThreadDeathTest, ThreadDeletingItselfAborts) {
  EXPECT_DEATH(
      {
        TestThread thread([] { thread_delete(thread_self()); }, "Self Deleter");
        thread.start();
        thread.join();
      },
      "kernel: deleting running thread 'Self Deleter'");
}

TEST_F(ThreadDeathTest, DeletingARunningThreadAbortsAfterABoundedWait) {
  EXPECT_DEATH(
      {
        Semaphore never(0);
        const thread_handle h = thread_create(
            5, [](uintptr_t s) { reinterpret_cast<Semaphore*>(s)->wait(); },
            reinterpret_cast<uintptr_t>(&never), "KeepAlive Thread", 8192);
        thread_resume(h);
        thread_delete(h);
      },
      "kernel: deleting running thread 'KeepAlive Thread'");
}

TEST_F(ThreadDeathTest, LockingAHeldMutexAgainAborts) {
  EXPECT_DEATH(
      {
        Mutex mutex;
        EXPECT_TRUE(mutex.lock());
        (void)mutex.lock();
      },
      "locks a mutex it already holds");
}

// ---------------------------------------------------------------- time ----

using TimeTest = KernelTest;

TEST_F(TimeTest, TickCountStaysContinuousAcrossScaleChanges) {
  set_tick_microseconds(1);
  EXPECT_EQ(1u, tick_microseconds());
  ASSERT_TRUE(delay(5000));
  const uint64_t started_us = monotonic_us();
  const tick_t before = now_ticks();
  EXPECT_GE(before, 5000u);
  // Lengthening the tick goes on from the count reached: without re-basing
  // the count would fall back to the elapsed time counted in long ticks.
  set_tick_microseconds(10000);
  EXPECT_EQ(10000u, tick_microseconds());
  const tick_t after = now_ticks();
  const uint64_t elapsed_us = monotonic_us() - started_us;
  EXPECT_GE(after, before);
  // At most one 1-us tick per microsecond before the change, and at most one
  // 10-ms tick begun after it.
  EXPECT_LE(after - before, elapsed_us + 1);

  set_tick_microseconds(0);
  EXPECT_EQ(1u, tick_microseconds());
  EXPECT_GE(now_ticks(), after);
}

TEST_F(TimeTest, ClockStartSetsTheCountAndTheMicrosecondsTogether) {
  const tick_t start = tick_t{1} << 32;
  ASSERT_TRUE(set_clock_start(start));
  const tick_t ticks = now_ticks();
  const uint64_t us = monotonic_us();
  EXPECT_GE(ticks, start);
  EXPECT_LT(ticks, start + 10 * 1000 * 1000 / kTestTickMicroseconds) << "ten seconds at most";
  EXPECT_GE(us, start * kTestTickMicroseconds);
  EXPECT_LT(us, (ticks + 1) * kTestTickMicroseconds + 10 * 1000 * 1000);

  // A start the 64-bit counts could not hold, and one under manual ticks,
  // change nothing.
  const tick_t too_far = kMaxClockStartSeconds * 1000000 / kTestTickMicroseconds + 1;
  EXPECT_FALSE(set_clock_start(too_far));
  EXPECT_LT(now_ticks(), too_far);
  {
    test_clock::ManualTicks manual;
    EXPECT_FALSE(set_clock_start(0));
  }
  EXPECT_GE(now_ticks(), start);
}

// Releases a kernel thread stuck in a wait after ten seconds of wall time:
// the watchdog of tests whose fault is a timed wait that does not end, which
// cannot be watched by a timed kernel wait.
class WallWatchdog {
 public:
  explicit WallWatchdog(thread_handle watched)
      : m_thread([this, watched] {
          std::unique_lock<std::mutex> lock(m_mutex);
          if (!m_done.wait_for(lock, std::chrono::seconds(10), [this] { return m_ended; })) {
            m_fired = true;
            thread_release(watched);
          }
        }) {}
  // True when the watched wait had to be released.
  bool end() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_ended = true;
    }
    m_done.notify_one();
    m_thread.join();
    return m_fired;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_done;
  bool m_ended = false;
  bool m_fired = false;
  std::thread m_thread;
};

// Each kind of timed wait, run once to a deadline 5 ticks away, with the
// clock as started by the process, past one hour of uptime, and across the
// wrap of a 32-bit tick count.
enum class TimedKind { kSemaphore, kEventFlags, kCondVar, kDelay };

struct TimedCase {
  TimedKind kind;
  uint32_t tick_us;
  tick_t start;  // 0: the process's own count
};

constexpr tick_t kPastAnHour(uint32_t tick_us) { return uint64_t{3601} * 1000000 / tick_us; }
constexpr tick_t kBefore32BitWrap = (tick_t{1} << 32) - 2;

std::string timed_case_name(const ::testing::TestParamInfo<TimedCase>& info) {
  static const char* const kNames[] = {"Semaphore", "EventFlags", "CondVar", "Delay"};
  return std::string(kNames[static_cast<int>(info.param.kind)]) + "Tick" +
         std::to_string(info.param.tick_us) + "us" +
         (info.param.start == 0 ? std::string() : "From" + std::to_string(info.param.start));
}

class TimedWaitTable : public KernelTest, public ::testing::WithParamInterface<TimedCase> {};

TEST_P(TimedWaitTable, EndsNotBeforeTheDeadlineTickAtTheCurrentScale) {
  set_tick_microseconds(GetParam().tick_us);
  if (GetParam().start != 0) {
    ASSERT_TRUE(set_clock_start(GetParam().start));
  }
  WallWatchdog watchdog(thread_self());
  Semaphore semaphore(0);
  EventFlags flags;
  Mutex mutex;
  CondVar condition(mutex);

  const uint64_t started_us = monotonic_us();
  const tick_t deadline = now_ticks() + 5;
  bool result = true;
  switch (GetParam().kind) {
    case TimedKind::kSemaphore:
      result = semaphore.timed_wait(deadline);
      break;
    case TimedKind::kEventFlags:
      result = flags.timed_wait(1, EventFlags::kOr, deadline) != 0;
      break;
    case TimedKind::kCondVar:
      ASSERT_TRUE(mutex.lock());
      result = condition.timed_wait(deadline);
      EXPECT_FALSE(mutex.try_lock()) << "the mutex is held again after a time-out";
      mutex.unlock();
      break;
    case TimedKind::kDelay:
      result = !delay(5);  // true = the full sleep passed
      break;
  }
  EXPECT_FALSE(watchdog.end()) << "the wait did not end at its deadline";
  EXPECT_FALSE(result);
  EXPECT_GE(now_ticks(), deadline);
  // Started somewhere inside a tick: at least four whole ticks of real time.
  EXPECT_GE(monotonic_us() - started_us, 4u * GetParam().tick_us);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TimedWaitTable,
                         ::testing::Values(TimedCase{TimedKind::kSemaphore, 1000, 0},
                                           TimedCase{TimedKind::kSemaphore, 4000, 0},
                                           TimedCase{TimedKind::kEventFlags, 1000, 0},
                                           TimedCase{TimedKind::kEventFlags, 4000, 0},
                                           TimedCase{TimedKind::kCondVar, 1000, 0},
                                           TimedCase{TimedKind::kCondVar, 4000, 0},
                                           TimedCase{TimedKind::kDelay, 1000, 0},
                                           TimedCase{TimedKind::kDelay, 4000, 0}),
                         timed_case_name);

INSTANTIATE_TEST_SUITE_P(
    LongUptime, TimedWaitTable,
    ::testing::Values(TimedCase{TimedKind::kSemaphore, 1000, kPastAnHour(1000)},
                      TimedCase{TimedKind::kSemaphore, 4000, kPastAnHour(4000)},
                      TimedCase{TimedKind::kEventFlags, 1000, kPastAnHour(1000)},
                      TimedCase{TimedKind::kCondVar, 1000, kPastAnHour(1000)},
                      TimedCase{TimedKind::kDelay, 1000, kPastAnHour(1000)},
                      TimedCase{TimedKind::kSemaphore, 1000, kBefore32BitWrap},
                      TimedCase{TimedKind::kDelay, 1000, kBefore32BitWrap}),
    timed_case_name);

TEST_F(TimeTest, DeadlineAlreadyPassedPolls) {
  Semaphore semaphore(1);
  EXPECT_TRUE(semaphore.timed_wait(0));
  EXPECT_FALSE(semaphore.timed_wait(now_ticks()));
  EventFlags flags;
  flags.set(4);
  EXPECT_EQ(4u, flags.timed_wait(4, EventFlags::kAnd, 0));
}

// A waiter that sleeps at a long tick must re-time its sleep when the tick
// is shortened, as every delay and time-out obeys the scale at once.
TEST_F(TimeTest, ShorterTickWakesSleepersEarlier) {
  set_tick_microseconds(10000);
  Semaphore ready(0);
  Semaphore never(0);
  Semaphore done(0);
  std::atomic<bool> result{true};
  TestThread sleeper([&] {
    ready.post();
    result = never.timed_wait(now_ticks() + 100000);  // 1000 s at 10 ms
    done.post();
  });
  sleeper.start();
  ASSERT_TRUE(ready.timed_wait(within()));
  set_tick_microseconds(1);  // 100000 ticks are now 0.1 s
  ASSERT_TRUE(done.timed_wait(within()));
  EXPECT_FALSE(result.load());
}

// ------------------------------------------------------------- release ----

// One blocking wait of each kind, without a time limit.
enum class WaitKind { kSemaphore, kEventFlags, kCondVar, kMutex, kDelay };

std::string wait_kind_name(const ::testing::TestParamInfo<WaitKind>& info) {
  static const char* const kNames[] = {"Semaphore", "EventFlags", "CondVar", "Mutex", "Delay"};
  return kNames[static_cast<int>(info.param)];
}

struct Waitables {
  Semaphore semaphore{0};
  EventFlags flags;
  Mutex mutex;
  CondVar condition{mutex};
  bool signalled = false;  // under mutex
  bool held_after_condition_wait = false;
  Mutex contended;  // held by the test while the thread waits for it

  // What the waiting thread does before it waits (so that the wait under
  // test is its first blocking call).
  void prepare(WaitKind kind) {
    if (kind == WaitKind::kCondVar) {
      EXPECT_TRUE(mutex.lock());
    }
  }

  // Wait once; true when the wait got what it waited for.
  bool wait(WaitKind kind) {
    switch (kind) {
      case WaitKind::kSemaphore:
        return semaphore.wait();
      case WaitKind::kEventFlags:
        return flags.wait(1, EventFlags::kAnd) != 0;
      case WaitKind::kCondVar: {
        bool ok = true;
        while (ok && !signalled) ok = condition.wait();
        // Held again on a broken wait, too.
        held_after_condition_wait = !mutex.try_lock();
        mutex.unlock();
        return ok;
      }
      case WaitKind::kMutex:
        if (!contended.lock()) return false;
        contended.unlock();
        return true;
      case WaitKind::kDelay:
        return delay(~tick_t{0} / 2);
    }
    return false;
  }
};

class ReleaseTable : public KernelTest, public ::testing::WithParamInterface<WaitKind> {};

TEST_P(ReleaseTable, ReleasedWaiterReturnsFalse) {
  Waitables w;
  ASSERT_TRUE(w.contended.lock());
  Semaphore ready(0);
  Semaphore done(0);
  std::atomic<bool> result{true};
  TestThread waiter([&] {
    w.prepare(GetParam());
    ready.post();
    result = w.wait(GetParam());
    done.post();
  });
  waiter.start();
  ASSERT_TRUE(ready.timed_wait(within()));
  thread_release(waiter.handle());
  ASSERT_TRUE(done.timed_wait(within())) << "the release did not break the wait";
  EXPECT_FALSE(result.load());
  if (GetParam() == WaitKind::kCondVar) {
    EXPECT_TRUE(w.held_after_condition_wait);
  }
  w.contended.unlock();
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReleaseTable,
                         ::testing::Values(WaitKind::kSemaphore, WaitKind::kEventFlags,
                                           WaitKind::kCondVar, WaitKind::kMutex, WaitKind::kDelay),
                         wait_kind_name);

TEST_F(KernelTest, ReleaseIsStickyUntilTheNextBlockingWait) {
  Semaphore semaphore(1);
  std::atomic<bool> first{true};
  std::atomic<bool> polled{false};
  std::atomic<uint32_t> count_after_first{0};
  std::atomic<bool> second{false};
  TestThread thread([&] {
    // A poll neither sees nor consumes the pending release.
    polled = semaphore.try_wait();
    semaphore.post();
    first = semaphore.timed_wait(within());
    count_after_first = semaphore.peek();
    second = semaphore.timed_wait(within());
  });
  thread_release(thread.handle());  // while suspended: not waiting yet
  thread.start();
  thread.join();
  EXPECT_TRUE(polled.load());
  EXPECT_FALSE(first.load());
  EXPECT_EQ(1u, count_after_first.load()) << "a released wait must not take the count";
  EXPECT_TRUE(second.load()) << "the release is consumed by the wait it broke";
}

// A post (or unlock) whose wake-up reaches a waiter that is being released
// at the same moment must still reach a waiter that is not released.
TEST_F(KernelTest, ReleasedWaiterDoesNotSwallowAWakeUp) {
  for (int round = 0; round < 10; ++round) {
    Semaphore semaphore(0);
    Semaphore ready(0);
    Semaphore done_a(0);
    Semaphore done_b(0);
    std::atomic<bool> got_a{false};
    std::atomic<bool> got_b{false};
    TestThread a([&] {
      ready.post();
      got_a = semaphore.wait();
      done_a.post();
    });
    TestThread b([&] {
      ready.post();
      got_b = semaphore.wait();
      done_b.post();
    });
    a.start();
    ASSERT_TRUE(ready.timed_wait(within()));
    b.start();
    ASSERT_TRUE(ready.timed_wait(within()));

    semaphore.post();
    thread_release(a.handle());
    ASSERT_TRUE(done_a.timed_wait(within()));
    if (got_a) semaphore.post();  // a took the count before its release came
    ASSERT_TRUE(done_b.timed_wait(within())) << "round " << round << ": the post was lost";
    EXPECT_TRUE(got_b.load());
  }
}

// A signal handed to a waiter wins over a release that comes with it; the
// release then breaks the waiter's next wait.
TEST_F(KernelTest, SignalHandedToAReleasedWaiterIsNotLost) {
  Mutex mutex;
  CondVar condition(mutex);
  Semaphore ready(0);
  std::atomic<bool> first{false};
  std::atomic<bool> second{true};
  TestThread waiter([&] {
    ASSERT_TRUE(mutex.lock());
    ready.post();
    first = condition.timed_wait(within());
    second = condition.timed_wait(within());
    mutex.unlock();
  });
  waiter.start();
  ASSERT_TRUE(ready.timed_wait(within()));
  ASSERT_TRUE(mutex.lock());  // the waiter is inside its wait now
  condition.signal();
  thread_release(waiter.handle());
  mutex.unlock();
  waiter.join();
  EXPECT_TRUE(first.load());
  EXPECT_FALSE(second.load());
}

// -------------------------------------------------------- wake-ups --------

// Each kind of wait, woken by another thread before a far deadline.
class WakeTable : public KernelTest, public ::testing::WithParamInterface<WaitKind> {};

TEST_P(WakeTable, WakeFromAnotherThreadEndsTheWaitWithSuccess) {
  Waitables w;
  ASSERT_TRUE(w.contended.lock());
  Semaphore done(0);
  std::atomic<bool> result{false};
  TestThread waiter([&] {
    w.prepare(GetParam());
    result = w.wait(GetParam());
    done.post();
  });
  waiter.start();
  switch (GetParam()) {
    case WaitKind::kSemaphore:
      w.semaphore.post();
      break;
    case WaitKind::kEventFlags:
      w.flags.set(1);
      break;
    case WaitKind::kCondVar:
      ASSERT_TRUE(w.mutex.lock());
      w.signalled = true;
      w.condition.signal();
      w.mutex.unlock();
      break;
    case WaitKind::kMutex:
    case WaitKind::kDelay:
      break;
  }
  w.contended.unlock();
  ASSERT_TRUE(done.timed_wait(within()));
  EXPECT_TRUE(result.load());
  if (GetParam() == WaitKind::kCondVar) {
    EXPECT_TRUE(w.held_after_condition_wait);
  }
}

// The waker lets the primitive's lock go before it wakes: a waiter that ends
// the primitive as soon as its wait returns must not cut that wake short
// (under a sanitizer a wake into freed memory fails the test).
TEST_P(WakeTable, AWaiterMayEndThePrimitiveAsSoonAsItsWaitReturns) {
  constexpr int kRounds = 200;
  std::atomic<Waitables*> current{nullptr};
  Semaphore go(0);
  Semaphore armed(0);
  TestThread waker([&] {
    for (int round = 0; round < kRounds; ++round) {
      if (!go.timed_wait(within())) return;
      Waitables& w = *current.load();
      if (GetParam() == WaitKind::kMutex && !w.contended.lock()) return;
      armed.post();
      switch (GetParam()) {
        case WaitKind::kSemaphore:
          w.semaphore.post();
          break;
        case WaitKind::kEventFlags:
          w.flags.set(1);
          break;
        case WaitKind::kCondVar:
          if (!w.mutex.lock()) return;
          w.signalled = true;
          w.condition.signal();
          w.mutex.unlock();
          break;
        case WaitKind::kMutex:
          w.contended.unlock();
          break;
        case WaitKind::kDelay:
          break;
      }
    }
  });
  waker.start();
  for (int round = 0; round < kRounds; ++round) {
    auto w = std::make_unique<Waitables>();
    current = w.get();
    go.post();
    ASSERT_TRUE(armed.timed_wait(within()));
    w->prepare(GetParam());
    ASSERT_TRUE(w->wait(GetParam())) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, WakeTable,
                         ::testing::Values(WaitKind::kSemaphore, WaitKind::kEventFlags,
                                           WaitKind::kCondVar, WaitKind::kMutex),
                         wait_kind_name);

// --------------------------------------------------------- event flags ----

struct FlagsCase {
  const char* name;
  uint32_t initial;
  uint32_t pattern;
  uint32_t mode;
  uint32_t result;  // 0: the condition does not hold
  uint32_t after;
};

void PrintTo(const FlagsCase& c, std::ostream* os) { *os << c.name; }

class EventFlagsTable : public KernelTest, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(EventFlagsTable, PollAndExpiredTimedWaitApplyTheMode) {
  const FlagsCase& c = GetParam();
  EventFlags polled;
  polled.set(c.initial);
  EXPECT_EQ(c.result, polled.poll(c.pattern, c.mode));
  EXPECT_EQ(c.after, polled.peek());

  EventFlags waited;
  waited.set(c.initial);
  EXPECT_EQ(c.result, waited.timed_wait(c.pattern, c.mode, now_ticks()));
  EXPECT_EQ(c.after, waited.peek());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EventFlagsTable,
    ::testing::Values(FlagsCase{"AndAllSet", 0x7, 0x3, EventFlags::kAnd, 0x7, 0x7},
                      FlagsCase{"AndOneMissing", 0x1, 0x3, EventFlags::kAnd, 0, 0x1},
                      FlagsCase{"OrOneSet", 0x4, 0x6, EventFlags::kOr, 0x4, 0x4},
                      FlagsCase{"OrNoneSet", 0x8, 0x6, EventFlags::kOr, 0, 0x8},
                      FlagsCase{"AndClearTakesOnlyThePattern", 0x7, 0x3,
                                EventFlags::kAnd | EventFlags::kClear, 0x7, 0x4},
                      FlagsCase{"OrClearTakesThePatternBits", 0x5, 0x6,
                                EventFlags::kOr | EventFlags::kClear, 0x5, 0x1},
                      FlagsCase{"ClearOnlyOnSuccess", 0x1, 0x3,
                                EventFlags::kAnd | EventFlags::kClear, 0, 0x1}),
    [](const ::testing::TestParamInfo<FlagsCase>& info) { return std::string(info.param.name); });

TEST_F(KernelTest, AndWaitNeedsEveryBitAndClearClearsOnlyThePattern) {
  EventFlags flags;
  flags.set(0x100);
  Semaphore ready(0);
  std::atomic<uint32_t> result{0};
  TestThread waiter([&] {
    ready.post();
    result = flags.wait(0x3, EventFlags::kAnd | EventFlags::kClear);
  });
  waiter.start();
  ASSERT_TRUE(ready.timed_wait(within()));
  flags.set(0x1);
  EXPECT_EQ(0u, flags.poll(0x3, EventFlags::kAnd));
  flags.set(0x2);
  waiter.join();
  EXPECT_EQ(0x103u, result.load());
  EXPECT_EQ(0x100u, flags.peek());
  flags.clear(0xFFFFFFFF);
  EXPECT_EQ(0u, flags.peek());
}

// ---------------------------------------------------- condition variable --

TEST_F(KernelTest, SignalWakesOneWaiterAndBroadcastWakesTheRest) {
  constexpr int kWaiters = 3;
  Mutex mutex;
  CondVar condition(mutex);
  int phase = 1;  // under mutex
  std::array<int, kWaiters> woke_in_phase{};
  std::array<bool, kWaiters> woke_by_signal{};
  Semaphore ready(0);
  Semaphore woke(0);
  std::vector<std::unique_ptr<TestThread>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::make_unique<TestThread>([&, i] {
      ASSERT_TRUE(mutex.lock());
      ready.post();
      woke_by_signal[i] = condition.timed_wait(within());
      woke_in_phase[i] = phase;
      mutex.unlock();
      woke.post();
    }));
    waiters.back()->start();
  }
  for (int i = 0; i < kWaiters; ++i) ASSERT_TRUE(ready.timed_wait(within()));
  // Each waiter posted ready while holding the mutex; holding it now means
  // every one of them is inside its wait.
  ASSERT_TRUE(mutex.lock());
  condition.signal();
  mutex.unlock();
  ASSERT_TRUE(woke.timed_wait(within()));

  ASSERT_TRUE(mutex.lock());
  phase = 2;
  condition.broadcast();
  mutex.unlock();
  for (int i = 1; i < kWaiters; ++i) ASSERT_TRUE(woke.timed_wait(within()));
  for (auto& waiter : waiters) waiter->join();

  int in_phase_one = 0;
  for (int i = 0; i < kWaiters; ++i) {
    EXPECT_TRUE(woke_by_signal[i]);
    if (woke_in_phase[i] == 1) ++in_phase_one;
  }
  EXPECT_EQ(1, in_phase_one) << "one signal woke more or fewer than one waiter";
}

// ----------------------------------------------------------- semaphore ----

TEST_F(KernelTest, SemaphoreCountsPostsAndTakes) {
  Semaphore semaphore(2);
  EXPECT_EQ(2u, semaphore.peek());
  EXPECT_TRUE(semaphore.try_wait());
  EXPECT_TRUE(semaphore.wait());
  EXPECT_FALSE(semaphore.try_wait());
  for (int i = 0; i < 3; ++i) semaphore.post();
  EXPECT_EQ(3u, semaphore.peek());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(semaphore.timed_wait(now_ticks()));
  EXPECT_EQ(0u, semaphore.peek());

  Semaphore full(UINT32_MAX);
  full.post();
  EXPECT_EQ(UINT32_MAX, full.peek()) << "a post must not wrap the count to 0";
  Semaphore nearly_full(UINT32_MAX - 1);
  nearly_full.post(5);
  EXPECT_EQ(UINT32_MAX, nearly_full.peek()) << "nor may a post of several counts";
}

// Several counts posted at once serve as many waiters, each exactly once.
TEST_F(KernelTest, SemaphorePostOfSeveralCountsServesAsManyWaiters) {
  constexpr int kWaiters = 3;
  Semaphore semaphore(0);
  std::atomic<int> served{0};
  std::vector<std::unique_ptr<TestThread>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::make_unique<TestThread>([&] {
      if (semaphore.timed_wait(within())) ++served;
    }));
  }
  for (auto& waiter : waiters) waiter->start();
  semaphore.post(0);
  semaphore.post(kWaiters);
  for (auto& waiter : waiters) waiter->join();
  EXPECT_EQ(kWaiters, served.load());
  EXPECT_EQ(0u, semaphore.peek());
}

// ------------------------------------------------------------ scheduler ----

TEST_F(KernelTest, SchedulerLockExcludesOtherThreadsAndNests) {
  std::atomic<bool> entered{false};
  scheduler_lock();
  scheduler_lock();
  TestThread other([&] {
    scheduler_lock();
    entered = true;
    scheduler_unlock();
  });
  other.start();
  scheduler_unlock();
  // Still held once: the other thread stays out (checked without a kernel
  // wait, which would give the lock up).
  const uint64_t until = monotonic_us() + 20000;
  while (monotonic_us() < until && !entered) std::this_thread::yield();
  EXPECT_FALSE(entered.load());
  scheduler_unlock();
  other.join();
  EXPECT_TRUE(entered.load());
}

// ----------------------------------------------------------- interrupts ---

// What an ISR does with its vector.
enum class IsrStyle {
  kMaskAndAcknowledge,  // the usual pattern: the thread unmasks later
  kAcknowledgeOnly,     // the line stays unmasked
  kLeaveInService,      // neither: a thread acknowledges later
};

struct Probe {
  IsrStyle style = IsrStyle::kMaskAndAcknowledge;
  uint32_t result = kIsrHandled | kIsrCallDsr;
  std::atomic<int> isr_count{0};
  std::atomic<int> dsr_count{0};
  std::atomic<bool> hold{false};  // the ISR spins while set (a slow ISR)
  std::mutex log_m;
  std::vector<std::string> log;
  Semaphore dsr_posts{0};
  CondVar* broadcast = nullptr;  // the DSR broadcasts it when set
  Probe* journal = this;         // where note() writes (shared for ordering)

  void note(const std::string& line) {
    std::lock_guard<std::mutex> lock(journal->log_m);
    journal->log.push_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(log_m);
    return log;
  }

  static uint32_t isr(uint32_t vector, uintptr_t data) {
    Probe& p = *reinterpret_cast<Probe*>(data);
    if (p.style == IsrStyle::kMaskAndAcknowledge) interrupt_mask(vector);
    if (p.style != IsrStyle::kLeaveInService) interrupt_acknowledge(vector);
    p.note("isr " + std::to_string(vector));
    ++p.isr_count;
    spin_until([&] { return !p.hold.load(); });
    return p.result;
  }
  static void dsr(uint32_t vector, uint32_t count, uintptr_t data) {
    Probe& p = *reinterpret_cast<Probe*>(data);
    p.note("dsr " + std::to_string(vector) + " " + std::to_string(count));
    ++p.dsr_count;
    p.dsr_posts.post();
    if (p.broadcast != nullptr) p.broadcast->broadcast();
  }
};

class InterruptTest : public KernelTest {
 protected:
  static constexpr uint32_t kVector = 40;

  // Leave the vectors as a reset would: no object, deasserted, masked, and
  // no edge latched (a sink object takes any edge left pending).
  void TearDown() override {
    for (interrupt_handle h : m_handles) interrupt_delete(h);
    for (uint32_t v = kVector; v < kVector + 4; ++v) {
      interrupt_set_level(v, false);
      interrupt_acknowledge(v);
      const interrupt_handle sink = interrupt_create(
          v, 1, 0,
          [](uint32_t vector, uintptr_t) {
            interrupt_acknowledge(vector);
            return kIsrHandled;
          },
          nullptr);
      interrupt_attach(sink);
      interrupt_unmask(v);
      interrupt_drain();
      interrupt_mask(v);
      interrupt_delete(sink);
    }
    KernelTest::TearDown();
  }

  interrupt_handle attach(Probe& probe, uint32_t vector = kVector, int priority = 1) {
    const interrupt_handle h = interrupt_create(
        vector, priority, reinterpret_cast<uintptr_t>(&probe), &Probe::isr, &Probe::dsr);
    EXPECT_NE(0u, h);
    m_handles.push_back(h);
    interrupt_attach(h);
    return h;
  }

  // Probes outlive the test body: TearDown detaches their objects first.
  Probe& make_probe() { return m_probes.emplace_back(); }

  std::vector<interrupt_handle> m_handles;
  std::deque<Probe> m_probes;
};

struct OrderCase {
  const char* name;
  uint32_t isr_result;
  std::vector<std::string> expected;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class IsrDsrTable : public InterruptTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(IsrDsrTable, DrainReturnsAfterTheIsrAndTheDsrItAskedFor) {
  Probe& probe = make_probe();
  probe.result = GetParam().isr_result;
  attach(probe);
  interrupt_unmask(kVector);
  interrupt_raise_edge(kVector);
  interrupt_drain();
  EXPECT_EQ(GetParam().expected, probe.lines());
}

INSTANTIATE_TEST_SUITE_P(
    Results, IsrDsrTable,
    ::testing::Values(OrderCase{"IsrAsksForDsr", kIsrHandled | kIsrCallDsr, {"isr 40", "dsr 40 1"}},
                      OrderCase{"IsrHandledAlone", kIsrHandled, {"isr 40"}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

TEST_F(InterruptTest, OutOfRangeVectorHasNoInterruptObject) {
  EXPECT_EQ(0u, interrupt_create(kVectorCount, 1, 0, &Probe::isr, &Probe::dsr));
}

TEST_F(InterruptTest, AssertedLevelIsDeliveredAgainAfterEachUnmask) {
  Probe& probe = make_probe();
  attach(probe);
  interrupt_set_level(kVector, true);
  interrupt_unmask(kVector);
  interrupt_drain();
  EXPECT_EQ(1, probe.isr_count.load());
  interrupt_drain();
  EXPECT_EQ(1, probe.isr_count.load()) << "the ISR masked the line";

  interrupt_unmask(kVector);  // still asserted
  interrupt_drain();
  EXPECT_EQ(2, probe.isr_count.load());

  interrupt_set_level(kVector, false);
  interrupt_unmask(kVector);
  interrupt_drain();
  EXPECT_EQ(2, probe.isr_count.load()) << "a deasserted level is not pending";
  EXPECT_EQ(2, probe.dsr_count.load());
}

// Until it is acknowledged a delivered vector is in service: an asserted,
// unmasked level is not delivered again meanwhile.
TEST_F(InterruptTest, VectorInServiceWaitsForItsAcknowledge) {
  Probe& probe = make_probe();
  probe.style = IsrStyle::kLeaveInService;
  attach(probe);
  interrupt_set_level(kVector, true);
  interrupt_unmask(kVector);
  interrupt_drain();
  interrupt_drain();
  EXPECT_EQ(1, probe.isr_count.load());

  interrupt_acknowledge(kVector);  // still asserted and unmasked
  interrupt_drain();
  EXPECT_EQ(2, probe.isr_count.load());

  interrupt_set_level(kVector, false);
  interrupt_acknowledge(kVector);
  interrupt_drain();
  EXPECT_EQ(2, probe.isr_count.load());
}

TEST_F(InterruptTest, EdgeIsDeliveredOnce) {
  Probe& probe = make_probe();
  probe.style = IsrStyle::kAcknowledgeOnly;
  attach(probe);
  interrupt_unmask(kVector);
  interrupt_raise_edge(kVector);
  interrupt_drain();
  interrupt_drain();
  EXPECT_EQ(1, probe.isr_count.load());
  interrupt_raise_edge(kVector);
  interrupt_drain();
  EXPECT_EQ(2, probe.isr_count.load());
}

TEST_F(InterruptTest, PendingLineWaitsUntilUnmaskedAndAttached) {
  Probe& probe = make_probe();
  const interrupt_handle h =
      interrupt_create(kVector, 1, reinterpret_cast<uintptr_t>(&probe), &Probe::isr, &Probe::dsr);
  m_handles.push_back(h);
  interrupt_raise_edge(kVector);  // vectors start masked
  interrupt_drain();
  EXPECT_EQ(0, probe.isr_count.load());
  interrupt_unmask(kVector);  // unmasked but not attached
  interrupt_drain();
  EXPECT_EQ(0, probe.isr_count.load());
  interrupt_attach(h);
  interrupt_drain();
  EXPECT_EQ(1, probe.isr_count.load());
}

TEST_F(InterruptTest, OneObjectPerVector) {
  Probe& first = make_probe();
  Probe& second = make_probe();
  const interrupt_handle a = attach(first);
  const interrupt_handle b = attach(second);  // refused: the vector is taken
  interrupt_unmask(kVector);
  interrupt_raise_edge(kVector);
  interrupt_drain();
  EXPECT_EQ(1, first.isr_count.load());
  EXPECT_EQ(0, second.isr_count.load());

  interrupt_detach(a);
  interrupt_attach(b);
  interrupt_unmask(kVector);
  interrupt_raise_edge(kVector);
  interrupt_drain();
  EXPECT_EQ(1, first.isr_count.load());
  EXPECT_EQ(1, second.isr_count.load());
}

TEST_F(InterruptTest, DisabledInterruptsHoldTheIsrOff) {
  Probe& probe = make_probe();
  attach(probe);
  interrupt_unmask(kVector);
  interrupts_disable();
  interrupts_disable();
  interrupt_raise_edge(kVector);
  interrupts_enable();  // still disabled once
  EXPECT_FALSE(probe.dsr_posts.timed_wait(now_ticks() + 20));
  EXPECT_EQ(0, probe.isr_count.load());
  interrupts_enable();
  interrupt_drain();
  EXPECT_EQ(1, probe.isr_count.load());
}

TEST_F(InterruptTest, DetachWaitsForTheRunningIsr) {
  Probe& probe = make_probe();
  probe.hold = true;
  const interrupt_handle h = attach(probe);
  interrupt_unmask(kVector);
  interrupt_raise_edge(kVector);
  ASSERT_TRUE(spin_until([&] { return probe.isr_count.load() == 1; }));

  Semaphore detached(0);
  TestThread detacher([&] {
    interrupt_detach(h);
    detached.post();
  });
  detacher.start();
  EXPECT_FALSE(detached.timed_wait(now_ticks() + 20)) << "detach returned while the ISR ran";
  probe.hold = false;
  ASSERT_TRUE(detached.timed_wait(within()));
  detacher.join();
  const int dsrs = probe.dsr_count.load();

  interrupt_unmask(kVector);
  interrupt_raise_edge(kVector);
  interrupt_drain();
  EXPECT_EQ(1, probe.isr_count.load());
  EXPECT_EQ(dsrs, probe.dsr_count.load()) << "nothing runs after detach returned";
}

// A DSR runs under the scheduler lock, so a detach made inside a
// scheduler-locked section after the ISR ran must cancel the pending DSR.
TEST_F(InterruptTest, DetachBetweenIsrAndDsrDropsTheDsr) {
  Probe& probe = make_probe();
  const interrupt_handle h = attach(probe);
  interrupt_unmask(kVector);
  scheduler_lock();
  interrupt_raise_edge(kVector);
  ASSERT_TRUE(spin_until([&] { return probe.isr_count.load() == 1; }));
  interrupt_detach(h);
  scheduler_unlock();
  interrupt_drain();
  EXPECT_EQ(0, probe.dsr_count.load());
}

// The bus-driver pattern: lock the scheduler, unmask, wait on a condition
// variable that the DSR broadcasts. The wait must give the scheduler lock
// up while it sleeps (or the DSR could never run) and the DSR must not run
// before the thread waits (or the broadcast would be lost).
TEST_F(InterruptTest, DsrWakesAThreadWaitingInsideTheSchedulerLock) {
  Mutex mutex;
  CondVar condition(mutex);
  Probe& probe = make_probe();
  probe.broadcast = &condition;
  attach(probe);
  interrupt_set_level(kVector, true);

  ASSERT_TRUE(mutex.lock());
  scheduler_lock();
  scheduler_lock();
  interrupt_unmask(kVector);
  EXPECT_TRUE(condition.timed_wait(within()));
  scheduler_unlock();
  scheduler_unlock();
  mutex.unlock();
  EXPECT_EQ(1, probe.dsr_count.load());
  interrupt_set_level(kVector, false);
  interrupt_drain();
  probe.broadcast = nullptr;

  // Both levels of the scheduler lock were given back: another thread gets it.
  Semaphore got(0);
  TestThread other([&] {
    scheduler_lock();
    scheduler_unlock();
    got.post();
  });
  other.start();
  EXPECT_TRUE(got.timed_wait(within()));
}

TEST_F(InterruptTest, HigherPriorityVectorIsDeliveredFirst) {
  Probe& low = make_probe();
  Probe& high = make_probe();
  high.journal = &low;
  attach(low, kVector, 5);
  attach(high, kVector + 1, 1);
  interrupts_disable();
  interrupt_unmask(kVector);
  interrupt_unmask(kVector + 1);
  interrupt_raise_edge(kVector);
  interrupt_raise_edge(kVector + 1);
  interrupts_enable();
  interrupt_drain();
  EXPECT_EQ(1, low.isr_count.load());
  EXPECT_EQ(1, high.isr_count.load());
  const std::vector<std::string> order = low.lines();
  ASSERT_FALSE(order.empty());
  EXPECT_EQ("isr 41", order.front());
}

// ------------------------------------------------------------- stress -----

// Workers hammer every primitive at once while a line fires; the totals
// must come out exact and the run must be clean under ThreadSanitizer.
TEST_F(KernelTest, PrimitivesStayConsistentUnderConcurrentUse) {
  constexpr int kWorkers = 4;
  constexpr int kRounds = 500;
  constexpr uint32_t kLine = 50;

  Mutex mutex;
  CondVar condition(mutex);
  int guarded = 0;        // under mutex
  int queued = 0;         // under mutex
  int sched_guarded = 0;  // under the scheduler lock
  Semaphore items(0);
  EventFlags flags;
  std::atomic<int> consumed{0};

  Probe probe;
  probe.style = IsrStyle::kAcknowledgeOnly;
  const interrupt_handle line =
      interrupt_create(kLine, 1, reinterpret_cast<uintptr_t>(&probe), &Probe::isr, &Probe::dsr);
  interrupt_attach(line);
  interrupt_unmask(kLine);

  std::vector<std::unique_ptr<TestThread>> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.push_back(std::make_unique<TestThread>([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        // Half the rounds take the mutex by trying while others wait for it.
        if (i % 2 == 0) {
          ASSERT_TRUE(mutex.lock());
        } else {
          while (!mutex.try_lock()) std::this_thread::yield();
        }
        ++guarded;
        ++queued;
        condition.signal();
        mutex.unlock();

        scheduler_lock();
        scheduler_lock();
        ++sched_guarded;
        scheduler_unlock();
        scheduler_unlock();

        if (i % 2 == 0) items.post(2);  // a count for this round and the next
        flags.set(1u << w);
        if (i % 50 == 0) interrupt_raise_edge(kLine);
      }
    }));
  }
  // Consumers: take every queued item through the condition variable and
  // every semaphore count.
  threads.push_back(std::make_unique<TestThread>([&] {
    for (int taken = 0; taken < kWorkers * kRounds; ++taken) {
      ASSERT_TRUE(mutex.lock());
      while (queued == 0) ASSERT_TRUE(condition.timed_wait(within()));
      --queued;
      mutex.unlock();
    }
  }));
  threads.push_back(std::make_unique<TestThread>([&] {
    for (int taken = 0; taken < kWorkers * kRounds; ++taken) {
      ASSERT_TRUE(items.timed_wait(within()));
      ++consumed;
    }
  }));
  threads.push_back(std::make_unique<TestThread>([&] {
    const uint32_t all = (1u << kWorkers) - 1;
    ASSERT_NE(0u, flags.timed_wait(all, EventFlags::kAnd | EventFlags::kClear, within()));
  }));
  for (auto& thread : threads) thread->start();
  for (auto& thread : threads) thread->join();
  interrupt_drain();
  interrupt_delete(line);
  interrupt_mask(kLine);

  EXPECT_EQ(kWorkers * kRounds, guarded);
  EXPECT_EQ(0, queued);
  EXPECT_EQ(kWorkers * kRounds, sched_guarded);
  EXPECT_EQ(kWorkers * kRounds, consumed.load());
  EXPECT_EQ(0u, items.peek());
  EXPECT_GE(probe.isr_count.load(), 1);
  EXPECT_EQ(probe.isr_count.load(), probe.dsr_count.load());
}

// Releases racing with posts: every wait ends, and no count is created or
// lost (taken + left over = posted).
TEST_F(KernelTest, ReleasesRacingWithPostsKeepTheCount) {
  constexpr int kPosts = 2000;
  Semaphore semaphore(0);
  std::atomic<bool> stop{false};
  std::atomic<int> taken{0};
  TestThread waiter([&] {
    while (!stop) {
      if (semaphore.timed_wait(within())) ++taken;
    }
  });
  TestThread poster([&] {
    for (int i = 0; i < kPosts; ++i) semaphore.post();
  });
  waiter.start();
  poster.start();
  for (int i = 0; i < 200; ++i) thread_release(waiter.handle());
  poster.join();
  stop = true;
  semaphore.post();  // let the waiter see the stop flag
  waiter.join();
  EXPECT_EQ(kPosts + 1, taken.load() + static_cast<int>(semaphore.peek()));
}

}  // namespace
