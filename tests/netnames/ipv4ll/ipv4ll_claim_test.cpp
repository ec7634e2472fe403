// tests/netnames/ipv4ll/ipv4ll_claim_test.cpp - the link-local claim on the
// simulated segment against a scripted host: three probes and three
// announcements with their waits, a defended candidate replaced, the
// conflicts of RFC 3927 §2.2.1 among other traffic, hostile frames ignored,
// the rate limit after ten conflicts, and a cancel (shut-down) ending the
// claim where it waits.
//
// Time: the kernel's tick is shortened, so a claim's ten seconds pass in a
// fraction of one. The waits are checked on the ticks at which the frames
// were sent: never shorter than the wait, and shorter than the next longer
// wait the claim could have chosen. Every claim runs under a watchdog.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "CSimulatedArpPeer.h"
#include "netnames/ipv4ll.h"
#include "platform/kernel.h"
#include "platform/link.h"
#include "platform/netif.h"

namespace {

namespace netif = plat::netif;
using nvtest::ArpBytes;
using nvtest::ArpFrame;
using nvtest::CSimulatedArpPeer;
using plat::tick_t;

const uint8_t kMac[6] = {0x02, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
const uint8_t kPeerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
constexpr auto kWatchdog = std::chrono::seconds(60);

// The candidates a claim with kMac tries, in order.
std::vector<uint32_t> Candidates(size_t count) {
  sIpv4llRandom random = ipv4ll_seed_random(kMac);
  std::vector<uint32_t> out;
  for (size_t i = 0; i < count; ++i) out.push_back(ipv4ll_next_candidate(&random));
  return out;
}

ArpBytes Probe(uint32_t candidate) {
  ArpBytes f(kIpv4llFrameBytes);
  ipv4ll_build_probe(kMac, candidate, f.data());
  return f;
}
ArpBytes Announcement(uint32_t address) {
  ArpBytes f(kIpv4llFrameBytes);
  ipv4ll_build_announcement(kMac, address, f.data());
  return f;
}

class Ipv4llClaim : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, netif::set_mode(netif::Mode::kLoopback));
    netif::reset_simulated_interface();
    ASSERT_EQ(0, netif::set_hardware_address(kMac));
    m_threads = plat::thread_count();
    m_links = plat::link::open_count();
  }
  void TearDown() override {
    ipv4ll_stop_monitor();
    plat::set_tick_microseconds(plat::kDefaultTickMicroseconds);
    netif::reset_simulated_interface();
    EXPECT_EQ(m_threads, plat::thread_count()) << "a thread leaked";
    EXPECT_EQ(m_links, plat::link::open_count()) << "a link endpoint leaked";
  }

  // Claim under the watchdog; the address in host order and the tick it began.
  uint32_t Claim(tick_t* started = nullptr) {
    const tick_t start = plat::now_ticks();
    if (started != nullptr) *started = start;
    auto claim = std::async(std::launch::async, [] { return ipv4ll_claim_address(kMac); });
    if (claim.wait_for(kWatchdog) != std::future_status::ready) {
      ADD_FAILURE() << "the claim did not end";
      std::abort();  // a claim still running would use the fixture's peer after it is gone
    }
    return netif::from_network_order(claim.get());
  }

  // The frames of the instrument only (not the peer's replies).
  static std::vector<CSimulatedArpPeer::sSeen> Sent(CSimulatedArpPeer& peer) {
    std::vector<CSimulatedArpPeer::sSeen> out;
    for (const auto& seen : peer.Seen()) {
      if (std::memcmp(seen.frame.data() + 6, kMac, 6) == 0) out.push_back(seen);
    }
    return out;
  }

  // Three probes then three announcements of `address` from `first` on, and
  // the waits between them (ticks): each at least `waits[i]`, less than `below[i]`.
  static void ExpectClaimOf(const std::vector<CSimulatedArpPeer::sSeen>& sent, size_t first,
                            uint32_t address, const tick_t (&waits)[5], const tick_t (&below)[5]) {
    ASSERT_EQ(first + 6, sent.size());
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(i < 3 ? Probe(address) : Announcement(address), sent[first + i].frame)
          << "frame " << first + i;
    }
    for (size_t i = 0; i < 5; ++i) {
      const tick_t gap = sent[first + i + 1].tick - sent[first + i].tick;
      EXPECT_GE(gap, waits[i]) << "wait after frame " << first + i;
      EXPECT_LT(gap, below[i]) << "wait after frame " << first + i;
    }
  }

 private:
  size_t m_threads = 0;
  size_t m_links = 0;
};

TEST_F(Ipv4llClaim, UnopposedClaimProbesThreeTimesAndAnnouncesThreeTimes) {
  plat::set_tick_microseconds(1000);
  CSimulatedArpPeer peer(kPeerMac);
  tick_t started = 0;
  const uint32_t claimed = Claim(&started);
  const uint32_t first = Candidates(1)[0];
  EXPECT_EQ(first, claimed) << "the first candidate of the MAC";
  EXPECT_EQ(claimed, ipv4ll_claimed_address());
  const auto sent = Sent(peer);
  ASSERT_FALSE(sent.empty());
  EXPECT_GE(sent[0].tick - started, kIpv4llStartTicks);
  // Waits 1, 97 and 200 after the probes, 200 after each announcement; each
  // shorter than the next longer choice (97, 200, 6000).
  ExpectClaimOf(sent, 0, first, {1, 97, 200, 200, 200}, {97, 200, 6000, 6000, 6000});

  // A second claim with the same MAC repeats the address and the waits.
  const uint32_t again = Claim();
  EXPECT_EQ(claimed, again);
  ExpectClaimOf(Sent(peer), 6, first, {1, 97, 200, 200, 200}, {97, 200, 6000, 6000, 6000});
}

TEST_F(Ipv4llClaim, DefendedCandidateIsReplacedByTheNextAfterASecond) {
  plat::set_tick_microseconds(500);
  CSimulatedArpPeer peer(kPeerMac);
  const std::vector<uint32_t> candidates = Candidates(2);
  peer.Defend(candidates[0]);
  EXPECT_EQ(candidates[1], Claim());
  const auto sent = Sent(peer);
  ASSERT_EQ(7u, sent.size());
  EXPECT_EQ(Probe(candidates[0]), sent[0].frame) << "the defended candidate is probed once";
  EXPECT_GE(sent[1].tick - sent[0].tick, kIpv4llConflictTicks);
  // The wait generator goes on: 97 and then 180 ticks after the next probes.
  ExpectClaimOf(sent, 1, candidates[1], {97, 180, 200, 200, 200}, {180, 6000, 6000, 6000, 6000});
}

// Other hosts' ARP traffic during a wait neither ends it nor counts.
TEST_F(Ipv4llClaim, OtherTrafficDoesNotShortenAWait) {
  plat::set_tick_microseconds(500);
  CSimulatedArpPeer peer(kPeerMac);
  const uint32_t first = Candidates(1)[0];
  peer.React([](const ArpBytes&) {
    CSimulatedArpPeer::Send(ArpFrame(kPeerMac, 1, 0xA9FE0707u, nullptr, 0xA9FE0708u));
  });
  EXPECT_EQ(first, Claim());
  ExpectClaimOf(Sent(peer), 0, first, {1, 97, 200, 200, 200}, {97, 200, 6000, 6000, 6000});
}

// How the scripted host answers the first probe of the first candidate.
struct sProbeAnswer {
  const char* name;
  // Frames the host sends back (candidate: the probed address).
  std::vector<ArpBytes> (*frames)(uint32_t candidate);
  bool conflict;
};

void PrintTo(const sProbeAnswer& c, std::ostream* os) { *os << c.name; }

constexpr uint32_t kElsewhere = 0xA9FE0707u;

std::vector<ArpBytes> AnothersProbe(uint32_t c) { return {ArpFrame(kPeerMac, 1, 0, nullptr, c)}; }
std::vector<ArpBytes> GratuitousRequest(uint32_t c) {
  return {ArpFrame(kPeerMac, 1, c, nullptr, c)};
}
std::vector<ArpBytes> ReplyToAnotherHost(uint32_t c) {
  return {ArpFrame(kPeerMac, 2, c, kPeerMac, kElsewhere)};
}
// Other traffic first: the wait must go on examining frames.
std::vector<ArpBytes> ChatterThenReply(uint32_t c) {
  return {ArpFrame(kPeerMac, 1, kElsewhere, nullptr, kElsewhere + 1),
          ArpFrame(kPeerMac, 2, kElsewhere + 1, kPeerMac, kElsewhere),
          ArpFrame(kPeerMac, 2, c, kMac, 0, kMac)};
}
std::vector<ArpBytes> RequestFromAConfiguredHost(uint32_t c) {
  return {ArpFrame(kPeerMac, 1, kElsewhere, nullptr, c)};
}
std::vector<ArpBytes> OwnMacClaimsIt(uint32_t c) {
  return {ArpFrame(kMac, 2, c, kMac, 0, kMac), ArpFrame(kMac, 1, c, nullptr, c)};
}
std::vector<ArpBytes> HostileFrames(uint32_t c) {
  ArpBytes short_reply = ArpFrame(kPeerMac, 2, c, kMac, 0, kMac);
  short_reply.resize(41);
  ArpBytes ipv6 = ArpFrame(kPeerMac, 2, c, kMac, 0, kMac);
  ipv6[16] = 0x86;
  ipv6[17] = 0xDD;
  ArpBytes rarp = ArpFrame(kPeerMac, 2, c, kMac, 0, kMac);
  rarp[21] = 4;
  ArpBytes header_only = ArpFrame(kPeerMac, 2, c, kMac, 0, kMac);
  header_only.resize(14);
  return {short_reply, ipv6, rarp, header_only};
}

class Ipv4llClaimAnswer : public Ipv4llClaim, public ::testing::WithParamInterface<sProbeAnswer> {};

TEST_P(Ipv4llClaimAnswer, ConflictsAreThoseOfRfc3927) {
  const sProbeAnswer& c = GetParam();
  plat::set_tick_microseconds(200);
  CSimulatedArpPeer peer(kPeerMac);
  const std::vector<uint32_t> candidates = Candidates(2);
  bool answered = false;
  peer.React([&](const ArpBytes& frame) {
    if (answered || frame != Probe(candidates[0])) return;
    answered = true;  // only on the claim's thread
    for (const ArpBytes& f : c.frames(candidates[0])) CSimulatedArpPeer::Send(f);
  });
  EXPECT_EQ(candidates[c.conflict ? 1 : 0], Claim());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Ipv4llClaimAnswer,
    ::testing::Values(sProbeAnswer{"AnothersProbe", AnothersProbe, true},
                      sProbeAnswer{"GratuitousRequest", GratuitousRequest, true},
                      sProbeAnswer{"ReplyToAnotherHost", ReplyToAnotherHost, true},
                      sProbeAnswer{"ChatterThenReply", ChatterThenReply, true},
                      sProbeAnswer{"RequestFromAConfiguredHost", RequestFromAConfiguredHost, false},
                      sProbeAnswer{"OwnMacClaimsIt", OwnMacClaimsIt, false},
                      sProbeAnswer{"HostileFrames", HostileFrames, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ipv4llClaim, AfterTenConflictsEveryProbeWaitsSixtySeconds) {
  plat::set_tick_microseconds(20);
  CSimulatedArpPeer peer(kPeerMac);
  peer.DefendNextProbed(kIpv4llMaxConflicts);
  const std::vector<uint32_t> candidates = Candidates(kIpv4llMaxConflicts + 1);
  EXPECT_EQ(candidates.back(), Claim());
  const auto sent = Sent(peer);
  ASSERT_EQ(static_cast<size_t>(kIpv4llMaxConflicts) + 6, sent.size());
  for (int i = 0; i < kIpv4llMaxConflicts; ++i) {
    EXPECT_EQ(Probe(candidates[i]), sent[i].frame) << "conflict " << i + 1;
    if (i > 0) {
      const tick_t gap = sent[i].tick - sent[i - 1].tick;
      EXPECT_GE(gap, kIpv4llConflictTicks);
      EXPECT_LT(gap, kIpv4llRateLimitTicks) << "no rate limit before ten conflicts";
    }
  }
  const tick_t long_wait = kIpv4llRateLimitTicks;
  ExpectClaimOf(sent, kIpv4llMaxConflicts, candidates.back(),
                {long_wait, long_wait, long_wait, 200, 200},
                {2 * long_wait, 2 * long_wait, 2 * long_wait, long_wait, long_wait});
}

// At shut-down the claim ends where it waits and returns 0, and so does
// every claim until claims are allowed again; nothing is sent after the
// cancel. Once the claim has sent its frames the tick becomes a second, so
// that its wait would outlast the watchdog: only the cancel can end it.
struct sCancelCase {
  const char* label;
  size_t sent_before;  // frames the claim has sent before the cancel
};
void PrintTo(const sCancelCase& c, std::ostream* os) { *os << c.label; }

class Ipv4llClaimCancel : public Ipv4llClaim, public ::testing::WithParamInterface<sCancelCase> {};

TEST_P(Ipv4llClaimCancel, EndsTheWaitingClaimAndRefusesLaterOnes) {
  const sCancelCase& c = GetParam();
  plat::set_tick_microseconds(20);
  CSimulatedArpPeer peer(kPeerMac);
  peer.DefendNextProbed(1000);  // every candidate is taken
  auto claim = std::async(std::launch::async, [] { return ipv4ll_claim_address(kMac); });
  while (Sent(peer).size() < c.sent_before) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  plat::set_tick_microseconds(1000000);
  ipv4ll_cancel_claims();
  if (claim.wait_for(kWatchdog) != std::future_status::ready) {
    ADD_FAILURE() << "the cancel did not end the claim";
    std::abort();
  }
  EXPECT_EQ(0u, claim.get());
  const size_t sent = Sent(peer).size();
  EXPECT_EQ(0u, ipv4ll_claim_address(kMac)) << "a later claim is refused at once";
  EXPECT_EQ(sent, Sent(peer).size());
  EXPECT_EQ(0u, ipv4ll_claimed_address());
  ipv4ll_allow_claims();
}

INSTANTIATE_TEST_SUITE_P(
    Waits, Ipv4llClaimCancel,
    ::testing::Values(sCancelCase{"BeforeTheFirstProbe", 0},
                      sCancelCase{"InARateLimitedProbe", kIpv4llMaxConflicts + 1}),
    [](const ::testing::TestParamInfo<sCancelCase>& info) { return info.param.label; });

}  // namespace
