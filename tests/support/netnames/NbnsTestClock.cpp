// NbnsTestClock.cpp - the name server's clock in its tests (see
// NbnsTestClock.h).
#include "NbnsTestClock.h"

#include <chrono>
#include <limits>
#include <thread>

uint64_t NbnsTestClock::now_ms() { return plat::monotonic_us() / 1000; }

int NbnsTestClock::wait(plat::net::PollEntry* entries, size_t count, int64_t timeout_ms) {
  const uint64_t deadline = timeout_ms < 0 ? std::numeric_limits<uint64_t>::max()
                                           : now_ms() + static_cast<uint64_t>(timeout_ms);
  m_looking.store(true);
  for (;;) {
    if (count > 0) {
      const int ready = plat::net::poll(entries, count, 0);
      if (ready != 0) {
        m_looking.store(false);
        return ready;
      }
    }
    std::function<void()> pump;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      pump = m_pump;
    }
    if (pump) {
      pump();
      // What the pump's responders sent back is queued on loopback by now.
      if (count > 0) {
        const int ready = plat::net::poll(entries, count, 0);
        if (ready != 0) {
          m_looking.store(false);
          return ready;
        }
      }
    }
    const uint64_t now = now_ms();
    if (now >= deadline) {
      m_looking.store(false);
      return 0;
    }
    const uint64_t tick_ms =
        plat::tick_microseconds() >= 1000 ? plat::tick_microseconds() / 1000 : 1;
    const plat::tick_t left = (deadline - now + tick_ms - 1) / tick_ms;
    m_looking.store(false);
    plat::delay(count > 0 && left > kLookTicks ? kLookTicks : left);
    m_looking.store(true);
  }
}

void NbnsTestClock::set_pump(std::function<void()> pump) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pump = std::move(pump);
}

bool NbnsTestClock::Settle() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleWatchdogMs);
  for (;;) {
    if (!plat::test_clock::settle()) return false;
    if (!m_looking.load()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::yield();
  }
}

bool NbnsTestClock::StepUntil(const std::function<bool()>& done, plat::tick_t limit) {
  const plat::tick_t start = plat::now_ticks();
  if (!Settle()) return false;
  while (!done()) {
    const plat::tick_t next = plat::test_clock::next_deadline();
    if (next == ~plat::tick_t{0} || next - start > limit) return false;
    if (!plat::test_clock::advance_to(next) || !Settle()) return false;
  }
  return true;
}

bool NbnsTestClock::RunStepped(const std::function<void()>& call, plat::tick_t limit,
                               const char* name) {
  nvtest::SteppedCall stepped(call, name);
  const auto finished = [&stepped] { return stepped.finished(); };
  if (StepUntil(finished, limit)) return true;
  (void)StepUntil(finished, ~plat::tick_t{0});
  return false;
}
