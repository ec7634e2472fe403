// tests/platform/net_test.cpp - the socket layer on the loopback interface
// only: a TCP round trip with its endpoints and end of stream, shutdown and
// close waking every kind of blocked call, connect bounded by its time-out
// or refused, datagrams with their sender and the buffer bound, poll over
// two sockets, a UDP port shared with kReuseAddress and a broadcast that
// needs kBroadcast (on 127.255.255.255, the loopback's broadcast address),
// and the handle table's bound.
//
// Every wait is bounded: blocked calls run in a thread whose result is
// awaited for ten seconds (a test watchdog); nothing sleeps to wait. Every
// test checks that no handle and no host descriptor leaked.
#include "platform/net.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace net = plat::net;
using net::Endpoint;
using net::kFirstSocket;
using net::kLoopbackAddress;
using net::kMaxOpenSockets;
using net::kMaxPollEntries;
using net::kPollHangUp;
using net::kPollRead;
using net::kPollWrite;
using net::kWaitForever;
using net::Option;
using net::PollEntry;
using net::Transport;

constexpr uint32_t kLoopbackBroadcast = 0x7FFFFFFFu;  // 127.255.255.255
constexpr int64_t kWatchdogMs = 10000;

size_t host_descriptor_count() {
  size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

// Audits handles and host descriptors around each test.
class Net : public ::testing::Test {
 protected:
  void SetUp() override {
    m_handles = net::open_count();
    m_descriptors = host_descriptor_count();
  }
  void TearDown() override {
    EXPECT_EQ(m_handles, net::open_count()) << "a socket handle leaked";
    EXPECT_EQ(m_descriptors, host_descriptor_count()) << "a host descriptor leaked";
  }

  // A socket bound to address:port (0: any free port), optionally with kReuseAddress.
  static int Bound(Transport transport, uint32_t address = kLoopbackAddress, uint16_t port = 0,
                   bool reuse = false) {
    const int h = net::open(transport);
    EXPECT_GE(h, kFirstSocket);
    if (reuse) {
      EXPECT_EQ(0, net::set_option(h, Option::kReuseAddress, true));
    }
    EXPECT_EQ(0, net::bind(h, Endpoint{address, port}));
    return h;
  }
  static Endpoint Local(int h) {
    Endpoint e;
    EXPECT_EQ(0, net::local_endpoint(h, &e));
    return e;
  }

 private:
  size_t m_handles = 0;
  size_t m_descriptors = 0;
};

struct SStreamPair {
  int listener = -1;
  int client = -1;
  int server = -1;
  void Close() {
    for (int h : {client, server, listener}) {
      if (h >= 0) net::close(h);
    }
  }
};

SStreamPair ConnectedPair() {
  SStreamPair pair;
  pair.listener = net::open(Transport::kTcp);
  EXPECT_EQ(0, net::bind(pair.listener, Endpoint{kLoopbackAddress, 0}));
  EXPECT_EQ(0, net::listen(pair.listener, 8));
  Endpoint at;
  EXPECT_EQ(0, net::local_endpoint(pair.listener, &at));
  pair.client = net::open(Transport::kTcp);
  EXPECT_EQ(0, net::connect(pair.client, at, kWatchdogMs));
  pair.server = net::accept(pair.listener, nullptr, kWatchdogMs);
  EXPECT_GE(pair.server, kFirstSocket);
  return pair;
}

// A call run in its own thread, awaited by the test's watchdog.
class CBlockedCall {
 public:
  struct SResult {
    long value = 0;
    int error = 0;
  };

  explicit CBlockedCall(std::function<long()> call)
      : m_future(m_result.get_future()), m_thread([this, call = std::move(call)] {
          m_tid.store(static_cast<long>(::syscall(SYS_gettid)));
          const long value = call();
          const int error = errno;
          m_result.set_value(SResult{value, error});
        }) {}
  ~CBlockedCall() {
    if (m_future.valid() &&
        m_future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      m_thread.detach();  // still blocked: the test has failed already
    } else {
      m_thread.join();
    }
  }

  // Waits (bounded) until the thread sleeps inside its call; false when the
  // host does not show thread states (the test then cannot be sure).
  bool WaitUntilBlocked() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_tid.load() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    const std::string path = "/proc/self/task/" + std::to_string(m_tid.load()) + "/stat";
    while (std::chrono::steady_clock::now() < limit) {
      std::ifstream stat(path);
      std::string text;
      if (!std::getline(stat, text)) return false;
      const size_t paren = text.rfind(')');
      const bool sleeping =
          paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S';
      if (sleeping) return true;
      std::this_thread::yield();
    }
    ADD_FAILURE() << "the call never blocked";
    return false;
  }

  // The call's result; fails the test when it has not returned within ten seconds.
  bool Finished(SResult* out) {
    if (m_future.wait_for(std::chrono::milliseconds(kWatchdogMs)) != std::future_status::ready) {
      ADD_FAILURE() << "the blocked call did not return";
      return false;
    }
    *out = m_future.get();
    return true;
  }

 private:
  std::atomic<long> m_tid{0};
  std::promise<SResult> m_result;
  std::future<SResult> m_future;
  std::thread m_thread;
};

// ------------------------------------------------------------- streams ----

TEST_F(Net, StreamRoundTripCarriesEveryByteTheEndpointsAndTheEndOfTheStream) {
  SStreamPair pair;
  pair.listener = Bound(Transport::kTcp, kLoopbackAddress, 0, true);
  ASSERT_EQ(0, net::listen(pair.listener, 8));
  const Endpoint at = Local(pair.listener);
  EXPECT_EQ(kLoopbackAddress, at.address);
  ASSERT_NE(0, at.port);
  pair.client = net::open(Transport::kTcp);
  ASSERT_EQ(0, net::connect(pair.client, at, kWatchdogMs));
  Endpoint peer;
  pair.server = net::accept(pair.listener, &peer, kWatchdogMs);
  ASSERT_GE(pair.server, kFirstSocket);
  EXPECT_EQ(kLoopbackAddress, peer.address);
  EXPECT_EQ(Local(pair.client).port, peer.port);
  Endpoint server_side;
  ASSERT_EQ(0, net::peer_endpoint(pair.client, &server_side));
  EXPECT_EQ(at.port, server_side.port);

  // More than the socket buffers hold: send_all waits for room again and again.
  std::vector<unsigned char> data(8 * 1024 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + (i >> 13));
  std::future<long> sent = std::async(std::launch::async, [&] {
    return net::send_all(pair.client, data.data(), data.size(), kWatchdogMs);
  });
  std::vector<unsigned char> received;
  std::vector<unsigned char> chunk(65536);
  while (received.size() < data.size()) {
    const long n = net::receive(pair.server, chunk.data(), chunk.size(), kWatchdogMs);
    ASSERT_GT(n, 0) << "errno " << errno;
    received.insert(received.end(), chunk.begin(), chunk.begin() + n);
  }
  EXPECT_EQ(static_cast<long>(data.size()), sent.get());
  EXPECT_TRUE(received == data);

  unsigned char byte = 0;
  EXPECT_EQ(-1, net::receive(pair.server, &byte, 1, 0));
  EXPECT_EQ(ETIMEDOUT, errno) << "nothing there within a time-out of 0";
  EXPECT_EQ(-1, net::receive(pair.server, &byte, 0, 0));
  EXPECT_EQ(EINVAL, errno) << "a 0-byte receive could not tell data from the end";

  // The peer closes: the end of the stream, then sends fail with a status,
  // never SIGPIPE.
  ASSERT_EQ(0, net::close(pair.client));
  EXPECT_EQ(0, net::receive(pair.server, &byte, 1, kWatchdogMs));
  long result = 0;
  for (int i = 0; i < 64 && result >= 0; ++i) {
    result = net::send_all(pair.server, chunk.data(), chunk.size(), kWatchdogMs);
  }
  EXPECT_EQ(-1, result);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;

  // A closed handle is gone for good: its number is not handed out again at once.
  EXPECT_EQ(-1, net::receive(pair.client, &byte, 1, 0));
  EXPECT_EQ(EBADF, errno);
  const int next = net::open(Transport::kTcp);
  EXPECT_NE(pair.client, next);
  net::close(next);
  pair.client = -1;
  pair.Close();
}

// A listener whose accept queue is full: the kernel drops further SYNs, so
// a connect to it lasts until its time-out. The fillers are returned for
// closing. Each connect is awaited by the watchdog; one that overstays is
// shut down.
std::vector<int> FillAcceptQueue(int listener) {
  std::vector<int> fillers;
  Endpoint at;
  EXPECT_EQ(0, net::local_endpoint(listener, &at));
  for (int i = 0; i < 8; ++i) {
    const int h = net::open(Transport::kTcp);
    fillers.push_back(h);
    std::future<std::pair<int, int>> connected = std::async(std::launch::async, [h, at] {
      const int rc = net::connect(h, at, 200);
      return std::make_pair(rc, errno);
    });
    if (connected.wait_for(std::chrono::milliseconds(kWatchdogMs)) != std::future_status::ready) {
      ADD_FAILURE() << "connect overstayed its time-out";
      net::shutdown(h);
      return fillers;
    }
    const std::pair<int, int> result = connected.get();
    if (result.first != 0) {
      EXPECT_EQ(ETIMEDOUT, result.second);
      return fillers;
    }
  }
  ADD_FAILURE() << "the accept queue never filled";
  return fillers;
}

TEST_F(Net, ConnectTimesOutOnAFullListenerAndIsRefusedWhereNobodyListens) {
  const int listener = Bound(Transport::kTcp);
  ASSERT_EQ(0, net::listen(listener, 0));
  const Endpoint at = Local(listener);
  std::vector<int> fillers = FillAcceptQueue(listener);
  EXPECT_GE(fillers.size(), 2u);
  for (int h : fillers) net::close(h);
  net::close(listener);

  const int refused = net::open(Transport::kTcp);
  EXPECT_EQ(-1, net::connect(refused, at, kWatchdogMs));
  EXPECT_EQ(ECONNREFUSED, errno);
  net::close(refused);
}

// --------------------------------------------------------------- waking ----

enum class eCall { kAccept, kReceive, kReceiveFrom, kConnect, kPoll };
enum class eWake { kShutdown, kClose };

struct SWakeCase {
  const char* name;
  eCall call;
  eWake wake;
};

void PrintTo(const SWakeCase& c, std::ostream* os) { *os << c.name; }

class NetWake : public Net, public ::testing::WithParamInterface<SWakeCase> {};

// A thread blocked without time-out in any waiting call returns when another
// thread shuts the handle down or closes it; later calls on a shut-down
// handle fail at once; the host socket of a closed one is released when the
// woken call has left it (the fixture counts host descriptors).
TEST_P(NetWake, ABlockedCallReturnsAndLaterCallsFail) {
  const SWakeCase& c = GetParam();
  SStreamPair pair;
  std::vector<int> fillers;
  int target = -1;  // the handle the call blocks on
  std::function<long()> call;
  unsigned char buffer[16];
  switch (c.call) {
    case eCall::kAccept:
      pair.listener = Bound(Transport::kTcp);
      ASSERT_EQ(0, net::listen(pair.listener, 8));
      target = pair.listener;
      call = [&] { return static_cast<long>(net::accept(target, nullptr, kWaitForever)); };
      break;
    case eCall::kReceive:
      pair = ConnectedPair();
      target = pair.server;
      call = [&] { return net::receive(target, buffer, sizeof buffer, kWaitForever); };
      break;
    case eCall::kReceiveFrom:
      target = Bound(Transport::kUdp);
      call = [&] {
        return net::receive_from(target, buffer, sizeof buffer, nullptr, kWaitForever);
      };
      break;
    case eCall::kConnect:
      pair.listener = Bound(Transport::kTcp);
      ASSERT_EQ(0, net::listen(pair.listener, 0));
      fillers = FillAcceptQueue(pair.listener);
      target = net::open(Transport::kTcp);
      call = [&, at = Local(pair.listener)] {
        return static_cast<long>(net::connect(target, at, kWaitForever));
      };
      break;
    case eCall::kPoll:
      target = Bound(Transport::kUdp);
      call = [&] {
        PollEntry entry{target, kPollRead, 0};
        const int n = net::poll(&entry, 1, kWaitForever);
        return n == 1 ? static_cast<long>(entry.ready) : -1L;
      };
      break;
  }
  CBlockedCall blocked(call);
  const bool sure = blocked.WaitUntilBlocked();
  ASSERT_EQ(0, c.wake == eWake::kShutdown ? net::shutdown(target) : net::close(target));
  CBlockedCall::SResult result;
  ASSERT_TRUE(blocked.Finished(&result));
  if (c.call == eCall::kPoll) {
    EXPECT_EQ(static_cast<long>(kPollRead), result.value) << "a shut-down socket polls ready";
  } else {
    EXPECT_EQ(-1, result.value);
    if (sure || c.wake == eWake::kShutdown) {
      EXPECT_EQ(ESHUTDOWN, result.error);
    } else {
      EXPECT_TRUE(result.error == ESHUTDOWN || result.error == EBADF);
    }
  }
  if (c.wake == eWake::kShutdown) {
    EXPECT_EQ(-1, net::receive_from(target, buffer, sizeof buffer, nullptr, 0));
    EXPECT_EQ(ESHUTDOWN, errno) << "a later call";
    EXPECT_EQ(0, net::close(target));
  } else {
    EXPECT_EQ(-1, net::shutdown(target));
    EXPECT_EQ(EBADF, errno) << "the closed handle";
  }
  if (target == pair.listener) pair.listener = -1;
  if (target == pair.server) pair.server = -1;
  for (int h : fillers) net::close(h);
  pair.Close();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, NetWake,
    ::testing::Values(SWakeCase{"AcceptByShutdown", eCall::kAccept, eWake::kShutdown},
                      SWakeCase{"AcceptByClose", eCall::kAccept, eWake::kClose},
                      SWakeCase{"ReceiveByShutdown", eCall::kReceive, eWake::kShutdown},
                      SWakeCase{"ReceiveByClose", eCall::kReceive, eWake::kClose},
                      SWakeCase{"ReceiveFromByShutdown", eCall::kReceiveFrom, eWake::kShutdown},
                      SWakeCase{"ReceiveFromByClose", eCall::kReceiveFrom, eWake::kClose},
                      SWakeCase{"ConnectByShutdown", eCall::kConnect, eWake::kShutdown},
                      SWakeCase{"PollByShutdown", eCall::kPoll, eWake::kShutdown},
                      SWakeCase{"PollByClose", eCall::kPoll, eWake::kClose}),
    [](const ::testing::TestParamInfo<SWakeCase>& info) { return std::string(info.param.name); });

// ----------------------------------------------------------- datagrams ----

TEST_F(Net, DatagramsCarryTheirSenderAndStopAtTheBuffer) {
  const int a = Bound(Transport::kUdp);
  const int b = Bound(Transport::kUdp);
  unsigned char buffer[8];
  Endpoint from;
  EXPECT_EQ(-1, net::receive_from(a, buffer, sizeof buffer, &from, 0));
  EXPECT_EQ(ETIMEDOUT, errno);
  EXPECT_EQ(-1, net::receive_from(a, buffer, sizeof buffer, &from, 20));
  EXPECT_EQ(ETIMEDOUT, errno);

  ASSERT_EQ(11, net::send_to(b, "hello world", 11, Local(a), kWatchdogMs));
  ASSERT_EQ(0, net::send_to(b, "", 0, Local(a), kWatchdogMs));
  std::memset(buffer, 0xAA, sizeof buffer);
  EXPECT_EQ(5, net::receive_from(a, buffer, 5, &from, kWatchdogMs)) << "cut to the buffer";
  EXPECT_EQ(0, std::memcmp(buffer, "hello", 5));
  EXPECT_EQ(0xAA, buffer[5]) << "nothing written past the buffer";
  EXPECT_EQ(kLoopbackAddress, from.address);
  EXPECT_EQ(Local(b).port, from.port);
  from = Endpoint{};
  EXPECT_EQ(0, net::receive_from(a, buffer, sizeof buffer, &from, kWatchdogMs))
      << "the empty datagram";
  EXPECT_EQ(Local(b).port, from.port);
  EXPECT_EQ(-1, net::receive_from(a, buffer, sizeof buffer, &from, 0)) << "the cut rest is gone";
  EXPECT_EQ(ETIMEDOUT, errno);
  net::close(a);
  net::close(b);
}

TEST_F(Net, ReuseSharesAUdpPortAndBroadcastNeedsItsOption) {
  const int first = Bound(Transport::kUdp, kLoopbackBroadcast, 0, true);
  const uint16_t port = Local(first).port;
  const int second = net::open(Transport::kUdp);
  EXPECT_EQ(-1, net::bind(second, Endpoint{kLoopbackBroadcast, port}));
  EXPECT_EQ(EADDRINUSE, errno) << "without kReuseAddress";
  ASSERT_EQ(0, net::set_option(second, Option::kReuseAddress, true));
  ASSERT_EQ(0, net::bind(second, Endpoint{kLoopbackBroadcast, port}));

  const int sender = Bound(Transport::kUdp);
  const Endpoint broadcast{kLoopbackBroadcast, port};
  EXPECT_EQ(-1, net::send_to(sender, "NB", 2, broadcast, kWatchdogMs));
  EXPECT_EQ(EACCES, errno) << "a broadcast without kBroadcast";
  ASSERT_EQ(0, net::set_option(sender, Option::kBroadcast, true));
  ASSERT_EQ(2, net::send_to(sender, "NB", 2, broadcast, kWatchdogMs));
  for (int h : {first, second}) {
    unsigned char buffer[4] = {};
    Endpoint from;
    EXPECT_EQ(2, net::receive_from(h, buffer, sizeof buffer, &from, kWatchdogMs));
    EXPECT_EQ(0, std::memcmp(buffer, "NB", 2));
    EXPECT_EQ(Local(sender).port, from.port);
  }
  EXPECT_EQ(-1, net::set_option(kFirstSocket - 1, Option::kBroadcast, true));
  EXPECT_EQ(EBADF, errno);
  for (int h : {first, second, sender}) net::close(h);
}

// A datagram server told to stop still sends its last datagram: shutting
// down the receiving side wakes a blocked receive and a poll for reading,
// fails later receives, and leaves send_to working.
TEST_F(Net, ShuttingDownTheReceivingSideWakesReadersAndLetsTheSocketSend) {
  const int server = Bound(Transport::kUdp);
  const int peer = Bound(Transport::kUdp);
  unsigned char buffer[8];
  CBlockedCall blocked(
      [&] { return net::receive_from(server, buffer, sizeof buffer, nullptr, kWaitForever); });
  const bool sure = blocked.WaitUntilBlocked();
  ASSERT_EQ(0, net::shutdown_receive(server));
  CBlockedCall::SResult result;
  ASSERT_TRUE(blocked.Finished(&result));
  EXPECT_EQ(-1, result.value);
  if (sure) {
    EXPECT_EQ(ESHUTDOWN, result.error);
  }

  PollEntry entry{server, kPollRead, 0};
  EXPECT_EQ(1, net::poll(&entry, 1, kWatchdogMs));
  EXPECT_EQ(kPollRead, entry.ready);
  EXPECT_EQ(-1, net::receive_from(server, buffer, sizeof buffer, nullptr, 0));
  EXPECT_EQ(ESHUTDOWN, errno);
  ASSERT_EQ(3, net::send_to(server, "bye", 3, Local(peer), kWatchdogMs)) << "sending goes on";
  EXPECT_EQ(3, net::receive_from(peer, buffer, sizeof buffer, nullptr, kWatchdogMs));
  EXPECT_EQ(-1, net::shutdown_receive(kFirstSocket - 1));
  EXPECT_EQ(EBADF, errno);
  net::close(server);
  net::close(peer);
}

// Integer options reach the host; the one the host refuses reports its error.
TEST_F(Net, IntegerOptionsAreSetOrRefusedByTheHost) {
  const int h = Bound(Transport::kUdp);
  EXPECT_EQ(0, net::set_option_value(h, Option::kReceiveBuffer, 65536));
  EXPECT_EQ(0, net::set_option_value(h, Option::kSendBuffer, 65536));
  EXPECT_EQ(0, net::set_option_value(h, Option::kTypeOfService, 0x10));
  EXPECT_EQ(0, net::set_option_value(h, Option::kKeepAlive, 1));
  EXPECT_EQ(0, net::set_option_value(h, Option::kReceiveLowWater, 1));
  EXPECT_EQ(-1, net::set_option_value(h, Option::kSendLowWater, 1));
  EXPECT_EQ(ENOPROTOOPT, errno);
  net::close(h);
  // TCP_NODELAY belongs to streams.
  const int stream = Bound(Transport::kTcp);
  EXPECT_EQ(0, net::set_option(stream, Option::kNoDelay, true));
  net::close(stream);
}

// ----------------------------------------------------------------- poll ----

TEST_F(Net, PollReportsExactlyTheReadySockets) {
  const int a = Bound(Transport::kUdp);
  const int b = Bound(Transport::kUdp);
  const int sender = Bound(Transport::kUdp);
  PollEntry entries[2] = {{a, kPollRead, 0}, {b, kPollRead, 0}};
  EXPECT_EQ(0, net::poll(entries, 2, 0));
  EXPECT_EQ(0, net::poll(entries, 2, 20));

  ASSERT_EQ(1, net::send_to(sender, "x", 1, Local(b), kWatchdogMs));
  ASSERT_EQ(1, net::poll(entries, 2, kWatchdogMs));
  EXPECT_EQ(0u, entries[0].ready);
  EXPECT_EQ(kPollRead, entries[1].ready);
  ASSERT_EQ(1, net::send_to(sender, "y", 1, Local(a), kWatchdogMs));
  EXPECT_EQ(2, net::poll(entries, 2, kWatchdogMs));
  PollEntry writable{a, kPollRead | kPollWrite, 0};
  EXPECT_EQ(1, net::poll(&writable, 1, 0));
  EXPECT_EQ(kPollRead | kPollWrite, writable.ready);

  // A stream whose peer has gone polls readable: the receive then tells.
  SStreamPair pair = ConnectedPair();
  net::close(pair.client);
  pair.client = -1;
  PollEntry hung{pair.server, kPollRead, 0};
  ASSERT_EQ(1, net::poll(&hung, 1, kWatchdogMs));
  unsigned char byte;
  EXPECT_EQ(0, net::receive(pair.server, &byte, 1, 0));
  pair.Close();

  PollEntry unknown[2] = {{a, kPollRead, 0}, {kFirstSocket - 1, kPollRead, 0}};
  EXPECT_EQ(-1, net::poll(unknown, 2, 0));
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ(-1, net::poll(nullptr, 1, 0));
  EXPECT_EQ(EINVAL, errno);
  std::vector<PollEntry> many(kMaxPollEntries + 1, PollEntry{a, kPollRead, 0});
  EXPECT_EQ(-1, net::poll(many.data(), many.size(), 0));
  EXPECT_EQ(EINVAL, errno);
  for (int h : {a, b, sender}) net::close(h);
}

// A server watching its connection for the peer's end: a request left
// unread in the stream is not an end, a close, a half-close and a reset are.
// The client is a host socket so that it can reset (SO_LINGER 0).
struct SHangUpCase {
  const char* name;
  bool sendsFirst;  // the client sends a request before it does what follows
  enum class eEnd { kNone, kClose, kHalfClose, kReset } end;
  bool hungUp;
};

class NetHangUp : public Net, public ::testing::WithParamInterface<SHangUpCase> {};

TEST_P(NetHangUp, OnlyTheStreamsEndMakesTheConnectionReady) {
  const SHangUpCase& c = GetParam();
  const int listener = Bound(Transport::kTcp);
  ASSERT_EQ(0, net::listen(listener, 4));
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(Local(listener).port);
  to.sin_addr.s_addr = htonl(kLoopbackAddress);
  ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to));
  const int server = net::accept(listener, nullptr, kWatchdogMs);
  ASSERT_GE(server, kFirstSocket);
  if (c.sendsFirst) {
    ASSERT_EQ(4, ::send(client, "next", 4, 0));
  }
  bool closed = false;
  switch (c.end) {
    case SHangUpCase::eEnd::kNone:
      break;
    case SHangUpCase::eEnd::kClose:
      ::close(client);
      closed = true;
      break;
    case SHangUpCase::eEnd::kHalfClose:
      ::shutdown(client, SHUT_WR);
      break;
    case SHangUpCase::eEnd::kReset: {
      const linger abortive{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
      ::close(client);
      closed = true;
      break;
    }
  }
  PollEntry watch{server, kPollHangUp, 0};
  if (c.hungUp) {
    ASSERT_EQ(1, net::poll(&watch, 1, kWatchdogMs));
    EXPECT_EQ(kPollHangUp, watch.ready);
  } else {
    EXPECT_EQ(0, net::poll(&watch, 1, 50));
    EXPECT_EQ(0u, watch.ready);
  }
  if (c.sendsFirst && c.end != SHangUpCase::eEnd::kReset) {
    // The request stays in the stream for the server to read.
    char request[4] = {};
    EXPECT_EQ(4, net::receive(server, request, sizeof request, kWatchdogMs));
    EXPECT_EQ(0, std::memcmp(request, "next", 4));
  }
  if (!closed) ::close(client);
  net::close(server);
  net::close(listener);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, NetHangUp,
    ::testing::Values(SHangUpCase{"Silent", false, SHangUpCase::eEnd::kNone, false},
                      SHangUpCase{"UnreadRequest", true, SHangUpCase::eEnd::kNone, false},
                      SHangUpCase{"Close", false, SHangUpCase::eEnd::kClose, true},
                      SHangUpCase{"RequestThenClose", true, SHangUpCase::eEnd::kClose, true},
                      SHangUpCase{"HalfClose", false, SHangUpCase::eEnd::kHalfClose, true},
                      SHangUpCase{"Reset", false, SHangUpCase::eEnd::kReset, true},
                      SHangUpCase{"RequestThenReset", true, SHangUpCase::eEnd::kReset, true}),
    [](const ::testing::TestParamInfo<SHangUpCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- table ----

TEST_F(Net, TheTableIsBoundedAndTheModeBindsToLoopback) {
  EXPECT_EQ(kLoopbackAddress, net::bind_address()) << "the default network mode";
  std::vector<int> handles;
  for (;;) {
    const int h = net::open(Transport::kUdp);
    if (h < 0) break;
    handles.push_back(h);
    ASSERT_LE(handles.size(), static_cast<size_t>(kMaxOpenSockets));
  }
  EXPECT_EQ(EMFILE, errno);
  EXPECT_EQ(static_cast<size_t>(kMaxOpenSockets), net::open_count());
  for (int h : handles) EXPECT_EQ(0, net::close(h));
  EXPECT_EQ(-1, net::close(handles.front()));
  EXPECT_EQ(EBADF, errno);
}

}  // namespace
