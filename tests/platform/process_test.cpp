// process_test.cpp - termination signals handed to the watcher thread: each
// signal reaches the handler with its number, outside the signal handler;
// stopping restores the default actions; one watcher at a time; the stop's
// bound counts from the start-up's hand-over, and a start-up that a stop
// waits for is cut at its own bound, which scales with the tick.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "TestWatchdog.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_received;
std::vector<int> g_signals;

void Record(int signal_number) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_signals.push_back(signal_number);
  }
  g_received.notify_all();
}

bool WaitForCount(size_t count) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_received.wait_for(lock, std::chrono::seconds(10),
                             [count] { return g_signals.size() >= count; });
}

bool IsDefaultAction(int signal_number) {
  struct sigaction current = {};
  sigaction(signal_number, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

TEST(TerminationSignals, EachSignalReachesTheHandlerAndStoppingRestoresTheDefaults) {
  CWatchdog watchdog(std::chrono::seconds(30), "TerminationSignals");
  g_signals.clear();
  ASSERT_EQ(0, plat::process::watch_termination_signals(&Record));
  EXPECT_FALSE(IsDefaultAction(SIGINT));
  EXPECT_FALSE(IsDefaultAction(SIGTERM));
  errno = 0;
  EXPECT_EQ(-1, plat::process::watch_termination_signals(&Record));
  EXPECT_EQ(EBUSY, errno);

  ASSERT_EQ(0, raise(SIGTERM));
  ASSERT_TRUE(WaitForCount(1));
  ASSERT_EQ(0, raise(SIGINT));
  ASSERT_TRUE(WaitForCount(2));
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ((std::vector<int>{SIGTERM, SIGINT}), g_signals);
  }

  plat::process::stop_watching_termination_signals();
  EXPECT_TRUE(IsDefaultAction(SIGINT));
  EXPECT_TRUE(IsDefaultAction(SIGTERM));
  // A second run after a stop works like the first.
  ASSERT_EQ(0, plat::process::watch_termination_signals(&Record));
  ASSERT_EQ(0, raise(SIGTERM));
  EXPECT_TRUE(WaitForCount(3));
  plat::process::stop_watching_termination_signals();
}

// A signal in the process's first moments, before the handlers are in,
// waits for them instead of ending the process by the default action.
TEST(TerminationSignals, ASignalHeldBackBeforeTheHandlersIsCarriedOutOnceTheyAreIn) {
  CWatchdog watchdog(std::chrono::seconds(30), "TerminationSignals");
  g_signals.clear();
  plat::process::hold_termination_signals();
  ASSERT_EQ(0, raise(SIGTERM));
  ASSERT_EQ(0, plat::process::watch_termination_signals(&Record));
  EXPECT_TRUE(WaitForCount(1));
  plat::process::stop_watching_termination_signals();
}

void Ignore(int /*signal_number*/) {}

// A stop that never ends (the handler's stop is stuck, here: nothing stops)
// ends the process at the bound, on the watcher's own clock.
TEST(TerminationSignalsDeathTest, AStopPastItsBoundEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        plat::process::watch_termination_signals(&Ignore, 200);
        raise(SIGTERM);
        for (;;) pause();
      },
      ::testing::ExitedWithCode(plat::process::kStopCutShortStatus),
      "signal 15 did not end within 200 ms");
}

// A stop that ends (stop_watching) before the bound is not cut short.
TEST(TerminationSignals, AStopThatEndsInTimeIsNotCutShort) {
  CWatchdog watchdog(std::chrono::seconds(30), "TerminationSignals");
  g_signals.clear();
  ASSERT_EQ(0, plat::process::watch_termination_signals(&Record, 100));
  ASSERT_EQ(0, raise(SIGTERM));
  ASSERT_TRUE(WaitForCount(1));
  plat::process::stop_watching_termination_signals();
  // Past the bound the process still runs, and a new watcher has no bound
  // running until its own first signal.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(0, plat::process::watch_termination_signals(&Record, 100));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  plat::process::stop_watching_termination_signals();
}

// A stop asked for during a start-up that outlasts the stop's bound: the
// handler hears of it at once, the stop's bound does not count before the
// hand-over, and a stop that ends within its bound after the hand-over is
// not cut short.
TEST(TerminationSignals, AStopAskedForDuringASlowStartUpCountsItsBoundFromTheHandOver) {
  CWatchdog watchdog(std::chrono::seconds(30), "TerminationSignals");
  g_signals.clear();
  ASSERT_EQ(0, plat::process::watch_termination_signals(&Record, 100, 10000));
  ASSERT_EQ(0, raise(SIGTERM));
  ASSERT_TRUE(WaitForCount(1));
  // Three times the stop's bound in the start-up: the process still runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  plat::process::startup_handed_over();
  plat::process::startup_handed_over();  // a second one changes nothing
  // The stop ends in time after the hand-over.
  plat::process::stop_watching_termination_signals();
  // No watcher: a hand-over has nothing to do.
  plat::process::startup_handed_over();
}

// After the hand-over the stop's bound counts, and cuts a stop that does not
// end within it (here, one asked for during the start-up: the cut comes
// after the hand-over, though the start-up outlasted the stop's bound).
TEST(TerminationSignalsDeathTest, AfterTheHandOverTheStopsBoundCounts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        plat::process::watch_termination_signals(&Ignore, 200, 60000);
        raise(SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        plat::process::startup_handed_over();
        std::fprintf(stderr, "handed over\n");
        for (;;) pause();
      },
      ::testing::ExitedWithCode(plat::process::kStopCutShortStatus),
      "handed over.*signal 15 did not end within 200 ms");
}

// A start-up that never hands over while a stop waits for it is cut at the
// start-up's bound, with a line that names the start-up; the stop's bound,
// shorter, cuts nothing before.
TEST(TerminationSignalsDeathTest, AStartUpThatNeverHandsOverIsCutAtItsBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        plat::process::watch_termination_signals(&Ignore, 50, 400);
        raise(SIGINT);
        for (;;) pause();
      },
      ::testing::ExitedWithCode(plat::process::kStopCutShortStatus),
      "The start-up did not end within 400 ms: the stop asked for by signal 2 cannot begin");
}

// Without a signal the start-up's bound ends nothing: a start-up may take
// longer than its bound when nobody asks for a stop.
TEST(TerminationSignals, WithoutASignalTheStartUpsBoundEndsNothing) {
  CWatchdog watchdog(std::chrono::seconds(30), "TerminationSignals");
  ASSERT_EQ(0, plat::process::watch_termination_signals(&Record, 50, 100));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  plat::process::startup_handed_over();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  plat::process::stop_watching_termination_signals();
}

// A signal after the hand-over: the start-up's bound, passed, plays no part,
// and the stop's counts from the signal.
TEST(TerminationSignals, AStopAskedForAfterTheHandOverCountsItsBoundFromTheSignal) {
  CWatchdog watchdog(std::chrono::seconds(30), "TerminationSignals");
  g_signals.clear();
  ASSERT_EQ(0, plat::process::watch_termination_signals(&Record, 200, 100));
  plat::process::startup_handed_over();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(0, raise(SIGTERM));
  ASSERT_TRUE(WaitForCount(1));
  plat::process::stop_watching_termination_signals();
}

// The start-up's bound scales with the tick's length, never below the
// default tick's.
TEST(TerminationSignals, TheStartUpsBoundScalesWithTheTick) {
  using plat::process::kStartupBoundMs;
  using plat::process::startup_bound_ms_for_tick;
  EXPECT_EQ(kStartupBoundMs, startup_bound_ms_for_tick(NV_PLAT_TICK_MICROSECONDS));
  EXPECT_EQ(kStartupBoundMs * 50, startup_bound_ms_for_tick(NV_PLAT_TICK_MICROSECONDS * 50));
  EXPECT_EQ(kStartupBoundMs + kStartupBoundMs / 2,
            startup_bound_ms_for_tick(NV_PLAT_TICK_MICROSECONDS * 3 / 2));
  EXPECT_EQ(kStartupBoundMs, startup_bound_ms_for_tick(1));
  EXPECT_EQ(kStartupBoundMs, startup_bound_ms_for_tick(NV_PLAT_TICK_MICROSECONDS / 2));
  EXPECT_EQ(std::numeric_limits<unsigned>::max(), startup_bound_ms_for_tick(UINT32_MAX));
}

}  // namespace
