// process_test.cpp - termination signals handed to the watcher thread: each
// signal reaches the handler with its number, outside the signal handler;
// stopping restores the default actions; one watcher at a time.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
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

}  // namespace
