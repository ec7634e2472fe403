// tests/platform/test_clock_test.cpp - the kernel's manual ticks: a timed
// wait ends exactly at the step that reaches its deadline, a step returns
// only once every woken thread sleeps again (hand-offs and threads created
// on the way included), monotonic_us() follows the steps, and a thread that
// runs outside a kernel wait makes a step fail with its name. A thread the
// kernel did not create that counts itself in steps is waited for and named
// the same way. A settle also waits for interrupts that woken threads raise
// while it waits for a delivery.
//
// Nothing here sleeps or polls: the test steps the ticks and then checks.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"

namespace {

using namespace plat;

constexpr tick_t kNotYet = ~tick_t{0};

// A kernel thread running a lambda, resumed at once; the destructor deletes
// (joins) it, so the test steps it to its end first.
class Thread {
 public:
  explicit Thread(std::function<void()> body, const char* name = "stepped")
      : m_body(std::move(body)) {
    m_handle = thread_create(10, &Thread::entry, reinterpret_cast<uintptr_t>(this), name, 0);
    thread_resume(m_handle);
  }
  ~Thread() { thread_delete(m_handle); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool finished() const { return thread_finished(m_handle); }

 private:
  static void entry(uintptr_t data) { reinterpret_cast<Thread*>(data)->m_body(); }

  std::function<void()> m_body;
  thread_handle m_handle = 0;
};

// A std::thread (not made by the kernel) that counts itself in steps before
// its creator goes on, as the simulated DSP program's thread does.
class CountedThread {
 public:
  CountedThread(std::function<void()> body, const char* name)
      : m_thread([this, body = std::move(body), name] {
          CountedInSteps counted(name);
          m_counted.post();
          body();
        }) {
    m_counted.wait();
  }
  ~CountedThread() { join(); }
  CountedThread(const CountedThread&) = delete;
  CountedThread& operator=(const CountedThread&) = delete;

  void join() {
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  Semaphore m_counted;
  std::thread m_thread;
};

class TestClockTest : public ::testing::Test {
 protected:
  void SetUp() override { m_threadsBefore = thread_count(); }
  void TearDown() override {
    EXPECT_EQ(m_threadsBefore, thread_count()) << "a kernel thread leaked";
  }

  test_clock::ManualTicks m_ticks;
  const tick_t m_start = now_ticks();

 private:
  size_t m_threadsBefore = 0;
};

TEST_F(TestClockTest, CountStandsStillUntilStepped) {
  EXPECT_TRUE(test_clock::enabled());
  const uint64_t us = monotonic_us();
  const uint64_t wall = wall_us();
  busy_wait_us(2000);  // real time passes, the kernel's does not
  EXPECT_GE(wall_us() - wall, 2000u);
  EXPECT_EQ(m_start, now_ticks());
  EXPECT_EQ(us, monotonic_us());
  ASSERT_TRUE(test_clock::step(7));
  EXPECT_EQ(m_start + 7, now_ticks());
  EXPECT_EQ(us + 7 * uint64_t{tick_microseconds()}, monotonic_us());
  ASSERT_TRUE(test_clock::advance_to(m_start + 20));
  EXPECT_EQ(m_start + 20, now_ticks());
}

// Each kind of timed wait, to a deadline 10 ticks away: nothing at the tick
// before, a time-out at the deadline itself.
struct TimedWaitCase {
  const char* name;
  std::function<bool(tick_t deadline)> wait;  // true when the wait was satisfied
};

class TimedWaitTest : public TestClockTest, public ::testing::WithParamInterface<TimedWaitCase> {};

TEST_P(TimedWaitTest, TimesOutOnTheStepThatReachesTheDeadline) {
  std::atomic<tick_t> ended{kNotYet};
  std::atomic<bool> satisfied{true};
  const tick_t deadline = m_start + 10;
  Thread waiter([&] {
    satisfied.store(GetParam().wait(deadline));
    ended.store(now_ticks());
  });
  ASSERT_TRUE(test_clock::step(9));
  EXPECT_EQ(kNotYet, ended.load()) << GetParam().name << " ended before its deadline";
  ASSERT_TRUE(test_clock::step(1));
  EXPECT_EQ(deadline, ended.load()) << GetParam().name;
  EXPECT_FALSE(satisfied.load()) << GetParam().name;
  EXPECT_TRUE(waiter.finished());
}

Semaphore g_semaphore{0};
EventFlags g_flags;
Mutex g_mutex;
CondVar g_condvar{g_mutex};

INSTANTIATE_TEST_SUITE_P(
    Waits, TimedWaitTest,
    ::testing::Values(
        TimedWaitCase{"delay", [](tick_t deadline) { return !delay(deadline - now_ticks()); }},
        TimedWaitCase{"semaphore",
                      [](tick_t deadline) { return g_semaphore.timed_wait(deadline); }},
        TimedWaitCase{
            "event flags",
            [](tick_t deadline) { return g_flags.timed_wait(1, EventFlags::kOr, deadline) != 0; }},
        TimedWaitCase{"condition variable",
                      [](tick_t deadline) {
                        EXPECT_TRUE(g_mutex.lock());
                        const bool signaled = g_condvar.timed_wait(deadline);
                        g_mutex.unlock();
                        return signaled;
                      }}),
    [](const ::testing::TestParamInfo<TimedWaitCase>& info) {
      std::string name = info.param.name;
      for (char& c : name) {
        if (c == ' ') c = '_';
      }
      return name;
    });

TEST_F(TestClockTest, PostBeforeTheDeadlineEndsTheWaitAtThatTick) {
  Semaphore semaphore{0};
  std::atomic<tick_t> ended{kNotYet};
  std::atomic<bool> satisfied{false};
  Thread waiter([&] {
    satisfied.store(semaphore.timed_wait(m_start + 10));
    ended.store(now_ticks());
  });
  ASSERT_TRUE(test_clock::step(4));
  semaphore.post();
  ASSERT_TRUE(test_clock::settle());  // returns once the waiter has ended
  EXPECT_TRUE(satisfied.load());
  EXPECT_EQ(m_start + 4, ended.load());
}

// A periodic thread that works between its delays: a step of n ticks lets
// it run exactly n rounds, each finished before the step returns.
TEST_F(TestClockTest, StepStopsAtEveryDeadlineAndWaitsForTheWork) {
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::vector<tick_t> at;  // written by the thread between steps only
  Thread periodic([&] {
    while (delay(1) && !stop.load()) {
      at.push_back(now_ticks());
      // Work that ends in kernel calls which do not wait.
      Mutex m;
      for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(m.lock());
        m.unlock();
      }
      rounds.fetch_add(1);
    }
  });
  ASSERT_TRUE(test_clock::step(1));
  EXPECT_EQ(1, rounds.load());
  ASSERT_TRUE(test_clock::step(5));
  EXPECT_EQ(6, rounds.load());
  ASSERT_EQ(6u, at.size());
  for (size_t i = 0; i < at.size(); ++i) EXPECT_EQ(m_start + 1 + i, at[i]);
  stop.store(true);
  ASSERT_TRUE(test_clock::step(1));
  EXPECT_TRUE(periodic.finished());
}

// A wake at tick 3 hands on through a semaphore, event flags, a mutex and a
// condition variable; the whole chain has run when the one step returns,
// and the last thread's own timed wait then starts from tick 3.
TEST_F(TestClockTest, HandOffChainEndsWithinOneStep) {
  Semaphore first{0};
  EventFlags second;
  Mutex mutex;
  CondVar third{mutex};
  bool third_ready = false;  // under mutex
  std::atomic<tick_t> chain_end{kNotYet};
  std::atomic<tick_t> last_end{kNotYet};

  Thread a(
      [&] {
        delay(3);
        first.post();
      },
      "a");
  Thread b(
      [&] {
        first.wait();
        second.set(1);
      },
      "b");
  Thread c(
      [&] {
        second.wait(1, EventFlags::kOr);
        EXPECT_TRUE(mutex.lock());
        third_ready = true;
        third.signal();
        mutex.unlock();
      },
      "c");
  Thread d(
      [&] {
        EXPECT_TRUE(mutex.lock());
        while (!third_ready) third.wait();
        mutex.unlock();
        chain_end.store(now_ticks());
        delay(2);
        last_end.store(now_ticks());
      },
      "d");

  ASSERT_TRUE(test_clock::step(3));
  EXPECT_EQ(m_start + 3, chain_end.load());
  EXPECT_EQ(kNotYet, last_end.load());
  ASSERT_TRUE(test_clock::step(2));
  EXPECT_EQ(m_start + 5, last_end.load());
  EXPECT_TRUE(a.finished() && b.finished() && c.finished() && d.finished());
}

// A thread created and resumed during a step is waited for too, and its own
// deadline inside the same step is reached.
TEST_F(TestClockTest, ThreadsCreatedDuringAStepAreWaitedFor) {
  std::atomic<tick_t> child_end{kNotYet};
  std::unique_ptr<Thread> child;
  Thread parent(
      [&] {
        delay(2);
        child = std::make_unique<Thread>(
            [&] {
              delay(3);
              child_end.store(now_ticks());
            },
            "child");
      },
      "parent");
  ASSERT_TRUE(test_clock::step(2));
  ASSERT_NE(nullptr, child);
  EXPECT_EQ(kNotYet, child_end.load());
  ASSERT_TRUE(test_clock::step(10));
  EXPECT_EQ(m_start + 5, child_end.load());
  EXPECT_EQ(m_start + 12, now_ticks());
  child.reset();
}

// A thread that runs outside a kernel wait keeps the step from settling; the
// step gives up and names it. Declared as an outside wait it counts as
// settled.
TEST_F(TestClockTest, ThreadOutsideAKernelWaitFailsTheStepByName) {
  std::atomic<bool> release{false};
  std::atomic<bool> outside{false};
  Thread spinner(
      [&] {
        while (!release.load()) {
        }
        OutsideWait marked;
        outside.store(true);
        while (outside.load()) {
        }
      },
      "spinner");
  test_clock::set_settle_limit_ms(200);
  testing::internal::CaptureStderr();
  const bool settled = test_clock::step(1);
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(settled);
  EXPECT_NE(std::string::npos, report.find("'spinner'")) << report;
  release.store(true);
  while (!outside.load()) {
  }
  EXPECT_TRUE(test_clock::step(1));
  test_clock::set_settle_limit_ms(0);
  // What ends an outside wait is no kernel wake, so no step waits for the
  // thread's way out; the deletion joins it.
  outside.store(false);
}

// A thread that an interrupt's DSR wakes raises the next interrupt and
// sleeps again, round after round: a settle returns only once the whole
// chain has run, never while an interrupt raised during its wait for a
// delivery still waits for its own.
TEST_F(TestClockTest, SettleWaitsForInterruptsRaisedWhileItDrains) {
  constexpr uint32_t kVector = 41;
  constexpr int kRounds = 2000;
  Semaphore delivered;
  const interrupt_handle h = interrupt_create(
      kVector, 1, reinterpret_cast<uintptr_t>(&delivered),
      [](uint32_t vector, uintptr_t) -> uint32_t {
        interrupt_set_level(vector, false);
        interrupt_acknowledge(vector);
        return kIsrHandled | kIsrCallDsr;
      },
      [](uint32_t, uint32_t, uintptr_t data) { reinterpret_cast<Semaphore*>(data)->post(); });
  interrupt_attach(h);
  interrupt_unmask(kVector);
  std::atomic<int> rounds{0};
  Thread chain(
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          interrupt_set_level(kVector, true);
          delivered.wait();
          rounds.fetch_add(1);
        }
      },
      "chain");
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(kRounds, rounds.load());
  EXPECT_TRUE(chain.finished());
  interrupt_mask(kVector);
  interrupt_delete(h);
}

// A counted foreign thread is waited for like a created one: the step that
// reaches its deadline, and a settle after a post to it, return only once
// its work (20 ms of real time) is done and it waits again.
TEST_F(TestClockTest, CountedForeignThreadIsWaitedFor) {
  std::atomic<tick_t> timedOutAt{kNotYet};
  std::atomic<int> answers{0};
  std::atomic<bool> stop{false};
  Semaphore request;
  CountedThread program(
      [&] {
        if (!request.timed_wait(m_start + 10)) {
          busy_wait_us(20000);
          timedOutAt.store(now_ticks());
        }
        while (request.wait() && !stop.load()) {
          busy_wait_us(20000);
          answers.fetch_add(1);
        }
      },
      "counted program");
  ASSERT_TRUE(test_clock::step(9));
  EXPECT_EQ(kNotYet, timedOutAt.load());
  ASSERT_TRUE(test_clock::step(1));
  EXPECT_EQ(m_start + 10, timedOutAt.load());
  request.post();
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(1, answers.load());
  stop.store(true);
  request.post();
  program.join();
  EXPECT_TRUE(test_clock::step(1)) << "an ended counted thread no longer counts";
}

// A counted foreign thread that never sleeps in a kernel wait fails the step
// by the name it counted itself under.
TEST_F(TestClockTest, CountedForeignThreadThatNeverSettlesIsNamed) {
  std::atomic<bool> release{false};
  CountedThread spinner(
      [&] {
        while (!release.load()) {
        }
      },
      "counted spinner");
  test_clock::set_settle_limit_ms(200);
  testing::internal::CaptureStderr();
  const bool settled = test_clock::step(1);
  const std::string report = testing::internal::GetCapturedStderr();
  test_clock::set_settle_limit_ms(0);
  EXPECT_FALSE(settled);
  EXPECT_NE(std::string::npos, report.find("'counted spinner'")) << report;
  release.store(true);
  spinner.join();
  EXPECT_TRUE(test_clock::step(1));
}

}  // namespace
