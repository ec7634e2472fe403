// tests/platform/link_test.cpp - raw frame endpoints on the simulated segment
// (loopback mode): frames both ways and by EtherType, the time-out in ticks,
// shutdown and close waking a blocked receive, poll, the queue's bound, the
// simulated interface answering ARP for its address, and the handle table.
//
// Every blocked call runs in a thread awaited for ten seconds (a test
// watchdog) or on manual ticks, settled. Every test checks that no endpoint leaked.
#include "platform/link.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <vector>

#include "SteppedCall.h"
#include "platform/kernel.h"
#include "platform/netif.h"

namespace {

namespace link = plat::link;
namespace netif = plat::netif;
using Frame = std::vector<uint8_t>;

constexpr auto kWatchdog = std::chrono::seconds(10);
constexpr uint16_t kOtherEtherType = 0x88B5;  // IEEE 802 local experimental
// The first byte 0x02 has the locally administered bit set and the multicast bit clear, so this is
// a valid unicast source address.
const uint8_t kPeerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};

// Builds a broadcast frame from the peer: destination in bytes 0-5, source in 6-11, EtherType in
// 12-13 with the high byte first, so 0x88B5 is stored as 0x88, 0xB5. The fill shows from byte 14
// on. The header is written without a length check, so length must be at least 14.
Frame EthernetFrame(uint16_t ethertype, size_t length, uint8_t fill) {
  Frame f(length, fill);
  std::memset(f.data(), 0xFF, 6);
  std::memcpy(f.data() + 6, kPeerMac, 6);
  f[12] = static_cast<uint8_t>(ethertype >> 8);
  f[13] = static_cast<uint8_t>(ethertype);
  return f;
}

// An ARP request from the peer (RFC 826): "who has target?" from sender_ip.
Frame ArpRequest(uint32_t sender_ip, uint32_t target_ip) {
  // 42 bytes are the 14-byte Ethernet header plus the 28-byte ARP body, with no padding to the
  // 60-byte minimum.
  Frame f = EthernetFrame(link::kEtherTypeArp, 42, 0);
  // Hardware type 1, protocol 0x0800, address lengths 6 and 4, operation 1 (request). Then come
  // the sender's MAC and IP, a zero target MAC, because that is what is being asked for, and the
  // target IP. Addresses go out high byte first: 0xA9FE0102 becomes 169, 254, 1, 2. In the whole
  // frame the sender MAC is at 22, the sender IP at 28, the target MAC at 32 and the target IP at
  // 38, offsets the ARP test compares against.
  const uint8_t arp[28] = {0,
                           1,
                           8,
                           0,
                           6,
                           4,
                           0,
                           1,
                           kPeerMac[0],
                           kPeerMac[1],
                           kPeerMac[2],
                           kPeerMac[3],
                           kPeerMac[4],
                           kPeerMac[5],
                           static_cast<uint8_t>(sender_ip >> 24),
                           static_cast<uint8_t>(sender_ip >> 16),
                           static_cast<uint8_t>(sender_ip >> 8),
                           static_cast<uint8_t>(sender_ip),
                           0,
                           0,
                           0,
                           0,
                           0,
                           0,
                           static_cast<uint8_t>(target_ip >> 24),
                           static_cast<uint8_t>(target_ip >> 16),
                           static_cast<uint8_t>(target_ip >> 8),
                           static_cast<uint8_t>(target_ip)};
  std::memcpy(f.data() + 14, arp, sizeof arp);
  return f;
}

// A station that records what the instrument's side sends.
class CRecordingStation {
 public:
  CRecordingStation()
      : m_station(link::segment_attach([this](const uint8_t* frame, size_t length) {
          // The callback and Frames() may run on different threads, so both take the mutex. The
          // bytes are copied into an own Frame, so the record does not depend on the pointer after
          // the callback returns.
          std::lock_guard<std::mutex> lock(m_m);
          m_frames.emplace_back(frame, frame + length);
        })) {}
  // Detaching comes before the members are destroyed, because the callback uses the mutex and the
  // vector through this.
  ~CRecordingStation() { link::segment_detach(m_station); }
  // Returns a copy made under the lock, so a caller can inspect it while further frames arrive.
  std::vector<Frame> Frames() {
    std::lock_guard<std::mutex> lock(m_m);
    return m_frames;
  }

 private:
  std::mutex m_m;
  std::vector<Frame> m_frames;
  // Declared last on purpose of order: members are initialised in declaration order, so the mutex
  // and the vector exist before the callback is attached.
  int m_station;
};

class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, netif::set_mode(netif::Mode::kLoopback));
    netif::reset_simulated_interface();
    // One tick is 1000 microseconds here, so a deadline of now + 30 lies 30 ms ahead and now +
    // 1000 one second.
    plat::set_tick_microseconds(1000);
    m_open = link::open_count();
  }
  // Tick length and simulated interface are shared by the whole process, so they are put back for
  // the next test. Endpoints are compared with the count taken in SetUp, not with zero.
  void TearDown() override {
    EXPECT_EQ(m_open, link::open_count()) << "a link endpoint leaked";
    plat::set_tick_microseconds(plat::kDefaultTickMicroseconds);
    netif::reset_simulated_interface();
  }
  // Returns the handle even when opening failed, because a function with a result cannot use
  // ASSERT. The caller must close it, or TearDown reports a leak.
  static int Open(uint16_t ethertype = link::kEtherTypeArp) {
    const int h = link::open(netif::kInterfaceName, ethertype);
    EXPECT_GE(h, link::kFirstLink);
    return h;
  }

 private:
  size_t m_open = 0;
};

TEST_F(Link, FramesCrossTheSegmentWholeAndOnlyToTheirEtherType) {
  CRecordingStation station;
  const int arp = Open();
  const int other = Open(kOtherEtherType);

  const Frame out = EthernetFrame(link::kEtherTypeArp, 60, 0x5A);
  ASSERT_EQ(60, link::send(arp, out.data(), out.size()));
  // The station is read straight after send without waiting, so the test requires delivery to be
  // complete when send returns.
  ASSERT_EQ(1u, station.Frames().size());
  EXPECT_EQ(out, station.Frames()[0]);

  const Frame in = EthernetFrame(kOtherEtherType, 100, 0xA5);
  ASSERT_EQ(100, link::segment_send(in.data(), in.size()));
  Frame got(200);
  ASSERT_EQ(100, link::receive(other, got.data(), got.size(), plat::now_ticks() + 1000));
  got.resize(100);
  EXPECT_EQ(in, got);
  // The ARP endpoint neither got that frame nor its own one back.
  errno = 0;
  // Deadlines are absolute ticks. One equal to the current tick makes this a check for an empty
  // queue that does not wait.
  EXPECT_EQ(-1, link::receive(arp, got.data(), got.size(), plat::now_ticks()));
  EXPECT_EQ(ETIMEDOUT, errno);

  // A buffer shorter than the frame keeps its start.
  ASSERT_EQ(100, link::segment_send(in.data(), in.size()));
  uint8_t head[20];
  // The result is the number of bytes copied, 20, not the frame's length of 100.
  ASSERT_EQ(20, link::receive(other, head, sizeof head, plat::now_ticks() + 1000));
  EXPECT_EQ(0, std::memcmp(head, in.data(), sizeof head));

  EXPECT_EQ(0, link::close(arp));
  EXPECT_EQ(0, link::close(other));
}

TEST_F(Link, ReceiveWaitsUntilItsDeadlineInTicks) {
  const int h = Open();
  uint8_t buffer[64];
  const plat::tick_t deadline = plat::now_ticks() + 30;
  errno = 0;
  EXPECT_EQ(-1, link::receive(h, buffer, sizeof buffer, deadline));
  EXPECT_EQ(ETIMEDOUT, errno);
  // This catches a receive that gives up early; how late it may return is not checked.
  EXPECT_GE(plat::now_ticks(), deadline);
  EXPECT_EQ(0, link::close(h));
}

// shutdown and close wake a receive that waits without a time-out, and a
// receive that comes after them ends at once. The receive that is already
// waiting runs on a kernel thread: on manual ticks settle() returns once it
// sleeps in the link's wait.
struct sWakeCase {
  const char* name;
  bool by_close;
  bool receive_waiting;  // the receive waits before the shutdown or close
  int error;             // errno of the ended receive
};
void PrintTo(const sWakeCase& c, std::ostream* os) { *os << c.name; }

class LinkWake : public Link, public ::testing::WithParamInterface<sWakeCase> {
 protected:
  // As a member it is built before SetUp runs and destroyed after TearDown, so manual ticks cover
  // the whole test.
  plat::test_clock::ManualTicks m_ticks;
};

TEST_P(LinkWake, ShutdownOrCloseEndsAReceive) {
  const sWakeCase& c = GetParam();
  const int h = Open();
  long n = 0;
  int error = 0;
  // errno belongs to the calling thread, so it is saved right after the call, on the thread that
  // made it. The test body could not read the receiver's errno later.
  const auto receive = [&] {
    uint8_t buffer[64];
    errno = 0;
    n = link::receive(h, buffer, sizeof buffer, link::kForever);
    error = errno;
  };
  if (c.receive_waiting) {
    nvtest::SteppedCall blocked(receive, "receiver");
    // The first settle proves the receive is asleep before it is woken; the second lets it run to
    // its end, after which n and error may be read.
    ASSERT_TRUE(plat::test_clock::settle());
    ASSERT_FALSE(blocked.finished()) << "the receive did not wait";
    ASSERT_EQ(0, c.by_close ? link::close(h) : link::shutdown(h));
    ASSERT_TRUE(plat::test_clock::settle());
    ASSERT_TRUE(blocked.finished()) << "the receive was not woken";
  } else {
    ASSERT_EQ(0, c.by_close ? link::close(h) : link::shutdown(h));
    receive();
  }
  EXPECT_EQ(-1, n);
  EXPECT_EQ(c.error, error);
  // A shutdown leaves the handle open: a further receive still fails, and the handle must be
  // closed here. After this block it is closed in all four cases, so the last shutdown expects
  // EBADF.
  if (!c.by_close) {
    uint8_t buffer[64];
    EXPECT_EQ(-1, link::receive(h, buffer, sizeof buffer, link::kForever)) << "stays shut down";
    EXPECT_EQ(0, link::close(h));
  }
  errno = 0;
  EXPECT_EQ(-1, link::shutdown(h));
  EXPECT_EQ(EBADF, errno);
}

// A receive after the close finds no handle; one after the shutdown finds
// the endpoint shut down.
INSTANTIATE_TEST_SUITE_P(ShutdownOrClose, LinkWake,
                         ::testing::Values(sWakeCase{"ShutdownWhileWaiting", false, true,
                                                     ESHUTDOWN},
                                           sWakeCase{"CloseWhileWaiting", true, true, ESHUTDOWN},
                                           sWakeCase{"ShutdownBefore", false, false, ESHUTDOWN},
                                           sWakeCase{"CloseBefore", true, false, EBADF}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Link, PollTellsWhichEndpointHasAFrame) {
  const int a = Open();
  const int b = Open(kOtherEtherType);
  link::PollEntry entries[2] = {{a, false}, {b, false}};
  EXPECT_EQ(0, link::poll(entries, 2, plat::now_ticks() + 10));

  auto waiting =
      std::async(std::launch::async, [&entries] { return link::poll(entries, 2, link::kForever); });
  // The frame may be sent before the other thread reaches poll. The result is the same, since the
  // frame stays queued and poll finds it.
  const Frame in = EthernetFrame(kOtherEtherType, 60, 1);
  ASSERT_EQ(60, link::segment_send(in.data(), in.size()));
  ASSERT_EQ(std::future_status::ready, waiting.wait_for(kWatchdog));
  EXPECT_EQ(1, waiting.get());
  EXPECT_FALSE(entries[0].ready);
  EXPECT_TRUE(entries[1].ready);

  errno = 0;
  // One unknown handle makes the whole call fail, rather than being reported as not ready.
  link::PollEntry stale{a + 12345, false};
  EXPECT_EQ(-1, link::poll(&stale, 1, plat::now_ticks()));
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ(0, link::close(a));
  EXPECT_EQ(0, link::close(b));
}

TEST_F(Link, AnEndpointQueuesABoundedNumberOfFrames) {
  const int h = Open();
  const Frame in = EthernetFrame(link::kEtherTypeArp, 60, 2);
  // Sending goes ten frames past the bound and must still succeed: a full queue drops frames
  // without telling the sender.
  for (size_t i = 0; i < link::kMaxQueuedFrames + 10; ++i) {
    ASSERT_EQ(60, link::segment_send(in.data(), in.size()));
  }
  uint8_t buffer[64];
  // The draining loop uses the current tick as deadline, so it ends at the first empty queue
  // instead of waiting.
  size_t received = 0;
  while (link::receive(h, buffer, sizeof buffer, plat::now_ticks()) > 0) ++received;
  EXPECT_EQ(link::kMaxQueuedFrames, received);
  EXPECT_EQ(0, link::close(h));
}

struct sArpAnswerCase {
  const char* name;
  uint32_t configured;  // the simulated interface's address (0: none)
  uint32_t sender_ip;
  uint32_t target_ip;
  bool answered;
};

void PrintTo(const sArpAnswerCase& c, std::ostream* os) { *os << c.name; }

class SimulatedInterfaceArp : public Link, public ::testing::WithParamInterface<sArpAnswerCase> {};

TEST_P(SimulatedInterfaceArp, AnswersRequestsForItsAddressToTheRequester) {
  const sArpAnswerCase& c = GetParam();
  if (c.configured != 0) {
    // The values are address, mask and broadcast: 0xA9FE0102 with a 16-bit mask gives 0xA9FEFFFF.
    // Without an address the interface stays as SetUp reset it.
    ASSERT_EQ(0, netif::set_ipv4_config({c.configured, 0xFFFF0000u, c.configured | 0xFFFFu}));
  }
  CRecordingStation station;
  const Frame request = ArpRequest(c.sender_ip, c.target_ip);
  ASSERT_EQ(42, link::segment_send(request.data(), request.size()));
  // An unanswered request must leave this empty, so the station does not see the injected request
  // itself, and any answer must have been sent before segment_send returned.
  const std::vector<Frame> frames = station.Frames();
  if (!c.answered) {
    EXPECT_TRUE(frames.empty());
    return;
  }
  ASSERT_EQ(1u, frames.size());
  uint8_t mac[6];
  ASSERT_EQ(0, netif::hardware_address(mac));
  const Frame& reply = frames[0];
  ASSERT_EQ(42u, reply.size());
  EXPECT_EQ(0, std::memcmp(reply.data(), kPeerMac, 6)) << "to the requester";
  EXPECT_EQ(0, std::memcmp(reply.data() + 6, mac, 6));
  // Same start as the request, but with operation 2, a reply.
  const uint8_t header[8] = {0, 1, 8, 0, 6, 4, 0, 2};
  EXPECT_EQ(0, std::memcmp(reply.data() + 14, header, 8)) << "an ARP reply";
  EXPECT_EQ(0, std::memcmp(reply.data() + 22, mac, 6));
  EXPECT_EQ(0, std::memcmp(reply.data() + 28, request.data() + 38, 4)) << "sender: the address";
  // Ten bytes cover MAC and IP together: the request's sender fields at 22-31 return as the
  // reply's target fields at 32-41. For the probe, whose sender IP is 0, the target IP is
  // therefore 0 too.
  EXPECT_EQ(0, std::memcmp(reply.data() + 32, request.data() + 22, 10)) << "target: the requester";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SimulatedInterfaceArp,
    ::testing::Values(sArpAnswerCase{"Request", 0xA9FE0102u, 0xA9FE0203u, 0xA9FE0102u, true},
                      sArpAnswerCase{"Probe", 0xA9FE0102u, 0, 0xA9FE0102u, true},
                      sArpAnswerCase{"OtherAddress", 0xA9FE0102u, 0, 0xA9FE0103u, false},
                      sArpAnswerCase{"NoAddress", 0, 0, 0xA9FE0102u, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Link, HandlesAreCheckedAndBounded) {
  errno = 0;
  EXPECT_EQ(-1, link::open("eth1", link::kEtherTypeArp));
  EXPECT_EQ(ENODEV, errno);

  std::vector<int> handles;
  while (link::open_count() < static_cast<size_t>(link::kMaxOpenLinks)) handles.push_back(Open());
  errno = 0;
  EXPECT_EQ(-1, link::open(netif::kInterfaceName, link::kEtherTypeArp));
  EXPECT_EQ(EMFILE, errno);

  // The frame holds a bare 14-byte header; passing 13 as the length cuts it one byte short of
  // that.
  const Frame runt = EthernetFrame(link::kEtherTypeArp, 14, 0);
  errno = 0;
  EXPECT_EQ(-1, link::send(handles[0], runt.data(), 13));
  EXPECT_EQ(EMSGSIZE, errno);
  Frame giant(link::kMaxFrameBytes + 1);
  EXPECT_EQ(-1, link::segment_send(giant.data(), giant.size()));

  for (int h : handles) EXPECT_EQ(0, link::close(h));
  errno = 0;
  // This time the full 14 bytes are passed, so the length rejected above is not what fails, and
  // the error must come from the handle.
  EXPECT_EQ(-1, link::send(handles[0], runt.data(), runt.size()));
  EXPECT_EQ(EBADF, errno) << "a closed handle is no longer known";
  const int again = Open();
  EXPECT_NE(handles[0], again) << "a number is not handed out again at once";
  EXPECT_EQ(0, link::close(again));
}

}  // namespace
