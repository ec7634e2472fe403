// tests/board/board_test_support.h - helpers shared by the board driver
// tests: kernel threads running a lambda, a test watchdog deadline and a
// bounded spin.
//
// Nothing here sleeps to wait: a thread is joined with a kernel timed wait to
// a deadline ten seconds of real time away; a condition that no primitive
// signals is spun on with a ten-second limit.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/kernel.h"

namespace board_test {

// An absolute tick `seconds` of real time from now, at the current scale.
inline plat::tick_t within(uint64_t seconds = 10) {
  return plat::now_ticks() + seconds * 1000000 / plat::tick_microseconds();
}

// Bounded busy wait for a condition that nothing signals.
template <typename Condition>
bool spin_until(Condition condition, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A kernel thread running a lambda, started at once. join() waits ten
// seconds for the body; a body still blocked then is a test failure and is
// released, so that the test ends with its assertions rather than a hang.
class TestThread {
 public:
  explicit TestThread(std::function<void()> body, const char* name = "board test")
      : m_body(std::move(body)) {
    m_handle =
        plat::thread_create(10, &TestThread::entry, reinterpret_cast<uintptr_t>(this), name, 0);
    plat::thread_resume(m_handle);
  }
  ~TestThread() { join(); }
  TestThread(const TestThread&) = delete;
  TestThread& operator=(const TestThread&) = delete;

  plat::thread_handle handle() const { return m_handle; }
  bool finished() const { return m_finished.peek() > 0; }
  // Wait (bounded) for the body to end.
  bool wait_finished() {
    if (m_finished.timed_wait(within())) {
      m_finished.post();
      return true;
    }
    return false;
  }
  void join() {
    if (m_handle == 0) return;
    if (!wait_finished()) {
      ADD_FAILURE() << "thread '" << plat::thread_name(m_handle) << "' did not end";
      plat::thread_release(m_handle);
      wait_finished();
    }
    plat::thread_delete(m_handle);
    m_handle = 0;
  }

 private:
  static void entry(uintptr_t data) {
    TestThread* self = reinterpret_cast<TestThread*>(data);
    self->m_body();
    self->m_finished.post();
  }

  std::function<void()> m_body;
  plat::thread_handle m_handle = 0;
  plat::Semaphore m_finished;
};

}  // namespace board_test
