// plugin_test.cpp - the VXI-11 transport end to end inside the process: the
// plug-in brought up by the engine's start-up entry points, an echo device
// enabled on inst0, and a client speaking ONC RPC over 127.0.0.1 to the
// real link table and interface.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CEchoDevice.h"
#include "RpcTestSupport.h"
#include "TestWatchdog.h"
#include "engine/core/MxDevice.h"
#include "engine/core/MxDevicePlugin.h"
#include "engine/vxi11/device/CVxi11LinkManager.h"
#include "engine/vxi11/device/CVxi11PhysicalInterface.h"
#include "engine/vxi11/device/CVxi11PhysicalInterfaceManager.h"
#include "engine/vxi11/network/CInstrumentServerManager.h"
#include "engine/vxi11/network/CVxi11Plugin.h"
#include "engine/vxi11/network/PortMapper.h"
#include "engine/vxi11/network/Vxi11Wire.h"
#include "platform/kernel.h"
#include "platform/net.h"

using namespace rpctest;

namespace {

Bytes CoreCall(uint32_t procedure, const Bytes& arguments, uint32_t xid = 0x0A0B0C0D) {
  SCall call;
  call.xid = xid;
  call.program = kVxi11CoreProgram;
  call.procedure = procedure;
  return Frame(Call(call, arguments));
}

std::vector<uint32_t> Results(const SReply& reply, uint32_t xid = 0x0A0B0C0D) {
  if (reply.words.size() < 6 || reply.words[0] != xid || reply.words[5] != 0) return {};
  return std::vector<uint32_t>(reply.words.begin() + 6, reply.words.end());
}

// The data of a device_read reply.
std::string ReadData(const SReply& reply) {
  if (reply.bytes.size() < 36) return {};
  const uint32_t length = GetWord(reply.bytes, 32);
  return std::string(reply.bytes.begin() + 36, reply.bytes.begin() + 36 + length);
}

// Polls until `done()` holds, for at most `limit` of real time (false then):
// for a state that a call brings over a socket (the server's thread waits in
// it outside the kernel, so no settle of the ticks can wait for it). It
// orders nothing by time: it only looks again.
template <typename Done>
bool PollUntil(Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The link's call waits in the device for its answer.
// A read of a link that wrote nothing waits holding nothing, in the lock
// queue (the only waiter these tests make).
bool ReadWaitsHoldingNothing() {
  return PollUntil([] {
    CVxi11PhysicalInterfaceManager* manager = CVxi11PhysicalInterfaceManager::Instance();
    CVxi11PhysicalInterface* pi = manager != nullptr ? manager->Find("inst0") : nullptr;
    return pi != nullptr && pi->GetReadsHoldingNothing().GetCount() == 1;
  });
}

class Vxi11Plugin : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::thread_self();
    m_threads = plat::thread_count();
    m_sockets = plat::net::open_count();
    MxDeviceInstallVxi11Plugin(0);
    ASSERT_EQ(0, MxDeviceInitializeEngine());
    ASSERT_EQ(0, MxDeviceCreateVxi11Plugin());
    ASSERT_NE(nullptr, CInstrumentServerManager::Instance());
    m_port = CInstrumentServerManager::Instance()->GetPort();
    m_echo = std::make_unique<CEchoDevice>(16384);
    ASSERT_EQ(0u, m_echo->Start(0, true));
  }
  void TearDown() override {
    m_echo.reset();
    MxDeviceShutdownEngine();
    EXPECT_EQ(nullptr, CInstrumentServerManager::Instance());
    EXPECT_EQ(nullptr, CVxi11PhysicalInterfaceManager::Instance());
    EXPECT_EQ(nullptr, CVxi11LinkManager::Instance());
    EXPECT_EQ(m_threads, plat::thread_count());
    EXPECT_EQ(m_sockets, plat::net::open_count());
  }
  uint32_t CreateLink(CTcpClient& client, const std::string& name = "inst0") {
    Bytes arguments = Words({1, 0, 0});
    PutOpaque(arguments, Text(name));
    SReply reply;
    EXPECT_TRUE(client.Exchange(CoreCall(kVxi11ProcCreateLink, arguments), &reply));
    const std::vector<uint32_t> results = Results(reply);
    return results.size() == 4 && results[0] == 0 ? results[1] : 0;
  }
  std::vector<uint32_t> Write(CTcpClient& client, uint32_t lid, const std::string& text) {
    Bytes arguments = Words({lid, 5000, 0, kVxi11FlagEnd});
    PutOpaque(arguments, Text(text));
    SReply reply;
    EXPECT_TRUE(client.Exchange(CoreCall(kVxi11ProcDeviceWrite, arguments), &reply));
    return Results(reply);
  }

  CWatchdog m_watchdog{std::chrono::seconds(120), "VXI-11 plug-in test"};
  std::unique_ptr<CEchoDevice> m_echo;
  uint16_t m_port = 0;
  size_t m_threads = 0;
  size_t m_sockets = 0;
};

TEST_F(Vxi11Plugin, AQueryRoundTripsThroughTheLinkTable) {
  CTcpClient client(m_port);
  const uint32_t lid = CreateLink(client);
  ASSERT_NE(0u, lid);
  EXPECT_EQ((std::vector<uint32_t>{0, 6}), Write(client, lid, "*IDN?\n"));
  SReply reply;
  // A request of 3 bytes: REQCNT; the rest follows with END.
  ASSERT_TRUE(
      client.Exchange(CoreCall(kVxi11ProcDeviceRead, Words({lid, 3, 5000, 0, 0, 0})), &reply));
  EXPECT_EQ(0u, Results(reply).at(0));
  EXPECT_EQ(kVxi11ReasonReqCnt, Results(reply).at(1));
  EXPECT_EQ("*ID", ReadData(reply));
  ASSERT_TRUE(
      client.Exchange(CoreCall(kVxi11ProcDeviceRead, Words({lid, 10000, 5000, 0, 0, 0})), &reply));
  EXPECT_EQ(kVxi11ReasonEnd, Results(reply).at(1));
  EXPECT_EQ("N?\n", ReadData(reply));
  ASSERT_TRUE(client.Exchange(CoreCall(kVxi11ProcDeviceReadStb, Words({lid, 0, 0, 5000})), &reply));
  EXPECT_EQ(0u, Results(reply).at(0));
  ASSERT_TRUE(client.Exchange(CoreCall(kVxi11ProcDestroyLink, Words({lid})), &reply));
  EXPECT_EQ(std::vector<uint32_t>{0}, Results(reply));
}

TEST_F(Vxi11Plugin, LinksOfAnotherConnectionAndUnknownNamesAreRefused) {
  CTcpClient first(m_port);
  CTcpClient second(m_port);
  const uint32_t lid = CreateLink(first);
  ASSERT_NE(0u, lid);
  EXPECT_EQ((std::vector<uint32_t>{4, 0}), Write(second, lid, "*CLS\n")) << "another connection's";
  EXPECT_EQ((std::vector<uint32_t>{4, 0}), Write(first, lid + 1, "*CLS\n")) << "unknown";
  Bytes arguments = Words({1, 0, 0});
  PutOpaque(arguments, Text("INST0"));
  SReply reply;
  ASSERT_TRUE(second.Exchange(CoreCall(kVxi11ProcCreateLink, arguments), &reply));
  EXPECT_EQ(21u, Results(reply).at(0)) << "names are case-sensitive";
}

// device_abort on the abort channel ends a read that waits for a response.
TEST_F(Vxi11Plugin, DeviceAbortEndsAWaitingRead) {
  CTcpClient client(m_port);
  Bytes arguments = Words({1, 0, 0});
  PutOpaque(arguments, Text("inst0"));
  SReply reply;
  ASSERT_TRUE(client.Exchange(CoreCall(kVxi11ProcCreateLink, arguments), &reply));
  const uint32_t lid = Results(reply).at(1);
  CTcpClient abortClient(static_cast<uint16_t>(Results(reply).at(2)));
  ASSERT_TRUE(abortClient.Connected());
  ASSERT_TRUE(client.Send(CoreCall(kVxi11ProcDeviceRead, Words({lid, 100, 60000, 0, 0, 0}), 0x90)));
  // The read waits (no query, no response) before the abort comes.
  ASSERT_TRUE(ReadWaitsHoldingNothing());
  SCall abortCall;
  abortCall.program = kVxi11AsyncProgram;
  abortCall.procedure = kVxi11ProcDeviceAbort;
  SReply abortReply;
  ASSERT_TRUE(abortClient.Exchange(Frame(Call(abortCall, Words({lid}))), &abortReply));
  ASSERT_TRUE(client.ReceiveRecord(&reply, 5000)) << "the abort did not end the read";
  EXPECT_EQ(kVxi11ErrAbort, Results(reply, 0x90).at(0));
}

// A service request of the device reaches the client's interrupt server.
TEST_F(Vxi11Plugin, ServiceRequestReachesTheInterruptChannel) {
  CUdpClient host;
  CTcpClient client(m_port);
  const uint32_t lid = CreateLink(client);
  SReply reply;
  Bytes srq = Words({lid, 1});
  PutOpaque(srq, Text("srq-1"));
  ASSERT_TRUE(client.Exchange(CoreCall(kVxi11ProcDeviceEnableSrq, srq), &reply));
  ASSERT_EQ(std::vector<uint32_t>{0}, Results(reply));
  ASSERT_TRUE(client.Exchange(
      CoreCall(kVxi11ProcCreateIntrChan, Words({0x7F000001, host.LocalPort(), 0x0607B1, 1, 1})),
      &reply));
  ASSERT_EQ(std::vector<uint32_t>{0}, Results(reply));
  ASSERT_EQ(0u, m_echo->RequestService());
  Bytes datagram;
  ASSERT_TRUE(host.Receive(&datagram));
  const SReply call = ReplyOf(datagram, false);
  ASSERT_EQ(13u, call.words.size());
  EXPECT_EQ(kVxi11ProcDeviceIntrSrq, call.words[5]);
  EXPECT_EQ(Text("srq-1"), Bytes(datagram.begin() + 44, datagram.begin() + 49));
}

// Taking the plug-in down while a client's read waits ends the read, closes
// the connection and leaves nothing behind (TearDown audits).
TEST_F(Vxi11Plugin, DestroyWhileAReadWaits) {
  CTcpClient client(m_port);
  const uint32_t lid = CreateLink(client);
  ASSERT_TRUE(client.Send(CoreCall(kVxi11ProcDeviceRead, Words({lid, 100, 0xFFFFFFFF, 0, 0, 0}))));
  ASSERT_TRUE(ReadWaitsHoldingNothing());
  MxDeviceDestroyVxi11Plugin();
  EXPECT_EQ(nullptr, CInstrumentServerManager::Instance());
  SReply reply;
  // The read may be answered (aborted) before the connection closes.
  while (client.ReceiveRecord(&reply, 5000)) {
  }
  EXPECT_TRUE(client.ClosedByPeer());
  EXPECT_EQ(0, MxDeviceCreateVxi11Plugin()) << "the plug-in comes up again";
}

TEST_F(Vxi11Plugin, PortMapperAnswersWithTheListenersPortAndASecondCreationFails) {
  CUdpClient client;
  SCall call;
  call.program = kPmapProgram;
  call.version = kPmapVersion;
  call.procedure = kPmapProcGetPort;
  ASSERT_TRUE(client.SendTo(CInstrumentServerManager::Instance()->GetPortMapperPort(),
                            Call(call, Words({kVxi11CoreProgram, 1, 6, 0}))));
  Bytes datagram;
  ASSERT_TRUE(client.Receive(&datagram));
  EXPECT_EQ(m_port, ReplyOf(datagram, false).words.back());
  EXPECT_EQ(-1, MxDeviceCreateVxi11Plugin()) << "a second creation fails";
  EXPECT_EQ(m_port, CInstrumentServerManager::Instance()->GetPort()) << "and leaves the first";
}

}  // namespace
