// Vxi11SteppedCall.h - a call of a VXI-11 object that may wait (for the lock,
// an exchange, its turn, the gate, an I/O event), run on a kernel thread of
// its own while the test holds the kernel's ticks manual, with the value it
// returns.
//
// Context: the test's own thread creates it, steps the ticks
// (plat::test_clock) and reads the result once finished() holds. A call
// that still waits at the end of its scope (a check failed on the way) is a
// failure of its own and is stepped on until its time-outs end it, so that
// the failures are reported rather than the thread deletion's abort. Depends
// on: tests/support/SteppedCall.h.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <utility>

#include "SteppedCall.h"

namespace vxi11test {

template <typename T>
class CSteppedResult {
  static constexpr uint64_t kLongestWaitMs = 120000;  // beyond every time-out a test gives

 public:
  explicit CSteppedResult(std::function<T()> call, const char* name = "vxi11 call")
      : m_call(
            [this, call = std::move(call)] {
              T value = call();
              std::lock_guard<std::mutex> hold(m_mutex);
              m_value = std::move(value);
            },
            name) {}
  ~CSteppedResult() {
    if (finished()) return;
    ADD_FAILURE() << "a call still waits at the end of its scope";
    (void)StepToEnd(plat::ms_to_ticks(kLongestWaitMs));
  }
  CSteppedResult(const CSteppedResult&) = delete;
  CSteppedResult& operator=(const CSteppedResult&) = delete;

  bool finished() const { return m_call.finished(); }
  bool StepToEnd(plat::tick_t limit = ~plat::tick_t{0}) { return m_call.StepToEnd(limit); }
  // The value returned; only once finished().
  T value() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_value;
  }

 private:
  std::mutex m_mutex;
  T m_value{};
  nvtest::SteppedCall m_call;  // last: it starts the call at once
};

}  // namespace vxi11test
