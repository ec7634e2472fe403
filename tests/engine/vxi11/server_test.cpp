// server_test.cpp - the VXI-11 server's network side over real sockets on
// 127.0.0.1: the core channel's procedures and call checks, the abort
// channel, the interrupt channel, the server manager's connections and its
// portmapper entry, against a recording double of the link table.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FakeLinkManager.h"
#include "RpcTestSupport.h"
#include "TestWatchdog.h"
#include "engine/MxDeviceOptions.h"
#include "engine/core/MxDeviceStatus.h"
#include "engine/vxi11/device/CVxi11LinkManager.h"
#include "engine/vxi11/network/CInstrumentServerManager.h"
#include "engine/vxi11/network/CMiniPortMapper.h"
#include "engine/vxi11/network/CVxi11AbortChannel.h"
#include "engine/vxi11/network/PortMapper.h"
#include "engine/vxi11/network/Vxi11ConnectionCap.h"
#include "engine/vxi11/network/Vxi11Log.h"
#include "engine/vxi11/network/Vxi11Wire.h"
#include "platform/kernel.h"
#include "platform/net.h"

using namespace rpctest;

namespace {

constexpr uint32_t kCore = 0x0607AF;
constexpr uint32_t kAsync = 0x0607B0;
constexpr uint32_t kIntr = 0x0607B1;

// A framed DEVICE_CORE call.
Bytes CoreCall(uint32_t procedure, const Bytes& arguments, uint32_t xid = 0x0A0B0C0D) {
  SCall call;
  call.xid = xid;
  call.program = kCore;
  call.procedure = procedure;
  return Frame(Call(call, arguments));
}

Bytes CreateLinkArgs(const std::string& name, bool lock = false) {
  Bytes arguments = Words({0x1234, lock ? 1u : 0u, 500});
  PutOpaque(arguments, Text(name));
  return arguments;
}

Bytes WriteArgs(uint32_t lid, const Bytes& data, uint32_t flags = kVxi11FlagEnd) {
  Bytes arguments = Words({lid, 1000, 2000, flags});
  PutOpaque(arguments, data);
  return arguments;
}

// The words of an accepted SUCCESS reply after its header (xid, REPLY,
// MSG_ACCEPTED, verifier, SUCCESS), or an empty list for anything else.
std::vector<uint32_t> Results(const SReply& reply, uint32_t xid = 0x0A0B0C0D) {
  if (reply.words.size() < 6 || reply.words[0] != xid || reply.words[1] != 1 ||
      reply.words[2] != 0 || reply.words[5] != 0) {
    return {};
  }
  return std::vector<uint32_t>(reply.words.begin() + 6, reply.words.end());
}

// Descriptors the process holds (the host's count, beyond the socket layer's).
size_t OpenDescriptors() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Lines of the server's console.
std::mutex g_logMutex;
std::vector<std::string> g_log;
void CaptureLog(const char* line) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_log.emplace_back(line);
}
std::vector<std::string> Log() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  return g_log;
}
bool Logged(const std::string& text) {
  const std::vector<std::string> lines = Log();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// A TCP listener of the test's own on 127.0.0.1 (an interrupt server).
class CTestListener {
 public:
  CTestListener() {
    m_handle = plat::net::open(plat::net::Transport::kTcp);
    plat::net::bind(m_handle, plat::net::Endpoint{plat::net::kLoopbackAddress, 0});
    plat::net::listen(m_handle, 8);
    plat::net::Endpoint local;
    plat::net::local_endpoint(m_handle, &local);
    m_port = local.port;
  }
  ~CTestListener() {
    if (m_connection >= 0) plat::net::close(m_connection);
    plat::net::close(m_handle);
  }
  uint16_t Port() const { return m_port; }
  bool Accept() {
    m_connection = plat::net::accept(m_handle, nullptr, kWaitMs);
    return m_connection >= 0;
  }
  // One record (one fragment) from the accepted connection.
  bool ReceiveRecord(SReply* record) {
    uint8_t mark[4];
    if (!ReceiveExactly(mark, 4)) return false;
    const uint32_t length =
        ((static_cast<uint32_t>(mark[0]) << 24) | (mark[1] << 16) | (mark[2] << 8) | mark[3]) &
        0x7FFFFFFFu;
    Bytes bytes(mark, mark + 4);
    bytes.resize(4 + length);
    if (!ReceiveExactly(bytes.data() + 4, length)) return false;
    *record = ReplyOf(bytes, true);
    return true;
  }

 private:
  bool ReceiveExactly(uint8_t* out, size_t length) {
    size_t got = 0;
    while (got < length) {
      const long n = plat::net::receive(m_connection, out + got, length - got, kWaitMs);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  int m_handle = -1;
  int m_connection = -1;
  uint16_t m_port = 0;
};

// An outside portmapper as rpcbind keeps its table (SET refused while a
// mapping exists, UNSET removes it) for DEVICE_CORE only, one call per TCP
// connection: the manager's registration with a portmapper it did not start.
class CFakeRpcbind {
 public:
  // How it answers SET: takes the mapping, refuses it (FALSE), or closes
  // the connection without a reply.
  enum class eSet { kTakes, kRefuses, kDrops };

  explicit CFakeRpcbind(uint16_t mapped, eSet set = eSet::kTakes) : m_mapped(mapped), m_set(set) {
    m_listener = plat::net::open(plat::net::Transport::kTcp);
    plat::net::bind(m_listener, plat::net::Endpoint{plat::net::kLoopbackAddress, 0});
    plat::net::listen(m_listener, 8);
    plat::net::Endpoint local;
    plat::net::local_endpoint(m_listener, &local);
    m_port = local.port;
    m_thread = std::thread([this] { Serve(); });
  }
  ~CFakeRpcbind() {
    plat::net::shutdown(m_listener);
    m_thread.join();
    plat::net::close(m_listener);
  }
  uint16_t Port() const { return m_port; }
  uint16_t Mapped() const { return m_mapped.load(); }

 private:
  void Serve() {
    for (;;) {
      const int connection = plat::net::accept(m_listener, nullptr, plat::net::kWaitForever);
      if (connection < 0) return;
      // Mark, call header with empty credentials, mapping.
      uint8_t buffer[60];
      size_t got = 0;
      while (got < sizeof buffer) {
        const long n = plat::net::receive(connection, buffer + got, sizeof buffer - got, kWaitMs);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got == sizeof buffer) {
        const Bytes call(buffer + 4, buffer + got);
        const uint32_t procedure = GetWord(call, 20);
        const uint32_t program = GetWord(call, 40);
        const uint32_t port = GetWord(call, 52);
        uint32_t result = 0;
        if (procedure == kPmapProcSet && m_set == eSet::kDrops) {
          plat::net::close(connection);
          continue;
        }
        if (procedure == kPmapProcGetPort && program == kCore) result = m_mapped.load();
        if (procedure == kPmapProcSet && program == kCore && m_mapped.load() == 0 &&
            m_set == eSet::kTakes) {
          m_mapped.store(static_cast<uint16_t>(port));
          result = 1;
        }
        if (procedure == kPmapProcUnset && program == kCore) {
          result = m_mapped.exchange(0) != 0 ? 1 : 0;
        }
        const Bytes reply = Frame(Words({GetWord(call, 0), 1, 0, 0, 0, 0, result}));
        plat::net::send_all(connection, reply.data(), reply.size(), kWaitMs);
      }
      plat::net::close(connection);
    }
  }

  int m_listener = -1;
  uint16_t m_port = 0;
  std::atomic<uint16_t> m_mapped;
  const eSet m_set;
  std::thread m_thread;
};

// A server manager with the built-in portmapper on a port of its own and
// the link-table double; every test ends with the threads and sockets it
// began with.
class Vxi11Server : public ::testing::Test {
 protected:
  void SetUp() override {
    m_threads = plat::thread_count();
    m_sockets = plat::net::open_count();
    fakelinks::Reset();
    uint32_t status = 0;
    m_links.reset(new CVxi11LinkManager(&status));
    StartManager();
  }
  void TearDown() override {
    m_manager.reset();
    m_links.reset();
    Vxi11SetLogSink(nullptr);
    EXPECT_EQ(m_threads, plat::thread_count());
    EXPECT_EQ(m_sockets, plat::net::open_count());
  }
  void StartManager() {
    uint32_t status = 0;
    m_manager.reset(new CInstrumentServerManager(&status, 0));
    ASSERT_EQ(0u, status);
    ASSERT_FALSE(m_manager->InitializationFailed());
    m_port = m_manager->GetPort();
  }
  // create_link on the client's connection: the lid.
  uint32_t CreateLink(CTcpClient& client, const std::string& name = "inst0") {
    SReply reply;
    EXPECT_TRUE(client.Exchange(CoreCall(kVxi11ProcCreateLink, CreateLinkArgs(name)), &reply));
    const std::vector<uint32_t> results = Results(reply);
    EXPECT_EQ(4u, results.size());
    return results.size() == 4 ? results[1] : 0;
  }
  // Waits until every finished server was reaped (bounded).
  bool WaitUntilReaped(uint32_t servers) {
    for (int i = 0; i < 500; ++i) {
      if (m_manager->GetServerCount() <= servers) return true;
      plat::delay(plat::ms_to_ticks(10));
    }
    return false;
  }

  CWatchdog m_watchdog{std::chrono::seconds(120), "VXI-11 server test"};
  std::unique_ptr<CVxi11LinkManager> m_links;
  std::unique_ptr<CInstrumentServerManager> m_manager;
  uint16_t m_port = 0;
  size_t m_threads = 0;
  size_t m_sockets = 0;
};

// ---------------------------------------------------------- call checks ---

struct SCheckCase {
  const char* name;
  SCall call;
  Bytes arguments;
  std::vector<uint32_t> words;  // the reply after the xid
};

SCall Core(uint32_t procedure) {
  SCall call;
  call.program = kCore;
  call.procedure = procedure;
  return call;
}

SCall Changed(SCall call, void (*change)(SCall&)) {
  change(call);
  return call;
}

const SCheckCase kChecks[] = {
    {"OtherProgram", Changed(Core(11), [](SCall& c) { c.program = kAsync; }), {}, {1, 0, 0, 0, 1}},
    // RFC 5531: RPC_MISMATCH with the lowest and highest version served, 2 and 2.
    {"RpcVersion3", Changed(Core(11), [](SCall& c) { c.rpcVersion = 3; }), {}, {1, 1, 0, 2, 2}},
    {"ProgramVersion2",
     Changed(Core(11), [](SCall& c) { c.version = 2; }),
     {},
     {1, 0, 0, 0, 2, 1, 1}},
    {"Procedure9", Core(9), {}, {1, 0, 0, 0, 3}},
    {"Procedure21", Core(21), {}, {1, 0, 0, 0, 3}},
    {"Procedure24", Core(24), {}, {1, 0, 0, 0, 3}},
    {"Procedure27", Core(27), {}, {1, 0, 0, 0, 3}},
    {"ReplyMessage", Changed(Core(11), [](SCall& c) { c.messageType = 1; }), {}, {1, 0, 0, 0, 4}},
    {"WriteCutShort", Core(11), Words({1000, 1, 2}), {1, 0, 0, 0, 4}},
    // A declared data length beyond the record's bytes.
    {"WriteLengthBeyondRecord", Core(11), Words({1000, 1, 2, 8, 100, 0x41414141}), {1, 0, 0, 0, 4}},
    {"CredentialOver400",
     Changed(Core(10),
             [](SCall& c) {
               c.credentialFlavour = 1;
               c.credential = Bytes(404, 1);
             }),
     CreateLinkArgs("inst0"),
     {1, 1, 1, 1}},
    // rpcinfo pings procedure 0.
    {"NullProcedure", Core(0), {}, {1, 0, 0, 0, 0}},
    // The instrument has no commands: error 8 and an empty data_out, then
    // zero bytes up to the size of a full data_out's reply (4,128 bytes
    // with the mark).
    {"DeviceDocmd", Core(22), Words({1000, 0, 1000, 2000, 7, 1, 4, 0x41414141}),
     [] {
       std::vector<uint32_t> words{1, 0, 0, 0, 0, 8, 0};
       words.resize(words.size() + 4092 / 4, 0);
       return words;
     }()},
};

class CoreChannelChecks : public Vxi11Server, public ::testing::WithParamInterface<SCheckCase> {};

TEST_P(CoreChannelChecks, RefuseOrAnswerAndKeepTheConnection) {
  CTcpClient client(m_port);
  ASSERT_TRUE(client.Connected());
  SReply reply;
  SCall call = GetParam().call;
  call.xid = 0x77665544;
  ASSERT_TRUE(client.Exchange(Frame(Call(call, GetParam().arguments)), &reply));
  EXPECT_EQ(0x80000000u | (4 * reply.words.size()), reply.mark);
  ASSERT_FALSE(reply.words.empty());
  EXPECT_EQ(0x77665544u, reply.words[0]);
  EXPECT_EQ(GetParam().words, std::vector<uint32_t>(reply.words.begin() + 1, reply.words.end()));
  // The connection goes on.
  ASSERT_TRUE(client.Exchange(CoreCall(0, {}), &reply));
  EXPECT_EQ(0u, Results(reply).size());
  EXPECT_TRUE(fakelinks::Calls("device_write").empty()) << "nothing reached the link table";
}

INSTANTIATE_TEST_SUITE_P(Calls, CoreChannelChecks, ::testing::ValuesIn(kChecks),
                         [](const ::testing::TestParamInfo<SCheckCase>& info) {
                           return info.param.name;
                         });

// ------------------------------------------------------------ procedures ---

TEST_F(Vxi11Server, CreateLinkReportsTheLinkTheAbortPortAndMaxRecvSize) {
  CTcpClient client(m_port);
  SReply reply;
  // A credential of another flavour is skipped by its length.
  SCall call = Core(kVxi11ProcCreateLink);
  call.xid = 0x0A0B0C0D;
  call.credentialFlavour = 1;  // AUTH_SYS
  call.credential = Bytes(52, 3);
  ASSERT_TRUE(client.Exchange(Frame(Call(call, CreateLinkArgs("inst0", true))), &reply));
  const std::vector<uint32_t> results = Results(reply);
  ASSERT_EQ(4u, results.size());
  EXPECT_EQ(0u, results[0]);
  EXPECT_EQ(1000u, results[1]);
  EXPECT_NE(0u, results[2]);
  EXPECT_EQ(4096u, results[3]);
  EXPECT_EQ(0x80000028u, reply.mark);
  CTcpClient abortClient(static_cast<uint16_t>(results[2]));
  EXPECT_TRUE(abortClient.Connected()) << "abortPort is the abort channel's listener";
  const auto calls = fakelinks::Calls("create_link");
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("inst0", calls[0].data);
  EXPECT_TRUE(calls[0].flag);
  EXPECT_EQ(500u, calls[0].lockTimeout);
}

TEST_F(Vxi11Server, CreateLinkCutsTheNameAtItsLimitAndAtANul) {
  CTcpClient client(m_port);
  const std::string longName(300, 'x');
  CreateLink(client, longName);
  SReply reply;
  ASSERT_TRUE(client.Exchange(
      CoreCall(kVxi11ProcCreateLink, CreateLinkArgs(std::string("inst0\0zz", 8))), &reply));
  const std::vector<uint32_t> created = Results(reply);
  ASSERT_EQ(4u, created.size());
  EXPECT_EQ(0u, created[0]);
  EXPECT_NE(0u, created[1]);
  fakelinks::SetScript(fakelinks::Answering(0, 0x54310));
  ASSERT_TRUE(client.Exchange(CoreCall(kVxi11ProcCreateLink, CreateLinkArgs("INST0")), &reply));
  EXPECT_EQ(21u, Results(reply).at(0));
  EXPECT_EQ(0u, Results(reply).at(1)) << "lid 0 on failure";
  const auto calls = fakelinks::Calls("create_link");
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ(std::string(199, 'x'), calls[0].data);
  EXPECT_EQ("inst0", calls[1].data) << "the name ends at its NUL";
}

// The largest device_write (4,096 bytes, a 4,156-byte record) reaches the
// link table whole; one byte more is refused with error 5 and reaches no
// device; a record beyond the receive buffer is drained and answered with
// its own xid, and the connection goes on.
TEST_F(Vxi11Server, DeviceWriteSizes) {
  CTcpClient client(m_port);
  const uint32_t lid = CreateLink(client);
  Bytes data(4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  const Bytes call = CoreCall(kVxi11ProcDeviceWrite, WriteArgs(lid, data), 0x0A0B0C0D);
  ASSERT_EQ(4160u, call.size()) << "record mark and a 4,156-byte record";
  SReply reply;
  ASSERT_TRUE(client.Exchange(call, &reply));
  EXPECT_EQ((std::vector<uint32_t>{0, 4096}), Results(reply));
  EXPECT_EQ(0x80000020u, reply.mark);
  auto writes = fakelinks::Calls("device_write");
  ASSERT_EQ(1u, writes.size());
  EXPECT_EQ(std::string(data.begin(), data.end()), writes[0].data);
  EXPECT_TRUE(writes[0].flag) << "END";
  EXPECT_EQ(1000u, writes[0].ioTimeout);
  EXPECT_EQ(2000u, writes[0].lockTimeout);

  data.push_back(1);
  ASSERT_TRUE(client.Exchange(CoreCall(kVxi11ProcDeviceWrite, WriteArgs(lid, data), 0x51), &reply));
  EXPECT_EQ((std::vector<uint32_t>{5, 0}), Results(reply, 0x51));

  data.resize(20000, 2);
  SCall over = Core(kVxi11ProcDeviceWrite);
  over.xid = 0x52;
  ASSERT_TRUE(client.Exchange(Frame(Call(over, WriteArgs(lid, data)), {4000, 0, 9000}), &reply));
  EXPECT_EQ((std::vector<uint32_t>{5, 0}), Results(reply, 0x52)) << "its own xid";
  EXPECT_EQ(1u, fakelinks::Calls("device_write").size());

  ASSERT_TRUE(client.Exchange(
      CoreCall(kVxi11ProcDeviceWrite, WriteArgs(lid, Text("*IDN?\n")), 0x53), &reply));
  EXPECT_EQ((std::vector<uint32_t>{0, 6}), Results(reply, 0x53)) << "the stream kept its framing";
}

struct SReadCase {
  const char* name;
  uint32_t requestSize;
  size_t responseLength;
  uint32_t reason;  // expected
};

class DeviceRead : public Vxi11Server, public ::testing::WithParamInterface<SReadCase> {};

TEST_P(DeviceRead, CapsTheRequestAndSetsReqCnt) {
  const SReadCase& c = GetParam();
  CTcpClient client(m_port);
  const uint32_t lid = CreateLink(client);
  // A first read leaves its bytes in the reply buffer: the padding of the
  // next must still be zeros.
  fakelinks::SScript script;
  script.readData = std::string(4096, 'A');
  script.readReason = 0;
  fakelinks::SetScript(script);
  SReply reply;
  ASSERT_TRUE(
      client.Exchange(CoreCall(kVxi11ProcDeviceRead, Words({lid, 4096, 1, 1, 0, 0})), &reply));
  std::string response;
  for (size_t i = 0; i < c.responseLength; ++i) response.push_back(static_cast<char>('a' + i % 26));
  script.readData = response;
  script.readReason = 4;  // END
  fakelinks::SetScript(script);
  ASSERT_TRUE(client.Exchange(
      CoreCall(kVxi11ProcDeviceRead, Words({lid, c.requestSize, 1000, 2000, 0x81, 0x10A}), 0x61),
      &reply));
  const std::vector<uint32_t> results = Results(reply, 0x61);
  ASSERT_GE(results.size(), 3u);
  EXPECT_EQ(0u, results[0]);
  EXPECT_EQ(c.reason, results[1]);
  const size_t length = std::min<size_t>(c.responseLength, std::min<uint32_t>(c.requestSize, 4096));
  EXPECT_EQ(length, results[2]);
  const size_t padded = (length + 3) / 4 * 4;
  ASSERT_EQ(24 + 12 + padded, reply.bytes.size());
  EXPECT_EQ(0x80000000u | (36 + padded), reply.mark);
  EXPECT_EQ(
      response.substr(0, length),
      std::string(reply.bytes.begin() + 36, reply.bytes.begin() + 36 + static_cast<long>(length)));
  for (size_t i = length; i < padded; ++i)
    EXPECT_EQ(0, reply.bytes[36 + i]) << "padding byte " << i;
  const auto reads = fakelinks::Calls("device_read");
  ASSERT_EQ(2u, reads.size());
  EXPECT_EQ(std::min<uint32_t>(c.requestSize, 4096), reads[1].size)
      << "the request capped at 4,096";
  EXPECT_TRUE(reads[1].waitlock);
  EXPECT_TRUE(reads[1].flag) << "termChrSet";
  EXPECT_EQ(0x0A, reads[1].termChar);
}

INSTANTIATE_TEST_SUITE_P(Requests, DeviceRead,
                         ::testing::Values(SReadCase{"CappedRequestIsNoReqCnt", 10000, 4096, 4},
                                           SReadCase{"FullRequestIsReqCnt", 4096, 4096, 4 | 1},
                                           SReadCase{"FiveBytesArePadded", 100, 5, 4},
                                           SReadCase{"ShortRequest", 3, 5, 4 | 1}),
                         [](const ::testing::TestParamInfo<SReadCase>& info) {
                           return info.param.name;
                         });

TEST_F(Vxi11Server, GenericProceduresMapTheEngineStatus) {
  CTcpClient client(m_port);
  const uint32_t lid = CreateLink(client);
  struct SProcedure {
    uint32_t procedure;
    Bytes arguments;
    const char* operation;
  };
  const SProcedure procedures[] = {
      {kVxi11ProcDeviceTrigger, Words({lid, 1, 100, 200}), "device_trigger"},
      {kVxi11ProcDeviceClear, Words({lid, 0, 100, 200}), "device_clear"},
      {kVxi11ProcDeviceRemote, Words({lid, 1, 100, 200}), "device_remote"},
      {kVxi11ProcDeviceLocal, Words({lid, 0, 100, 200}), "device_local"},
      {kVxi11ProcDeviceLock, Words({lid, 1, 100}), "device_lock"},
      {kVxi11ProcDeviceUnlock, Words({lid}), "device_unlock"},
      {kVxi11ProcDestroyLink, Words({lid}), "destroy_link"},
  };
  for (uint32_t status : {0u, 0x54390u, 0x54315u}) {
    fakelinks::SetScript(fakelinks::Answering(status));
    for (const SProcedure& p : procedures) {
      SReply reply;
      ASSERT_TRUE(client.Exchange(CoreCall(p.procedure, p.arguments), &reply));
      EXPECT_EQ(0x8000001Cu, reply.mark) << p.operation;
      EXPECT_EQ(std::vector<uint32_t>{Vxi11ErrorOfStatus(status)}, Results(reply)) << p.operation;
      const auto calls = fakelinks::Calls(p.operation);
      ASSERT_FALSE(calls.empty()) << p.operation;
      EXPECT_EQ(lid, calls.back().lid) << p.operation;
    }
  }
  const auto triggers = fakelinks::Calls("device_trigger");
  EXPECT_TRUE(triggers.back().waitlock);
  EXPECT_EQ(100u, triggers.back().lockTimeout);
  EXPECT_EQ(200u, triggers.back().ioTimeout);
}

// device_readstb is answered by the link table through the connection.
TEST_F(Vxi11Server, DeviceReadStbIsAnsweredThroughTheConnection) {
  CTcpClient client(m_port);
  const uint32_t lid = CreateLink(client);
  fakelinks::SScript script;
  script.statusByte = 0x50;
  fakelinks::SetScript(script);
  SReply reply;
  ASSERT_TRUE(
      client.Exchange(CoreCall(kVxi11ProcDeviceReadStb, Words({lid, 0, 100, 200})), &reply));
  EXPECT_EQ((std::vector<uint32_t>{0, 0x50}), Results(reply));
  EXPECT_EQ(0x80000020u, reply.mark);
  fakelinks::SetScript(fakelinks::Answering(0x54390));
  ASSERT_TRUE(client.Exchange(CoreCall(kVxi11ProcDeviceReadStb, Words({99, 0, 100, 200})), &reply));
  EXPECT_EQ((std::vector<uint32_t>{4, 0}), Results(reply));
}

// ------------------------------------------------------ interrupt channel ---

TEST_F(Vxi11Server, CreateIntrChanRefusalsAndErrors) {
  CTcpClient client(m_port);
  CTestListener host;
  SReply reply;
  ASSERT_TRUE(client.Exchange(
      CoreCall(kVxi11ProcCreateIntrChan, Words({0x7F000001, host.Port(), 0x0607B2, 1, 0}), 0x71),
      &reply));
  EXPECT_EQ((std::vector<uint32_t>{0x71, 1, 0, 0, 0, 1}), reply.words) << "PROG_UNAVAIL";
  ASSERT_TRUE(client.Exchange(
      CoreCall(kVxi11ProcCreateIntrChan, Words({0x7F000001, host.Port(), kIntr, 2, 0}), 0x72),
      &reply));
  EXPECT_EQ((std::vector<uint32_t>{0x72, 1, 0, 0, 0, 2, 1, 1}), reply.words) << "PROG_MISMATCH";
  ASSERT_TRUE(client.Exchange(CoreCall(kVxi11ProcDestroyIntrChan, {}), &reply));
  EXPECT_EQ(std::vector<uint32_t>{6}, Results(reply)) << "no channel";
  ASSERT_TRUE(client.Exchange(
      CoreCall(kVxi11ProcCreateIntrChan, Words({0x7F000001, host.Port(), kIntr, 1, 2})), &reply));
  EXPECT_EQ(std::vector<uint32_t>{8}, Results(reply)) << "protocol other than TCP and UDP";
  ASSERT_TRUE(client.Exchange(
      CoreCall(kVxi11ProcCreateIntrChan, Words({0x7F000001, host.Port(), kIntr, 1, 0})), &reply));
  EXPECT_EQ(std::vector<uint32_t>{0}, Results(reply));
  ASSERT_TRUE(client.Exchange(
      CoreCall(kVxi11ProcCreateIntrChan, Words({0x7F000001, host.Port(), kIntr, 1, 1})), &reply));
  EXPECT_EQ(std::vector<uint32_t>{29}, Results(reply)) << "already established";
  ASSERT_TRUE(client.Exchange(CoreCall(kVxi11ProcDestroyIntrChan, {}), &reply));
  EXPECT_EQ(std::vector<uint32_t>{0}, Results(reply));
  // Nobody listens: the connect fails with error 6.
  const uint16_t closedPort = host.Port();
  { CTestListener gone; }
  CTcpClient probe(closedPort);
  ASSERT_TRUE(client.Exchange(
      CoreCall(kVxi11ProcCreateIntrChan, Words({0x7F000001, 1, kIntr, 1, 0})), &reply));
  EXPECT_EQ(std::vector<uint32_t>{6}, Results(reply));
}

// device_intr_srq: the handle as XDR opaque (5 bytes and 3 zero bytes),
// record marked over TCP, bare over UDP, and a new xid for every call.
TEST_F(Vxi11Server, ServiceRequestsReachTheInterruptServerOverTcpAndUdp) {
  CTcpClient client(m_port);
  const uint32_t lid = CreateLink(client);
  SReply reply;
  Bytes srq = Words({lid, 1});
  PutOpaque(srq, Text("hndl5"));
  ASSERT_TRUE(client.Exchange(CoreCall(kVxi11ProcDeviceEnableSrq, srq), &reply));
  ASSERT_EQ(std::vector<uint32_t>{0}, Results(reply));

  // CALL, RPC version 2, DEVICE_INTR version 1, device_intr_srq, AUTH_NONE
  // credential and verifier, then the handle's length.
  const std::vector<uint32_t> expectedCall = {0, 2, kIntr, 1, 30, 0, 0, 0, 0, 5};
  std::set<uint32_t> xids;
  {
    CTestListener host;
    ASSERT_TRUE(client.Exchange(
        CoreCall(kVxi11ProcCreateIntrChan, Words({0x7F000001, host.Port(), kIntr, 1, 0})), &reply));
    ASSERT_EQ(std::vector<uint32_t>{0}, Results(reply));
    ASSERT_TRUE(host.Accept());
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(std::vector<uint32_t>{0}, fakelinks::RequestService());
      SReply call;
      ASSERT_TRUE(host.ReceiveRecord(&call));
      EXPECT_EQ(0x80000000u | 52, call.mark);
      ASSERT_EQ(13u, call.words.size());
      EXPECT_EQ(expectedCall, std::vector<uint32_t>(call.words.begin() + 1, call.words.end() - 2));
      EXPECT_EQ(Text("hndl5"), Bytes(call.bytes.begin() + 44, call.bytes.begin() + 49));
      EXPECT_EQ(Bytes(3, 0), Bytes(call.bytes.begin() + 49, call.bytes.end()));
      xids.insert(call.words[0]);
    }
    ASSERT_TRUE(client.Exchange(CoreCall(kVxi11ProcDestroyIntrChan, {}), &reply));
  }
  CUdpClient udpHost;
  ASSERT_TRUE(client.Exchange(
      CoreCall(kVxi11ProcCreateIntrChan, Words({0x7F000001, udpHost.LocalPort(), kIntr, 1, 1})),
      &reply));
  ASSERT_EQ(std::vector<uint32_t>{0}, Results(reply));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(std::vector<uint32_t>{0}, fakelinks::RequestService());
    Bytes datagram;
    ASSERT_TRUE(udpHost.Receive(&datagram));
    const SReply call = ReplyOf(datagram, false);
    ASSERT_EQ(52u, datagram.size()) << "no record mark on a datagram";
    EXPECT_EQ(expectedCall, std::vector<uint32_t>(call.words.begin() + 1, call.words.end() - 2));
    xids.insert(call.words[0]);
  }
  EXPECT_EQ(4u, xids.size()) << "every device_intr_srq has its own xid";
}

// A host that stops reading its interrupt channel holds a service request
// no longer than the send time-out; its channel is then closed and later
// requests fail at once instead of freezing every link.
TEST_F(Vxi11Server, StalledInterruptServerDoesNotHoldServiceRequests) {
  CTcpClient client(m_port);
  const uint32_t lid = CreateLink(client);
  SReply reply;
  Bytes srq = Words({lid, 1});
  PutOpaque(srq, Text("stalled"));
  ASSERT_TRUE(client.Exchange(CoreCall(kVxi11ProcDeviceEnableSrq, srq), &reply));
  CTestListener host;
  ASSERT_TRUE(client.Exchange(
      CoreCall(kVxi11ProcCreateIntrChan, Words({0x7F000001, host.Port(), kIntr, 1, 0})), &reply));
  ASSERT_EQ(std::vector<uint32_t>{0}, Results(reply));
  ASSERT_TRUE(host.Accept());
  // The host never reads: the socket buffers fill, then a send times out.
  std::vector<uint32_t> statuses;
  for (int i = 0; i < 1000000; ++i) {
    statuses = fakelinks::RequestService();
    if (statuses.size() != 1 || statuses[0] != 0) break;
  }
  EXPECT_EQ(std::vector<uint32_t>{kMxDriverFault}, statuses);
  EXPECT_EQ(std::vector<uint32_t>{kMxDriverFault}, fakelinks::RequestService());
  // The core channel still answers, and the channel can be destroyed.
  ASSERT_TRUE(client.Exchange(CoreCall(kVxi11ProcDestroyIntrChan, {}), &reply));
  EXPECT_EQ(std::vector<uint32_t>{0}, Results(reply));
}

// --------------------------------------------------------- abort channel ---

TEST_F(Vxi11Server, AbortChannelEndsAWaitingReadAndServesTheNextConnection) {
  CTcpClient client(m_port);
  SReply reply;
  ASSERT_TRUE(client.Exchange(CoreCall(kVxi11ProcCreateLink, CreateLinkArgs("inst0")), &reply));
  const uint32_t lid = Results(reply).at(1);
  const uint16_t abortPort = static_cast<uint16_t>(Results(reply).at(2));
  fakelinks::SScript script;
  script.readWaits = true;
  fakelinks::SetScript(script);
  for (int connection = 0; connection < 2; ++connection) {
    CTcpClient abortClient(abortPort);
    ASSERT_TRUE(abortClient.Connected());
    SCall ping;
    ping.xid = 0x81;
    ping.program = kAsync;
    ping.procedure = 0;
    // The channel serves device_abort alone: NULL and any other procedure
    // are PROC_UNAVAIL, checked before the message type.
    ASSERT_TRUE(abortClient.Exchange(Frame(Call(ping)), &reply));
    EXPECT_EQ((std::vector<uint32_t>{0x81, 1, 0, 0, 0, 3}), reply.words) << "NULL";
    ping.procedure = 2;
    ASSERT_TRUE(abortClient.Exchange(Frame(Call(ping)), &reply));
    EXPECT_EQ((std::vector<uint32_t>{0x81, 1, 0, 0, 0, 3}), reply.words) << "procedure 2";
    ping.messageType = 1;
    ASSERT_TRUE(abortClient.Exchange(Frame(Call(ping)), &reply));
    EXPECT_EQ((std::vector<uint32_t>{0x81, 1, 0, 0, 0, 3}), reply.words) << "a reply, procedure 2";
    ping.procedure = kVxi11ProcDeviceAbort;
    ASSERT_TRUE(abortClient.Exchange(Frame(Call(ping, Words({lid}))), &reply));
    EXPECT_EQ((std::vector<uint32_t>{0x81, 1, 0, 0, 0, 4}), reply.words) << "a reply, abort";

    ASSERT_TRUE(
        client.Send(CoreCall(kVxi11ProcDeviceRead, Words({lid, 100, 60000, 0, 0, 0}), 0x90)));
    ASSERT_TRUE(fakelinks::WaitForWaitingRead(10000));
    SCall abortCall;
    abortCall.xid = 0x82;
    abortCall.program = kAsync;
    abortCall.procedure = kVxi11ProcDeviceAbort;
    ASSERT_TRUE(abortClient.Exchange(Frame(Call(abortCall, Words({lid}))), &reply));
    EXPECT_EQ((std::vector<uint32_t>{0x82, 1, 0, 0, 0, 0, 0}), reply.words);
    EXPECT_EQ(0x8000001Cu, reply.mark);
    ASSERT_TRUE(client.ReceiveRecord(&reply));
    EXPECT_EQ(kVxi11ErrAbort, Results(reply, 0x90).at(0)) << "the read ends with error 23";
    const auto aborts = fakelinks::Calls("device_abort");
    ASSERT_FALSE(aborts.empty());
    EXPECT_EQ(lid, aborts.back().lid);
    EXPECT_EQ(fakelinks::Calls("create_link").at(0).connection, aborts.back().connection)
        << "the abort acts for the core connection's links";
  }
}

// A DEVICE_ASYNC call, framed.
Bytes AsyncCall(uint32_t procedure, uint32_t xid, const Bytes& arguments = {}) {
  SCall call;
  call.xid = xid;
  call.program = kAsync;
  call.procedure = procedure;
  return Frame(Call(call, arguments));
}

// How long an abort may take to be answered while other connections hold
// part of a record: well within the record time, after which a stalled
// record's connection would be closed anyway.
constexpr int64_t kAbortAnswerMs = kMxOptVxi11RecordTimeMs / 2;

// A core connection with one link whose device_read waits until it is
// aborted, and the abort channel's port.
class AbortChannel : public Vxi11Server {
 protected:
  void SetUp() override {
    Vxi11Server::SetUp();
    m_client = std::make_unique<CTcpClient>(m_port);
    SReply reply;
    ASSERT_TRUE(
        m_client->Exchange(CoreCall(kVxi11ProcCreateLink, CreateLinkArgs("inst0")), &reply));
    ASSERT_EQ(4u, Results(reply).size());
    m_lid = Results(reply).at(1);
    m_abortPort = static_cast<uint16_t>(Results(reply).at(2));
    fakelinks::SScript script;
    script.readWaits = true;
    fakelinks::SetScript(script);
  }
  void TearDown() override {
    m_client.reset();
    Vxi11Server::TearDown();
  }
  // Starts a device_read (xid 0x90) that waits for its abort.
  void StartWaitingRead() {
    ASSERT_TRUE(
        m_client->Send(CoreCall(kVxi11ProcDeviceRead, Words({m_lid, 100, 60000, 0, 0, 0}), 0x90)));
    ASSERT_TRUE(fakelinks::WaitForWaitingRead(10000));
  }
  // device_abort on `abortClient` is answered in time and ends the read
  // with error 23.
  void ExpectAbortEndsTheRead(CTcpClient& abortClient) {
    ASSERT_TRUE(abortClient.Send(AsyncCall(kVxi11ProcDeviceAbort, 0x82, Words({m_lid}))));
    SReply reply;
    ASSERT_TRUE(abortClient.ReceiveRecord(&reply, kAbortAnswerMs)) << "device_abort answered";
    EXPECT_EQ((std::vector<uint32_t>{0x82, 1, 0, 0, 0, 0, 0}), reply.words);
    ASSERT_TRUE(m_client->ReceiveRecord(&reply));
    EXPECT_EQ(kVxi11ErrAbort, Results(reply, 0x90).at(0)) << "the read ends with error 23";
  }
  // A call on `connection` is answered (NULL, which the channel refuses
  // with PROC_UNAVAIL).
  static bool Answers(CTcpClient& connection, uint32_t xid) {
    SReply reply;
    return connection.Exchange(AsyncCall(0, xid), &reply) &&
           reply.words == std::vector<uint32_t>{xid, 1, 0, 0, 0, 3};
  }

  std::unique_ptr<CTcpClient> m_client;
  uint32_t m_lid = 0;
  uint16_t m_abortPort = 0;
};

// A connection that came first and stopped: before its first byte, inside
// a record mark, or halfway through a call.
struct SStalledCase {
  const char* name;
  size_t sent;  // bytes of its framed NULL call (44) sent before it stops
};

class AbortChannelStalled : public AbortChannel,
                            public ::testing::WithParamInterface<SStalledCase> {};

// The stalled connection keeps no other's device_abort out, and is itself
// still served: the rest of its call is answered.
TEST_P(AbortChannelStalled, KeepsNoOtherConnectionsAbortOut) {
  const Bytes call = AsyncCall(0, 0x83);
  ASSERT_EQ(44u, call.size());
  const auto split = call.begin() + static_cast<long>(GetParam().sent);
  CTcpClient stalled(m_abortPort);
  ASSERT_TRUE(stalled.Connected());
  if (GetParam().sent != 0) {
    ASSERT_TRUE(stalled.Send(Bytes(call.begin(), split)));
  }
  StartWaitingRead();
  CTcpClient abortClient(m_abortPort);
  ASSERT_TRUE(abortClient.Connected());
  ExpectAbortEndsTheRead(abortClient);
  SReply reply;
  ASSERT_TRUE(stalled.Exchange(Bytes(split, call.end()), &reply));
  EXPECT_EQ((std::vector<uint32_t>{0x83, 1, 0, 0, 0, 3}), reply.words);
}

INSTANTIATE_TEST_SUITE_P(Stalls, AbortChannelStalled,
                         ::testing::Values(SStalledCase{"SendsNothing", 0},
                                           SStalledCase{"SendsPartOfTheMark", 2},
                                           SStalledCase{"SendsHalfACall", 24}),
                         [](const ::testing::TestParamInfo<SStalledCase>& info) {
                           return std::string(info.param.name);
                         });

// More silent connections than the cap: the client's connection takes the
// place of the one accepted earliest, and its abort gets through; the
// others stay served. Ending the core connection then closes them all.
TEST_F(AbortChannel, NewConnectionAtTheCapTakesTheStalestPlace) {
  constexpr size_t kCap = CVxi11AbortChannel::kMaxConnections;
  std::vector<std::unique_ptr<CTcpClient>> silent;
  for (size_t i = 0; i < kCap + 2; ++i) {
    silent.push_back(std::make_unique<CTcpClient>(m_abortPort));
    ASSERT_TRUE(silent.back()->Connected());
  }
  StartWaitingRead();
  CTcpClient abortClient(m_abortPort);
  ASSERT_TRUE(abortClient.Connected());
  ExpectAbortEndsTheRead(abortClient);
  // kCap + 3 connections for kCap places: the first three made room.
  for (size_t i = 0; i < silent.size(); ++i) {
    if (i < 3) {
      EXPECT_TRUE(silent[i]->ClosedByPeer()) << "connection " << i << " made room";
    } else {
      EXPECT_TRUE(Answers(*silent[i], 0x100 + static_cast<uint32_t>(i)))
          << "connection " << i << " kept its place";
    }
  }
  m_client->Close();
  ASSERT_TRUE(WaitUntilReaped(0));
  EXPECT_TRUE(abortClient.ClosedByPeer());
  for (size_t i = 3; i < silent.size(); ++i) {
    EXPECT_TRUE(silent[i]->ClosedByPeer()) << "connection " << i << " ended with the channel";
  }
}

// A whole call counts as use: at the cap, the connection that called last
// keeps its place, and the one whose last call lies furthest back goes.
TEST_F(AbortChannel, ConnectionThatCalledLastKeepsItsPlace) {
  constexpr size_t kCap = CVxi11AbortChannel::kMaxConnections;
  if (kCap < 2) {
    GTEST_SKIP() << "needs two places";
  }
  std::vector<std::unique_ptr<CTcpClient>> connections;
  for (size_t i = 0; i < kCap; ++i) {
    connections.push_back(std::make_unique<CTcpClient>(m_abortPort));
    ASSERT_TRUE(Answers(*connections.back(), 0x200 + static_cast<uint32_t>(i)));
  }
  ASSERT_TRUE(Answers(*connections[0], 0x300));
  CTcpClient newcomer(m_abortPort);
  ASSERT_TRUE(Answers(newcomer, 0x301));
  EXPECT_TRUE(connections[1]->ClosedByPeer()) << "its call lay furthest back";
  EXPECT_TRUE(Answers(*connections[0], 0x302)) << "it called last before the newcomer";
  for (size_t i = 2; i < kCap; ++i) EXPECT_TRUE(Answers(*connections[i], 0x400));
}

// Record marks are joined per connection whatever pieces the stream comes
// in: fragments (empty ones too), a call longer than the receive buffer
// (read to its end, refused GARBAGE_ARGS with its own xid), and calls sent
// back to back are each answered in order.
class AbortChannelPieces : public AbortChannel, public ::testing::WithParamInterface<size_t> {};

TEST_P(AbortChannelPieces, JoinTheRecordsOfTheStream) {
  SCall null;
  null.program = kAsync;
  null.xid = 0x501;
  Bytes stream = Frame(Call(null), {4, 0, 10});
  SCall over = null;
  over.xid = 0x502;
  over.procedure = kVxi11ProcDeviceAbort;
  const Bytes overLong =
      Frame(Call(over, Bytes(CVxi11AbortChannel::kReceiveBytes + 100, 7)), {3000});
  stream.insert(stream.end(), overLong.begin(), overLong.end());
  const Bytes unavailable = AsyncCall(2, 0x503);
  stream.insert(stream.end(), unavailable.begin(), unavailable.end());
  CTcpClient connection(m_abortPort);
  CTcpClient other(m_abortPort);
  ASSERT_TRUE(connection.Connected());
  ASSERT_TRUE(other.Connected());
  const size_t piece = GetParam() == 0 ? stream.size() : GetParam();
  for (size_t at = 0; at < stream.size(); at += piece) {
    const size_t end = std::min(stream.size(), at + piece);
    ASSERT_TRUE(connection.Send(
        Bytes(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(end))));
    // The other connection's calls go between the pieces.
    if (at == 0) {
      ASSERT_TRUE(Answers(other, 0x600));
    }
  }
  const std::vector<std::vector<uint32_t>> expected = {
      {0x501, 1, 0, 0, 0, 3}, {0x502, 1, 0, 0, 0, 4}, {0x503, 1, 0, 0, 0, 3}};
  for (const auto& words : expected) {
    SReply reply;
    ASSERT_TRUE(connection.ReceiveRecord(&reply));
    EXPECT_EQ(words, reply.words);
  }
  EXPECT_TRUE(Answers(connection, 0x504)) << "the stream kept its framing";
}

INSTANTIATE_TEST_SUITE_P(Sizes, AbortChannelPieces, ::testing::Values(1, 3, 7, 0),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return info.param == 0 ? std::string("Whole")
                                                  : "Bytes" + std::to_string(info.param);
                         });

// A record that does not end within the record time closes its connection;
// a connection that is merely idle stays.
TEST_F(AbortChannel, RecordThatStallsClosesItsConnection) {
  CTcpClient idle(m_abortPort);
  CTcpClient stalled(m_abortPort);
  ASSERT_TRUE(Answers(idle, 0x700));
  const Bytes call = AsyncCall(0, 0x701);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(stalled.Send(Bytes(call.begin(), call.begin() + 10)));
  EXPECT_TRUE(stalled.ClosedByPeer(kMxOptVxi11RecordTimeMs + kWaitMs));
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(kMxOptVxi11RecordTimeMs - 100));
  EXPECT_TRUE(Answers(idle, 0x702));
}

// ------------------------------------------------------------ connections ---

// Stopping the server ends a call that waits on the device (a client that
// turned the transport off while its own read waits).
TEST_F(Vxi11Server, StopEndsAWaitingCall) {
  CTcpClient client(m_port);
  const uint32_t lid = CreateLink(client);
  fakelinks::SScript script;
  script.readWaits = true;
  fakelinks::SetScript(script);
  ASSERT_TRUE(client.Send(CoreCall(kVxi11ProcDeviceRead, Words({lid, 100, 0xFFFFFFFF, 0, 0, 0}))));
  ASSERT_TRUE(fakelinks::WaitForWaitingRead(10000));
  m_manager.reset();
  EXPECT_FALSE(fakelinks::Calls("device_abort").empty());
  EXPECT_EQ(1u, fakelinks::Calls("destroy_links_of_connection").size());
}

// A client connection of host sockets, so that it can reset (SO_LINGER 0)
// and half-close.
class CHostClient {
 public:
  enum class eEnd { kClose, kHalfClose, kReset };

  explicit CHostClient(uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(plat::net::kLoopbackAddress);
    if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  ~CHostClient() {
    if (m_fd >= 0) ::close(m_fd);
  }
  CHostClient(const CHostClient&) = delete;
  CHostClient& operator=(const CHostClient&) = delete;

  bool Send(const Bytes& bytes) {
    return m_fd >= 0 && ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                            static_cast<ssize_t>(bytes.size());
  }
  void End(eEnd how) {
    if (how == eEnd::kHalfClose) {
      ::shutdown(m_fd, SHUT_WR);
      return;
    }
    if (how == eEnd::kReset) {
      const linger abortive{1, 0};
      ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    ::close(m_fd);
    m_fd = -1;
  }
  // What the server sent before it ended the connection (bounded wait).
  Bytes ReceiveToEnd() {
    Bytes bytes;
    timeval limit{static_cast<time_t>(kWaitMs / 1000), 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    uint8_t piece[256];
    for (;;) {
      const ssize_t n = ::recv(m_fd, piece, sizeof piece, 0);
      if (n <= 0) return bytes;
      bytes.insert(bytes.end(), piece, piece + n);
    }
  }

 private:
  int m_fd;
};

struct SPeerEndCase {
  const char* name;
  CHostClient::eEnd end;
};

class PeerEnd : public Vxi11Server, public ::testing::WithParamInterface<SPeerEndCase> {};

// The peer of a connection goes while its read waits without limit: the
// read is aborted, the connection's links are destroyed and its server
// ends, without the client sending anything more. A half-closed client
// gets no reply to the read.
TEST_P(PeerEnd, EndsTheWaitingCallAndTheConnection) {
  fakelinks::SScript script;
  script.readWaits = true;
  fakelinks::SetScript(script);
  CHostClient client(m_port);
  ASSERT_TRUE(client.Send(CoreCall(kVxi11ProcCreateLink, CreateLinkArgs("inst0"))));
  ASSERT_TRUE(
      client.Send(CoreCall(kVxi11ProcDeviceRead, Words({1000, 100, 0xFFFFFFFF, 0, 0, 0}), 0x90)));
  ASSERT_TRUE(fakelinks::WaitForWaitingRead(10000));
  client.End(GetParam().end);
  ASSERT_TRUE(WaitUntilReaped(0)) << "the connection's server ended";
  EXPECT_FALSE(fakelinks::Calls("abort_calls_of_connection").empty());
  const auto destroyed = fakelinks::Calls("destroy_links_of_connection");
  ASSERT_EQ(1u, destroyed.size());
  EXPECT_EQ(fakelinks::Calls("create_link").at(0).connection, destroyed[0].connection);
  EXPECT_EQ(0u, m_links->GetLinkCount());
  if (GetParam().end == CHostClient::eEnd::kHalfClose) {
    // create_link's reply (44 bytes with its record mark), not the read's.
    EXPECT_EQ(44u, client.ReceiveToEnd().size());
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, PeerEnd,
                         ::testing::Values(SPeerEndCase{"Close", CHostClient::eEnd::kClose},
                                           SPeerEndCase{"HalfClose", CHostClient::eEnd::kHalfClose},
                                           SPeerEndCase{"Reset", CHostClient::eEnd::kReset}),
                         [](const ::testing::TestParamInfo<SPeerEndCase>& info) {
                           return std::string(info.param.name);
                         });

// A call sent behind a waiting one is no end of the connection: it stays in
// the stream and is answered after the waiting call.
TEST_F(Vxi11Server, PipelinedCallIsServedAfterTheWaitingOne) {
  CTcpClient client(m_port);
  const uint32_t lid = CreateLink(client);
  SReply reply;
  ASSERT_TRUE(client.Exchange(CoreCall(kVxi11ProcCreateLink, CreateLinkArgs("inst0")), &reply));
  const uint16_t abortPort = static_cast<uint16_t>(Results(reply).at(2));
  fakelinks::SScript script;
  script.readWaits = true;
  fakelinks::SetScript(script);
  Bytes calls = CoreCall(kVxi11ProcDeviceRead, Words({lid, 100, 0xFFFFFFFF, 0, 0, 0}), 0x90);
  const Bytes next = CoreCall(0, {}, 0x91);
  calls.insert(calls.end(), next.begin(), next.end());
  ASSERT_TRUE(client.Send(calls));
  ASSERT_TRUE(fakelinks::WaitForWaitingRead(10000));
  CTcpClient abortClient(abortPort);
  SCall abortCall;
  abortCall.program = kAsync;
  abortCall.procedure = kVxi11ProcDeviceAbort;
  ASSERT_TRUE(abortClient.Exchange(Frame(Call(abortCall, Words({lid}))), &reply));
  ASSERT_TRUE(client.ReceiveRecord(&reply));
  EXPECT_EQ(kVxi11ErrAbort, Results(reply, 0x90).at(0)) << "the read ends by the abort";
  ASSERT_TRUE(client.ReceiveRecord(&reply));
  EXPECT_EQ(0x91u, reply.words.at(0)) << "the call behind it is answered";
  EXPECT_TRUE(fakelinks::Calls("abort_calls_of_connection").empty());
  EXPECT_TRUE(fakelinks::Calls("destroy_links_of_connection").empty());
}

// What keeps a connection in use when the cap is reached.
struct SInUseCase {
  const char* name;
  // Puts the connection (its link `lid`) in use; false when that failed.
  bool (*use)(CTcpClient& client, uint32_t lid);
};

bool Answered(CTcpClient& client, const Bytes& call) {
  SReply reply;
  return client.Exchange(call, &reply) && Results(reply) == std::vector<uint32_t>{0};
}

const SInUseCase kInUse[] = {
    {"LockHeld",
     [](CTcpClient& client, uint32_t lid) {
       return Answered(client, CoreCall(kVxi11ProcDeviceLock, Words({lid, 0, 0})));
     }},
    {"CallRunning",
     [](CTcpClient& client, uint32_t lid) {
       const size_t waiting = fakelinks::Calls("device_read").size();
       if (!client.Send(
               CoreCall(kVxi11ProcDeviceRead, Words({lid, 100, 0xFFFFFFFF, 0, 0, 0}), 0x90))) {
         return false;
       }
       for (int i = 0; i < 1000 && fakelinks::Calls("device_read").size() == waiting; ++i) {
         plat::delay(plat::ms_to_ticks(10));
       }
       return fakelinks::Calls("device_read").size() > waiting;
     }},
};

class ConnectionCap : public Vxi11Server, public ::testing::WithParamInterface<SInUseCase> {};

// With the cap reached by connections in use, a new connection is closed at
// once; one idle connection among them is closed for the new one, which is
// then served; each is logged.
TEST_P(ConnectionCap, IdleConnectionMakesRoomAndConnectionsInUseStay) {
  Vxi11SetLogSink(&CaptureLog);
  fakelinks::SScript script;
  script.readWaits = true;
  fakelinks::SetScript(script);
  std::vector<std::unique_ptr<CTcpClient>> clients;
  for (uint32_t i = 0; i < kMxOptVxi11MaxConnections; ++i) {
    clients.emplace_back(new CTcpClient(m_port));
    const uint32_t lid = CreateLink(*clients.back());
    ASSERT_TRUE(GetParam().use(*clients.back(), lid)) << "connection " << i;
  }
  EXPECT_EQ(kMxOptVxi11MaxConnections, m_manager->GetActiveServerCount());
  CTcpClient refused(m_port);
  ASSERT_TRUE(refused.Connected());
  EXPECT_TRUE(refused.ClosedByPeer());
  EXPECT_TRUE(Logged("all in use"));

  // An idle connection (its link created, no call running) makes room.
  // (Its place comes free once the first connection's server has ended.)
  clients.front().reset(new CTcpClient(m_port));
  CTcpClient* idle = clients.front().get();
  bool accepted = false;
  for (int attempt = 0; attempt < 200 && !accepted; ++attempt) {
    SReply reply;
    accepted = idle->Exchange(CoreCall(0, {}), &reply);
    if (!accepted) {
      clients.front().reset(new CTcpClient(m_port));
      idle = clients.front().get();
      plat::delay(plat::ms_to_ticks(10));
    }
  }
  ASSERT_TRUE(accepted);
  // The idle connection's thread marks the end of its call just after the
  // reply: a newcomer that comes before that finds every connection in use.
  std::unique_ptr<CTcpClient> newcomer;
  bool served = false;
  for (int attempt = 0; attempt < 200 && !served; ++attempt) {
    newcomer.reset(new CTcpClient(m_port));
    SReply reply;
    served = newcomer->Exchange(CoreCall(0, {}), &reply);
    if (!served) plat::delay(plat::ms_to_ticks(10));
  }
  EXPECT_TRUE(served) << "the new client is served";
  EXPECT_TRUE(idle->ClosedByPeer()) << "the idle connection was closed for it";
  for (size_t i = 1; i < clients.size(); ++i) {
    EXPECT_FALSE(clients[i]->ClosedByPeer(0)) << "connection " << i << " in use stays";
  }
  EXPECT_TRUE(Logged("closed the one idle longest"));
}

INSTANTIATE_TEST_SUITE_P(InUse, ConnectionCap, ::testing::ValuesIn(kInUse),
                         [](const ::testing::TestParamInfo<SInUseCase>& info) {
                           return std::string(info.param.name);
                         });

bool OpenInterruptChannel(CTcpClient& client) {
  // UDP: nothing needs to listen (the target is not checked).
  return Answered(client, CoreCall(kVxi11ProcCreateIntrChan, Words({0x7F000001, 9, kIntr, 1, 1})));
}

bool EnableServiceRequests(CTcpClient& client, uint32_t lid) {
  Bytes arguments = Words({lid, 1});
  PutOpaque(arguments, Text("h"));
  return Answered(client, CoreCall(kVxi11ProcDeviceEnableSrq, arguments));
}

// Connections that hold nothing a client waits for, or more of them than
// the places kept for service requests, fill the cap: a new client is
// served in the place of the one idle longest.
const SInUseCase kHoarding[] = {
    {"InterruptChannelAlone",
     [](CTcpClient& client, uint32_t) { return OpenInterruptChannel(client); }},
    {"ServiceRequestsWithoutInterruptChannel",
     [](CTcpClient& client, uint32_t lid) { return EnableServiceRequests(client, lid); }},
    {"ServiceRequestsWithInterruptChannel",
     [](CTcpClient& client, uint32_t lid) {
       return OpenInterruptChannel(client) && EnableServiceRequests(client, lid);
     }},
};

class ConnectionHoard : public Vxi11Server, public ::testing::WithParamInterface<SInUseCase> {};

TEST_P(ConnectionHoard, KeepsNoNewClientOut) {
  Vxi11SetLogSink(&CaptureLog);
  std::vector<std::unique_ptr<CTcpClient>> clients;
  for (uint32_t i = 0; i < kMxOptVxi11MaxConnections; ++i) {
    clients.emplace_back(new CTcpClient(m_port));
    const uint32_t lid = CreateLink(*clients.back());
    ASSERT_TRUE(GetParam().use(*clients.back(), lid)) << "connection " << i;
  }
  EXPECT_EQ(kMxOptVxi11MaxConnections, m_manager->GetActiveServerCount());
  CTcpClient newcomer(m_port);
  SReply reply;
  EXPECT_TRUE(newcomer.Exchange(CoreCall(0, {}), &reply)) << "the new client is served";
  EXPECT_TRUE(clients.front()->ClosedByPeer()) << "the one idle longest made room";
  for (size_t i = 1; i < clients.size(); ++i) {
    EXPECT_FALSE(clients[i]->ClosedByPeer(0)) << "connection " << i << " stays";
  }
  EXPECT_TRUE(Logged("closed the one idle longest"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConnectionHoard, ::testing::ValuesIn(kHoarding),
                         [](const ::testing::TestParamInfo<SInUseCase>& info) {
                           return std::string(info.param.name);
                         });

// The rule itself: which connections may be taken, in which order.
TEST(ConnectionCapRule, TakesIdleLongestAndKeepsBoundedPlacesForServiceRequests) {
  using eUse = SVxi11ConnectionUse::eUse;
  constexpr eUse I = eUse::kIdle;
  constexpr eUse S = eUse::kServiceRequests;
  constexpr eUse U = eUse::kInUse;
  constexpr uint32_t A = 0x7F000001;
  constexpr uint32_t B = 0x0A000002;
  struct SCase {
    const char* name;
    std::vector<SVxi11ConnectionUse> connections;  // idleSinceUs: the order of last calls
    uint32_t perHost;
    uint32_t inAll;
    std::vector<size_t> take;
  };
  const SCase cases[] = {
      {"idle ones, idle longest first; in use never",
       {{I, 30, A}, {U, 10, A}, {I, 20, A}, {U, 5, B}},
       4,
       16,
       {2, 0}},
      {"service requests within the bounds are kept",
       {{S, 10, A}, {S, 20, A}, {I, 30, A}},
       4,
       16,
       {2}},
      {"beyond the bound of one host: the least recently active go",
       {{S, 10, A}, {S, 40, A}, {S, 20, A}, {S, 30, A}, {I, 50, A}},
       2,
       16,
       {0, 2, 4}},
      {"each host has its own bound",
       {{S, 10, A}, {S, 20, B}, {S, 30, A}, {S, 40, B}, {S, 50, A}},
       2,
       16,
       {0}},
      {"the bound in all holds across hosts",
       {{S, 10, A}, {S, 20, B}, {S, 30, A}, {S, 40, B}},
       4,
       3,
       {0}},
      {"no place kept: service requests count as idle", {{S, 20, A}, {I, 10, B}}, 0, 0, {1, 0}},
      {"every connection in use", {{U, 10, A}, {U, 20, B}}, 4, 16, {}},
  };
  for (const SCase& c : cases) {
    EXPECT_EQ(c.take, Vxi11ConnectionsToTake(c.connections, c.perHost, c.inAll)) << c.name;
  }
}

// Of several idle connections, the one whose last call lies furthest back is
// closed, whatever the order the connections came in.
TEST_F(Vxi11Server, ConnectionIdleLongestIsClosedFirst) {
  std::vector<std::unique_ptr<CTcpClient>> clients;
  for (uint32_t i = 0; i < kMxOptVxi11MaxConnections; ++i) {
    clients.emplace_back(new CTcpClient(m_port));
    SReply reply;
    ASSERT_TRUE(clients.back()->Exchange(CoreCall(0, {}), &reply)) << "connection " << i;
  }
  // The oldest connection calls again: the second becomes the idlest.
  SReply reply;
  ASSERT_TRUE(clients[0]->Exchange(CoreCall(0, {}), &reply));
  CTcpClient newcomer(m_port);
  ASSERT_TRUE(newcomer.Exchange(CoreCall(0, {}), &reply));
  EXPECT_TRUE(clients[1]->ClosedByPeer());
  EXPECT_TRUE(clients[0]->Exchange(CoreCall(0, {}), &reply)) << "the busier one stays";
}

// Connections that come and go leave no thread and no socket behind. (A
// connection that finds the cap reached while earlier servers still wind
// down is closed at once: that path must leave nothing either.)
TEST_F(Vxi11Server, ThousandConnectionsLeaveNothingBehind) {
  const size_t threads = plat::thread_count();
  const size_t sockets = plat::net::open_count();
  const size_t descriptors = OpenDescriptors();
  size_t linked = 0;
  for (int i = 0; i < 1000; ++i) {
    CTcpClient client(m_port);
    ASSERT_TRUE(client.Connected());
    SReply reply;
    if (i % 2 == 0 &&
        client.Exchange(CoreCall(kVxi11ProcCreateLink, CreateLinkArgs("inst0")), &reply)) {
      ++linked;
    }
  }
  // The last connections may still be in their servers' creation or
  // reaping when the count first reads 0: wait (bounded) until every count
  // is back where it was; a leak never comes back.
  for (int i = 0; i < 500; ++i) {
    if (m_manager->GetServerCount() == 0 && threads == plat::thread_count() &&
        sockets == plat::net::open_count() && descriptors == OpenDescriptors()) {
      break;
    }
    plat::delay(plat::ms_to_ticks(10));
  }
  EXPECT_EQ(0u, m_manager->GetServerCount());
  EXPECT_EQ(threads, plat::thread_count());
  EXPECT_EQ(sockets, plat::net::open_count());
  EXPECT_EQ(descriptors, OpenDescriptors());
  EXPECT_EQ(0u, m_links->GetLinkCount()) << "every connection's links were destroyed";
  EXPECT_GT(linked, 0u);
}

// Several clients at once, each answered on its own connection.
TEST_F(Vxi11Server, ClientsInParallelGetTheirOwnReplies) {
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      CTcpClient client(m_port);
      for (uint32_t i = 0; i < 200; ++i) {
        const uint32_t xid = (static_cast<uint32_t>(c) << 16) | i;
        SReply reply;
        if (!client.Exchange(CoreCall(kVxi11ProcDeviceWrite, WriteArgs(1000, Text("x")), xid),
                             &reply) ||
            reply.words.at(0) != xid) {
          return;
        }
      }
      ++good;
    });
  }
  for (std::thread& thread : clients) thread.join();
  EXPECT_EQ(8, good.load());
}

// ------------------------------------------------------------ portmapper ---

TEST_F(Vxi11Server, BuiltInPortMapperAnswersWithTheListenersPort) {
  ASSERT_TRUE(m_manager->HasBuiltInPortMapper());
  CUdpClient client;
  SCall call;
  call.xid = 0x33;
  call.program = kPmapProgram;
  call.version = kPmapVersion;
  call.procedure = kPmapProcGetPort;
  ASSERT_TRUE(client.SendTo(m_manager->GetPortMapperPort(), Call(call, Words({kCore, 1, 6, 0}))));
  Bytes datagram;
  ASSERT_TRUE(client.Receive(&datagram));
  EXPECT_EQ(m_port, ReplyOf(datagram, false).words.back());
}

// A second server finds the first registered and answering: it refuses to
// start. A mapping left by a run that ended is replaced.
TEST_F(Vxi11Server, LiveMappingRefusesAndStaleMappingIsReplaced) {
  Vxi11SetLogSink(&CaptureLog);
  const uint16_t portMapperPort = m_manager->GetPortMapperPort();
  uint32_t status = 0;
  CInstrumentServerManager second(&status, portMapperPort);
  EXPECT_EQ(kMxDeviceAlreadyAttached, status);
  EXPECT_TRUE(second.InitializationFailed());
  ASSERT_FALSE(Log().empty());
  EXPECT_NE(std::string::npos, Log().back().find("stop it before starting this one"));

  // An outside portmapper still maps the first server, which ended without
  // withdrawing (its built-in portmapper went with it).
  const uint16_t deadPort = m_port;
  m_manager.reset();
  CFakeRpcbind rpcbind(deadPort);
  status = 0;
  {
    CInstrumentServerManager third(&status, rpcbind.Port());
    ASSERT_EQ(0u, status);
    EXPECT_FALSE(third.HasBuiltInPortMapper());
    EXPECT_EQ(third.GetPort(), rpcbind.Mapped()) << "the stale mapping was replaced";
  }
  EXPECT_EQ(0, rpcbind.Mapped()) << "withdrawn at the stop";
}

// A portmapper that refuses the mapping (FALSE) is told to the user and
// the server serves unannounced; one that gives no valid reply to SET
// stops the start.
TEST_F(Vxi11Server, RegistrationThatFailsIsToldOrStopsTheStart) {
  Vxi11SetLogSink(&CaptureLog);
  {
    CFakeRpcbind rpcbind(0, CFakeRpcbind::eSet::kRefuses);
    uint32_t status = 0;
    CInstrumentServerManager manager(&status, rpcbind.Port());
    EXPECT_EQ(0u, status);
    EXPECT_FALSE(manager.InitializationFailed());
    ASSERT_FALSE(Log().empty());
    EXPECT_NE(std::string::npos, Log().back().find("refused to register the core channel"));
    CTcpClient client(manager.GetPort());
    SReply reply;
    EXPECT_TRUE(client.Exchange(CoreCall(0, {}), &reply));
  }
  {
    CFakeRpcbind rpcbind(0, CFakeRpcbind::eSet::kDrops);
    uint32_t status = 0;
    CInstrumentServerManager manager(&status, rpcbind.Port());
    EXPECT_EQ(kVxi11StatusPortMapperFailed, status);
    EXPECT_TRUE(manager.InitializationFailed());
    ASSERT_FALSE(Log().empty());
    EXPECT_NE(std::string::npos, Log().back().find("does not answer properly"));
  }
}

// Without a portmapper and without the right to take its port, the server
// says so in one line and serves on.
TEST_F(Vxi11Server, UnavailablePortMapperPortIsReportedAndServiceGoesOn) {
  Vxi11SetLogSink(&CaptureLog);
  // Nobody answers on the port over TCP, and its UDP port is taken.
  const int udp = plat::net::open(plat::net::Transport::kUdp);
  ASSERT_EQ(0, plat::net::bind(udp, plat::net::Endpoint{plat::net::kLoopbackAddress, 0}));
  plat::net::Endpoint taken;
  ASSERT_EQ(0, plat::net::local_endpoint(udp, &taken));
  const size_t before = Log().size();
  uint32_t status = 0;
  {
    CInstrumentServerManager manager(&status, taken.port);
    EXPECT_EQ(0u, status);
    EXPECT_FALSE(manager.HasBuiltInPortMapper());
    const std::vector<std::string> log = Log();
    ASSERT_EQ(before + 1, log.size());
    EXPECT_NE(std::string::npos, log.back().find("start rpcbind (or run as root)"));
    CTcpClient client(manager.GetPort());
    SReply reply;
    EXPECT_TRUE(client.Exchange(CoreCall(0, {}), &reply));
  }
  plat::net::close(udp);
}

}  // namespace
