// nbns_reply_test.cpp - what the name server answers, one received packet
// at a time: the golden positive query, negative registration and node
// status responses; defence of the host name; queries for own, learned,
// group and unknown names; other nodes' refresh and release with their
// lifetimes; the node-status cap; which negative registration responses
// count as a conflict; and silence for responses and malformed packets.
//
// No server thread runs: each case sets up the server's state as its thread
// does, hands packets to construct_reply as if read from a peer socket and
// reads the responses there. A barrier query for the host's own name follows
// each packet, so "no response" is seen without waiting: the barrier's
// answer arrives and nothing came before it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "GoldenBytes.h"
#include "NbnsTestClock.h"
#include "ParamNames.h"
#include "netnames/nbns_internal.h"
#include "netnames/nbns_packet.h"
#include "platform/kernel.h"
#include "platform/net.h"

namespace {

namespace net = plat::net;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kOwnAddress = 0xC0A80114;  // 192.168.1.20
constexpr uint32_t kMask = 0xFFFFFF00;
constexpr uint16_t kBarrierId = 0xBEEF;

// A request: header, question for name<type> (QUESTION_TYPE qtype) and,
// when with_record, an NB additional record (pointer or full name).
Bytes Request(uint16_t id, uint8_t byte2, uint8_t byte3, const char* name, uint8_t type,
              uint16_t qtype = kTypeNb, bool with_record = false, uint32_t ttl = 0,
              uint8_t nb_flags = 0, uint32_t address = 0) {
  Bytes b(12 + kEncodedNameBytes + 4);
  plat::store_be16(&b[0], id);
  b[2] = byte2;
  b[3] = byte3;
  plat::store_be16(&b[4], 1);
  plat::store_be16(&b[10], with_record ? 1 : 0);
  encode_netbios_name(name, type, &b[12]);
  plat::store_be16(&b[46], qtype);
  plat::store_be16(&b[48], kClassIn);
  if (with_record) {
    Bytes record(18);
    record[0] = 0xC0;
    record[1] = 0x0C;
    plat::store_be16(&record[2], kTypeNb);
    plat::store_be16(&record[4], kClassIn);
    plat::store_be32(&record[6], ttl);
    plat::store_be16(&record[10], 6);
    record[12] = nb_flags;
    plat::store_be32(&record[14], address);
    b.insert(b.end(), record.begin(), record.end());
  }
  return b;
}

Bytes Query(uint16_t id, const char* name, uint8_t type, bool broadcast) {
  return Request(id, 0x01, broadcast ? 0x10 : 0x00, name, type);
}
Bytes StatusQuery(uint16_t id, const char* name, uint8_t type) {
  return Request(id, 0x00, 0x00, name, type, kTypeNbstat);
}
Bytes Registration(uint16_t id, const char* name, uint8_t type, uint32_t address,
                   bool broadcast = true) {
  return Request(id, 0x29, broadcast ? 0x10 : 0x00, name, type, kTypeNb, true, 300000, 0, address);
}
Bytes Refresh(uint16_t id, const char* name, uint8_t type, uint32_t ttl, uint32_t address,
              uint8_t nb_flags = 0, uint8_t byte3 = 0x00) {
  return Request(id, 0x40, byte3, name, type, kTypeNb, true, ttl, nb_flags, address);
}
Bytes Release(uint16_t id, const char* name, uint8_t type, uint32_t address) {
  return Request(id, 0x30, 0x00, name, type, kTypeNb, true, 0, 0, address);
}

struct sResponse {
  Bytes bytes;
  name_header header;
  uint32_t ttl = 0;
  uint32_t address = 0;  // the NB RDATA's address
  uint8_t nb_flags = 0;
};

class Replies : public ::testing::Test {
 protected:
  void SetUp() override {
    m_handles = net::open_count();
    Start("NV3318");
  }
  void TearDown() override {
    Close();
    nbns_use_config(nbns_config{});
    EXPECT_EQ(m_handles, net::open_count()) << "a socket leaked";
  }

  // Sets the state up as the server thread does for this host name.
  void Start(const char* host) {
    Close();
    nbns_config config;
    config.clock = &m_clock;
    config.debug_level = 2;
    config.log_sink = [this](const char* line) { m_log += line; };
    nbns_use_config(config);
    nbns_reset_state();
    nbns_server_state& s = nbns_state();
    copy_string_bounded(s.cfg_host, host, kNbnsNameChars);
    copy_string_bounded(s.cfg_workgroup, "WORKGROUP", kNbnsNameChars);
    copy_string_bounded(s.cfg_comment, "Varnholt NV3318", kNbnsCommentChars);
    nbns_setup_names(kOwnAddress, kMask);
    s.sock_137 = Bound();
    m_peer = Bound();
    net::Endpoint peer;
    ASSERT_EQ(0, net::local_endpoint(m_peer, &peer));
    m_peer_port = peer.port;
  }

  void Close() {
    nbns_server_state& s = nbns_state();
    if (s.sock_137 >= 0) net::close(s.sock_137);
    s.sock_137 = -1;
    if (m_peer >= 0) net::close(m_peer);
    m_peer = -1;
  }

  static int Bound() {
    const int h = net::open(net::Transport::kUdp);
    EXPECT_EQ(0, net::bind(h, net::Endpoint{net::kLoopbackAddress, 0}));
    return h;
  }

  // Hands `request` to the server as read from `from` at the peer socket's
  // port; returns the responses that reached the peer before the barrier's
  // answer (the barrier comes from the peer).
  std::vector<sResponse> Exchange(const Bytes& request, uint32_t from = net::kLoopbackAddress) {
    Deliver(request, from);
    Deliver(Query(kBarrierId, nbns_state().myname, 0x20, false), net::kLoopbackAddress);
    std::vector<sResponse> responses;
    for (;;) {
      uint8_t buffer[kNbnsPacketBytes];
      const long n = ReadableWithin(m_peer)
                         ? net::receive_from(m_peer, buffer, sizeof buffer, nullptr, 0)
                         : -1;
      if (n < 0) {
        ADD_FAILURE() << "the barrier query got no answer";
        return responses;
      }
      sResponse r;
      r.bytes.assign(buffer, buffer + n);
      EXPECT_TRUE(read_name_header(buffer, static_cast<size_t>(n), &r.header));
      if (r.header.trn_id == kBarrierId && r.header.opcode == 0) return responses;
      resource_record record;
      if (read_resource_record(buffer, static_cast<size_t>(n), 12, &record)) {
        r.ttl = record.ttl;
        if (record.rr_type == kTypeNb && record.rdlength >= 6) {
          r.nb_flags = buffer[record.rdata_offset];
          r.address = plat::load_be32(buffer + record.rdata_offset + 2);
        }
      }
      responses.push_back(r);
    }
  }

  // The one response to `request`; fails when there is none or more.
  sResponse Only(const Bytes& request, uint32_t from = net::kLoopbackAddress) {
    std::vector<sResponse> responses = Exchange(request, from);
    EXPECT_EQ(1u, responses.size());
    return responses.empty() ? sResponse{} : responses[0];
  }

  void Deliver(const Bytes& packet, uint32_t from) {
    nbns_server_state& s = nbns_state();
    s.last_from_ip = from;
    s.last_from_port = m_peer_port;
    construct_reply(packet.data(), packet.size());
  }

  plat::test_clock::ManualTicks m_ticks;  // the clock's time moves by the test's steps
  NbnsTestClock m_clock;
  std::string m_log;
  int m_peer = -1;
  uint16_t m_peer_port = 0;
  size_t m_handles = 0;
};

// ------------------------------------------------------------- golden ------

TEST_F(Replies, GoldenPositiveQueryResponse) {
  const sResponse r = Only(Query(0x1234, "NV3318", 0x20, false));
  EXPECT_TRUE(SameBytes(LoadGolden("positive_query_response.hex"), r.bytes));
}

// The defence goes to the address the registration names (the peer's),
// at the sender's port, not to the sender (127.0.0.2, where nothing listens).
TEST_F(Replies, GoldenNegativeRegistrationResponseToTheRegisteredAddress) {
  const sResponse r =
      Only(Registration(0x0ABC, "NV3318", 0x20, net::kLoopbackAddress), net::kLoopbackAddress + 1);
  EXPECT_TRUE(SameBytes(LoadGolden("negative_registration_response.hex"), r.bytes));
  EXPECT_NE(std::string::npos, m_log.find("Name Reg request for myname from a diff system"));
  EXPECT_NE(std::string::npos,
            m_log.find("ruvo Debug - Sending a negative name reg response to ip=127.0.0.1\n"))
      << m_log;
}

TEST_F(Replies, GoldenNodeStatusResponse) {
  nbns_state().num_good_sends = 5;
  nbns_state().num_good_receives = 3;
  const sResponse r = Only(StatusQuery(0x4321, "*", 0x00));
  EXPECT_TRUE(SameBytes(LoadGolden("node_status_response.hex"), r.bytes));
}

// ------------------------------------------------------------- defence -----

struct sDefenceCase {
  const char* label;
  const char* host;       // the instrument's host name
  const char* requested;  // the name another node registers
  uint8_t type;
  uint32_t address;
  bool refused;
};

void PrintTo(const sDefenceCase& c, std::ostream* os) { *os << c.label; }

class Defence : public Replies, public ::testing::WithParamInterface<sDefenceCase> {};

TEST_P(Defence, RefusesOtherNodesRegistrationsOfTheHostName) {
  const sDefenceCase& c = GetParam();
  Start(c.host);
  const std::vector<sResponse> responses =
      Exchange(Registration(77, c.requested, c.type, c.address));
  if (!c.refused) {
    EXPECT_TRUE(responses.empty());
    return;
  }
  ASSERT_EQ(1u, responses.size());
  const sResponse& r = responses[0];
  EXPECT_EQ(77, r.header.trn_id);
  EXPECT_EQ(0xAD, r.bytes[2]);
  EXPECT_EQ(0x86, r.bytes[3]) << "RA and RCODE 6 (ACT_ERR)";
  EXPECT_EQ(kOwnAddress, r.address);
}

INSTANTIATE_TEST_SUITE_P(
    Registrations, Defence,
    ::testing::Values(
        sDefenceCase{"Server", "NV3318", "nv3318", 0x20, net::kLoopbackAddress, true},
        sDefenceCase{"Workstation", "NV3318", "NV3318", 0x00, net::kLoopbackAddress, true},
        sDefenceCase{"MessengerNotDefended", "NV3318", "NV3318", 0x03, net::kLoopbackAddress,
                     false},
        sDefenceCase{"OwnRequestLoopedBack", "NV3318", "NV3318", 0x20, kOwnAddress, false},
        sDefenceCase{"AnotherName", "NV3318", "NV3319", 0x20, net::kLoopbackAddress, false},
        sDefenceCase{"LongHostNameOnItsWireName", "NV3318-BENCH-LAB2", "NV3318-BENCH-LA", 0x20,
                     net::kLoopbackAddress, true}),
    [](const auto& info) { return std::string(info.param.label); });

// ------------------------------------------------------------- queries -----

struct sQueryCase {
  const char* label;
  const char* name;
  uint8_t type;
  bool broadcast;
  bool answered;
};

void PrintTo(const sQueryCase& c, std::ostream* os) { *os << c.label; }

class Queries : public Replies, public ::testing::WithParamInterface<sQueryCase> {};

TEST_P(Queries, AnswerOwnNamesOnly) {
  const sQueryCase& c = GetParam();
  const std::vector<sResponse> responses = Exchange(Query(21, c.name, c.type, c.broadcast));
  if (!c.answered) {
    EXPECT_TRUE(responses.empty());
    return;
  }
  ASSERT_EQ(1u, responses.size());
  EXPECT_EQ(0x85, responses[0].bytes[2]);
  EXPECT_EQ(kOwnAddress, responses[0].address);
}

INSTANTIATE_TEST_SUITE_P(
    Names, Queries,
    ::testing::Values(sQueryCase{"HostUnicast", "NV3318", 0x20, false, true},
                      sQueryCase{"HostBroadcast", "nv3318", 0x00, true, true},
                      sQueryCase{"Messenger", "NV3318", 0x03, true, true},
                      sQueryCase{"VornaName", "__VORNA__", 0x20, true, true},
                      sQueryCase{"Star", "*", 0x00, true, true},
                      sQueryCase{"WorkgroupRecordIsAGroup", "WORKGROUP", 0xF0, false, false},
                      sQueryCase{"WorkgroupMasterBrowser", "WORKGROUP", 0x1D, true, false},
                      sQueryCase{"HostOtherType", "NV3318", 0x1D, false, false},
                      sQueryCase{"UnknownUnicastStaysSilent", "SOMEONE", 0x20, false, false},
                      sQueryCase{"UnknownBroadcast", "SOMEONE", 0x20, true, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Replies, NodeStatusForOwnNamesOnly) {
  const sResponse r = Only(StatusQuery(31, "nv3318", 0x00));
  ASSERT_GT(r.bytes.size(), 57u);
  EXPECT_EQ(6, r.bytes[56]) << "NUM_NAMES";
  EXPECT_EQ(0, std::memcmp(&r.bytes[57], "WORKGROUP", 9));
  EXPECT_TRUE(Exchange(StatusQuery(32, "WORKGROUP", 0xF0)).empty()) << "a group record";
  EXPECT_TRUE(Exchange(StatusQuery(33, "SOMEONE", 0x00)).empty());
}

// Node-status data hold at most 22 names after a standard question name.
TEST_F(Replies, NodeStatusListsAtMost22Names) {
  for (int i = 0; i < 30; ++i) {
    const std::string name = "PEER" + std::to_string(i);
    ASSERT_EQ(1u, Exchange(Refresh(100 + i, name.c_str(), 0x20, 600, 0x0A000100 + i)).size());
  }
  const sResponse r = Only(StatusQuery(34, "*", 0x00));
  EXPECT_EQ(22, r.bytes[56]);
  EXPECT_EQ(1u + 22 * 18 + 46, plat::load_be16(&r.bytes[54])) << "RDLENGTH";
  EXPECT_EQ(56u + 1 + 22 * 18 + 46, r.bytes.size());
}

// ------------------------------------------------------------- learned -----

// Another node refreshes its name with us, it is answered to unicast
// queries (its owner answers broadcasts), refused a release from another
// address and released by its owner.
TEST_F(Replies, OtherNodesRefreshAndRelease) {
  const sResponse refreshed = Only(Refresh(41, "peer", 0x20, 120, 0x0A000009));
  EXPECT_EQ(0xAD, refreshed.bytes[2]);
  EXPECT_EQ(0x80, refreshed.bytes[3]) << "positive registration response";
  EXPECT_EQ(120u, refreshed.ttl);
  EXPECT_EQ(0x0A000009u, refreshed.address);

  EXPECT_EQ(0x0A000009u, Only(Query(42, "PEER", 0x20, false)).address);
  EXPECT_TRUE(Exchange(Query(43, "PEER", 0x20, true)).empty());

  const sResponse refused = Only(Release(44, "PEER", 0x20, 0x0A000008));
  EXPECT_EQ(0xB4, refused.bytes[2]);
  EXPECT_EQ(kRcodeRefused, refused.bytes[3]);
  EXPECT_EQ(0x0A000009u, Only(Query(45, "PEER", 0x20, false)).address) << "the record stays";

  const sResponse released = Only(Release(46, "PEER", 0x20, 0x0A000009));
  EXPECT_EQ(0x00, released.bytes[3]);
  EXPECT_TRUE(Exchange(Query(47, "PEER", 0x20, false)).empty());
  EXPECT_EQ(kRcodeRefused, Only(Release(48, "NV3318", 0x20, kOwnAddress)).bytes[3])
      << "an own name is never released by another node";
}

struct sRefreshCase {
  const char* label;
  uint32_t ttl;
  uint8_t type;
  uint8_t nb_flags;
  uint32_t response_ttl;
  uint32_t lifetime;  // seconds the record lives; 0: not recorded
};

void PrintTo(const sRefreshCase& c, std::ostream* os) { *os << c.label; }

class Refreshes : public Replies, public ::testing::WithParamInterface<sRefreshCase> {};

// The record lives at most a day whatever the TTL; the response carries the
// TTL capped at 900 s, 0 as 900, and 2^31 s or more as received.
TEST_P(Refreshes, RecordLifetimeAndResponseTtl) {
  const sRefreshCase& c = GetParam();
  const sResponse r = Only(Refresh(51, "PEER", c.type, c.ttl, 0x0A000009, c.nb_flags));
  EXPECT_EQ(0x80, r.bytes[3]);
  EXPECT_EQ(c.response_ttl, r.ttl);
  const std::vector<sResponse> before = Exchange(Query(52, "PEER", c.type, false));
  if (c.lifetime == 0) {
    EXPECT_TRUE(before.empty()) << "not recorded";
    return;
  }
  ASSERT_EQ(1u, before.size());
  ASSERT_TRUE(plat::test_clock::step(plat::ms_to_ticks(uint64_t{c.lifetime} * 1000)));
  EXPECT_EQ(1u, Exchange(Query(53, "PEER", c.type, false)).size()) << "still there at its end";
  ASSERT_TRUE(plat::test_clock::step(plat::ms_to_ticks(1000)));
  EXPECT_TRUE(Exchange(Query(54, "PEER", c.type, false)).empty()) << "expired a second later";
}

INSTANTIATE_TEST_SUITE_P(
    Ttls, Refreshes,
    ::testing::Values(sRefreshCase{"Ordinary", 120, 0x20, 0, 120, 120},
                      sRefreshCase{"ZeroIsADay", 0, 0x20, 0, 900, 86400},
                      sRefreshCase{"LongIsADay", 100000, 0x20, 0, 900, 86400},
                      sRefreshCase{"TwoToThe31", 0x80000000u, 0x20, 0, 0x80000000u, 86400},
                      sRefreshCase{"AllOnes", 0xFFFFFFFFu, 0x00, 0, 0xFFFFFFFFu, 86400},
                      sRefreshCase{"GroupNotRecorded", 120, 0x20, 0x80, 120, 0},
                      sRefreshCase{"MasterBrowserNotRecorded", 0, 0x1D, 0, 900, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Replies, RefreshesThatGetNoAnswer) {
  EXPECT_TRUE(Exchange(Refresh(61, "NV3318", 0x20, 120, 0x0A000009)).empty()) << "our own name";
  EXPECT_TRUE(Exchange(Refresh(62, "PEER", 0x20, 120, 0x0A000009, 0, 0x10)).empty())
      << "a broadcast refresh";
  for (size_t i = 6; i < kNbnsNameTableSize; ++i) {
    std::string name = "P";
    name += std::to_string(i);
    ASSERT_EQ(1u, Exchange(Refresh(63, name.c_str(), 0x20, 120, 0x0A000009)).size());
  }
  EXPECT_TRUE(Exchange(Refresh(64, "ONEMORE", 0x20, 120, 0x0A000009)).empty()) << "table full";
  EXPECT_NE(std::string::npos, m_log.find("Can't malloc more names space!\n"));
}

// ------------------------------------------------------------- conflicts ---

struct sConflictCase {
  const char* label;
  uint16_t id;
  const char* name;
  uint8_t byte3;  // RA and RCODE
  bool conflict;
};

void PrintTo(const sConflictCase& c, std::ostream* os) { *os << c.label; }

class Conflicts : public Replies, public ::testing::WithParamInterface<sConflictCase> {};

// A negative registration response (AA, RD, RA; RCODE other than 0 and 7)
// counts whatever transaction ID and name it carries: it is sent to the
// registrant alone. No response is ever answered.
TEST_P(Conflicts, EveryNegativeRegistrationResponseCounts) {
  const sConflictCase& c = GetParam();
  nbns_server_state& s = nbns_state();
  s.start_status.store(0);
  uint8_t rdata[6] = {0, 0, 10, 0, 0, 9};
  Bytes name(kEncodedNameBytes);
  encode_netbios_name(c.name, 0x20, name.data());
  uint8_t packet[kNbnsPacketBytes];
  const size_t length = build_name_response(c.id, 0xAD, c.byte3, name.data(), name.size(), kTypeNb,
                                            0, rdata, sizeof rdata, packet, sizeof packet);
  EXPECT_TRUE(Exchange(Bytes(packet, packet + length)).empty()) << "a response is not answered";
  EXPECT_EQ(c.conflict ? 1 : 0, s.start_status.load());
}

INSTANTIATE_TEST_SUITE_P(
    Responses, Conflicts,
    ::testing::Values(sConflictCase{"OurRequest", 375, "NV3318", 0x86, true},
                      sConflictCase{"OurRequestOtherCase", 374, "nv3318", 0x86, true},
                      sConflictCase{"AnotherTransaction", 999, "NV3318", 0x86, true},
                      sConflictCase{"AnotherName", 374, "NV3319", 0x86, true},
                      sConflictCase{"ConflictRcode7", 374, "NV3318", 0x87, false},
                      sConflictCase{"PositiveResponse", 374, "NV3318", 0x80, false},
                      sConflictCase{"WithoutRa", 374, "NV3318", 0x06, false}),
    [](const auto& info) { return std::string(info.param.label); });

// ------------------------------------------------------------- hostile -----

Bytes Cut(Bytes b, size_t length) {
  b.resize(length);
  return b;
}

Bytes QueryWithPointerQuestion() {
  Bytes b = Query(71, "NV3318", 0x20, false);
  b[12] = 0xC0;
  b[13] = 0x0C;  // a self-pointer instead of the name
  return b;
}

Bytes RegistrationWithShortRdata() {
  Bytes b = Registration(72, "NV3318", 0x20, 0x0A000009);
  plat::store_be16(&b[b.size() - 8], 5);
  b.pop_back();
  return b;
}

Bytes QueryWithResponseBit() {
  Bytes b = Query(73, "NV3318", 0x20, false);
  b[2] |= 0x80;
  return b;
}

Bytes RequestWithRcode() {
  Bytes b = Query(74, "NV3318", 0x20, false);
  b[3] |= 0x03;
  return b;
}

Bytes CountsBeyondThePacket() {
  Bytes b = Query(75, "NV3318", 0x20, false);
  plat::store_be16(&b[6], 40);  // 40 answer records that are not there
  return b;
}

class Silence : public Replies, public ::testing::WithParamInterface<Bytes> {};

TEST_P(Silence, MalformedPacketsAndResponsesGetNoAnswer) {
  EXPECT_TRUE(Exchange(GetParam()).empty());
}

// The packets of Silence below are bare bytes: their names, in their order.
std::string PacketName(const ::testing::TestParamInfo<Bytes>& info) {
  static const char* const kPackets[] = {"Empty",
                                         "ThreeBytes",
                                         "CutInTheHeader",
                                         "CutInTheQuestion",
                                         "PointerQuestion",
                                         "ShortRdata",
                                         "QueryWithResponseBit",
                                         "RequestWithRcode",
                                         "CountsBeyondThePacket"};
  return info.index < std::size(kPackets) ? std::string(kPackets[info.index])
                                          : std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Packets, Silence,
                         ::testing::Values(Bytes{}, Bytes(3, 0),
                                           Cut(Query(70, "NV3318", 0x20, false), 11),
                                           Cut(Query(70, "NV3318", 0x20, false), 49),
                                           QueryWithPointerQuestion(), RegistrationWithShortRdata(),
                                           QueryWithResponseBit(), RequestWithRcode(),
                                           CountsBeyondThePacket()),
                         PacketName);

}  // namespace
