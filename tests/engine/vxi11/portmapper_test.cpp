// portmapper_test.cpp - the built-in portmapper (RFC 1833, version 2) over
// UDP and TCP on 127.0.0.1 and an ephemeral port, the portmapper client
// against it, and the joining of a stream's first record.
#include "engine/vxi11/network/PortMapper.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "RpcTestSupport.h"
#include "TestWatchdog.h"
#include "engine/core/MxDeviceStatus.h"
#include "engine/vxi11/network/CMiniPortMapper.h"
#include "engine/vxi11/network/CPortMapperClient.h"
#include "engine/vxi11/network/OncRpc.h"
#include "engine/vxi11/network/Vxi11Wire.h"
#include "platform/kernel.h"
#include "platform/net.h"

using namespace rpctest;

namespace {

constexpr uint16_t kCorePort = 4321;
// Stands for the port the test's portmapper got, in expected answers.
constexpr uint32_t kOwnPort = 0xFFFF0111;

SCall PmapCall(uint32_t procedure, uint32_t xid = 0x50505050) {
  SCall call;
  call.xid = xid;
  call.program = kPmapProgram;
  call.version = kPmapVersion;
  call.procedure = procedure;
  return call;
}

// A mapping's words as arguments.
Bytes Mapping(uint32_t program, uint32_t version, uint32_t protocol, uint32_t port) {
  return Words({program, version, protocol, port});
}

// Each test: a portmapper of its own, and nothing left behind (threads and
// sockets counted before and after).
class PortMapper : public ::testing::Test {
 protected:
  void SetUp() override {
    m_threads = plat::thread_count();
    m_sockets = plat::net::open_count();
    uint32_t status = 0;
    m_portMapper.reset(new CMiniPortMapper(kCorePort, 0, &status));
    ASSERT_EQ(0u, status);
    m_port = m_portMapper->GetListenPort();
    ASSERT_NE(0, m_port);
  }
  void TearDown() override {
    m_portMapper.reset();
    EXPECT_EQ(m_threads, plat::thread_count());
    EXPECT_EQ(m_sockets, plat::net::open_count());
  }
  // A new portmapper whose TCP connections have `callTimeMs` for their call.
  void Restart(uint32_t callTimeMs) {
    m_portMapper.reset();
    uint32_t status = 0;
    m_portMapper.reset(new CMiniPortMapper(kCorePort, 0, &status, callTimeMs));
    ASSERT_EQ(0u, status);
    m_port = m_portMapper->GetListenPort();
  }

  // One call over UDP; its reply as words (no record mark on a datagram).
  SReply OverUdp(const Bytes& call) {
    CUdpClient client;
    EXPECT_TRUE(client.SendTo(m_port, call));
    Bytes datagram;
    EXPECT_TRUE(client.Receive(&datagram));
    return ReplyOf(datagram, false);
  }

  // An expected answer with the portmapper's own port in place of kOwnPort.
  std::vector<uint32_t> Expected(std::vector<uint32_t> words) const {
    for (uint32_t& word : words) {
      if (word == kOwnPort) word = m_port;
    }
    return words;
  }

  CWatchdog m_watchdog{std::chrono::seconds(60), "portmapper test"};
  std::unique_ptr<CMiniPortMapper> m_portMapper;
  uint16_t m_port = 0;
  size_t m_threads = 0;
  size_t m_sockets = 0;
};

struct SAnswerCase {
  const char* name;
  SCall call;
  Bytes arguments;
  std::vector<uint32_t> words;  // the reply after the xid
};

SCall Changed(SCall call, void (*change)(SCall&)) {
  change(call);
  return call;
}

const std::vector<uint32_t> kAccepted = {1, 0, 0, 0, 0};  // REPLY, MSG_ACCEPTED, AUTH_NONE, SUCCESS

std::vector<uint32_t> AcceptedWith(std::initializer_list<uint32_t> results) {
  std::vector<uint32_t> words = kAccepted;
  words.insert(words.end(), results);
  return words;
}

const SAnswerCase kAnswers[] = {
    {"GetPortOfTheCoreChannel", PmapCall(kPmapProcGetPort), Mapping(0x0607AF, 1, 6, 0),
     AcceptedWith({kCorePort})},
    // RFC 1833: a mapping that is not registered answers port 0.
    {"GetPortOverUdpIsUnregistered", PmapCall(kPmapProcGetPort), Mapping(0x0607AF, 1, 17, 0),
     AcceptedWith({0})},
    {"GetPortOfAnotherProgram", PmapCall(kPmapProcGetPort), Mapping(100003, 3, 6, 0),
     AcceptedWith({0})},
    {"GetPortOfAnotherVersion", PmapCall(kPmapProcGetPort), Mapping(0x0607AF, 2, 6, 0),
     AcceptedWith({0})},
    // rpcinfo -u HOST 100000 asks where the portmapper itself is.
    {"GetPortOfThePortMapper", PmapCall(kPmapProcGetPort), Mapping(100000, 2, 17, 0),
     AcceptedWith({kOwnPort})},
    {"NullProcedure", PmapCall(kPmapProcNull), {}, kAccepted},
    {"GetPortCutShort", PmapCall(kPmapProcGetPort), Words({0x0607AF, 1}), {1, 0, 0, 0, 4}},
    // The mapping is the instrument's: nobody may move or remove it.
    {"SetIsRefused", PmapCall(kPmapProcSet), Mapping(0x0607AF, 1, 6, 4444), {1, 0, 0, 0, 3}},
    {"UnsetIsRefused", PmapCall(kPmapProcUnset), Mapping(0x0607AF, 1, 6, 0), {1, 0, 0, 0, 3}},
    {"SetOfAnotherProgramIsRefused",
     PmapCall(kPmapProcSet),
     Mapping(100003, 3, 6, 2049),
     {1, 0, 0, 0, 3}},
    {"Dump", PmapCall(kPmapProcDump), {}, {1, 0, 0, 0, 3}},
    {"CallIt", PmapCall(5), Mapping(0x0607AF, 1, 0, 0), {1, 0, 0, 0, 3}},
    {"OtherProgram",
     Changed(PmapCall(3), [](SCall& c) { c.program = 100001; }),
     Mapping(0x0607AF, 1, 6, 0),
     {1, 0, 0, 0, 1}},
    // rpcinfo asks versions 4 and 3 first and falls back on the range.
    {"Version4", Changed(PmapCall(3), [](SCall& c) { c.version = 4; }), {}, {1, 0, 0, 0, 2, 2, 2}},
    {"RpcVersion3", Changed(PmapCall(3), [](SCall& c) { c.rpcVersion = 3; }), {}, {1, 1, 0, 2, 2}},
    {"AuthSysCredentialIsSkipped",
     Changed(PmapCall(3),
             [](SCall& c) {
               c.credentialFlavour = 1;
               c.credential = Bytes(36, 7);
             }),
     Mapping(0x0607AF, 1, 6, 0), AcceptedWith({kCorePort})},
    // A credential longer than RFC 5531 allows: MSG_DENIED, AUTH_ERROR,
    // AUTH_BADCRED.
    {"CredentialTooLong",
     Changed(PmapCall(3),
             [](SCall& c) {
               c.credentialFlavour = 1;
               c.credential = Bytes(404, 7);
             }),
     Mapping(0x0607AF, 1, 6, 0),
     {1, 1, 1, 1}},
};

class PortMapperAnswers : public PortMapper, public ::testing::WithParamInterface<SAnswerCase> {};

TEST_P(PortMapperAnswers, OverUdp) {
  const SReply reply = OverUdp(Call(GetParam().call, GetParam().arguments));
  ASSERT_FALSE(reply.words.empty());
  EXPECT_EQ(GetParam().call.xid, reply.words[0]);
  EXPECT_EQ(Expected(GetParam().words),
            std::vector<uint32_t>(reply.words.begin() + 1, reply.words.end()));
}

TEST_P(PortMapperAnswers, OverTcp) {
  CTcpClient client(m_port);
  ASSERT_TRUE(client.Connected());
  SReply reply;
  ASSERT_TRUE(client.Exchange(Frame(Call(GetParam().call, GetParam().arguments)), &reply));
  EXPECT_EQ(0x80000000u | (4 * reply.words.size()), reply.mark) << "one last fragment";
  EXPECT_EQ(GetParam().call.xid, reply.words[0]);
  EXPECT_EQ(Expected(GetParam().words),
            std::vector<uint32_t>(reply.words.begin() + 1, reply.words.end()));
  // An answered call is the connection's last; a refusal lets the client go on.
  const bool answered = reply.words.size() >= 6 && reply.words[2] == 0 && reply.words[5] == 0;
  if (answered) {
    EXPECT_TRUE(client.ClosedByPeer()) << "one answered call per connection";
  } else {
    SReply next;
    ASSERT_TRUE(client.Exchange(Frame(Call(PmapCall(kPmapProcNull, 0x4E))), &next));
    EXPECT_EQ(0x4Eu, next.words.at(0));
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, PortMapperAnswers, ::testing::ValuesIn(kAnswers),
                         [](const ::testing::TestParamInfo<SAnswerCase>& info) {
                           return info.param.name;
                         });

// One answered call per connection: the reply, then the end of the stream,
// also when the client sent a second call behind the first. Calls split across
// fragments and delivered in pieces are joined.
TEST_F(PortMapper, AnswersOneCallPerConnectionThenCloses) {
  for (uint32_t xid = 1; xid <= 3; ++xid) {
    CTcpClient client(m_port);
    ASSERT_TRUE(client.Connected());
    const Bytes call =
        Frame(Call(PmapCall(kPmapProcGetPort, xid), Mapping(0x0607AF, 1, 6, 0)), {7, 13});
    Bytes second = Frame(Call(PmapCall(kPmapProcNull, 99)));
    const size_t cut = xid == 2 ? 5 : call.size();  // a mark cut in two pieces
    ASSERT_TRUE(client.Send(Bytes(call.begin(), call.begin() + static_cast<long>(cut))));
    Bytes rest(call.begin() + static_cast<long>(cut), call.end());
    if (xid == 3) rest.insert(rest.end(), second.begin(), second.end());
    if (!rest.empty()) {
      ASSERT_TRUE(client.Send(rest));
    }
    SReply reply;
    ASSERT_TRUE(client.ReceiveRecord(&reply));
    ASSERT_EQ(7u, reply.words.size());
    EXPECT_EQ(xid, reply.words[0]);
    EXPECT_EQ(kCorePort, reply.words[6]);
    EXPECT_TRUE(client.ClosedByPeer());
  }
}

// A client of rpcbind asks for versions 4 and 3 on the connection before it
// falls back to 2; refused calls end the connection only at the limit.
TEST_F(PortMapper, RefusedCallsLetTheClientGoOnUpToALimit) {
  {
    CTcpClient client(m_port);
    SReply reply;
    for (uint32_t version : {4u, 3u}) {
      SCall call = PmapCall(kPmapProcGetPort, version);
      call.version = version;
      ASSERT_TRUE(client.Exchange(Frame(Call(call, Mapping(0x0607AF, 1, 6, 0))), &reply));
      EXPECT_EQ((std::vector<uint32_t>{version, 1, 0, 0, 0, 2, 2, 2}), reply.words);
    }
    ASSERT_TRUE(client.Exchange(
        Frame(Call(PmapCall(kPmapProcGetPort, 2), Mapping(0x0607AF, 1, 6, 0))), &reply));
    EXPECT_EQ(kCorePort, reply.words.back());
    EXPECT_TRUE(client.ClosedByPeer());
  }
  CTcpClient client(m_port);
  for (uint32_t xid = 1; xid <= CMiniPortMapper::kMaxCalls; ++xid) {
    SReply reply;
    ASSERT_TRUE(client.Exchange(Frame(Call(PmapCall(kPmapProcDump, xid))), &reply));
    EXPECT_EQ((std::vector<uint32_t>{xid, 1, 0, 0, 0, 3}), reply.words);
  }
  EXPECT_TRUE(client.ClosedByPeer());
}

// Connections are served side by side: silent ones, and one that stopped in
// the middle of its call, hold nobody up. A connection beyond the bound
// takes the place of the one that has waited longest. (A call time that
// does not run out during the test.)
TEST_F(PortMapper, SilentConnectionsHoldNoOtherBack) {
  Restart(60000);
  std::vector<std::unique_ptr<CTcpClient>> held;
  for (size_t i = 0; i < CMiniPortMapper::kMaxConnections; ++i) {
    held.push_back(std::make_unique<CTcpClient>(m_port));
    ASSERT_TRUE(held.back()->Connected());
    if (i == 1) {
      const Bytes call = Frame(Call(PmapCall(kPmapProcGetPort), Mapping(0x0607AF, 1, 6, 0)));
      ASSERT_TRUE(held.back()->Send(Bytes(call.begin(), call.begin() + 20)));
    }
    // Each is accepted before the next (the bound counts accepted ones).
    SReply reply;
    CTcpClient probe(m_port);
    if (i + 1 < CMiniPortMapper::kMaxConnections) {
      ASSERT_TRUE(probe.Exchange(Frame(Call(PmapCall(kPmapProcNull, 500 + i))), &reply));
      EXPECT_EQ(500 + i, reply.words.at(0));
    }
  }
  // Every place is taken: the newcomer is served, the oldest made room.
  CTcpClient client(m_port);
  SReply reply;
  ASSERT_TRUE(client.Exchange(
      Frame(Call(PmapCall(kPmapProcGetPort, 0x77), Mapping(0x0607AF, 1, 6, 0))), &reply));
  EXPECT_EQ((std::vector<uint32_t>{0x77, 1, 0, 0, 0, 0, kCorePort}), reply.words);
  EXPECT_TRUE(held.front()->ClosedByPeer()) << "the oldest connection made room";
  EXPECT_FALSE(held[1]->ClosedByPeer(200)) << "the others keep their places";
}

// A connection that sends no call is closed after its time, without a reply.
TEST_F(PortMapper, SilentConnectionIsClosedWithoutReply) {
  Restart(200);
  CTcpClient client(m_port);
  ASSERT_TRUE(client.Connected());
  EXPECT_TRUE(client.ClosedByPeer());
}

// A call longer than a connection's buffer is refused with its own xid and
// the connection closed.
TEST_F(PortMapper, OverLongTcpCallIsRefusedWithItsXid) {
  CTcpClient client(m_port);
  SReply reply;
  Bytes padding = Mapping(0x0607AF, 1, 6, 0);
  padding.resize(padding.size() + 10000, 0x55);
  ASSERT_TRUE(
      client.Exchange(Frame(Call(PmapCall(kPmapProcGetPort, 0xABCD), padding), {500}), &reply));
  EXPECT_EQ((std::vector<uint32_t>{0xABCD, 1, 0, 0, 0, 4}), reply.words);
  CTcpClient next(m_port);
  ASSERT_TRUE(next.Exchange(
      Frame(Call(PmapCall(kPmapProcGetPort, 0xABCE), Mapping(0x0607AF, 1, 6, 0))), &reply));
  EXPECT_EQ(kCorePort, reply.words.back());
}

// Datagrams that are not a call get no reply: too short to hold a call
// header (a reply of 24 bytes would amplify them), or of another message
// type (answering replies would let two servers loop). A call sent behind
// each is the first thing answered.
TEST_F(PortMapper, DatagramsThatAreNoCallGetNoReply) {
  SCall reply = PmapCall(kPmapProcGetPort);
  reply.messageType = 1;  // REPLY
  const Bytes getPort = Call(PmapCall(kPmapProcGetPort), Mapping(0x0607AF, 1, 6, 0));
  const struct {
    const char* name;
    Bytes datagram;
  } cases[] = {
      {"empty", {}},
      {"two bytes", {0x12, 0x34}},
      {"a call header cut at 39 bytes", Bytes(getPort.begin(), getPort.begin() + 39)},
      {"a REPLY message", Call(reply, Mapping(0x0607AF, 1, 6, 0))},
      {"a message of type 7",
       Call(Changed(PmapCall(kPmapProcGetPort), [](SCall& c) { c.messageType = 7; }),
            Mapping(0x0607AF, 1, 6, 0))},
  };
  uint32_t xid = 70;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CUdpClient client;
    ASSERT_TRUE(client.SendTo(m_port, c.datagram));
    ASSERT_TRUE(
        client.SendTo(m_port, Call(PmapCall(kPmapProcGetPort, ++xid), Mapping(0x0607AF, 1, 6, 0))));
    Bytes datagram;
    ASSERT_TRUE(client.Receive(&datagram));
    const SReply answer = ReplyOf(datagram, false);
    EXPECT_EQ(xid, answer.words.at(0));
    EXPECT_EQ(kCorePort, answer.words.back());
  }
}

// Stopping ends both threads while clients hold connections open.
TEST_F(PortMapper, StopsWhileClientsHoldConnections) {
  CTcpClient silent(m_port);
  CTcpClient partial(m_port);
  ASSERT_TRUE(partial.Send(Bytes{0x80, 0, 0}));
  SReply reply;
  CTcpClient probe(m_port);
  ASSERT_TRUE(probe.Exchange(Frame(Call(PmapCall(kPmapProcNull))), &reply));
  m_portMapper->Stop();
  EXPECT_TRUE(silent.ClosedByPeer());
  EXPECT_TRUE(partial.ClosedByPeer());
}

// ------------------------------------------------------ joining a record ---

TEST(RpcJoinRecord, JoinsTheFirstRecordOfAStream) {
  const Bytes payload = Words({1, 2, 3, 4, 5});
  const struct {
    const char* name;
    Bytes stream;
    bool whole;
    Bytes joined;
    size_t consumed;  // when whole
  } cases[] = {
      {"nothing yet", {}, false, {}, 0},
      {"a mark cut short", {0x80, 0}, false, {}, 0},
      {"one fragment", Frame(payload), true, payload, 24},
      {"fragments", Frame(payload, {3, 9}), true, payload, 32},
      {"a fragment cut short",
       [&] {
         Bytes cut = Frame(payload);
         cut.resize(cut.size() - 2);
         return cut;
       }(),
       false, Bytes(payload.begin(), payload.end() - 2), 0},
      {"empty fragments join too", Words({0, 0, 0x80000000u}), true, {}, 12},
      {"the next record is not read",
       [&] {
         Bytes two = Frame(payload);
         const Bytes next = Frame(Words({9}));
         two.insert(two.end(), next.begin(), next.end());
         return two;
       }(),
       true, payload, 24},
      {"a fragment announced longer than anything sent", Words({0x8FFFFFFFu, 7}), false, Words({7}),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes record(c.stream.size() + 1, 0xEE);
    size_t length = 12345;
    size_t consumed = 0;
    EXPECT_EQ(c.whole,
              RpcJoinRecord(c.stream.data(), c.stream.size(), record.data(), &length, &consumed));
    EXPECT_EQ(c.joined, Bytes(record.begin(), record.begin() + static_cast<long>(length)));
    if (c.whole) {
      EXPECT_EQ(c.consumed, consumed);
    }
  }
}

// --------------------------------------------------------------- client ---

// The built-in portmapper keeps its mapping: the client's SET and UNSET are
// refused and change nothing.
TEST_F(PortMapper, ClientFindsTheMappingAndCannotMoveIt) {
  CPortMapperClient client(m_port);
  uint32_t status = 0;
  EXPECT_EQ(kCorePort, client.GetPort(kVxi11CoreProgram, 1, kPmapProtocolTcp, &status));
  EXPECT_EQ(kMxDeviceAlreadyAttached, status) << "a mapping exists";
  status = 0;
  client.Unset(kVxi11CoreProgram, 1, kCorePort, &status);
  EXPECT_EQ(kVxi11StatusPortMapperFailed, status);
  status = 0;
  client.Set(kVxi11CoreProgram, 1, kPmapProtocolTcp, 4444, &status);
  EXPECT_EQ(kVxi11StatusPortMapperFailed, status);
  status = 0;
  EXPECT_EQ(kCorePort, client.GetPort(kVxi11CoreProgram, 1, kPmapProtocolTcp, &status));
  EXPECT_EQ(kCorePort, m_portMapper->GetMappedPort());
}

TEST_F(PortMapper, ClientPingsLiveAndDeadServers) {
  CPortMapperClient client(m_port);
  EXPECT_TRUE(client.Ping(m_port, kPmapProgram, kPmapVersion)) << "an RPC server that answers NULL";
  EXPECT_FALSE(client.Ping(m_port, kVxi11CoreProgram, 1)) << "another program (PROG_UNAVAIL)";
  // A port nobody listens on.
  const int probe = plat::net::open(plat::net::Transport::kTcp);
  ASSERT_EQ(0, plat::net::bind(probe, plat::net::Endpoint{plat::net::kLoopbackAddress, 0}));
  plat::net::Endpoint bound;
  ASSERT_EQ(0, plat::net::local_endpoint(probe, &bound));
  plat::net::close(probe);
  EXPECT_FALSE(client.Ping(bound.port, kVxi11CoreProgram, 1));
  uint32_t status = 0;
  CPortMapperClient nobody(bound.port);
  nobody.GetPort(kVxi11CoreProgram, 1, kPmapProtocolTcp, &status);
  EXPECT_EQ(kVxi11StatusNoPortMapper, status);
}

// A socket that cannot be made (the process is out of descriptors) is a
// failed exchange, not a missing portmapper: the caller must not go on to
// start a portmapper of its own.
TEST_F(PortMapper, ClientWithoutASocketReportsAFailedExchange) {
  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  std::vector<int> held;
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  for (int fd = dup(0); fd >= 0; fd = dup(0)) held.push_back(fd);
  uint32_t status = 0;
  CPortMapperClient client(m_port);
  client.GetPort(kVxi11CoreProgram, 1, kPmapProtocolTcp, &status);
  for (int fd : held) close(fd);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
  EXPECT_EQ(kVxi11StatusPortMapperFailed, status);
}

}  // namespace
