// system_network_test.cpp - the network thread and the DHCP lease thread in
// loopback mode: the simulated interface, a scripted DHCP server in memory
// and the simulated segment for the link-local claim, on manual kernel
// ticks: the test steps the ticks from one deadline of the threads to the
// next until what it waits for has happened, so lease times and claim waits
// take no real time and nothing sleeps. The module tests, whose NetBIOS name
// server waits in sockets against the clock, keep a shortened real tick.
//
// What is guarded: the interface record's options walk and the record built
// from static texts; the six address nodes published from options 1, 3, 6
// and 15 (not from giaddr/siaddr); the link-local fallback and its texts; static
// addressing leaving the nodes alone; static settings that cannot be set up
// leaving the interface down without touching the nodes (a text
// that is no address, an address no host can have, the network or broadcast
// address of its subnet, a mask that leaves no subnet with room for hosts),
// and an unusable broadcast, gateway or DNS server left out, each logged
// with its node and text; the published loopback lease taken as static
// settings in loopback mode; a disabled interface left down; the
// MAC of "system/esa" and the host name sent to the server; restarts that
// arrive during a run merging into one more run; a lease lost by a NAK or by
// the server's silence, and a link-local conflict, each ending in a new run
// that publishes the new address; a stop ending the network thread's and
// the lease thread's waits (DHCP discovery, a defended link-local claim, a
// renewal nobody answers) at once; no module started once shut-down began,
// and a stop cut short publishing nothing.
#include "system/system_network.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "DhcpReplies.h"
#include "ParamNames.h"
#include "ScopedFactoryTree.h"
#include "SteppedCall.h"
#include "TestWatchdog.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CLogger.h"
#include "platform/byte_order.h"
#include "platform/dhcp.h"
#include "platform/kernel.h"
#include "platform/link.h"
#include "platform/netif.h"
#include "system/system_modules.h"
#include "system/system_netstack.h"

namespace NV3318::test {
namespace {

namespace dhcp = plat::dhcp;
namespace netif = plat::netif;
using Replies = std::vector<std::vector<uint8_t>>;

constexpr uint32_t kServer = 0x0A4D0001u;  // 10.77.0.1
constexpr uint32_t kFirst = 0x0A4D0032u;   // 10.77.0.50
constexpr uint32_t kSecond = 0x0A4D0033u;  // 10.77.0.51

std::string Text(CParameterNode* node) { return node->GetStringAttribute(Value); }

bool Active() {
  bool value = false;
  HostIfCommunicationEthernetActiveNode->GetAttribute(Value, value);
  return value;
}

using nvtest::MakeDhcpReply;

dhcp::Reply LeaseOf(uint32_t address, uint32_t seconds = 3600) {
  dhcp::Reply r;
  r.yiaddr = address;
  r.server_id = kServer;
  r.has_mask = true;
  r.mask = 0xFFFFFF00u;
  r.has_lease = true;
  r.lease_seconds = seconds;
  return r;
}

// Records every change of "ethernet_active".
std::mutex g_activeMutex;
std::vector<bool> g_activeChanges;
void RecordActive(CParameterNode* node, int32_t event, void*) {
  if (event != 0) return;
  bool value = false;
  node->GetAttribute(Value, value);
  std::lock_guard<std::mutex> lock(g_activeMutex);
  g_activeChanges.push_back(value);
}

// Stepped ticks a test waits for one thing at most: far above a run that
// ends in a link-local claim after ten defended candidates.
constexpr plat::tick_t kStepLimit = plat::ms_to_ticks(30 * 60 * 1000);

class NetworkThread : public ::testing::Test {
 protected:
  explicit NetworkThread(bool manual = true) : m_manual(manual) {}

  void SetUp() override {
    ASSERT_TRUE(m_tree.Loaded());
    ASSERT_EQ(0, netif::set_mode(netif::Mode::kLoopback));
    netif::reset_simulated_interface();
    if (m_manual) {
      plat::test_clock::enable();
    } else {
      plat::set_tick_microseconds(100);
    }
    m_threads = plat::thread_count();
    {
      std::lock_guard<std::mutex> lock(g_activeMutex);
      g_activeChanges.clear();
    }
    HostIfCommunicationEthernetActiveNode->Subscribe(&RecordActive, nullptr);
  }

  void TearDown() override {
    OnKernelThread([] { StopNetworkThread(); });
    dhcp::set_simulated_server(nullptr);
    netif::reset_simulated_interface();
    plat::test_clock::disable();
    plat::set_tick_microseconds(plat::kDefaultTickMicroseconds);
    EXPECT_EQ(m_threads, plat::thread_count()) << "a thread was left behind";
  }

  // A scripted server; it records the requests it sees.
  void Serve(std::function<void(const dhcp::RequestView&, Replies*)> script) {
    dhcp::set_simulated_server([this, script](const uint8_t* m, size_t n, uint32_t, Replies* out) {
      dhcp::RequestView view;
      if (!dhcp::decode_request(m, n, &view)) return;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.push_back(view);
      }
      script(view, out);
    });
  }

  // Offers and acknowledges `lease` to everybody.
  void ServeLease(dhcp::Reply lease) {
    Serve([lease](const dhcp::RequestView& r, Replies* out) {
      out->push_back(MakeDhcpReply(r,
                                   r.type == dhcp::MessageType::kDiscover
                                       ? dhcp::MessageType::kOffer
                                       : dhcp::MessageType::kAck,
                                   lease));
    });
  }

  size_t Discovers() {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto& r : m_seen) n += r.type == dhcp::MessageType::kDiscover ? 1 : 0;
    return n;
  }

  void Run() {
    StartNetworkThread();
    AwaitIdle();
  }

  // Runs `call` to its end: on a kernel thread under stepped ticks, or on
  // the test's thread.
  void OnKernelThread(std::function<void()> call) {
    if (!m_manual) {
      call();
      return;
    }
    nvtest::SteppedCall stepped(std::move(call));
    ASSERT_TRUE(stepped.StepToEnd(kStepLimit)) << "the call did not end";
  }

  // Until the network thread has ended its run (and any restart).
  void AwaitIdle() {
    OnKernelThread([] { WaitForNetworkThreadIdle(); });
  }

  // Until `condition` holds: stepped, or polled one tick apart (bounded by
  // the watchdog).
  template <typename Condition>
  void Await(Condition condition) {
    if (m_manual) {
      ASSERT_TRUE(nvtest::StepUntil(condition, kStepLimit)) << "it did not happen";
      return;
    }
    while (!condition()) plat::delay(1);
  }

  // Until the address node shows `text` and the interface is active.
  void AwaitAddress(const std::string& text) {
    Await([&] { return Text(CommParmsEthernetIpAddressNode) == text && Active(); });
  }

  static std::vector<bool> ActiveChanges() {
    std::lock_guard<std::mutex> lock(g_activeMutex);
    return g_activeChanges;
  }

  CWatchdog m_watchdog{std::chrono::seconds(90), "system_network_test"};
  const bool m_manual;
  ScopedFactoryTree m_tree;
  size_t m_threads = 0;
  std::mutex m_mutex;
  std::vector<dhcp::RequestView> m_seen;
};

TEST_F(NetworkThread, DefaultServerInMemoryGivesTheLoopbackAddress) {
  Run();
  EXPECT_TRUE(Active());
  EXPECT_EQ(kAddressModeDhcp, EthernetAddressMode());
  EXPECT_EQ("127.0.0.1", Text(CommParmsEthernetIpAddressNode));
  EXPECT_EQ("255.0.0.0", Text(CommParmsEthernetNetMaskNode));
  EXPECT_EQ("127.255.255.255", Text(CommParmsEthernetBroadcastNode));
  EXPECT_EQ("0.0.0.0", Text(CommParmsEthernetGatewayNode));
  EXPECT_EQ("0.0.0.0", Text(CommParmsEthernetDnsServerNode));
  EXPECT_EQ("local", Text(CommParmsEthernetDomainNode));
  netif::Ipv4Config config;
  ASSERT_EQ(0, netif::ipv4_config(&config));
  EXPECT_EQ(0x7F000001u, config.address);
}

// One DHCP lease and the six texts published from it.
struct sPublishCase {
  const char* name;
  dhcp::Reply lease;
  const char* address;
  const char* mask;
  const char* broadcast;
  const char* gateway;
  const char* dns;
  const char* domain;
};
void PrintTo(const sPublishCase& row, std::ostream* out) { *out << row.name; }

dhcp::Reply WithDomain(dhcp::Reply r, const char* domain) {
  r.has_domain = true;
  std::snprintf(r.domain, sizeof r.domain, "%s", domain);
  return r;
}
dhcp::Reply WithRouterAndDns(dhcp::Reply r) {
  r.router = 0x0A4D00FEu;
  r.dns = 0x0A4D0035u;
  // A next server and a relay agent that are neither gateway nor DNS server.
  r.siaddr = 0x0A4D0009u;
  r.giaddr = 0x0A4D0008u;
  return r;
}
dhcp::Reply WithoutMask(dhcp::Reply r) {
  r.has_mask = false;
  return r;
}
dhcp::Reply WithBroadcastOption(dhcp::Reply r) {
  r.has_broadcast = true;
  r.broadcast = 0x0A4D00FFu;
  return r;
}

class NetworkPublish : public NetworkThread, public ::testing::WithParamInterface<sPublishCase> {};

TEST_P(NetworkPublish, NodesShowTheLease) {
  const sPublishCase& row = GetParam();
  ServeLease(row.lease);
  Run();
  EXPECT_TRUE(Active());
  EXPECT_EQ(row.address, Text(CommParmsEthernetIpAddressNode));
  EXPECT_EQ(row.mask, Text(CommParmsEthernetNetMaskNode));
  EXPECT_EQ(row.broadcast, Text(CommParmsEthernetBroadcastNode));
  EXPECT_EQ(row.gateway, Text(CommParmsEthernetGatewayNode));
  EXPECT_EQ(row.dns, Text(CommParmsEthernetDnsServerNode));
  EXPECT_EQ(row.domain, Text(CommParmsEthernetDomainNode));
  // The gateway the nodes show is the interface's default route.
  uint32_t gateway = 0;
  ASSERT_EQ(0, netif::default_gateway(&gateway));
  char text[16];
  netif::format_dotted_quad(gateway, text, sizeof text);
  EXPECT_EQ(row.gateway, std::string(text));
}

INSTANTIATE_TEST_SUITE_P(
    Leases, NetworkPublish,
    ::testing::Values(sPublishCase{"plain", LeaseOf(kFirst), "10.77.0.50", "255.255.255.0",
                                   "10.77.0.255", "0.0.0.0", "0.0.0.0", "local"},
                      sPublishCase{"domain_ab", WithDomain(LeaseOf(kFirst), "ab"), "10.77.0.50",
                                   "255.255.255.0", "10.77.0.255", "0.0.0.0", "0.0.0.0", "ab"},
                      sPublishCase{"gateway_and_dns_from_options",
                                   WithRouterAndDns(LeaseOf(kFirst)), "10.77.0.50", "255.255.255.0",
                                   "10.77.0.255", "10.77.0.254", "10.77.0.53", "local"},
                      sPublishCase{"no_mask_gives_the_class_mask", WithoutMask(LeaseOf(kFirst)),
                                   "10.77.0.50", "255.0.0.0", "10.255.255.255", "0.0.0.0",
                                   "0.0.0.0", "local"},
                      sPublishCase{"broadcast_follows_the_mask",
                                   WithBroadcastOption(LeaseOf(kFirst)), "10.77.0.50",
                                   "255.255.255.0", "10.77.0.255", "0.0.0.0", "0.0.0.0", "local"}),
    nvtest::ByCaseName{});

// The interface's record as the texts read it: the options walk (pads,
// the end, a first cookie byte 0 that hides the options, an option running
// past the record) and the record built from static texts.
struct sRecordCase {
  const char* name;
  std::vector<uint8_t> options;  // from byte 240 on
  uint8_t cookie0;
  const char* mask;
  const char* gateway;
  const char* domain;
};
void PrintTo(const sRecordCase& row, std::ostream* out) { *out << row.name; }
class InterfaceRecord : public ::testing::TestWithParam<sRecordCase> {};

TEST_P(InterfaceRecord, TextsFollowTheOptionsWalk) {
  const sRecordCase& row = GetParam();
  sBootpRecord record;
  plat::store_be32(record.bytes + kBootpYiaddrOffset, 0x0A4D0032u);  // 10.77.0.50
  plat::store_be32(record.bytes + kBootpGiaddrOffset, 0x0A4D0008u);  // a relay: not the gateway
  plat::store_be32(record.bytes + kBootpSiaddrOffset, 0x0A4D0009u);  // next server: not DNS
  std::memcpy(record.bytes + kBootpCookieOffset, dhcp::kMagicCookie, 4);
  record.bytes[kBootpCookieOffset] = row.cookie0;
  std::memcpy(record.bytes + kBootpOptionsOffset, row.options.data(), row.options.size());
  write_interface_record(record);
  char address[16], mask[16], broadcast[16], gateway[16], dns[16], domain[256];
  ReadInterfaceConfiguration(address, mask, broadcast, gateway, dns, domain);
  EXPECT_STREQ("10.77.0.50", address);
  EXPECT_STREQ(row.mask, mask);
  EXPECT_STREQ(row.gateway, gateway);
  EXPECT_STREQ("0.0.0.0", dns);
  EXPECT_STREQ(row.domain, domain);
}

std::vector<uint8_t> RunningPastTheRecord() {
  // Pads up to the last two bytes, then option 15 claiming 200 bytes.
  std::vector<uint8_t> o(kBootpRecordBytes - kBootpOptionsOffset, 0);
  o[o.size() - 2] = 15;
  o[o.size() - 1] = 200;
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Walks, InterfaceRecord,
    ::testing::Values(sRecordCase{"mask_router_domain",
                                  {1, 4, 255, 255, 255, 0, 3, 4, 10, 77, 0, 254, 15, 2, 'a', 'b',
                                   255},
                                  99,
                                  "255.255.255.0",
                                  "10.77.0.254",
                                  "ab"},
                      sRecordCase{"pads_before_the_options",
                                  {0, 0, 0, 1, 4, 255, 255, 0, 0, 15, 3, 'l', 'a', 'b', 255},
                                  99,
                                  "255.255.0.0",
                                  "0.0.0.0",
                                  "lab"},
                      sRecordCase{"nothing_after_the_end",
                                  {255, 1, 4, 255, 255, 255, 0, 15, 1, 'x'},
                                  99,
                                  "255.0.0.0",
                                  "0.0.0.0",
                                  "local"},
                      sRecordCase{"first_cookie_byte_zero_hides_the_options",
                                  {1, 4, 255, 255, 255, 0, 15, 2, 'a', 'b', 255},
                                  0,
                                  "255.0.0.0",
                                  "0.0.0.0",
                                  "local"},
                      sRecordCase{"option_past_the_record", RunningPastTheRecord(), 99, "255.0.0.0",
                                  "0.0.0.0", "local"}),
    nvtest::ByCaseName{});

TEST(InterfaceRecordBuilt, StaticTextsGoIntoTheFieldsAndOptions) {
  sBootpRecord record;
  ASSERT_TRUE(build_bootp_record(&record, "eth0", "10.1.2.3", "255.255.0.0", "10.1.255.255",
                                 "10.1.0.1", "10.1.0.53"));
  EXPECT_EQ(0x0A010203u, bootp_read_address(record, kBootpYiaddrOffset));
  EXPECT_EQ(0x0A010001u, bootp_read_address(record, kBootpGiaddrOffset));
  EXPECT_EQ(0x0A010035u, bootp_read_address(record, kBootpSiaddrOffset));
  EXPECT_EQ(0, std::memcmp(record.bytes + kBootpCookieOffset, dhcp::kMagicCookie, 4));
  EXPECT_EQ(0xFFFF0000u, bootp_mask(record));
  const uint8_t* data = nullptr;
  size_t length = 0;
  ASSERT_TRUE(bootp_find_option(record, dhcp::kOptionDnsServers, &data, &length));
  ASSERT_EQ(4u, length);
  EXPECT_EQ(0x0A010035u, plat::load_be32(data));

  // An address or mask that is not a dotted quad: no address.
  EXPECT_FALSE(
      build_bootp_record(&record, "eth0", "10.1.2", "255.255.0.0", nullptr, nullptr, nullptr));
  EXPECT_EQ(0u, bootp_read_address(record, kBootpYiaddrOffset));
  EXPECT_FALSE(init_net("eth0", record));
}

TEST_F(NetworkThread, NoServerFallsBackToALinkLocalAddress) {
  Serve([](const dhcp::RequestView&, Replies*) {});
  Run();
  EXPECT_TRUE(Active());
  EXPECT_EQ(kAddressModeLinkLocal, EthernetAddressMode());
  const std::string address = Text(CommParmsEthernetIpAddressNode);
  EXPECT_EQ(0u, address.rfind("169.254.", 0)) << address;
  EXPECT_EQ("255.255.0.0", Text(CommParmsEthernetNetMaskNode));
  EXPECT_EQ("169.254.255.255", Text(CommParmsEthernetBroadcastNode));
  EXPECT_EQ("0.0.0.0", Text(CommParmsEthernetGatewayNode));
  EXPECT_EQ("0.0.0.0", Text(CommParmsEthernetDnsServerNode));
  EXPECT_EQ("local", Text(CommParmsEthernetDomainNode));
  netif::Ipv4Config config;
  ASSERT_EQ(0, netif::ipv4_config(&config));
  EXPECT_EQ(0xFFFF0000u, config.mask);
}

TEST_F(NetworkThread, StaticAddressingLeavesTheNodesAndConfiguresTheInterface) {
  CommParmsEthernetAutoAddressNode->SetAttribute(Value, false);
  CommParmsEthernetIpAddressNode->SetAttribute(Value, std::string("10.1.2.3"));
  CommParmsEthernetNetMaskNode->SetAttribute(Value, std::string("255.255.0.0"));
  CommParmsEthernetBroadcastNode->SetAttribute(Value, std::string("10.1.255.255"));
  CommParmsEthernetGatewayNode->SetAttribute(Value, std::string("10.1.0.1"));
  CommParmsEthernetDomainNode->SetAttribute(Value, std::string("lab"));
  Run();
  EXPECT_TRUE(Active());
  EXPECT_EQ(kAddressModeStatic, EthernetAddressMode());
  EXPECT_EQ(0u, Discovers());
  netif::Ipv4Config config;
  ASSERT_EQ(0, netif::ipv4_config(&config));
  EXPECT_EQ(0x0A010203u, config.address);
  EXPECT_EQ(0xFFFF0000u, config.mask);
  EXPECT_EQ(0x0A01FFFFu, config.broadcast);
  EXPECT_EQ("10.1.2.3", Text(CommParmsEthernetIpAddressNode));
  EXPECT_EQ("10.1.0.1", Text(CommParmsEthernetGatewayNode));
  EXPECT_EQ("lab", Text(CommParmsEthernetDomainNode));
}

// Static settings that are partly or wholly unusable. An address or mask
// that cannot be set up leaves the interface down until the next run (no
// automatic addressing; "ethernet_active" false) and every node as it was;
// an unusable broadcast, gateway or DNS server is left out and the static
// address kept. Either way one log line names the node and its text.
struct sStaticCase {
  const char* name;
  const char* address;
  const char* mask;
  const char* broadcast;
  const char* gateway;
  const char* dns;
  bool down;              // the set-up cannot be used: the interface stays down
  const char* logged;     // what the log line holds
  uint32_t broadcastSet;  // the interface's broadcast address (static runs)
  uint32_t gatewaySet;    // its default route (static runs)
};
void PrintTo(const sStaticCase& row, std::ostream* out) { *out << row.name; }

std::string LogText() {
  const std::unique_ptr<char[]> copy(Logger.CopyBuffer());
  return copy.get();
}

constexpr const char* kStaysDown = "; the interface stays down";

class NetworkStatic : public NetworkThread, public ::testing::WithParamInterface<sStaticCase> {};

TEST_P(NetworkStatic, UnusableSettingsLeaveTheInterfaceDown) {
  const sStaticCase& row = GetParam();
  CommParmsEthernetAutoAddressNode->SetAttribute(Value, false);
  CParameterNode* nodes[] = {CommParmsEthernetIpAddressNode, CommParmsEthernetNetMaskNode,
                             CommParmsEthernetBroadcastNode, CommParmsEthernetGatewayNode,
                             CommParmsEthernetDnsServerNode, CommParmsEthernetDomainNode};
  const char* texts[] = {row.address, row.mask, row.broadcast, row.gateway, row.dns, "lab"};
  for (size_t i = 0; i < 6; ++i) nodes[i]->SetAttribute(Value, std::string(texts[i]));
  Run();
  EXPECT_EQ(!row.down, Active());
  netif::Ipv4Config config;
  ASSERT_EQ(0, netif::ipv4_config(&config));
  uint32_t gateway = 1;
  ASSERT_EQ(0, netif::default_gateway(&gateway));
  if (row.down) {
    EXPECT_EQ(kAddressModeStatic, EthernetAddressMode()) << "no automatic addressing";
    EXPECT_EQ(0u, config.address);
    bool up = true;
    ASSERT_EQ(0, netif::link_up(&up));
    EXPECT_FALSE(up);
    EXPECT_EQ(0u, CopyInterfaceRecord(nullptr, 0));
  } else {
    EXPECT_EQ(kAddressModeStatic, EthernetAddressMode());
    EXPECT_EQ(0x0A010203u, config.address);
    EXPECT_EQ(0xFFFF0000u, config.mask);
    EXPECT_EQ(row.broadcastSet, config.broadcast);
    EXPECT_EQ(row.gatewaySet, gateway);
  }
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(texts[i], Text(nodes[i])) << "nothing is published";
  bool automatic = true;
  CommParmsEthernetAutoAddressNode->GetAttribute(Value, automatic);
  EXPECT_FALSE(automatic) << "the settings keep static addressing";
  const std::string log = LogText();
  const size_t at = log.rfind(row.logged);
  ASSERT_NE(std::string::npos, at) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_EQ(row.down, line.find(kStaysDown) != std::string::npos) << line;

  // The next run tries the static set-up again; usable settings take.
  for (size_t i = 0; i < 5; ++i) {
    const char* good[] = {"10.1.2.3", "255.255.0.0", "10.1.255.255", "10.1.0.1", "10.1.0.53"};
    nodes[i]->SetAttribute(Value, std::string(good[i]));
  }
  Run();
  EXPECT_TRUE(Active());
  EXPECT_EQ(kAddressModeStatic, EthernetAddressMode());
  ASSERT_EQ(0, netif::ipv4_config(&config));
  EXPECT_EQ(0x0A010203u, config.address);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, NetworkStatic,
    ::testing::Values(
        sStaticCase{"address_text", "hello", "255.255.0.0", "10.1.255.255", "10.1.0.1", "0.0.0.0",
                    true, "comm_parms/ethernet/ip_address \"hello\" cannot be used", 0, 0},
        sStaticCase{"address_out_of_range", "300.1.1.1", "255.255.0.0", "10.1.255.255", "10.1.0.1",
                    "0.0.0.0", true, "comm_parms/ethernet/ip_address \"300.1.1.1\"", 0, 0},
        sStaticCase{"address_zero", "0.0.0.0", "255.255.0.0", "10.1.255.255", "10.1.0.1", "0.0.0.0",
                    true, "comm_parms/ethernet/ip_address \"0.0.0.0\"", 0, 0},
        sStaticCase{"mask_text", "10.1.2.3", "hello", "10.1.255.255", "10.1.0.1", "0.0.0.0", true,
                    "comm_parms/ethernet/net_mask \"hello\"", 0, 0},
        sStaticCase{"mask_not_a_prefix", "10.1.2.3", "255.0.255.0", "10.1.255.255", "10.1.0.1",
                    "0.0.0.0", true, "comm_parms/ethernet/net_mask \"255.0.255.0\"", 0, 0},
        // Addresses no host on a link can have, and masks that leave no
        // subnet with room for hosts.
        sStaticCase{"address_limited_broadcast", "255.255.255.255", "255.255.0.0", "10.1.255.255",
                    "10.1.0.1", "0.0.0.0", true,
                    "comm_parms/ethernet/ip_address \"255.255.255.255\" cannot be used", 0, 0},
        sStaticCase{"address_reserved", "240.0.0.1", "255.255.0.0", "10.1.255.255", "10.1.0.1",
                    "0.0.0.0", true, "comm_parms/ethernet/ip_address \"240.0.0.1\"", 0, 0},
        sStaticCase{"address_multicast", "224.0.0.5", "255.255.0.0", "10.1.255.255", "10.1.0.1",
                    "0.0.0.0", true, "comm_parms/ethernet/ip_address \"224.0.0.5\"", 0, 0},
        sStaticCase{"address_this_network", "0.0.0.1", "255.255.0.0", "10.1.255.255", "10.1.0.1",
                    "0.0.0.0", true, "comm_parms/ethernet/ip_address \"0.0.0.1\"", 0, 0},
        sStaticCase{"address_subnet_broadcast", "10.1.255.255", "255.255.0.0", "10.1.255.255",
                    "10.1.0.1", "0.0.0.0", true,
                    "comm_parms/ethernet/ip_address \"10.1.255.255\" cannot be used for a static "
                    "address (the broadcast address of its /16 subnet)",
                    0, 0},
        sStaticCase{"address_subnet_network", "10.1.0.0", "255.255.0.0", "10.1.255.255", "10.1.0.1",
                    "0.0.0.0", true,
                    "comm_parms/ethernet/ip_address \"10.1.0.0\" cannot be used for a static "
                    "address (the network address of its /16 subnet)",
                    0, 0},
        sStaticCase{"mask_slash_0", "10.1.2.3", "0.0.0.0", "10.1.255.255", "10.1.0.1", "0.0.0.0",
                    true, "comm_parms/ethernet/net_mask \"0.0.0.0\"", 0, 0},
        sStaticCase{"mask_slash_31", "10.1.2.3", "255.255.255.254", "10.1.2.3", "0.0.0.0",
                    "0.0.0.0", true, "comm_parms/ethernet/net_mask \"255.255.255.254\"", 0, 0},
        sStaticCase{"mask_slash_32", "10.1.2.3", "255.255.255.255", "10.1.2.3", "0.0.0.0",
                    "0.0.0.0", true, "comm_parms/ethernet/net_mask \"255.255.255.255\"", 0, 0},
        sStaticCase{"gateway_text", "10.1.2.3", "255.255.0.0", "10.1.255.255", "999.9.9.9",
                    "0.0.0.0", false,
                    "comm_parms/ethernet/gateway \"999.9.9.9\" cannot be used; going on without it",
                    0x0A01FFFFu, 0},
        sStaticCase{"gateway_outside_the_subnet", "10.1.2.3", "255.255.0.0", "10.1.255.255",
                    "10.9.0.1", "0.0.0.0", false, "comm_parms/ethernet/gateway \"10.9.0.1\"",
                    0x0A01FFFFu, 0},
        sStaticCase{"broadcast_text", "10.1.2.3", "255.255.0.0", "hello", "10.1.0.1", "0.0.0.0",
                    false, "comm_parms/ethernet/broadcast \"hello\"", 0x0A01FFFFu, 0x0A010001u},
        sStaticCase{"broadcast_outside_the_subnet", "10.1.2.3", "255.255.0.0", "10.2.255.255",
                    "10.1.0.1", "0.0.0.0", false, "comm_parms/ethernet/broadcast \"10.2.255.255\"",
                    0x0A01FFFFu, 0x0A010001u},
        sStaticCase{"dns_text", "10.1.2.3", "255.255.0.0", "10.1.255.255", "10.1.0.1", "dns", false,
                    "comm_parms/ethernet/dns_server \"dns\"", 0x0A01FFFFu, 0x0A010001u}),
    nvtest::ByCaseName{});

// In loopback mode the lease is 127.0.0.1/8 and is published into the
// settings: switched to static addressing (AUTO OFF), those settings
// configure the interface as they are.
TEST_F(NetworkThread, LoopbackModeTakesItsPublishedLeaseAsStaticSettings) {
  Run();
  ASSERT_EQ("127.0.0.1", Text(CommParmsEthernetIpAddressNode));
  CommParmsEthernetAutoAddressNode->SetAttribute(Value, false);
  constexpr const char* kMark = "-- the static run --";
  Logger.Printf("%s\n", kMark);
  Run();
  EXPECT_TRUE(Active());
  EXPECT_EQ(kAddressModeStatic, EthernetAddressMode());
  netif::Ipv4Config config;
  ASSERT_EQ(0, netif::ipv4_config(&config));
  EXPECT_EQ(0x7F000001u, config.address);
  EXPECT_EQ(0xFF000000u, config.mask);
  const std::string log = LogText();
  const size_t at = log.rfind(kMark);
  ASSERT_NE(std::string::npos, at) << log;
  EXPECT_EQ(std::string::npos, log.find(kStaysDown, at)) << log.substr(at);
}

TEST_F(NetworkThread, DisabledInterfaceIsLeftDown) {
  Run();
  ASSERT_TRUE(Active());
  CommParmsEthernetEnabledNode->SetAttribute(Value, false);
  Run();
  EXPECT_FALSE(Active());
  netif::Ipv4Config config;
  ASSERT_EQ(0, netif::ipv4_config(&config));
  EXPECT_EQ(0u, config.address);
  bool up = true;
  ASSERT_EQ(0, netif::link_up(&up));
  EXPECT_FALSE(up);
  EXPECT_EQ(0u, CopyInterfaceRecord(nullptr, 0));
}

// "system/esa" and the hardware address the interface ends with.
struct sEsaCase {
  const char* esa;
  bool applied;
  uint8_t mac[6];
};

void PrintTo(const sEsaCase& c, std::ostream* os) { *os << "\"" << c.esa << "\""; }
class NetworkEsa : public NetworkThread, public ::testing::WithParamInterface<sEsaCase> {};

TEST_P(NetworkEsa, MacFromTheStationAddress) {
  SystemEsaNode->SetAttribute(Value, std::string(GetParam().esa));
  Run();
  uint8_t mac[6];
  ASSERT_EQ(0, netif::hardware_address(mac));
  const uint8_t* expected = GetParam().applied ? GetParam().mac : netif::kSimulatedDefaultMac;
  EXPECT_EQ(0, std::memcmp(expected, mac, 6)) << GetParam().esa;
  EXPECT_TRUE(Active());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, NetworkEsa,
    ::testing::Values(sEsaCase{"02:50:c2:1a:2b:3c", true, {0x02, 0x50, 0xC2, 0x1A, 0x2B, 0x3C}},
                      sEsaCase{"2:3:4:5:6:107", true, {0x02, 0x03, 0x04, 0x05, 0x06, 0x07}},
                      sEsaCase{"00:00:00:00:00:00", false, {}},
                      sEsaCase{"01:00:5e:00:00:01", false, {}},
                      sEsaCase{"02:50:c2:1a:2b", false, {}}, sEsaCase{"not a MAC", false, {}}),
    nvtest::ByPrintout{});

TEST_F(NetworkThread, HostNameGoesToTheServerCutToSixtyCharacters) {
  ServeLease(LeaseOf(kFirst));
  const std::string longName(70, 'n');
  const struct {
    std::string id;
    std::string sent;
  } rows[] = {{"bench-7", "bench-7"}, {"", ""}, {longName, longName.substr(0, 60)}};
  for (const auto& row : rows) {
    CommParmsEthernetIdNode->SetAttribute(Value, row.id);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_seen.clear();
    }
    Run();
    std::lock_guard<std::mutex> lock(m_mutex);
    ASSERT_FALSE(m_seen.empty());
    for (const auto& request : m_seen) EXPECT_EQ(row.sent, request.host_name) << row.id;
  }
}

TEST_F(NetworkThread, RestartsDuringARunMergeIntoOneMoreRun) {
  std::mutex gateMutex;
  std::condition_variable gateChanged;
  bool open = false;
  bool arrived = false;
  bool left = false;  // the network thread runs again (counted by the kernel)
  Serve([&](const dhcp::RequestView& r, Replies* out) {
    if (r.type == dhcp::MessageType::kDiscover) {
      {
        std::unique_lock<std::mutex> lock(gateMutex);
        arrived = true;
        gateChanged.notify_all();
        // The network thread waits for the test here, outside the kernel
        // (declared once `arrived` is seen, so no settled state misses it).
        plat::OutsideWait outside;
        gateChanged.wait(lock, [&] { return open; });
      }
      std::lock_guard<std::mutex> lock(gateMutex);
      left = true;
      gateChanged.notify_all();
    }
    out->push_back(MakeDhcpReply(r,
                                 r.type == dhcp::MessageType::kDiscover ? dhcp::MessageType::kOffer
                                                                        : dhcp::MessageType::kAck,
                                 LeaseOf(kFirst)));
  });
  StartNetworkThread();
  Await([&] {
    std::lock_guard<std::mutex> lock(gateMutex);
    return arrived;
  });
  // The first run is in its DHCP exchange: three restarts arrive.
  StartNetworkThread();
  StartNetworkThread();
  StartNetworkThread();
  {
    std::unique_lock<std::mutex> lock(gateMutex);
    open = true;
    gateChanged.notify_all();
    gateChanged.wait(lock, [&] { return left; });
  }
  AwaitIdle();
  EXPECT_EQ(2u, Discovers());
  EXPECT_TRUE(Active());
  // Each run goes through down: false, true, false, true.
  EXPECT_EQ((std::vector<bool>{true, false, true}), ActiveChanges());
}

TEST_F(NetworkThread, NakToARenewalEndsInANewLeaseThatIsPublished) {
  std::atomic<int> leases{0};
  Serve([&leases](const dhcp::RequestView& r, Replies* out) {
    const uint32_t address = leases.load() == 0 ? kFirst : kSecond;
    if (r.type == dhcp::MessageType::kDiscover) {
      out->push_back(MakeDhcpReply(r, dhcp::MessageType::kOffer, LeaseOf(address, 60)));
    } else if (r.ciaddr != 0) {  // a renewal
      out->push_back(MakeDhcpReply(r, dhcp::MessageType::kNak, dhcp::Reply{}));
      leases.store(1);
    } else {
      out->push_back(MakeDhcpReply(r, dhcp::MessageType::kAck, LeaseOf(address, 60)));
    }
  });
  Run();
  ASSERT_EQ("10.77.0.50", Text(CommParmsEthernetIpAddressNode));
  // T1 comes after 30 lease seconds (3000 short ticks): NAK, new lease.
  AwaitAddress("10.77.0.51");
  AwaitIdle();
  netif::Ipv4Config config;
  ASSERT_EQ(0, netif::ipv4_config(&config));
  EXPECT_EQ(kSecond, config.address);
  const std::vector<bool> changes = ActiveChanges();
  ASSERT_GE(changes.size(), 3u);
  EXPECT_FALSE(changes[changes.size() - 2]);  // the modules were stopped in between
  EXPECT_TRUE(changes.back());
}

TEST_F(NetworkThread, ServerGoneEndsInALinkLocalAddressThatIsPublished) {
  std::atomic<bool> gone{false};
  Serve([&gone](const dhcp::RequestView& r, Replies* out) {
    if (gone.load()) return;
    out->push_back(MakeDhcpReply(r,
                                 r.type == dhcp::MessageType::kDiscover ? dhcp::MessageType::kOffer
                                                                        : dhcp::MessageType::kAck,
                                 LeaseOf(kFirst, 20)));
  });
  Run();
  ASSERT_EQ("10.77.0.50", Text(CommParmsEthernetIpAddressNode));
  gone.store(true);
  // Expiry after 20 lease seconds, then DHCP fails and the claim runs.
  Await([] { return EthernetAddressMode() == kAddressModeLinkLocal && Active(); });
  AwaitIdle();
  const std::string address = Text(CommParmsEthernetIpAddressNode);
  EXPECT_EQ(0u, address.rfind("169.254.", 0)) << address;
  EXPECT_EQ("255.255.0.0", Text(CommParmsEthernetNetMaskNode));
}

TEST_F(NetworkThread, LinkLocalConflictIsAFullRunOnTheNetworkThread) {
  Serve([](const dhcp::RequestView&, Replies*) {});
  Run();
  ASSERT_EQ(kAddressModeLinkLocal, EthernetAddressMode());
  const size_t runs = ActiveChanges().size();
  uint32_t claimed = 0;
  ASSERT_TRUE(netif::parse_dotted_quad(Text(CommParmsEthernetIpAddressNode).c_str(), 15, &claimed));

  // Another host announces the address (RFC 3927 §2.5).
  const uint8_t other[6] = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};
  uint8_t frame[42] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::memcpy(frame + 6, other, 6);
  const uint8_t arp[] = {0x08, 0x06, 0, 1, 8, 0, 6, 4, 0, 1};
  std::memcpy(frame + 12, arp, sizeof arp);
  std::memcpy(frame + 22, other, 6);
  plat::store_be32(frame + 28, claimed);
  plat::store_be32(frame + 38, claimed);
  ASSERT_EQ(42, plat::link::segment_send(frame, sizeof frame));

  // A new run: down, DHCP tried again, a new claim, up.
  Await([&] { return ActiveChanges().size() >= runs + 2; });
  AwaitIdle();
  EXPECT_TRUE(Active());
  EXPECT_EQ(kAddressModeLinkLocal, EthernetAddressMode());
  EXPECT_EQ(2u * static_cast<size_t>(dhcp::kAttempts), Discovers());
}

// A stop ends the wait the network thread or the lease thread is in, so
// that both are waited for within the shut-down's bound (30 ticks). Once
// the wait has begun the ticks move only as far as the stop's own bound:
// the wait itself lasts seconds to hours, and only the stop can end it.
enum class eStopWait { kDiscovery, kDefendedClaim, kRenewal };
struct sStopCase {
  const char* label;
  eStopWait wait;
};
void PrintTo(const sStopCase& c, std::ostream* os) { *os << c.label; }

class NetworkStop : public NetworkThread, public ::testing::WithParamInterface<sStopCase> {
 protected:
  void TearDown() override {
    if (m_station > 0) plat::link::segment_detach(m_station);
    NetworkThread::TearDown();
  }

  // A station that owns every link-local address: each probe (an ARP
  // request from 0.0.0.0) is answered with a reply that claims the address.
  void DefendEveryAddress() {
    m_station = plat::link::segment_attach([this](const uint8_t* frame, size_t length) {
      const uint8_t arpRequest[] = {0x08, 0x06, 0, 1, 8, 0, 6, 4, 0, 1};
      if (length < 42 || std::memcmp(frame + 12, arpRequest, sizeof arpRequest) != 0) return;
      if (plat::load_be32(frame + 28) != 0 || frame[38] != 169 || frame[39] != 254) return;
      const uint8_t own[6] = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};
      uint8_t reply[42];
      std::memcpy(reply, frame + 6, 6);
      std::memcpy(reply + 6, own, 6);
      std::memcpy(reply + 12, arpRequest, sizeof arpRequest);
      reply[21] = 2;
      std::memcpy(reply + 22, own, 6);
      std::memcpy(reply + 28, frame + 38, 4);
      std::memcpy(reply + 32, frame + 22, 6);
      std::memset(reply + 38, 0, 4);
      plat::link::segment_send(reply, sizeof reply);
      m_defended.fetch_add(1);
    });
    ASSERT_GT(m_station, 0);
  }

  int m_station = 0;
  std::atomic<int> m_defended{0};
};

TEST_P(NetworkStop, EndsTheWaitInProgressWithinTheBound) {
  const sStopCase& c = GetParam();
  switch (c.wait) {
    case eStopWait::kDiscovery:
      Serve([](const dhcp::RequestView&, Replies*) {});
      StartNetworkThread();
      Await([&] { return Discovers() > 0; });
      break;
    case eStopWait::kDefendedClaim:
      Serve([](const dhcp::RequestView&, Replies*) {});
      DefendEveryAddress();
      StartNetworkThread();
      // Past ten lost candidates each probe waits 6000 ticks.
      Await([&] { return m_defended.load() > 10; });
      break;
    case eStopWait::kRenewal: {
      Serve([](const dhcp::RequestView& r, Replies* out) {
        if (r.ciaddr != 0) return;  // renewals are not answered
        out->push_back(MakeDhcpReply(r,
                                     r.type == dhcp::MessageType::kDiscover
                                         ? dhcp::MessageType::kOffer
                                         : dhcp::MessageType::kAck,
                                     LeaseOf(kFirst, 200)));
      });
      Run();
      ASSERT_EQ("10.77.0.50", Text(CommParmsEthernetIpAddressNode));
      // At T1 (100 lease seconds, 1 s here) the lease thread sends a
      // renewal and waits for its answer.
      Await([&] {
        std::lock_guard<std::mutex> lock(m_mutex);
        return !m_seen.empty() && m_seen.back().ciaddr != 0;
      });
      break;
    }
  }
  // The stop gives up at its own bound (the earliest deadline there is).
  bool ended = false;
  OnKernelThread([&] { ended = StopNetworkThread(plat::ms_to_ticks(300)); });
  EXPECT_TRUE(ended) << "the network or lease thread was still waiting";
  // A run cut short publishes nothing: the interface is not reported up.
  if (c.wait != eStopWait::kRenewal) {
    EXPECT_FALSE(Active());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, NetworkStop,
    ::testing::Values(sStopCase{"DhcpDiscoveryNobodyAnswers", eStopWait::kDiscovery},
                      sStopCase{"LinkLocalClaimEveryAddressDefended", eStopWait::kDefendedClaim},
                      sStopCase{"LeaseRenewalNobodyAnswers", eStopWait::kRenewal}),
    [](const ::testing::TestParamInfo<sStopCase>& info) { return info.param.label; });

// The module routines of the network: the enable node restarts the network
// thread; the NetBIOS name server follows "ethernet_active", its enable node
// and the host name.
std::vector<bool> g_nbnsChanges;  // under g_activeMutex
void RecordNbns(CParameterNode* node, int32_t event, void*) {
  if (event != 0) return;
  bool value = false;
  node->GetAttribute(Value, value);
  std::lock_guard<std::mutex> lock(g_activeMutex);
  g_nbnsChanges.push_back(value);
}

class NetworkModules : public NetworkThread {
 protected:
  NetworkModules() : NetworkThread(false) {}

  void SetUp() override {
    NetworkThread::SetUp();
    {
      std::lock_guard<std::mutex> lock(g_activeMutex);
      g_nbnsChanges.clear();
    }
    HostIfCommunicationNbnsActiveNode->SetAttribute(Value, false);
    CommParmsEthernetEnabledNode->Subscribe(&OnEthernetEnabledChanged, nullptr);
    HostIfCommunicationEthernetActiveNode->Subscribe(&OnEthernetActiveChanged, nullptr);
    CommParmsNbnsEnabledNode->Subscribe(&UpdateNbns, nullptr);
    CommParmsEthernetIdNode->Subscribe(&UpdateNbns, nullptr);
    CommParmsEthernetDomainNode->Subscribe(&UpdateNbns, nullptr);
    HostIfCommunicationNbnsActiveNode->Subscribe(&RecordNbns, nullptr);
  }
  void TearDown() override {
    StopNetworkThread();
    HostIfCommunicationEthernetActiveNode->SetAttribute(Value, false);  // as shut-down does
    EXPECT_FALSE(NbnsActive());
    NetworkThread::TearDown();
  }
  static bool NbnsActive() {
    bool value = false;
    HostIfCommunicationNbnsActiveNode->GetAttribute(Value, value);
    return value;
  }
  static std::vector<bool> NbnsChanges() {
    std::lock_guard<std::mutex> lock(g_activeMutex);
    return g_nbnsChanges;
  }
};

TEST_F(NetworkModules, EnableNodeRestartsTheNetworkThread) {
  Run();
  ASSERT_TRUE(Active());
  CommParmsEthernetEnabledNode->SetAttribute(Value, false);
  AwaitIdle();
  EXPECT_FALSE(Active());
  EXPECT_FALSE(NbnsActive());
  bool up = true;
  ASSERT_EQ(0, netif::link_up(&up));
  EXPECT_FALSE(up);
  CommParmsEthernetEnabledNode->SetAttribute(Value, true);
  AwaitIdle();
  EXPECT_TRUE(Active());
}

TEST_F(NetworkModules, NbnsFollowsTheInterfaceItsEnableNodeAndTheHostName) {
  CommParmsNbnsEnabledNode->SetAttribute(Value, true);
  EXPECT_TRUE(NbnsChanges().empty());  // no interface yet: nothing started
  Run();
  EXPECT_TRUE(NbnsActive());
  CommParmsEthernetIdNode->SetAttribute(Value, std::string("bench-7"));
  EXPECT_TRUE(NbnsActive());
  CommParmsNbnsEnabledNode->SetAttribute(Value, false);
  EXPECT_FALSE(NbnsActive());
  // Started, restarted for the new name (stopped first), stopped.
  EXPECT_EQ((std::vector<bool>{true, false, true, false}), NbnsChanges());
}

// A lease lost and replaced: the NetBIOS name server is started again on
// the new address (the modules follow "ethernet_active" down and up).
TEST_F(NetworkModules, NewLeaseAfterANakRestartsNbns) {
  std::atomic<int> leases{0};
  Serve([&leases](const dhcp::RequestView& r, Replies* out) {
    const uint32_t address = leases.load() == 0 ? kFirst : kSecond;
    if (r.type == dhcp::MessageType::kDiscover) {
      out->push_back(MakeDhcpReply(r, dhcp::MessageType::kOffer, LeaseOf(address, 60)));
    } else if (r.ciaddr != 0) {
      out->push_back(MakeDhcpReply(r, dhcp::MessageType::kNak, dhcp::Reply{}));
      leases.store(1);
    } else {
      out->push_back(MakeDhcpReply(r, dhcp::MessageType::kAck, LeaseOf(address, 60)));
    }
  });
  Run();
  ASSERT_TRUE(NbnsActive());
  AwaitAddress("10.77.0.51");
  AwaitIdle();
  EXPECT_TRUE(NbnsActive());
  EXPECT_EQ((std::vector<bool>{true, false, true}), NbnsChanges());
}

// Once shut-down has begun the routines stop what runs and start nothing:
// the interface coming up again (a run that was under way) starts no name
// server.
TEST_F(NetworkModules, ShutDownStopsTheNameServerAndStartsNoneAgain) {
  CommParmsNbnsEnabledNode->SetAttribute(Value, true);
  Run();
  ASSERT_TRUE(NbnsActive());
  SetModulesShuttingDown(true);
  HostIfCommunicationEthernetActiveNode->SetAttribute(Value, false);
  HostIfCommunicationEthernetActiveNode->SetAttribute(Value, true);
  CommParmsEthernetIdNode->SetAttribute(Value, std::string("bench-8"));
  EXPECT_FALSE(NbnsActive());
  EXPECT_EQ((std::vector<bool>{true, false}), NbnsChanges());
  SetModulesShuttingDown(false);
}

}  // namespace
}  // namespace NV3318::test
