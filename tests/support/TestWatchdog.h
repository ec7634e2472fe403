// TestWatchdog.h - a bound on a threaded test: aborts the process (with the
// test's name for the run) when the scope has not ended within its limit, so
// that a deadlock fails the run instead of hanging CI.
//
// Context: the test thread; one watchdog thread per object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

class CWatchdog {
 public:
  explicit CWatchdog(std::chrono::seconds limit, const char* what = "test")
      : m_thread([this, limit, what] {
          std::unique_lock<std::mutex> lock(m_mutex);
          if (!m_done.wait_for(lock, limit, [this] { return m_finished; })) {
            std::fprintf(stderr, "%s: no progress within the time limit\n", what);
            std::abort();
          }
        }) {}
  ~CWatchdog() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_finished = true;
    }
    m_done.notify_all();
    m_thread.join();
  }
  CWatchdog(const CWatchdog&) = delete;
  CWatchdog& operator=(const CWatchdog&) = delete;

 private:
  std::mutex m_mutex;
  std::condition_variable m_done;
  bool m_finished = false;
  std::thread m_thread;
};
