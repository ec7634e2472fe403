// FakeNbnsClock.cpp - the virtual clock of the name server's tests (see
// FakeNbnsClock.h).
#include "FakeNbnsClock.h"

#include <limits>

uint64_t FakeNbnsClock::now_ms() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_now;
}

int FakeNbnsClock::wait(plat::net::PollEntry* entries, size_t count, int64_t timeout_ms) {
  // The maximum stands for no deadline and stays when the time-out is negative; a time-out of 500
  // at virtual 1000 gives 1500.
  uint64_t deadline = std::numeric_limits<uint64_t>::max();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (timeout_ms >= 0) deadline = m_now + static_cast<uint64_t>(timeout_ms);
  }
  for (;;) {
    if (count > 0) {
      const int ready = plat::net::poll(entries, count, 0);
      if (ready != 0) return ready;
    }
    // The pump runs from a copy with m_mutex released, since a pump that reads or advances this
    // clock would otherwise lock the mutex twice in one thread.
    std::function<void()> pump;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      pump = m_pump;
    }
    if (pump) pump();
    const int ready = plat::net::poll(count > 0 ? entries : nullptr, count, kGraceMs);
    if (ready != 0) return ready;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_now >= deadline) return 0;
    // A wait without a deadline must not jump, or m_now would become the maximum; it loops until
    // poll reports something.
    if ((m_free_running || count == 0) && deadline != std::numeric_limits<uint64_t>::max()) {
      m_now = deadline;
      return 0;
    }
  }
}

void FakeNbnsClock::set_free_running(bool free_running) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_free_running = free_running;
}

void FakeNbnsClock::advance_ms(uint64_t ms) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_now += ms;
}

void FakeNbnsClock::set_pump(std::function<void()> pump) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pump = std::move(pump);
}
