// portmapper_test.cpp - the built-in portmapper (RFC 1833, version 2) over
// UDP and TCP on 127.0.0.1 and an ephemeral port, and the portmapper client
// against it.
#include "engine/vxi11/PortMapper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "RpcTestSupport.h"
#include "TestWatchdog.h"
#include "engine/core/MxDeviceStatus.h"
#include "engine/vxi11/CMiniPortMapper.h"
#include "engine/vxi11/CPortMapperClient.h"
#include "engine/vxi11/Vxi11Wire.h"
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
}

INSTANTIATE_TEST_SUITE_P(Calls, PortMapperAnswers, ::testing::ValuesIn(kAnswers),
                         [](const ::testing::TestParamInfo<SAnswerCase>& info) {
                           return info.param.name;
                         });

// rpcinfo asks several calls on one connection: each is answered until the
// client closes, and the next connection is served too.
TEST_F(PortMapper, ServesCallsOnOneTcpConnectionUntilThePeerCloses) {
  for (int connection = 0; connection < 2; ++connection) {
    CTcpClient client(m_port);
    ASSERT_TRUE(client.Connected());
    for (uint32_t xid = 1; xid <= 5; ++xid) {
      SReply reply;
      // Calls split across fragments as a client may send them.
      ASSERT_TRUE(client.Exchange(
          Frame(Call(PmapCall(kPmapProcGetPort, xid), Mapping(0x0607AF, 1, 6, 0)), {7, 13}),
          &reply));
      ASSERT_EQ(7u, reply.words.size());
      EXPECT_EQ(xid, reply.words[0]);
      EXPECT_EQ(kCorePort, reply.words[6]);
    }
  }
}

// An over-long call is read to its end and refused with its own xid; the
// connection goes on.
TEST_F(PortMapper, OverLongTcpCallIsDrainedAndAnsweredWithItsXid) {
  CTcpClient client(m_port);
  SReply reply;
  Bytes padding = Mapping(0x0607AF, 1, 6, 0);
  padding.resize(padding.size() + 10000, 0x55);
  ASSERT_TRUE(
      client.Exchange(Frame(Call(PmapCall(kPmapProcGetPort, 0xABCD), padding), {5000}), &reply));
  EXPECT_EQ((std::vector<uint32_t>{0xABCD, 1, 0, 0, 0, 4}), reply.words);
  ASSERT_TRUE(client.Exchange(
      Frame(Call(PmapCall(kPmapProcGetPort, 0xABCE), Mapping(0x0607AF, 1, 6, 0))), &reply));
  EXPECT_EQ(kCorePort, reply.words.back());
}

// An empty datagram used to end the UDP thread: it is ignored now.
TEST_F(PortMapper, EmptyDatagramIsIgnored) {
  CUdpClient client;
  ASSERT_TRUE(client.SendTo(m_port, Bytes{}));
  ASSERT_TRUE(
      client.SendTo(m_port, Call(PmapCall(kPmapProcGetPort, 77), Mapping(0x0607AF, 1, 6, 0))));
  Bytes datagram;
  ASSERT_TRUE(client.Receive(&datagram));
  const SReply reply = ReplyOf(datagram, false);
  EXPECT_EQ(77u, reply.words.at(0));
  EXPECT_EQ(kCorePort, reply.words.back());
}

// Stopping ends both threads while a client holds a connection open.
TEST_F(PortMapper, StopsWhileAClientHoldsAConnection) {
  CTcpClient client(m_port);
  SReply reply;
  ASSERT_TRUE(client.Exchange(Frame(Call(PmapCall(kPmapProcNull))), &reply));
  m_portMapper->Stop();
  EXPECT_TRUE(client.ClosedByPeer());
}

// --------------------------------------------------------------- client ---

TEST_F(PortMapper, ClientRegistersReplacesAndWithdrawsTheMapping) {
  CPortMapperClient client(m_port);
  uint32_t status = 0;
  EXPECT_EQ(kCorePort, client.GetPort(kVxi11CoreProgram, 1, kPmapProtocolTcp, &status));
  EXPECT_EQ(kMxDeviceAlreadyAttached, status) << "a mapping exists";
  status = 0;
  // RFC 1833: SET refuses while a mapping exists; the client reports FALSE.
  client.Set(kVxi11CoreProgram, 1, kPmapProtocolTcp, 5555, &status);
  EXPECT_EQ(kVxi11StatusPortMapperFailed, status);
  status = 0;
  client.Unset(kVxi11CoreProgram, 1, kCorePort, &status);
  EXPECT_EQ(0u, status);
  EXPECT_EQ(0, client.GetPort(kVxi11CoreProgram, 1, kPmapProtocolTcp, &status));
  EXPECT_EQ(0u, status) << "no mapping";
  client.Unset(kVxi11CoreProgram, 1, kCorePort, &status);
  EXPECT_EQ(0u, status) << "nothing to remove is no failure";
  client.Set(kVxi11CoreProgram, 1, kPmapProtocolTcp, 5555, &status);
  EXPECT_EQ(0u, status);
  EXPECT_EQ(5555, m_portMapper->GetMappedPort());
  // Only the one mapping the instrument offers can be set.
  client.Set(100003, 3, kPmapProtocolTcp, 2049, &status);
  EXPECT_EQ(kVxi11StatusPortMapperFailed, status);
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

}  // namespace
