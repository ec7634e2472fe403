// nbns_server_test.cpp - the name server's thread on loopback on the
// kernel's manual ticks: three registrations then refreshes (transaction IDs from
// 374), the browse search and the announcements' cadence and DGM_ID, other
// nodes' refresh, release and expiry, conflicts both ways, a port that
// cannot be bound, stop and restart leaving one thread and sending the
// release, and a start whose wait for objections is skipped (shut-down).
//
// The server binds 127.0.0.1 on two free ports; the peers (NbnsPeers)
// capture its broadcasts and answer them from the test's thread while it
// settles the link. Requests of "other nodes" come from 127.0.0.2 straight to the
// server (with the B flag where they are broadcasts on a link). The test
// steps the ticks from deadline to deadline, each step only once every
// datagram in flight has arrived and the server is parked again
// (NbnsPeers::Settle), so schedules of minutes run in milliseconds and a
// loaded machine cannot make the server see time pass before an answer.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "NbnsPeers.h"
#include "NbnsTestClock.h"
#include "SteppedCall.h"
#include "netnames/nbns.h"
#include "netnames/nbns_internal.h"
#include "netnames/nbns_packet.h"
#include "platform/kernel.h"
#include "platform/net.h"

namespace {

namespace net = plat::net;
using Bytes = std::vector<uint8_t>;

// The longest stepped wait for one thing the server does.
constexpr plat::tick_t kLimitTicks = plat::ms_to_ticks(3600000);

struct sRequestSeen {
  uint64_t at_ms;
  uint16_t id;
  uint8_t byte2;
  bool broadcast;
  std::string name;
  uint32_t ttl;
  uint32_t address;
};

// The registration, refresh and release requests among captured packets.
std::vector<sRequestSeen> Requests(const std::vector<sCaptured>& packets, uint8_t byte2) {
  std::vector<sRequestSeen> seen;
  for (const sCaptured& c : packets) {
    const uint8_t* p = c.bytes.data();
    name_header header;
    name_request_fields fields;
    if (!read_name_header(p, c.bytes.size(), &header) || header.response) continue;
    if (p[2] != byte2) continue;
    if (!read_name_request(p, c.bytes.size(), header, true, &fields)) continue;
    char name[kDecodedNameBytes];
    decode_netbios_name(p, c.bytes.size(), fields.question_offset, name);
    std::string text(name, 15);
    text.erase(text.find_last_not_of(' ') + 1);
    seen.push_back(sRequestSeen{c.at_ms, header.trn_id, p[2], header.broadcast, text, fields.ttl,
                                fields.address});
  }
  return seen;
}

constexpr uint8_t kRegistration = 0x29;
constexpr uint8_t kRefresh = 0x48;
constexpr uint8_t kRelease = 0x30;

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    m_threads = plat::thread_count();
    m_handles = net::open_count();
    ASSERT_TRUE(m_peers.Open());
    nbns_configure(m_peers.Config(1));
  }
  void TearDown() override {
    EXPECT_EQ(0, Stop());
    m_peers.Close();
    nbns_configure(nbns_config{});
    EXPECT_EQ(m_threads, plat::thread_count()) << "a server thread was left";
    EXPECT_EQ(m_handles, net::open_count()) << "a socket leaked";
  }

  // nbns_start on a kernel thread of its own, stepped until it returns (its
  // wait for objections is 500 ticks); 2 when it did not return within
  // `limit` ticks.
  uint8_t Start(const char* host = "NV3318", const char* workgroup = "WORKGROUP",
                const char* comment = "Varnholt NV3318", plat::tick_t limit = 2000) {
    uint8_t status = 2;
    if (!m_peers.RunStepped([&] { status = nbns_start(host, workgroup, comment); }, limit,
                            "nbns_start")) {
      ADD_FAILURE() << "nbns_start did not return within " << limit << " ticks";
    }
    return status;
  }
  // nbns_stop, stepped the same way; what was sent to the stopped server's
  // sockets is not read any more.
  int Stop() {
    int status = -1;
    if (!m_peers.RunStepped([&] { status = nbns_stop(); }, 2000, "nbns_stop")) {
      ADD_FAILURE() << "nbns_stop did not return";
    }
    m_clock.ForgetSent();
    return status;
  }

  bool WaitForRequests(uint8_t byte2, size_t count) {
    return m_peers.StepUntil([&] { return Requests(m_peers.NamePackets(), byte2).size() >= count; },
                             kLimitTicks);
  }

  // Sends a request from the peer at 127.0.0.2 and returns the responses
  // that came before the answer to a barrier query for `barrier_name`.
  // Time moves on only while the server sleeps with both unread (its
  // pauses between registrations).
  std::vector<Bytes> Exchange(const Bytes& request, const char* barrier_name = "NV3318") {
    EXPECT_TRUE(m_peers.SendToServer(request.data(), request.size()));
    uint8_t barrier[kNbnsPacketBytes];
    const size_t length =
        build_name_query(0xBEEF, barrier_name, 0x20, false, barrier, sizeof barrier);
    EXPECT_TRUE(m_peers.SendToServer(barrier, length));
    std::vector<Bytes> responses;
    for (;;) {
      Bytes answer;
      if (!m_peers.StepUntil([&] { return m_peers.TakeAnswer(&answer); }, kLimitTicks) ||
          answer.size() < 12) {
        ADD_FAILURE() << "the server did not answer the barrier query";
        return responses;
      }
      if (plat::load_be16(answer.data()) == 0xBEEF) return responses;
      responses.push_back(answer);
    }
  }

  static Bytes Request(uint8_t byte2, uint8_t byte3, uint16_t id, const char* name, uint32_t ttl,
                       uint32_t address) {
    uint8_t packet[kNbnsPacketBytes];
    const size_t length = build_name_request(name_request_kind::registration, id, name, address,
                                             ttl, packet, sizeof packet);
    packet[2] = byte2;
    packet[3] = byte3;
    return Bytes(packet, packet + length);
  }
  static Bytes Query(uint16_t id, const char* name) {
    uint8_t packet[kNbnsPacketBytes];
    return Bytes(packet, packet + build_name_query(id, name, 0x20, false, packet, sizeof packet));
  }

  plat::test_clock::ManualTicks m_ticks;
  NbnsTestClock m_clock;
  NbnsPeers m_peers{m_clock};
  size_t m_threads = 0;
  size_t m_handles = 0;
};

// ------------------------------------------------------------ schedules -----

// The first three requests register the name about 10.25 s apart on a
// quiet link; refreshes follow every 600 s; all carry transaction IDs
// counting from 374. The workgroup's master browser is searched for about
// every 10 s, and without one nothing is announced.
TEST_F(Server, RegistersThreeTimesThenRefreshesEvery600Seconds) {
  ASSERT_EQ(0, Start());
  ASSERT_TRUE(WaitForRequests(kRefresh, 2));
  const std::vector<sRequestSeen> registrations = Requests(m_peers.NamePackets(), kRegistration);
  const std::vector<sRequestSeen> refreshes = Requests(m_peers.NamePackets(), kRefresh);
  ASSERT_EQ(3u, registrations.size());
  for (uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(374 + i, registrations[i].id);
    EXPECT_EQ("NV3318", registrations[i].name);
    EXPECT_TRUE(registrations[i].broadcast);
    EXPECT_EQ(kNbnsRequestTtl, registrations[i].ttl);
    EXPECT_EQ(net::kLoopbackAddress, registrations[i].address);
    if (i > 0) {
      EXPECT_EQ(10250u, registrations[i].at_ms - registrations[i - 1].at_ms)
          << "250 ms pause plus the 10 s wait";
    }
  }
  EXPECT_EQ(377, refreshes[0].id);
  EXPECT_EQ(378, refreshes[1].id);
  EXPECT_TRUE(refreshes[0].broadcast);
  const uint64_t first = refreshes[0].at_ms - registrations[2].at_ms;
  const uint64_t second = refreshes[1].at_ms - refreshes[0].at_ms;
  EXPECT_GE(first, 600000u);
  EXPECT_LT(first, 612000u) << "the first pass after 600 s";
  EXPECT_GE(second, 600000u);
  EXPECT_LT(second, 612000u);

  std::vector<uint64_t> searches;  // first transmission of each browse search
  uint16_t last_id = 0;
  for (const sCaptured& c : m_peers.NamePackets()) {
    if (c.bytes.size() < 12 || c.bytes[2] != 0x01 || plat::load_be16(c.bytes.data()) == last_id)
      continue;
    last_id = plat::load_be16(c.bytes.data());
    searches.push_back(c.at_ms);
  }
  ASSERT_GE(searches.size(), 50u);
  EXPECT_EQ(searches[0], registrations[2].at_ms)
      << "the first search follows the third registration";
  for (size_t i = 1; i < searches.size(); ++i) {
    EXPECT_GE(searches[i] - searches[i - 1], 10000u);
    EXPECT_LT(searches[i] - searches[i - 1], 12000u);
  }
  EXPECT_TRUE(m_peers.Announcements().empty());
}

// An empty host name: the server takes the first number of its address.
TEST_F(Server, EmptyHostNameBecomesTheAddressFirstNumber) {
  ASSERT_EQ(0, Start(""));
  ASSERT_TRUE(WaitForRequests(kRegistration, 1));
  EXPECT_EQ("127", Requests(m_peers.NamePackets(), kRegistration)[0].name);
}

// Texts longer than the name records hold (a DHCP domain of 255 bytes, a
// host name of 300) are cut at the record's 99 characters, the comment at
// 1023; the wire carries the first 15 characters of the name.
TEST_F(Server, LongTextsAreBoundedAtTheRecordSize) {
  const std::string host(300, 'h');
  const std::string domain(255, 'd');
  const std::string comment(2000, 'c');
  ASSERT_EQ(0, Start(host.c_str(), domain.c_str(), comment.c_str()));
  ASSERT_TRUE(WaitForRequests(kRegistration, 1));
  EXPECT_EQ(std::string(15, 'H'), Requests(m_peers.NamePackets(), kRegistration)[0].name);
  EXPECT_EQ(0, Stop());
  EXPECT_EQ(kNbnsNameChars, std::strlen(nbns_state().cfg_host));
  EXPECT_EQ(kNbnsNameChars, std::strlen(nbns_state().cfg_workgroup));
  EXPECT_EQ(kNbnsCommentChars, std::strlen(nbns_state().cfg_comment));
}

// With a master browser that answers: the first announcement at once with
// DGM_ID 1, the next one a browse step later, then one every second step.
TEST_F(Server, AnnouncementCadenceAndDatagramIds) {
  m_peers.SetMaster(true);
  ASSERT_EQ(0, Start());
  ASSERT_TRUE(m_peers.StepUntil([&] { return m_peers.Announcements().size() >= 5; }, kLimitTicks));
  const std::vector<sCaptured> announcements = m_peers.Announcements();
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(i + 1, plat::load_be16(&announcements[i].bytes[2])) << "DGM_ID";
    EXPECT_EQ(m_peers.datagram_port(), plat::load_be16(&announcements[i].bytes[8]))
        << "SOURCE_PORT";
  }
  const uint64_t step = announcements[1].at_ms - announcements[0].at_ms;
  EXPECT_GE(step, 10000u);
  EXPECT_LT(step, 11000u) << "one browse step";
  for (size_t i = 2; i < 5; ++i) {
    const uint64_t gap = announcements[i].at_ms - announcements[i - 1].at_ms;
    EXPECT_GE(gap, 2 * step) << "every second browse step";
    EXPECT_LT(gap, 2 * step + 1000);
  }
}

// ------------------------------------------------------------ other nodes --

// A name another node refreshes with the server lives for its TTL, can be
// released by its owner only, and is gone after its TTL.
TEST_F(Server, OtherNodesRefreshReleaseAndExpiry) {
  ASSERT_EQ(0, Start());
  ASSERT_TRUE(WaitForRequests(kRegistration, 3));  // time moves only when the test steps it

  const uint32_t owner = 0x0A000009;
  std::vector<Bytes> r = Exchange(Request(0x40, 0x00, 901, "PEER", 120, owner));
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(0xAD, r[0][2]);
  EXPECT_EQ(0x80, r[0][3]) << "positive registration response";
  r = Exchange(Query(902, "PEER"));
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(owner, plat::load_be32(&r[0][r[0].size() - 4]));

  r = Exchange(Request(0x30, 0x00, 903, "PEER", 0, 0x0A000008));
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(kRcodeRefused, r[0][3]) << "a release from another address";
  ASSERT_EQ(1u, Exchange(Query(904, "PEER")).size());

  const plat::tick_t expiry = plat::now_ticks() + plat::ms_to_ticks(121000);
  ASSERT_TRUE(m_peers.StepUntil([&] { return plat::now_ticks() >= expiry; }, kLimitTicks));
  EXPECT_TRUE(Exchange(Query(905, "PEER")).empty()) << "expired after its TTL";

  ASSERT_EQ(1u, Exchange(Request(0x40, 0x00, 906, "PEER", 120, owner)).size());
  r = Exchange(Request(0x30, 0x00, 907, "PEER", 0, owner));
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(0x00, r[0][3]) << "released by its owner";
  EXPECT_TRUE(Exchange(Query(908, "PEER")).empty());
}

// ------------------------------------------------------------ conflicts ----

// Another node registering the instrument's name is refused: the negative
// response goes to the address it registers (the peer's).
TEST_F(Server, RefusesAnotherNodesRegistrationOfItsName) {
  ASSERT_EQ(0, Start());
  const std::vector<Bytes> r = Exchange(Request(0x29, 0x10, 911, "nv3318", 300000, kPeerAddress));
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(911, plat::load_be16(r[0].data()));
  EXPECT_EQ(0xAD, r[0][2]);
  EXPECT_EQ(0x86, r[0][3]) << "ACT_ERR";
  EXPECT_EQ(net::kLoopbackAddress, plat::load_be32(&r[0][r[0].size() - 4]))
      << "the owner's address";
}

struct sRefusalCase {
  const char* label;
  uint8_t rcode;
  uint16_t id_offset;
  const char* name;
  uint8_t result;
};

void PrintTo(const sRefusalCase& c, std::ostream* os) { *os << c.label; }

class Refusals : public Server, public ::testing::WithParamInterface<sRefusalCase> {};

// A negative registration response within the start wait makes nbns_start
// return 1 whatever its transaction ID or name, and the server goes on
// serving; one with RCODE 7 does not count.
TEST_P(Refusals, ANegativeRegistrationResponseIsAConflict) {
  const sRefusalCase& c = GetParam();
  m_peers.RefuseRegistrations(c.rcode, c.id_offset, c.name);
  EXPECT_EQ(c.result, Start());
  EXPECT_EQ(1u, plat::thread_count() - m_threads) << "the server runs on";
  EXPECT_TRUE(Exchange(Query(921, "NV3318"), "__VORNA__").size() == 1u) << "and answers";
}

INSTANTIATE_TEST_SUITE_P(Responses, Refusals,
                         ::testing::Values(sRefusalCase{"ActiveError", 6, 0, "", 1},
                                           sRefusalCase{"AnotherTransaction", 6, 1000, "", 1},
                                           sRefusalCase{"AnotherName", 6, 0, "NV3319", 1},
                                           sRefusalCase{"ConflictRcode7", 7, 0, "", 0}),
                         [](const auto& info) { return std::string(info.param.label); });

// ------------------------------------------------------------ start, stop --

// Stop releases the name and ends the thread; a restart starts one thread
// that registers again from 374; a start while a server runs (after a
// conflict the caller thinks it stopped) replaces it.
TEST_F(Server, StopReleasesAndRestartKeepsOneThread) {
  ASSERT_EQ(0, Start());
  ASSERT_TRUE(WaitForRequests(kRegistration, 3));
  EXPECT_EQ(1u, plat::thread_count() - m_threads);
  EXPECT_EQ(0, Stop());
  EXPECT_EQ(m_threads, plat::thread_count());
  ASSERT_TRUE(m_peers.Settle());  // the release went out after the last wait
  std::vector<sRequestSeen> releases = Requests(m_peers.NamePackets(), kRelease);
  ASSERT_EQ(1u, releases.size());
  EXPECT_EQ(374, releases[0].id);
  EXPECT_EQ("NV3318", releases[0].name);
  EXPECT_TRUE(releases[0].broadcast);
  EXPECT_EQ(0u, releases[0].ttl);
  EXPECT_EQ(net::kLoopbackAddress, releases[0].address);
  EXPECT_NE(std::string::npos, m_peers.Log().find("ruvo Debug - Deinit done\n"));

  m_peers.RefuseRegistrations(6);
  EXPECT_EQ(1, Start());
  EXPECT_EQ(1u, plat::thread_count() - m_threads);
  m_peers.RefuseRegistrations(0);
  ASSERT_EQ(0, Start("NV3318B"));
  EXPECT_EQ(1u, plat::thread_count() - m_threads) << "one server at a time";
  ASSERT_TRUE(m_peers.Settle());
  releases = Requests(m_peers.NamePackets(), kRelease);
  ASSERT_EQ(2u, releases.size()) << "the replaced server released its name";
  EXPECT_EQ(374, releases[1].id);
  ASSERT_TRUE(m_peers.StepUntil(
      [&] {
        for (const sRequestSeen& r : Requests(m_peers.NamePackets(), kRegistration)) {
          if (r.name == "NV3318B" && r.id == 374) return true;
        }
        return false;
      },
      kLimitTicks));
  EXPECT_EQ(0, Stop());
  EXPECT_EQ(0, Stop()) << "a second stop has nothing to stop";
}

// At shut-down nobody waits for objections: a start that waits returns as
// soon as the wait is skipped (no tick passes in between), later starts
// return without their 500 ticks (the replaced server ends at its 250 ms
// pause), and the server keeps running until it is stopped as ever.
TEST_F(Server, SkippedStartWaitEndsTheWaitingStartAndLaterOnes) {
  uint8_t status = 2;
  {
    nvtest::SteppedCall starter(
        [&] { status = nbns_start("NV3318", "WORKGROUP", "Varnholt NV3318"); }, "nbns_start");
    ASSERT_TRUE(WaitForRequests(kRegistration, 1));  // the start waits now
    ASSERT_FALSE(starter.finished());
    nbns_skip_start_wait(true);
    ASSERT_TRUE(m_peers.Settle());
    EXPECT_TRUE(starter.finished()) << "the skip ends the wait without a tick";
    if (!starter.finished()) {
      (void)m_peers.StepUntil([&] { return starter.finished(); }, ~plat::tick_t{0});
    }
  }
  EXPECT_EQ(0, status);
  EXPECT_EQ(0, Start("NV3318B", "WORKGROUP", "Varnholt NV3318", plat::ms_to_ticks(1000)))
      << "a later start does not wait";
  EXPECT_EQ(1u, plat::thread_count() - m_threads) << "one server at a time";
  nbns_skip_start_wait(false);
  EXPECT_EQ(0, Stop());
  EXPECT_EQ(m_threads, plat::thread_count());
}

// A name port that cannot be bound (taken, or below 1024 without
// privileges): the server logs it and stays off; the start-up goes on, and
// the stop reports no failure.
TEST_F(Server, NamePortTakenLogsAndStaysOff) {
  const int blocker = net::open(net::Transport::kUdp);
  ASSERT_EQ(0, net::bind(blocker, net::Endpoint{net::kLoopbackAddress, m_peers.name_port()}));
  EXPECT_EQ(0, Start());
  EXPECT_TRUE(m_peers.StepUntil(
      [&] {
        return m_peers.Log().find("bind failed on port " + std::to_string(m_peers.name_port()) +
                                  "\n") != std::string::npos;
      },
      kLimitTicks));
  EXPECT_EQ(0, Stop()) << "no false failure for sockets the server never had";
  EXPECT_EQ(m_threads, plat::thread_count());
  ASSERT_TRUE(m_peers.Settle());
  EXPECT_TRUE(m_peers.NamePackets().empty());
  net::close(blocker);
}

TEST_F(Server, WithoutAnInterfaceAddressStaysOff) {
  nbns_config config = m_peers.Config(1);
  config.read_interface_record = [](uint8_t*, size_t) { return size_t{0}; };
  nbns_configure(config);
  EXPECT_EQ(0, Start());
  EXPECT_TRUE(m_peers.StepUntil(
      [&] { return m_peers.Log().find("the interface has no address") != std::string::npos; },
      kLimitTicks));
  EXPECT_EQ(0, Stop());
  ASSERT_TRUE(m_peers.Settle());
  EXPECT_TRUE(m_peers.NamePackets().empty());
}

// SIGHUP is logged and the server goes on.
TEST_F(Server, HangUpSignalIsLoggedNotObeyed) {
  ASSERT_EQ(0, Start());
  ASSERT_TRUE(WaitForRequests(kRegistration, 1));  // the handler is installed before the sockets
  std::raise(SIGHUP);
  EXPECT_TRUE(m_peers.StepUntil(
      [&] { return m_peers.Log().find("Got SIGHUP - not implemented\n") != std::string::npos; },
      kLimitTicks));
  EXPECT_EQ(1u, Exchange(Query(931, "NV3318"), "__VORNA__").size());
}

}  // namespace
