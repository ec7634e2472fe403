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

}  // namespace
