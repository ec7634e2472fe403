// FakeNbnsClock.h - a virtual clock for the NetBIOS name server's tests.
//
// The server's waits go through this clock: each wait first looks at the
// sockets, then runs the test's pump (in the waiting thread: test
// responders answer and captures record what the server sent, stamped with
// virtual time), looks again for a short real grace, and then either jumps
// virtual time to the wait's end (free running: idle time costs nothing)
// or keeps waiting until the test advances the clock (manual). Sleeps (waits
// without sockets) always jump. So schedules of minutes run in
// milliseconds, and a test that must hold time still can.
//
// Context: the server thread waits; the test thread advances and reads.
// Depends on: netnames/nbns.h, platform/net.h.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "netnames/nbns.h"

class FakeNbnsClock final : public nbns_clock {
 public:
  static constexpr uint64_t kStartMs = 1700000000000ull;  // an ordinary wall-clock value

  uint64_t now_ms() override;
  int wait(plat::net::PollEntry* entries, size_t count, int64_t timeout_ms) override;

  // Free running (the default) or manual.
  void set_free_running(bool free_running);
  // Move virtual time on; waits that end by then return.
  void advance_ms(uint64_t ms);
  // Called in the waiting thread at every idle check.
  void set_pump(std::function<void()> pump);

 private:
  static constexpr int64_t kGraceMs = 1;  // real time a wait gives packets in flight
  std::mutex m_mutex;
  uint64_t m_now = kStartMs;
  bool m_free_running = true;
  std::function<void()> m_pump;
};
