// tests/netnames/ipv4ll/ipv4ll_monitor_test.cpp - the link-local monitor on
// the simulated segment: the callback once on another host's use of the
// address, the instrument's own and other frames passed over, a probe for
// the address answered by the interface while the monitor keeps watching
// (the address is answered, a conflict is not fought), the stop of an idle
// monitor within its bound, a stop from the callback that does not wait for
// itself, the network start-up's restart from the callback, and claim and
// monitor never running at once.
//
// Once the fixture has claimed its address the kernel's ticks are manual:
// a test sends frames, lets the threads settle or steps the ticks, then
// checks; nothing sleeps. Each test checks that no thread and no link
// endpoint leaked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "CSimulatedArpPeer.h"
#include "SteppedCall.h"
#include "netnames/ipv4ll.h"
#include "platform/kernel.h"
#include "platform/link.h"
#include "platform/netif.h"

namespace {

namespace netif = plat::netif;
using nvtest::ArpBytes;
using nvtest::ArpFrame;
using nvtest::CSimulatedArpPeer;

const uint8_t kMac[6] = {0x02, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
const uint8_t kPeerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
constexpr auto kWatchdog = std::chrono::seconds(30);
constexpr uint32_t kElsewhere = 0xA9FE0707u;

// What the conflict callback saw; the callback is a plain function.
struct sCallbackLog {
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  uintptr_t last_argument = 99;
  std::function<void()> action;  // run by the callback before it counts

  void Reset(std::function<void()> what = nullptr) {
    std::lock_guard<std::mutex> lock(m);
    calls = 0;
    last_argument = 99;
    action = std::move(what);
  }
  // Steps the ticks until the callback has run `count` times (at most a
  // minute of ticks: a claim from the callback takes seconds).
  bool WaitForCalls(int count) {
    return nvtest::StepUntil([&] { return Calls() >= count; }, plat::ms_to_ticks(60000));
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(m);
    return calls;
  }
};

sCallbackLog g_log;

void OnConflict(uintptr_t argument) {
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> lock(g_log.m);
    action = g_log.action;
  }
  if (action) action();
  std::lock_guard<std::mutex> lock(g_log.m);
  ++g_log.calls;
  g_log.last_argument = argument;
  g_log.cv.notify_all();
}

uint32_t ClaimUnderWatchdog() {
  auto claim = std::async(std::launch::async, [] { return ipv4ll_claim_address(kMac); });
  if (claim.wait_for(kWatchdog) != std::future_status::ready) {
    ADD_FAILURE() << "the claim did not end";
    std::abort();
  }
  return netif::from_network_order(claim.get());
}

// Configure the simulated eth0 as the network start-up does after a claim.
void Configure(uint32_t address) {
  ASSERT_EQ(0, netif::set_ipv4_config({address, 0xFFFF0000u, 0xA9FEFFFFu}));
}

class Ipv4llMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, netif::set_mode(netif::Mode::kLoopback));
    netif::reset_simulated_interface();
    ASSERT_EQ(0, netif::set_hardware_address(kMac));
    m_threads = plat::thread_count();
    m_links = plat::link::open_count();
    plat::set_tick_microseconds(100);
    g_log.Reset();
    m_address = ClaimUnderWatchdog();
    Configure(m_address);
    plat::test_clock::enable();
  }
  void TearDown() override {
    ipv4ll_stop_monitor();
    ipv4ll_stop_monitor();  // a second stop does nothing
    g_log.Reset();
    plat::test_clock::disable();
    plat::set_tick_microseconds(plat::kDefaultTickMicroseconds);
    netif::reset_simulated_interface();
    EXPECT_EQ(m_threads, plat::thread_count()) << "a thread leaked";
    EXPECT_EQ(m_links, plat::link::open_count()) << "a link endpoint leaked";
  }

  // Frames the instrument's side sent (not the simulated interface's replies).
  static std::vector<ArpBytes> Announcements(CSimulatedArpPeer& peer) {
    std::vector<ArpBytes> out;
    for (const auto& seen : peer.Seen()) {
      if (seen.frame.size() == kIpv4llFrameBytes) out.push_back(seen.frame);
    }
    return out;
  }

  uint32_t m_address = 0;
  size_t m_threads = 0;
  size_t m_links = 0;
};

struct sConflictFrame {
  const char* name;
  uint16_t operation;
};

void PrintTo(const sConflictFrame& c, std::ostream* os) { *os << c.name; }

class Ipv4llMonitorConflict : public Ipv4llMonitor,
                              public ::testing::WithParamInterface<sConflictFrame> {};

TEST_P(Ipv4llMonitorConflict, AnotherHostWithTheAddressCallsTheCallbackOnce) {
  ASSERT_EQ(kIpv4llStarted, ipv4ll_start_monitor(OnConflict));
  EXPECT_TRUE(ipv4ll_monitor_watching());
  const ArpBytes frame = ArpFrame(kPeerMac, GetParam().operation, m_address, nullptr, m_address);
  CSimulatedArpPeer::Send(frame);
  CSimulatedArpPeer::Send(frame);
  ASSERT_TRUE(g_log.WaitForCalls(1));
  EXPECT_EQ(0u, g_log.last_argument);
  EXPECT_FALSE(ipv4ll_monitor_watching());
  ipv4ll_stop_monitor();  // after a conflict: returns after one look
  EXPECT_EQ(1, g_log.Calls()) << "the monitor ended at the first conflict";
}

INSTANTIATE_TEST_SUITE_P(Frames, Ipv4llMonitorConflict,
                         ::testing::Values(sConflictFrame{"GratuitousRequest", kIpv4llArpRequest},
                                           sConflictFrame{"Reply", kIpv4llArpReply}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ipv4llMonitor, ProbesAreAnsweredAndOnlyAnotherHostsUseEndsTheWatch) {
  CSimulatedArpPeer peer(kPeerMac);
  std::atomic<bool> conflict_sent{false};
  std::atomic<bool> early{false};
  g_log.Reset([&] { early.store(!conflict_sent.load()); });
  ASSERT_EQ(kIpv4llStarted, ipv4ll_start_monitor(OnConflict));

  ArpBytes short_frame = ArpFrame(kPeerMac, 2, m_address, kMac, 0, kMac);
  short_frame.resize(40);
  const std::vector<ArpBytes> passed_over = {
      ArpFrame(kMac, 1, m_address, nullptr, m_address),        // our own announcement
      ArpFrame(kMac, 2, m_address, kPeerMac, kElsewhere),      // our kernel's reply
      ArpFrame(kPeerMac, 1, 0, nullptr, m_address),            // another host's probe (arping -D)
      ArpFrame(kPeerMac, 1, kElsewhere, nullptr, m_address),   // an ordinary request for it
      ArpFrame(kPeerMac, 1, kElsewhere, nullptr, kElsewhere),  // someone else's announcement
      short_frame,
  };
  for (const ArpBytes& frame : passed_over) CSimulatedArpPeer::Send(frame);
  // The interface answered the probe and the request: the address is taken.
  size_t replies = 0;
  for (const auto& seen : peer.Seen()) {
    if (seen.frame[21] == 2 && nvtest::ArpSenderIp(seen.frame) == m_address) ++replies;
  }
  EXPECT_EQ(2u, replies);
  // A monitor that wrongly took one of them as a conflict has said so once
  // it sleeps again.
  ASSERT_TRUE(plat::test_clock::step(200));
  EXPECT_TRUE(ipv4ll_monitor_watching());
  EXPECT_EQ(0, g_log.Calls());

  conflict_sent.store(true);
  CSimulatedArpPeer::Send(ArpFrame(kPeerMac, 1, m_address, nullptr, m_address));
  ASSERT_TRUE(g_log.WaitForCalls(1));
  EXPECT_FALSE(early.load()) << "the callback came before the conflicting frame";
  ipv4ll_stop_monitor();
  EXPECT_TRUE(Announcements(peer).empty()) << "a conflict is reported, not fought";
}

TEST_F(Ipv4llMonitor, StopEndsAnIdleMonitorWithinOneAndAHalfSeconds) {
  ASSERT_EQ(kIpv4llStarted, ipv4ll_start_monitor(OnConflict));
  // No frame ever comes: the stop must wake the monitor itself.
  nvtest::SteppedCall stop([] { ipv4ll_stop_monitor(); }, "stopper");
  ASSERT_TRUE(stop.StepToEnd(plat::ms_to_ticks(1500))) << "the stop did not return within 1.5 s";
  EXPECT_FALSE(ipv4ll_monitor_watching());
  EXPECT_EQ(0, g_log.Calls()) << "a stop is no conflict";
}

TEST_F(Ipv4llMonitor, StopFromTheCallbackDoesNotWaitForItself) {
  std::atomic<bool> returned{false};
  g_log.Reset([&] {
    ipv4ll_stop_monitor();
    ipv4ll_stop_monitor();
    returned.store(true);
  });
  ASSERT_EQ(kIpv4llStarted, ipv4ll_start_monitor(OnConflict));
  CSimulatedArpPeer::Send(ArpFrame(kPeerMac, 1, m_address, nullptr, m_address));
  ASSERT_TRUE(g_log.WaitForCalls(1)) << "the callback hangs in its own stop";
  EXPECT_TRUE(returned.load());
  // The ended thread is deleted by the next stop (TearDown checks).
}

// The network start-up's answer to a conflict, run from the callback: stop,
// claim anew (the old address is now defended by the other host), configure,
// start a new monitor.
TEST_F(Ipv4llMonitor, CallbackMayClaimAnewAndStartTheNextMonitor) {
  CSimulatedArpPeer peer(kPeerMac);
  peer.Defend(m_address);
  std::atomic<int> restarted{-1};
  std::atomic<uint32_t> next{0};
  g_log.Reset([&] {
    if (restarted.load() != -1) return;
    ipv4ll_stop_monitor();
    const uint32_t address = netif::from_network_order(ipv4ll_claim_address(kMac));
    next.store(address);
    Configure(address);
    restarted.store(ipv4ll_start_monitor(OnConflict));
  });
  ASSERT_EQ(kIpv4llStarted, ipv4ll_start_monitor(OnConflict));
  CSimulatedArpPeer::Send(ArpFrame(kPeerMac, 1, m_address, nullptr, m_address));
  ASSERT_TRUE(g_log.WaitForCalls(1));
  EXPECT_EQ(kIpv4llStarted, restarted.load());
  EXPECT_NE(0u, next.load());
  EXPECT_NE(m_address, next.load()) << "the defended address was given up";
  EXPECT_EQ(next.load(), ipv4ll_claimed_address());
  EXPECT_TRUE(ipv4ll_monitor_watching());

  CSimulatedArpPeer::Send(ArpFrame(kPeerMac, 1, next.load(), nullptr, next.load()));
  ASSERT_TRUE(g_log.WaitForCalls(2)) << "the new monitor watches the new address";
}

TEST_F(Ipv4llMonitor, OneMonitorAtATimeAndNeverBesideAClaim) {
  ASSERT_EQ(kIpv4llStarted, ipv4ll_start_monitor(OnConflict));
  const size_t with_monitor = plat::thread_count();
  EXPECT_EQ(kIpv4llBusy, ipv4ll_start_monitor(OnConflict));
  EXPECT_EQ(with_monitor, plat::thread_count());

  // A claim stops the monitor before it probes.
  uint32_t claimed = 0;
  {
    nvtest::SteppedCall claim(
        [&] { claimed = netif::from_network_order(ipv4ll_claim_address(kMac)); }, "claimer");
    ASSERT_TRUE(claim.StepToEnd(plat::ms_to_ticks(60000))) << "the claim did not end";
  }
  EXPECT_EQ(m_address, claimed);
  EXPECT_FALSE(ipv4ll_monitor_watching());
  EXPECT_EQ(with_monitor - 1, plat::thread_count());
  EXPECT_EQ(0, g_log.Calls());

  ASSERT_EQ(kIpv4llStarted, ipv4ll_start_monitor(OnConflict));
  EXPECT_TRUE(ipv4ll_monitor_watching());
}

}  // namespace
