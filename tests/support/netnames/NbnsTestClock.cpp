// NbnsTestClock.cpp - the name server's clock in its tests (see
// NbnsTestClock.h).
#include "NbnsTestClock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace net = plat::net;

int PollWithin(net::PollEntry* entries, size_t count, int64_t limit_ms) {
  const uint64_t end = plat::wall_us() + static_cast<uint64_t>(limit_ms) * 1000;
  // Each pass looks before it checks the time, so a limit of 0 still gets one look.
  for (;;) {
    const int ready = net::poll(entries, count, 0);
    if (ready != 0) return ready;
    if (plat::wall_us() >= end) return 0;
    PauseBeforeLookingAgain();
  }
}

bool ReadableWithin(int handle, int64_t limit_ms) {
  net::PollEntry entry{handle, net::kPollRead, 0};
  return PollWithin(&entry, 1, limit_ms) > 0;
}

void PauseBeforeLookingAgain() { std::this_thread::sleep_for(std::chrono::microseconds(100)); }

uint64_t NbnsTestClock::now_ms() { return plat::monotonic_us() / 1000; }

int NbnsTestClock::wait(net::PollEntry* entries, size_t count, int64_t timeout_ms) {
  const bool timed = timeout_ms >= 0;
  const uint64_t tick_us = plat::tick_microseconds();
  // Rounds up to whole ticks so the wait cannot end early: with a 10000 us tick, 25 ms gives
  // (25000 + 9999) / 10000 = 3 ticks.
  const plat::tick_t deadline =
      timed ? plat::now_ticks() + (static_cast<uint64_t>(timeout_ms) * 1000 + tick_us - 1) / tick_us
            : 0;
  const bool with_name = WithNameSocket(entries, count);
  plat::Semaphore wake;
  // Lives on this stack while m_parked holds its address, so it is unlinked after each park,
  // before the loop can end.
  sParked parked{entries, count, with_name, &wake, false};
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_looking;
  }
  int result = 0;
  for (;;) {
    if (count > 0) {
      result = net::poll(entries, count, 0);
      if (result != 0) break;
      bool unread = false;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        unread = with_name && m_unread > 0;
      }
      if (unread) {
        // A datagram sent here is on its way: wait for it in real time.
        result = PollWithin(entries, count);
        if (result != 0) break;
        // Dropping the count keeps later waits from spending the whole limit on the same datagram
        // again.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lost = true;
        m_unread = 0;
      }
    }
    // Checked after the sockets, so a ready socket wins over a passed deadline and a time-out of 0
    // still looks once.
    if (timed && plat::now_ticks() >= deadline) break;
    {
      // Check and parking share one lock: SentToServer has either counted already and is seen
      // here, or comes later and finds this wait in m_parked to wake.
      std::lock_guard<std::mutex> lock(m_mutex);
      if (with_name && m_unread > 0) continue;  // counted after the look: look again
      --m_looking;
      m_parked.push_back(&parked);
    }
    if (timed) {
      wake.timed_wait(deadline);
    } else {
      wake.wait();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_parked.erase(std::find(m_parked.begin(), m_parked.end(), &parked));
    parked.woken = false;
    ++m_looking;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  --m_looking;
  // Each return takes one datagram off the count, however many the socket holds, which fits a
  // caller that reads one per return. The test against 0 keeps the unsigned count from wrapping.
  if (result > 0 && with_name && m_unread > 0) {
    for (size_t i = 0; i < count; ++i) {
      if ((entries[i].ready & net::kPollRead) != 0 && IsNameSocketLocked(entries[i].handle)) {
        --m_unread;
        break;
      }
    }
  }
  return result;
}

bool NbnsTestClock::WithNameSocket(const net::PollEntry* entries, size_t count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (size_t i = 0; i < count; ++i) {
    if (IsNameSocketLocked(entries[i].handle)) return true;
  }
  return false;
}

bool NbnsTestClock::IsNameSocketLocked(int handle) const {
  net::Endpoint local;
  return net::local_endpoint(handle, &local) == 0 && local.port == m_name_port;
}

void NbnsTestClock::WakeLocked(sParked& parked) {
  // One post per park is enough. The caller holds m_mutex, which the waiting thread needs to
  // unlink itself, so the semaphore on its stack still exists here.
  if (parked.woken) return;
  parked.woken = true;
  parked.wake->post();
}

void NbnsTestClock::set_name_port(uint16_t port) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_name_port = port;
}

void NbnsTestClock::SentToServer() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_unread;
  for (sParked* parked : m_parked) {
    if (parked->with_name) WakeLocked(*parked);
  }
}

void NbnsTestClock::ForgetSent() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_unread = 0;
}

bool NbnsTestClock::Wake() {
  std::lock_guard<std::mutex> lock(m_mutex);
  bool woke = false;
  for (sParked* parked : m_parked) {
    if (parked->woken || parked->count == 0) continue;
    // A copy: the parked thread's own entries are its to write.
    net::PollEntry look[net::kMaxPollEntries];
    const size_t count = std::min(parked->count, net::kMaxPollEntries);
    for (size_t i = 0; i < count; ++i) {
      look[i] = net::PollEntry{parked->entries[i].handle, parked->entries[i].wanted, 0};
    }
    // An error result wakes the wait too, so that its own poll can return it.
    if (net::poll(look, count, 0) != 0) {
      WakeLocked(*parked);
      woke = true;
    }
  }
  return woke;
}

bool NbnsTestClock::Quiet() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_looking > 0) return false;
  for (const sParked* parked : m_parked) {
    // A woken wait that has not resumed is not yet counted in m_looking; only its flag shows that
    // it is due to look.
    if (parked->woken || (parked->with_name && m_unread > 0)) return false;
  }
  return true;
}

bool NbnsTestClock::LostDatagram() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lost;
}
