// tests/platform/dhcp_test.cpp - the DHCP client: its requests on the wire
// (RFC 2131 §2, RFC 2132), the reply decoder's refusals, the exchanges of
// RFC 2131 §3.1 against a scripted server in memory (offers and answers
// that must be passed over, NAKs, silence) and the lease's renewal,
// rebinding and expiry (RFC 2131 §4.4.5), on manual kernel ticks: a client
// call runs on a kernel thread while the test steps the ticks from one of
// its deadlines to the next, so lease times and time-outs are exact and
// nothing sleeps; an interrupted transport ending the exchange that waits
// on it (the owner's stop).
#include "platform/dhcp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "DhcpReplies.h"
#include "ParamNames.h"
#include "SteppedCall.h"
#include "TestWatchdog.h"
#include "platform/byte_order.h"
#include "platform/kernel.h"
#include "platform/netif.h"

namespace {

namespace dhcp = plat::dhcp;
using Replies = std::vector<std::vector<uint8_t>>;

constexpr uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint32_t kServer = 0x0A4D0001u;   // 10.77.0.1
constexpr uint32_t kOffered = 0x0A4D0032u;  // 10.77.0.50

// The option `code` of a message, or an empty string.
std::string FindOption(const uint8_t* m, size_t length, uint8_t code) {
  size_t i = dhcp::kOptionsOffset;
  while (i + 1 < length && m[i] != dhcp::kOptionEnd) {
    if (m[i] == dhcp::kOptionPad) {
      ++i;
      continue;
    }
    if (m[i] == code) return std::string(reinterpret_cast<const char*>(m + i + 2), m[i + 1]);
    i += 2 + m[i + 1];
  }
  return {};
}

using nvtest::MakeDhcpReply;

// A call of the client on a kernel thread of its own, started at once, with
// the value it returned once finished(); the destructor joins it.
class ClientCall {
 public:
  explicit ClientCall(std::function<bool()> call)
      : m_call([this, call = std::move(call)] { m_result = call(); }, "dhcp client call") {}

  bool finished() const { return m_call.finished(); }
  bool result() const { return m_result.load(); }
  // Steps the ticks from deadline to deadline until the call has returned.
  bool StepToEnd() { return m_call.StepToEnd(); }

 private:
  std::atomic<bool> m_result{false};
  nvtest::SteppedCall m_call;  // last: it starts the call at once
};

// Runs a client call to its end under stepped ticks; its result.
bool RunStepped(std::function<bool()> call) {
  ClientCall c(std::move(call));
  EXPECT_TRUE(c.StepToEnd()) << "the client call did not end";
  return c.result();
}

dhcp::Reply Lease(uint32_t lease, uint32_t t1, uint32_t t2) {
  dhcp::Reply r;
  r.yiaddr = kOffered;
  r.server_id = kServer;
  r.has_mask = true;
  r.mask = 0xFFFFFF00u;
  r.router = 0x0A4D00FEu;
  r.dns = 0x0A4D0035u;
  r.has_lease = true;
  r.lease_seconds = lease;
  r.has_t1 = true;
  r.t1_seconds = t1;
  r.has_t2 = true;
  r.t2_seconds = t2;
  return r;
}

// ------------------------------------------------------------ the wire ----

TEST(DhcpWire, DiscoverCarriesTheFixedPartTheCookieAndTheClientsOptions) {
  dhcp::Request request;
  request.type = dhcp::MessageType::kDiscover;
  request.xid = 0xA1B2C3D4u;
  std::memcpy(request.mac, kMac, 6);
  request.host_name = "bench-7";
  uint8_t m[dhcp::kMessageBytes];
  const size_t n = dhcp::encode_request(request, m, sizeof m);
  ASSERT_EQ(dhcp::kMinimumMessageBytes, n);
  EXPECT_EQ(1, m[0]);                              // BOOTREQUEST
  EXPECT_EQ(1, m[1]);                              // Ethernet
  EXPECT_EQ(6, m[2]);                              // hlen
  EXPECT_EQ(0xA1B2C3D4u, plat::load_be32(m + 4));  // xid, big-endian
  EXPECT_EQ(0x80, m[10]);                          // BROADCAST
  EXPECT_EQ(0, m[11]);
  EXPECT_EQ(0, std::memcmp(m + 28, kMac, 6));  // chaddr
  const uint8_t cookie[4] = {99, 130, 83, 99};
  EXPECT_EQ(0, std::memcmp(m + 236, cookie, 4));
  EXPECT_EQ(std::string("\x01", 1), FindOption(m, n, 53));
  EXPECT_EQ("bench-7", FindOption(m, n, 12));
  const std::string wanted = FindOption(m, n, 55);
  for (char code : {1, 3, 6, 15, 51, 58, 59}) {
    EXPECT_NE(std::string::npos, wanted.find(code)) << "option 55 lacks " << int(code);
  }
  EXPECT_EQ("", FindOption(m, n, 50));  // SELECTING asks for nothing yet
  EXPECT_EQ("", FindOption(m, n, 54));
}

struct sHostNameCase {
  const char* name;
  size_t sent;  // bytes of option 12; 0: no option
};

void PrintTo(const sHostNameCase& c, std::ostream* os) {
  *os << (c.name ? std::to_string(std::strlen(c.name)) + " characters" : std::string("no name"));
}
class DhcpHostName : public ::testing::TestWithParam<sHostNameCase> {};

TEST_P(DhcpHostName, IsSentUpToSixtyCharacters) {
  dhcp::Request request;
  request.host_name = GetParam().name;
  uint8_t m[dhcp::kMessageBytes];
  const size_t n = dhcp::encode_request(request, m, sizeof m);
  ASSERT_NE(0u, n);
  const std::string option = FindOption(m, n, 12);
  EXPECT_EQ(GetParam().sent, option.size());
  if (GetParam().sent > 0) {
    EXPECT_EQ(std::string(GetParam().name, GetParam().sent), option);
  }
  dhcp::RequestView view;
  ASSERT_TRUE(dhcp::decode_request(m, n, &view));
}

const std::string kSixty(60, 'h');
const std::string kSixtyOne(61, 'h');
INSTANTIATE_TEST_SUITE_P(Lengths, DhcpHostName,
                         ::testing::Values(sHostNameCase{nullptr, 0}, sHostNameCase{"", 0},
                                           sHostNameCase{"NV3318_00042", 12},
                                           sHostNameCase{kSixty.c_str(), 60},
                                           sHostNameCase{kSixtyOne.c_str(), 60}),
                         nvtest::ByPrintout{});

TEST(DhcpWire, ReplyRoundTripsEveryFieldTheClientReads) {
  dhcp::Reply fields = Lease(120, 2, 3);
  fields.xid = 77;
  std::memcpy(fields.chaddr, kMac, 6);
  fields.has_broadcast = true;
  fields.broadcast = 0x0A4D00FFu;
  fields.has_domain = true;
  std::strcpy(fields.domain, "lab.example");
  fields.siaddr = 0x0A4D0009u;  // next server: not the DNS server
  uint8_t m[dhcp::kMessageBytes];
  const size_t n = dhcp::encode_reply(fields, dhcp::MessageType::kAck, m, sizeof m);
  dhcp::Reply got;
  ASSERT_TRUE(dhcp::decode_reply(m, n, &got));
  EXPECT_EQ(dhcp::MessageType::kAck, got.type);
  EXPECT_EQ(77u, got.xid);
  EXPECT_EQ(kOffered, got.yiaddr);
  EXPECT_EQ(0x0A4D0009u, got.siaddr);
  EXPECT_EQ(kServer, got.server_id);
  EXPECT_EQ(0xFFFFFF00u, got.mask);
  EXPECT_EQ(0x0A4D00FEu, got.router);
  EXPECT_EQ(0x0A4D0035u, got.dns);
  EXPECT_EQ(0x0A4D00FFu, got.broadcast);
  EXPECT_EQ(120u, got.lease_seconds);
  EXPECT_EQ(2u, got.t1_seconds);
  EXPECT_EQ(3u, got.t2_seconds);
  EXPECT_STREQ("lab.example", got.domain);
}

// A valid OFFER, then one change that makes it something else.
struct sMalformedCase {
  const char* what;
  void (*spoil)(std::vector<uint8_t>& m);
  bool accepted;
};

void PrintTo(const sMalformedCase& c, std::ostream* os) { *os << c.what; }
class DhcpReplyDecoder : public ::testing::TestWithParam<sMalformedCase> {};

std::vector<uint8_t> ValidOffer() {
  dhcp::Reply fields = Lease(120, 2, 3);
  std::memcpy(fields.chaddr, kMac, 6);
  std::vector<uint8_t> m(dhcp::kMessageBytes);
  m.resize(dhcp::encode_reply(fields, dhcp::MessageType::kOffer, m.data(), m.size()));
  return m;
}

TEST_P(DhcpReplyDecoder, RefusesWhatIsNotAWellFormedReply) {
  std::vector<uint8_t> m = ValidOffer();
  GetParam().spoil(m);
  dhcp::Reply got;
  EXPECT_EQ(GetParam().accepted, dhcp::decode_reply(m.data(), m.size(), &got)) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Spoilt, DhcpReplyDecoder,
    ::testing::Values(
        sMalformedCase{"unchanged", [](std::vector<uint8_t>&) {}, true},
        sMalformedCase{"cut inside the cookie", [](std::vector<uint8_t>& m) { m.resize(239); },
                       false},
        sMalformedCase{"a request", [](std::vector<uint8_t>& m) { m[0] = 1; }, false},
        sMalformedCase{"not Ethernet", [](std::vector<uint8_t>& m) { m[2] = 16; }, false},
        sMalformedCase{"wrong cookie", [](std::vector<uint8_t>& m) { m[238] = 0; }, false},
        sMalformedCase{"no options at all", [](std::vector<uint8_t>& m) { m.resize(240); }, false},
        sMalformedCase{"an option running past the end",
                       [](std::vector<uint8_t>& m) {
                         m.resize(244);
                         m[240] = 53;
                         m[241] = 1;
                         m[242] = 2;   // OFFER
                         m[243] = 15;  // domain without its length
                       },
                       false},
        sMalformedCase{"a length past the end",
                       [](std::vector<uint8_t>& m) {
                         m.resize(243);  // 53 1 2
                         m.insert(m.end(), {15, 200, 'a'});
                       },
                       false},
        sMalformedCase{"no end option, the last option ends the message",
                       [](std::vector<uint8_t>& m) {
                         m.resize(243);  // 53 1 2
                       },
                       true},
        sMalformedCase{"a three-byte mask",
                       [](std::vector<uint8_t>& m) {
                         m.resize(243);
                         const uint8_t mask[] = {1, 3, 255, 255, 0, 255};
                         m.insert(m.end(), mask, mask + sizeof mask);
                       },
                       false},
        sMalformedCase{"a router list of five bytes",
                       [](std::vector<uint8_t>& m) {
                         m.resize(243);
                         const uint8_t r[] = {3, 5, 10, 0, 0, 1, 9, 255};
                         m.insert(m.end(), r, r + sizeof r);
                       },
                       false},
        sMalformedCase{"an empty domain option (no domain)",
                       [](std::vector<uint8_t>& m) {
                         m.resize(243);
                         const uint8_t d[] = {15, 0, 255};
                         m.insert(m.end(), d, d + sizeof d);
                       },
                       true},
        sMalformedCase{"message type REQUEST", [](std::vector<uint8_t>& m) { m[242] = 3; }, false},
        sMalformedCase{"no message type (plain BOOTP)",
                       [](std::vector<uint8_t>& m) {
                         m[240] = 0;
                         m[241] = 0;
                         m[242] = 0;
                       },
                       false}),
    nvtest::ByPrintout{});

TEST(DhcpWire, DomainStopsAtAnEmbeddedNul) {
  std::vector<uint8_t> m = ValidOffer();
  m.resize(243);
  const uint8_t domain[] = {15, 5, 'a', 'b', 0, 'c', 'd', 255};
  m.insert(m.end(), domain, domain + sizeof domain);
  dhcp::Reply got;
  ASSERT_TRUE(dhcp::decode_reply(m.data(), m.size(), &got));
  EXPECT_STREQ("ab", got.domain);
}

// ------------------------------------------------------------ client ------

// A server in memory whose answers a test scripts; it records what it saw.
class DhcpClient : public ::testing::Test {
 protected:
  struct sSeen {
    dhcp::RequestView view;
    uint32_t to;
  };
  using Script = std::function<void(const dhcp::RequestView&, uint32_t to, Replies*)>;

  void SetUp() override {
    ASSERT_EQ(0, plat::netif::set_mode(plat::netif::Mode::kLoopback));
    plat::test_clock::enable();
    transport = dhcp::open_transport("eth0");
    ASSERT_NE(nullptr, transport);
  }
  void TearDown() override {
    dhcp::set_simulated_server(nullptr);
    plat::test_clock::disable();
  }

  void Serve(Script script) {
    dhcp::set_simulated_server(
        [this, script](const uint8_t* m, size_t n, uint32_t to, Replies* out) {
          dhcp::RequestView view;
          ASSERT_TRUE(dhcp::decode_request(m, n, &view));
          {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back({view, to});
          }
          script(view, to, out);
        });
  }

  // Offers kOffered and acknowledges every REQUEST for it with `lease`.
  void ServeLease(dhcp::Reply lease) {
    Serve([lease](const dhcp::RequestView& r, uint32_t, Replies* out) {
      out->push_back(MakeDhcpReply(r,
                                   r.type == dhcp::MessageType::kDiscover
                                       ? dhcp::MessageType::kOffer
                                       : dhcp::MessageType::kAck,
                                   lease));
    });
  }

  size_t Count(dhcp::MessageType type) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const sSeen& s : seen) n += s.view.type == type ? 1 : 0;
    return n;
  }

  void WaitUntil(plat::tick_t deadline) { ASSERT_TRUE(plat::test_clock::advance_to(deadline)); }

  bool Acquire(dhcp::Client& client) {
    return RunStepped([&client] { return client.acquire(); });
  }
  bool Attend(dhcp::Client& client) {
    return RunStepped([&client] { return client.attend(); });
  }

  CWatchdog watchdog{std::chrono::seconds(60), "dhcp_test"};
  std::unique_ptr<dhcp::Transport> transport;
  std::mutex mutex;
  std::vector<sSeen> seen;
};

TEST_F(DhcpClient, DefaultServerInMemoryLeasesTheLoopbackAddress) {
  dhcp::Client client(*transport, kMac);
  ASSERT_TRUE(Acquire(client));
  EXPECT_EQ(dhcp::State::kBound, client.state());
  EXPECT_EQ(0x7F000001u, client.lease().address);
  dhcp::Reply ack;
  ASSERT_TRUE(dhcp::decode_reply(client.lease().reply, client.lease().reply_length, &ack));
  EXPECT_EQ(0xFF000000u, ack.mask);
}

TEST_F(DhcpClient, RequestsTheOfferedAddressFromTheOfferingServerWithItsHostName) {
  ServeLease(Lease(120, 2, 3));
  dhcp::Client client(*transport, kMac);
  client.set_host_name("NV3318_00042");
  ASSERT_TRUE(Acquire(client));
  EXPECT_EQ(kOffered, client.lease().address);
  ASSERT_EQ(2u, seen.size());
  const dhcp::RequestView& discover = seen[0].view;
  const dhcp::RequestView& request = seen[1].view;
  EXPECT_EQ(dhcp::MessageType::kDiscover, discover.type);
  EXPECT_EQ(dhcp::MessageType::kRequest, request.type);
  EXPECT_EQ(discover.xid, request.xid);
  EXPECT_EQ(kOffered, request.requested_address);
  EXPECT_EQ(kServer, request.server_id);
  EXPECT_EQ(0u, request.ciaddr);
  for (const sSeen& s : seen) {
    EXPECT_STREQ("NV3318_00042", s.view.host_name);
    EXPECT_EQ(dhcp::kBroadcastFlag, s.view.flags);  // no address yet: answers are broadcast
    EXPECT_EQ(0u, s.to);
  }
}

TEST_F(DhcpClient, PassesOverRepliesThatAreNotForItAndMalformedOnes) {
  Serve([](const dhcp::RequestView& r, uint32_t, Replies* out) {
    dhcp::Reply lease = Lease(120, 2, 3);
    const dhcp::MessageType type = r.type == dhcp::MessageType::kDiscover
                                       ? dhcp::MessageType::kOffer
                                       : dhcp::MessageType::kAck;
    std::vector<uint8_t> other_xid = MakeDhcpReply(r, type, Lease(120, 2, 3));
    other_xid[7] ^= 1;
    std::vector<uint8_t> other_client = MakeDhcpReply(r, type, Lease(120, 2, 3));
    other_client[33] ^= 1;
    std::vector<uint8_t> cut = MakeDhcpReply(r, type, Lease(120, 2, 3));
    cut.resize(250);
    out->push_back({0x02, 0x01});
    out->push_back(other_xid);
    out->push_back(other_client);
    out->push_back(cut);
    lease.yiaddr = kOffered;
    out->push_back(MakeDhcpReply(r, type, lease));
  });
  dhcp::Client client(*transport, kMac);
  ASSERT_TRUE(Acquire(client));
  EXPECT_EQ(kOffered, client.lease().address);
  EXPECT_EQ(1u, Count(dhcp::MessageType::kDiscover));
}

TEST_F(DhcpClient, NakToTheRequestStartsOverWithADiscover) {
  int requests = 0;
  Serve([&requests](const dhcp::RequestView& r, uint32_t, Replies* out) {
    if (r.type == dhcp::MessageType::kDiscover) {
      out->push_back(MakeDhcpReply(r, dhcp::MessageType::kOffer, Lease(120, 2, 3)));
    } else if (++requests == 1) {
      dhcp::Reply nak;
      nak.server_id = kServer;
      out->push_back(MakeDhcpReply(r, dhcp::MessageType::kNak, nak));
    } else {
      out->push_back(MakeDhcpReply(r, dhcp::MessageType::kAck, Lease(120, 2, 3)));
    }
  });
  dhcp::Client client(*transport, kMac);
  ASSERT_TRUE(Acquire(client));
  EXPECT_EQ(2u, Count(dhcp::MessageType::kDiscover));
  EXPECT_EQ(2u, Count(dhcp::MessageType::kRequest));
}

// A reply of the wrong kind is passed over without sending the request
// again: a server that answers every REQUEST with an OFFER must not draw a
// flood of REQUESTs.
TEST_F(DhcpClient, WrongKindOfAnswerIsWaitedPastNotAnsweredWithAnotherRequest) {
  Serve([](const dhcp::RequestView& r, uint32_t, Replies* out) {
    out->push_back(MakeDhcpReply(r, dhcp::MessageType::kOffer, Lease(120, 2, 3)));
  });
  dhcp::Client client(*transport, kMac);
  EXPECT_FALSE(Acquire(client));
  EXPECT_EQ(static_cast<size_t>(dhcp::kAttempts), Count(dhcp::MessageType::kRequest));
}

TEST_F(DhcpClient, NoServerFailsAfterItsAttempts) {
  Serve([](const dhcp::RequestView&, uint32_t, Replies*) {});
  dhcp::Client client(*transport, kMac);
  EXPECT_FALSE(Acquire(client));
  EXPECT_EQ(dhcp::State::kFailed, client.state());
  EXPECT_EQ(static_cast<size_t>(dhcp::kAttempts), Count(dhcp::MessageType::kDiscover));
  EXPECT_EQ(dhcp::kNever, client.next_deadline());
}

TEST_F(DhcpClient, RenewsAtT1ToTheServerWithItsAddressAsCiaddr) {
  // T2 well after T1: a test thread held up past T2 would rebind instead.
  ServeLease(Lease(120, 2, 60));
  dhcp::Client client(*transport, kMac);
  ASSERT_TRUE(Acquire(client));
  const plat::tick_t t1 = client.lease().t1;
  EXPECT_EQ(t1, client.next_deadline());
  EXPECT_TRUE(Attend(client));  // before T1: nothing to do
  EXPECT_EQ(1u, Count(dhcp::MessageType::kRequest));

  WaitUntil(t1);
  ASSERT_TRUE(Attend(client));
  ASSERT_EQ(2u, Count(dhcp::MessageType::kRequest));
  const sSeen renew = seen.back();
  EXPECT_EQ(kServer, renew.to);
  EXPECT_EQ(kOffered, renew.view.ciaddr);
  EXPECT_EQ(0u, renew.view.requested_address);  // RFC 2131 §4.3.2: RENEWING
  EXPECT_EQ(0u, renew.view.server_id);
  EXPECT_EQ(0, renew.view.flags);
  EXPECT_EQ(dhcp::State::kBound, client.state());
  EXPECT_GT(client.lease().t1, t1);  // the new lease's times
}

TEST_F(DhcpClient, NakToARenewalEndsTheLease) {
  int requests = 0;
  Serve([&requests](const dhcp::RequestView& r, uint32_t, Replies* out) {
    if (r.type == dhcp::MessageType::kDiscover) {
      out->push_back(MakeDhcpReply(r, dhcp::MessageType::kOffer, Lease(120, 2, 3)));
    } else if (++requests == 1) {
      out->push_back(MakeDhcpReply(r, dhcp::MessageType::kAck, Lease(120, 2, 3)));
    } else {
      out->push_back(MakeDhcpReply(r, dhcp::MessageType::kNak, dhcp::Reply{}));
    }
  });
  dhcp::Client client(*transport, kMac);
  ASSERT_TRUE(Acquire(client));
  WaitUntil(client.lease().t1);
  EXPECT_FALSE(Attend(client));
  EXPECT_EQ(dhcp::State::kInit, client.state());
  EXPECT_EQ(dhcp::kNever, client.next_deadline());
}

TEST_F(DhcpClient, ServerGoneRebindsAtT2ThenLosesTheLeaseAtExpiry) {
  bool gone = false;
  Serve([&gone](const dhcp::RequestView& r, uint32_t, Replies* out) {
    if (gone) return;
    out->push_back(MakeDhcpReply(r,
                                 r.type == dhcp::MessageType::kDiscover ? dhcp::MessageType::kOffer
                                                                        : dhcp::MessageType::kAck,
                                 Lease(12, 4, 8)));
  });
  dhcp::Client client(*transport, kMac);
  ASSERT_TRUE(Acquire(client));
  gone = true;
  const dhcp::Lease lease = client.lease();

  // Driven by the deadlines the client gives, as the lease timer drives it.
  bool held = true;
  while (held) {
    const plat::tick_t next = client.next_deadline();
    ASSERT_NE(dhcp::kNever, next);
    ASSERT_LE(next, lease.expiry);
    WaitUntil(next);
    held = Attend(client);
    if (held) {
      EXPECT_LT(plat::now_ticks(), lease.expiry + dhcp::kRenewWaitTicks);
    }
  }
  EXPECT_GE(plat::now_ticks(), lease.expiry);
  EXPECT_EQ(dhcp::State::kInit, client.state());
  std::lock_guard<std::mutex> lock(mutex);
  bool renewed = false;
  bool rebound = false;
  for (size_t i = 2; i < seen.size(); ++i) {
    renewed = renewed || seen[i].to == kServer;
    rebound = rebound || seen[i].to == 0;
    EXPECT_EQ(kOffered, seen[i].view.ciaddr);
  }
  EXPECT_TRUE(renewed);
  EXPECT_TRUE(rebound);
}

TEST_F(DhcpClient, TimesOutOfOrderAreClampedToTheLease) {
  ServeLease(Lease(10, 50, 40));
  dhcp::Client client(*transport, kMac);
  ASSERT_TRUE(Acquire(client));
  EXPECT_EQ(client.lease().expiry, client.lease().t2);
  EXPECT_EQ(client.lease().t2, client.lease().t1);
}

// An interrupt from another thread ends the exchange that waits on the
// transport as if no server had answered, and every later one at once. The
// ticks stand still once the request is out: only the interrupt can end the
// wait.
struct sInterruptCase {
  const char* label;
  // Brings the client to the call that waits (false: it could not).
  std::function<bool(dhcp::Client&)> prepare;
  std::function<bool(dhcp::Client&)> call;
  dhcp::MessageType awaited;  // what the server sees before the wait
  size_t seen_before;         // requests of that type before the call
  bool result;
  dhcp::State state;
};
void PrintTo(const sInterruptCase& c, std::ostream* os) { *os << c.label; }

class DhcpInterrupt : public DhcpClient, public ::testing::WithParamInterface<sInterruptCase> {};

TEST_P(DhcpInterrupt, EndsTheWaitAndEveryLaterExchange) {
  const sInterruptCase& c = GetParam();
  bool silent = false;
  std::mutex silence;
  Serve([&](const dhcp::RequestView& r, uint32_t, Replies* out) {
    std::lock_guard<std::mutex> lock(silence);
    if (silent) return;
    out->push_back(MakeDhcpReply(r,
                                 r.type == dhcp::MessageType::kDiscover ? dhcp::MessageType::kOffer
                                                                        : dhcp::MessageType::kAck,
                                 Lease(1200, 2, 1000)));  // renewing from T1 on for seconds
  });
  dhcp::Client client(*transport, kMac);
  ASSERT_TRUE(c.prepare(client));
  {
    std::lock_guard<std::mutex> lock(silence);
    silent = true;
  }
  {
    ClientCall call([&] { return c.call(client); });
    ASSERT_TRUE(plat::test_clock::settle());
    EXPECT_FALSE(call.finished());
    EXPECT_EQ(c.seen_before + 1, Count(c.awaited));  // out, and waiting for the answer
    transport->interrupt();
    ASSERT_TRUE(plat::test_clock::settle());
    ASSERT_TRUE(call.finished());
    EXPECT_EQ(c.result, call.result());
  }
  EXPECT_EQ(c.state, client.state());

  // Later exchanges fail at once: nothing more is sent.
  const size_t sent = seen.size();
  EXPECT_FALSE(Acquire(client));
  EXPECT_EQ(sent, seen.size());
}

INSTANTIATE_TEST_SUITE_P(
    Exchanges, DhcpInterrupt,
    ::testing::Values(sInterruptCase{"Discovery", [](dhcp::Client&) { return true; },
                                     [](dhcp::Client& client) { return client.acquire(); },
                                     dhcp::MessageType::kDiscover, 0, false, dhcp::State::kFailed},
                      // At T1 the renewal waits for its ACK; interrupted, the lease is
                      // still held and renewing (as after a renewal nobody answered).
                      sInterruptCase{"Renewal",
                                     [](dhcp::Client& client) {
                                       if (!RunStepped([&client] { return client.acquire(); }))
                                         return false;
                                       return plat::test_clock::advance_to(client.lease().t1);
                                     },
                                     [](dhcp::Client& client) { return client.attend(); },
                                     dhcp::MessageType::kRequest, 1, true, dhcp::State::kRenewing}),
    [](const ::testing::TestParamInfo<sInterruptCase>& info) { return info.param.label; });

// ---------------------------------------------------------- lease timer ---

// The timer's thread posts at the step that reaches its deadline, not one
// tick earlier, and nothing after a disarm or a stop.
TEST(DhcpLeaseTimer, PostsOnceAtItsDeadlineAndNotAfterADisarm) {
  CWatchdog watchdog(std::chrono::seconds(30), "DhcpLeaseTimer");
  plat::test_clock::ManualTicks ticks;
  plat::Semaphore attention(0);
  dhcp::LeaseTimer timer;
  timer.arm(plat::now_ticks() + 2, &attention);
  ASSERT_TRUE(plat::test_clock::step(1));
  EXPECT_FALSE(attention.try_wait());
  ASSERT_TRUE(plat::test_clock::step(1));
  EXPECT_TRUE(attention.try_wait());
  ASSERT_TRUE(plat::test_clock::step(10));
  EXPECT_FALSE(attention.try_wait());

  timer.arm(plat::now_ticks() + 5, &attention);
  timer.disarm();
  ASSERT_TRUE(plat::test_clock::step(20));
  EXPECT_FALSE(attention.try_wait());

  // A later arm replaces an earlier one.
  timer.arm(plat::now_ticks() + 100000, &attention);
  timer.arm(plat::now_ticks() + 1, &attention);
  ASSERT_TRUE(plat::test_clock::step(1));
  EXPECT_TRUE(attention.try_wait());
  timer.arm(plat::now_ticks() + 3, &attention);
  timer.stop();
  ASSERT_TRUE(plat::test_clock::step(10));
  EXPECT_FALSE(attention.try_wait());
}

// The client's thread can be released (a network stop) while it arms or
// stops the timer: the timer's lock is still taken, and the release is kept
// for the caller's next wait instead of being swallowed by the lock. A
// pending release wins over a count already there, which tells them apart.
TEST(DhcpLeaseTimer, KeepsAReleaseOfItsCallerForTheCallersNextWait) {
  CWatchdog watchdog(std::chrono::seconds(30), "DhcpLeaseTimer");
  plat::Semaphore attention(0);
  plat::Semaphore other(0);
  dhcp::LeaseTimer timer;
  struct sOperation {
    const char* name;
    std::function<void()> run;
    bool fires;
  };
  const sOperation operations[] = {
      {"arm", [&] { timer.arm(plat::now_ticks() + 2, &attention); }, true},
      {"disarm", [&] { timer.disarm(); }, false},
      {"arm far", [&] { timer.arm(plat::now_ticks() + 100000, &attention); }, false},
      {"stop", [&] { timer.stop(); }, false},
  };
  for (const sOperation& operation : operations) {
    plat::thread_release(plat::thread_self());
    operation.run();
    other.post();
    EXPECT_FALSE(other.timed_wait(plat::now_ticks() + 1000))
        << operation.name << ": the release is kept";
    EXPECT_TRUE(other.try_wait()) << operation.name;
    if (operation.fires) {
      EXPECT_TRUE(attention.timed_wait(plat::now_ticks() + 1000)) << operation.name;
    }
  }
  EXPECT_FALSE(attention.try_wait());
}

}  // namespace
