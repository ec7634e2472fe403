// nbns_browse_test.cpp - the browse step on loopback on the kernel's
// manual ticks: the search for the workgroup's master browser with its three
// transmissions, the host announcements on their turn with DGM_ID counting
// from 1, a master that stops answering, the workgroup "*" learning its name
// by node status, the datagram port's fallback, and packets served while a
// query waits. The browse step runs on a kernel thread of its own while the
// test steps the ticks, each step only once what the step and the peers
// sent has arrived (NbnsPeers::Settle).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "NbnsPeers.h"
#include "NbnsTestClock.h"
#include "netnames/nbns_internal.h"
#include "netnames/nbns_packet.h"
#include "platform/net.h"

namespace {

namespace net = plat::net;
using Bytes = std::vector<uint8_t>;

struct sQuerySeen {
  uint16_t id;
  std::string name;
  int type;
  bool broadcast;
  uint16_t question_type;
};

sQuerySeen Parse(const sCaptured& packet) {
  sQuerySeen seen{};
  name_header header;
  name_request_fields fields;
  const uint8_t* p = packet.bytes.data();
  const size_t length = packet.bytes.size();
  if (!read_name_header(p, length, &header) ||
      !read_name_request(p, length, header, false, &fields)) {
    ADD_FAILURE() << "not a query";
    return seen;
  }
  char name[kDecodedNameBytes];
  seen.type = decode_netbios_name(p, length, fields.question_offset, name);
  seen.name.assign(name, 15);
  seen.name.erase(seen.name.find_last_not_of(' ') + 1);
  seen.id = header.trn_id;
  seen.broadcast = header.broadcast;
  seen.question_type = fields.question_type;
  return seen;
}

std::vector<sQuerySeen> QueriesSeen(const std::vector<sCaptured>& packets) {
  std::vector<sQuerySeen> seen;
  for (const sCaptured& packet : packets) seen.push_back(Parse(packet));
  return seen;
}

class Browse : public ::testing::Test {
 protected:
  void SetUp() override {
    m_handles = net::open_count();
    ASSERT_TRUE(m_peers.Open());
    Prepare("WORKGROUP", "Varnholt NV3318");
  }
  void TearDown() override {
    CloseServerSockets();
    m_peers.Close();
    nbns_use_config(nbns_config{});
    EXPECT_EQ(m_handles, net::open_count()) << "a socket leaked";
  }

  // The server's state and sockets as its thread sets them up on loopback.
  void Prepare(const char* workgroup, const char* comment, const nbns_config* config = nullptr) {
    CloseServerSockets();
    nbns_use_config(config != nullptr ? *config : m_peers.Config(2));
    nbns_reset_state();
    nbns_server_state& s = nbns_state();
    copy_string_bounded(s.cfg_host, "NV3318", kNbnsNameChars);
    copy_string_bounded(s.cfg_workgroup, workgroup, kNbnsNameChars);
    copy_string_bounded(s.cfg_comment, comment, kNbnsCommentChars);
    nbns_setup_names(net::kLoopbackAddress, 0xFF000000);
    s.sock_137 = open_udp_socket(nbns_active_config().name_port, 0);
    s.sock_138 = open_udp_socket(nbns_active_config().datagram_port, 3);
    ASSERT_GE(s.sock_137, 0);
    apply_socket_options(s.sock_137, "SO_BROADCAST");
    if (s.sock_138 >= 0) apply_socket_options(s.sock_138, "SO_BROADCAST");
  }

  void CloseServerSockets() {
    nbns_server_state& s = nbns_state();
    for (int* h : {&s.sock_137, &s.sock_138}) {
      if (*h >= 0) net::close(*h);
      *h = -1;
    }
  }

  // One browse step, stepped to its end; the peers have taken all it sent.
  void Step() {
    EXPECT_TRUE(
        m_peers.RunStepped([] { do_browse_hook(); }, plat::ms_to_ticks(60000), "browse step"))
        << "the browse step did not end";
  }

  // The workgroup record.
  name_record& Group() {
    for (name_record& r : nbns_state().names.records) {
      if (r.valid && r.is_group) return r;
    }
    ADD_FAILURE() << "no group record";
    return nbns_state().names.records[0];
  }

  plat::test_clock::ManualTicks m_ticks;
  NbnsTestClock m_clock;
  NbnsPeers m_peers{m_clock};
  size_t m_handles = 0;
};

// Without a master browser: one broadcast query for WORKGROUP<1D>, sent
// three times about 250 ms apart with one transaction ID; no announcement.
TEST_F(Browse, WithoutAMasterBrowserOnlyTheSearch) {
  Step();
  const std::vector<sCaptured> packets = m_peers.NamePackets();
  ASSERT_EQ(3u, packets.size());
  const std::vector<sQuerySeen> seen = QueriesSeen(packets);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ("WORKGROUP", seen[i].name);
    EXPECT_EQ(0x1D, seen[i].type);
    EXPECT_TRUE(seen[i].broadcast);
    EXPECT_EQ(seen[0].id, seen[i].id) << "one query, three transmissions";
    if (i > 0) {
      const uint64_t gap = packets[i].at_ms - packets[i - 1].at_ms;
      EXPECT_GT(gap, 250u);
      EXPECT_LT(gap, 250u + 2 * kNbnsQueryReadMs);
    }
  }
  EXPECT_TRUE(m_peers.Announcements().empty());
  EXPECT_FALSE(Group().found_master);
  EXPECT_NE(
      std::string::npos,
      m_peers.Log().find("Failed to find a master browser for WORKGROUP using 127.255.255.255"));

  Step();
  const std::vector<sQuerySeen> next = QueriesSeen(m_peers.NamePackets());
  ASSERT_EQ(6u, next.size());
  EXPECT_EQ((seen[0].id + 45) % 32767, next[3].id) << "query IDs step by 45";
}

// A master that answers: the first announcement at once with DGM_ID 1,
// then on the next step and every second step after; the master is queried
// directly (B flag set) on every step.
TEST_F(Browse, MasterFoundThenAnnouncedOnItsTurn) {
  m_peers.SetMaster(true);
  std::vector<size_t> announced;
  for (int step = 0; step < 6; ++step) {
    Step();
    announced.push_back(m_peers.Announcements().size());
  }
  EXPECT_EQ((std::vector<size_t>{1, 2, 2, 3, 3, 4}), announced);
  EXPECT_TRUE(Group().found_master);
  EXPECT_EQ(kMasterAddress, Group().master_ip);
  EXPECT_NE(std::string::npos, m_peers.Log().find("New master browser for WORKGROUP at 127.0.0.3"));
  EXPECT_EQ(1u, m_peers.NamePackets().size()) << "one broadcast search, answered at once";
  const std::vector<sQuerySeen> direct = QueriesSeen(m_peers.MasterQueries());
  ASSERT_EQ(5u, direct.size());
  for (const sQuerySeen& q : direct) {
    EXPECT_EQ("WORKGROUP", q.name);
    EXPECT_EQ(0x1D, q.type);
    EXPECT_TRUE(q.broadcast);
  }

  const std::vector<sCaptured> datagrams = m_peers.Announcements();
  for (size_t i = 0; i < datagrams.size(); ++i) {
    const Bytes& d = datagrams[i].bytes;
    ASSERT_EQ(168u + 33 + 15, d.size());
    EXPECT_EQ(i + 1, plat::load_be16(&d[2])) << "DGM_ID";
    EXPECT_EQ(net::kLoopbackAddress, plat::load_be32(&d[4]));
    EXPECT_EQ(m_peers.datagram_port(), plat::load_be16(&d[8])) << "SOURCE_PORT";
    EXPECT_EQ(m_peers.datagram_port(), datagrams[i].from.port) << "sent from the datagram socket";
    EXPECT_EQ(d.size() - 14, plat::load_be16(&d[10])) << "DGM_LENGTH";
    char name[kDecodedNameBytes];
    EXPECT_EQ(0x00, decode_netbios_name(d.data(), d.size(), 14, name));
    EXPECT_EQ(0x1D, decode_netbios_name(d.data(), d.size(), 48, name));
    EXPECT_EQ(0, std::strncmp(name, "WORKGROUP      ", 15));
    EXPECT_STREQ("Varnholt NV3318", reinterpret_cast<const char*>(&d[200]));
    EXPECT_EQ(2, plat::load_le16(&d[172])) << "the announce interval";
  }
}

// A master that stops answering: its query fails and the same step searches
// again by broadcast.
TEST_F(Browse, LostMasterIsSearchedForInTheSameStep) {
  m_peers.SetMaster(true);
  Step();
  ASSERT_TRUE(Group().found_master);
  m_peers.SetMaster(false);
  Step();
  EXPECT_FALSE(Group().found_master);
  EXPECT_EQ(3u, m_peers.MasterQueries().size()) << "the master queried three times";
  EXPECT_EQ(1u + 3, m_peers.NamePackets().size()) << "then a broadcast search";
  EXPECT_EQ(2u, m_peers.Announcements().size()) << "announced before the master was found gone";
  const std::string log = m_peers.Log();
  EXPECT_NE(std::string::npos, log.find("Master browser at 127.0.0.3 failed to respond"));
  EXPECT_NE(std::string::npos, log.find("Failed to find a master browser for WORKGROUP"));
}

// The workgroup "*" asks for the browser group <01>, then the master's node
// status, and takes the master's group name for good.
TEST_F(Browse, WorkgroupStarLearnsItsNameFromTheMaster) {
  Prepare("*", "Varnholt NV3318");
  m_peers.SetMaster(true, "LABGROUP");
  Step();
  const std::vector<sQuerySeen> search = QueriesSeen(m_peers.NamePackets());
  ASSERT_EQ(1u, search.size());
  EXPECT_EQ(std::string("\x01\x02__MSBROWSE__\x02"), search[0].name);
  EXPECT_EQ(0x01, search[0].type);
  const std::vector<sQuerySeen> direct = QueriesSeen(m_peers.MasterQueries());
  ASSERT_EQ(1u, direct.size());
  EXPECT_EQ(kTypeNbstat, direct[0].question_type);
  EXPECT_STREQ("LABGROUP", Group().name);
  ASSERT_EQ(1u, m_peers.Announcements().size());
  char group[kDecodedNameBytes];
  const Bytes d = m_peers.Announcements()[0].bytes;
  decode_netbios_name(d.data(), d.size(), 48, group);
  EXPECT_EQ(0, std::strncmp(group, "LABGROUP", 8));

  Step();
  const std::vector<sQuerySeen> next = QueriesSeen(m_peers.MasterQueries());
  ASSERT_EQ(2u, next.size());
  EXPECT_EQ("LABGROUP", next[1].name);
  EXPECT_EQ(0x1D, next[1].type);
}

struct sCommentCase {
  const char* label;
  std::string comment;
  std::string sent;
};

void PrintTo(const sCommentCase& c, std::ostream* os) { *os << c.label; }

class Comments : public Browse, public ::testing::WithParamInterface<sCommentCase> {};

TEST_P(Comments, EmptyBecomesNoCommentLongIsCutInPlace) {
  const sCommentCase& c = GetParam();
  Prepare("WORKGROUP", c.comment.c_str());
  m_peers.SetMaster(true);
  Step();
  ASSERT_EQ(1u, m_peers.Announcements().size());
  const Bytes d = m_peers.Announcements()[0].bytes;
  EXPECT_EQ(c.sent, std::string(reinterpret_cast<const char*>(&d[200])));
  EXPECT_EQ(c.comment.substr(0, 47), nbns_state().server_string);
}

INSTANTIATE_TEST_SUITE_P(Texts, Comments,
                         ::testing::Values(sCommentCase{"Empty", "", "NoComment"},
                                           sCommentCase{"Sixty", std::string(60, 'c'),
                                                        std::string(47, 'c')}),
                         [](const auto& info) { return std::string(info.param.label); });

// A datagram port that is taken: the socket falls back to the next free
// port of its range, and announcements still name the datagram port.
TEST_F(Browse, DatagramPortFallbackKeepsTheSourcePortField) {
  CloseServerSockets();
  const int blocker = net::open(net::Transport::kUdp);
  ASSERT_EQ(0, net::bind(blocker, net::Endpoint{net::kLoopbackAddress, m_peers.datagram_port()}));
  int probe = net::open(net::Transport::kUdp);
  ASSERT_EQ(0, net::bind(probe, net::Endpoint{net::kAnyAddress, 0}));
  net::Endpoint free_port;
  ASSERT_EQ(0, net::local_endpoint(probe, &free_port));
  net::close(probe);
  nbns_config config = m_peers.Config(2);
  config.datagram_fallback_first = free_port.port;
  config.datagram_fallback_last = static_cast<uint16_t>(free_port.port + 5);
  Prepare("WORKGROUP", "Varnholt NV3318", &config);
  net::close(blocker);
  ASSERT_GE(nbns_state().sock_138, 0);
  m_peers.SetMaster(true);
  Step();
  ASSERT_EQ(1u, m_peers.Announcements().size());
  const sCaptured a = m_peers.Announcements()[0];
  EXPECT_GE(a.from.port, free_port.port);
  EXPECT_LE(a.from.port, free_port.port + 5);
  EXPECT_EQ(m_peers.datagram_port(), plat::load_be16(&a.bytes[8])) << "SOURCE_PORT";
}

// A query waiting for its answer still serves every other packet.
TEST_F(Browse, AWaitingQueryServesOtherPackets) {
  uint8_t query[kNbnsPacketBytes];
  const size_t length = build_name_query(0x0777, "NV3318", 0x20, false, query, sizeof query);
  ASSERT_TRUE(m_peers.SendToServer(query, length));
  Step();
  Bytes answer;
  ASSERT_TRUE(m_peers.TakeAnswer(&answer));
  ASSERT_GT(answer.size(), 12u);
  EXPECT_EQ(0x0777, plat::load_be16(answer.data()));
  EXPECT_EQ(0x85, answer[2]);
}

}  // namespace
