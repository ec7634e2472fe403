// NbnsTestClock.h - the NetBIOS name server's clock in its tests: the
// kernel's ticks, which the tests hold manual (plat::test_clock).
//
// Its milliseconds are the monotonic clock's, which stand still with the
// manual ticks and move by the ticks a test steps. A wait looks at its
// sockets and returns what is there; else it parks in a kernel wait until
// its deadline tick, where a step sees it settled and finds its deadline
// (plat::test_clock::next_deadline), or until the test wakes it to look
// again (Wake: something arrived, or nbns_stop shut its sockets down).
//
// Datagrams in flight: on a loaded machine a loopback datagram can take a
// while to reach its socket. The senders count what they send to the
// server's name socket (SentToServer); the clock counts what its waits
// return readable there. While a datagram sent there is unread, a wait on
// that socket neither parks nor ends on its time-out: it waits in real
// time for the datagram to arrive (bounded by kNbnsHangLimitMs, a hang
// bound only; LostDatagram() then tells the test). So the server never
// sees time pass before a datagram sent to it has arrived.
//
// The test steps only when Quiet(): no wait is between its start (or its
// wake) and its park, and none is parked while a datagram for it is unread
// or its sockets are ready. NbnsPeers adds the other direction (everything
// the server sent has reached the peers) and steps (NbnsPeers::Settle).
//
// Context: the waits run in the server's thread (or a test's kernel
// thread); the rest from the test's thread. Depends on: netnames/nbns.h,
// platform/kernel.h, platform/net.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "netnames/nbns.h"
#include "platform/kernel.h"
#include "platform/net.h"

// Real-time bound of the tests' waits for what a thread or the network is
// bound to do (a datagram to arrive, a thread to park): a hang bound only.
constexpr int64_t kNbnsHangLimitMs = 10000;

// Looks at `entries` until one of them is ready, for at most `limit_ms` of
// real time (a socket's own time-out follows the manual ticks, which stand
// still while the test waits). Returns what the last look gave: the number
// of ready entries, -1 when the entries were refused (a handle not open), 0
// when the limit passed with none ready.
int PollWithin(plat::net::PollEntry* entries, size_t count, int64_t limit_ms = kNbnsHangLimitMs);

// Looks at `handle` until it has something to read (PollWithin).
bool ReadableWithin(int handle, int64_t limit_ms = kNbnsHangLimitMs);

// A short pause of a test's look that repeats until something happens.
void PauseBeforeLookingAgain();

class NbnsTestClock final : public nbns_clock {
 public:
  uint64_t now_ms() override;
  int wait(plat::net::PollEntry* entries, size_t count, int64_t timeout_ms) override;

  // The server's name port: the socket bound to it is the one the senders
  // count datagrams for.
  void set_name_port(uint16_t port);
  // A datagram left for the server's name socket; wakes a wait parked on it.
  void SentToServer();
  // The server has stopped: what was sent to its sockets will not be read.
  void ForgetSent();
  // Wakes the parked waits whose sockets have something to read (or were
  // shut down); true when it woke one.
  bool Wake();
  // No wait is looking or due to look (see above).
  bool Quiet();
  // A wait gave up on a datagram in flight.
  bool LostDatagram();

 private:
  struct sParked {
    plat::net::PollEntry* entries;
    size_t count;
    bool with_name;
    plat::Semaphore* wake;
    bool woken;
  };
  bool WithNameSocket(const plat::net::PollEntry* entries, size_t count);
  // Whether `handle` is bound to the name server's port; m_mutex held.
  bool IsNameSocketLocked(int handle) const;
  void WakeLocked(sParked& parked);

  std::mutex m_mutex;
  uint16_t m_name_port = 0;
  uint32_t m_unread = 0;  // datagrams sent to the name socket, not yet returned readable
  int m_looking = 0;      // waits between their start or wake and their park or end
  std::vector<sParked*> m_parked;
  bool m_lost = false;
};
