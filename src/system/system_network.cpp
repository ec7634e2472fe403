// system_network.cpp - the network thread and the DHCP lease thread.
//
// Context and locks: see the header. Depends on: BoundParameterNodes,
// system_netstack, netnames/ipv4ll.h, platform/kernel.h, platform/netif.h,
// platform/ipv4_address.h.
#include "system/system_network.h"

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>

#include "netnames/ipv4ll.h"
#include "parameters/BoundParameterNodes.h"
#include "platform/byte_order.h"
#include "platform/dhcp.h"
#include "platform/ipv4_address.h"
#include "platform/kernel.h"
#include "platform/lock_hold.h"
#include "platform/netif.h"
#include "system/system_log.h"
#include "system/system_netstack.h"

namespace {

constexpr int kNetworkThreadPriority = 15;
constexpr size_t kNetworkThreadStack = 10000;
constexpr const char* kNetworkThreadName = "NV3318 network thread";
constexpr int kLeaseThreadPriority = 8;
constexpr size_t kLeaseThreadStack = 5524;
constexpr const char* kLeaseThreadName = "NV3318 DHCP lease mgt";
constexpr const char* kInterface = "eth0";
constexpr size_t kTextBytes = 16;
constexpr size_t kDomainBytes = 256;

std::atomic<int> g_addressMode{0};

// The network thread's control: its handle, whether a run is in progress,
// the one pending restart, and shut-down.
struct sControl {
  plat::Mutex mutex;
  plat::CondVar ended{mutex};
  plat::thread_handle thread = 0;
  bool running = false;
  bool pending = false;
  bool stopping = false;
  plat::thread_handle leaseThread = 0;
  bool leaseRunning = false;  // until the lease thread's entry returns
  bool leaseStop = false;
};
sControl& Control() {
  static sControl* control = new sControl;
  return *control;
}

// Serialises the interface's set-up (halt, configure, the monitor).
plat::Mutex& InterfaceMutex() {
  static plat::Mutex* mutex = new plat::Mutex;
  return *mutex;
}
bool g_monitorStarted = false;  // under InterfaceMutex()

void SetEthernetActive(bool active) {
  if (HostIfCommunicationEthernetActiveNode != nullptr) {
    HostIfCommunicationEthernetActiveNode->SetAttribute(Value, active);
  }
}

// The MAC of "system/esa" ("%x:%x:%x:%x:%x:%x", the low 8 bits of each
// number). A text that does not hold six hexadecimal numbers, and one that
// names no usable station address (all zero, or a group address), leave the
// interface's own hardware address: false.
bool ParseStationAddress(const std::string& text, uint8_t mac[6]) {
  unsigned int parts[6] = {};
  char tail = '\0';
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x%c", &parts[0], &parts[1], &parts[2], &parts[3],
                  &parts[4], &parts[5], &tail) != 6) {
    return false;
  }
  bool zero = true;
  for (int i = 0; i < 6; ++i) {
    mac[i] = static_cast<uint8_t>(parts[i] & 0xFF);
    zero = zero && mac[i] == 0;
  }
  return !zero && (mac[0] & 1) == 0;
}

// A link-local conflict, on the monitor's thread (which has ended its
// watch): the new address is the network thread's business.
void OnLinkLocalConflict(uintptr_t /*argument*/) { StartNetworkThread(); }

// Stops the monitor once for each start; the interface lock is held.
void StopLinkLocalMonitorLocked() {
  if (!g_monitorStarted) return;
  g_monitorStarted = false;
  ipv4ll_stop_monitor();
}

void FormatAddress(uint32_t address, char* out) {
  plat::netif::format_dotted_quad(address, out, kTextBytes);
}

// At most this much of a setting's text goes into a log line.
constexpr int kLoggedTextChars = 64;

bool ParseAddress(const std::string& text, uint32_t* out) {
  return text.find('\0') == std::string::npos &&
         plat::netif::parse_dotted_quad(text.c_str(), text.size(), out);
}

// The static settings, each text as stored; an optional one that cannot be
// used is passed on as null (the set-up goes on without it).
struct sStaticSettings {
  std::string address, mask, broadcast, gateway, dns;
  const char* broadcastText = nullptr;
  const char* gatewayText = nullptr;
  const char* dnsText = nullptr;
};

void LogUnusableOptional(const char* path, const std::string& value) {
  SystemLog("Network: %s \"%.*s\" cannot be used; going on without it\n", path, kLoggedTextChars,
            value.c_str());
}

// Why an address that is no host's cannot be the instrument's.
const char* AddressClassReason(plat::netif::AddressClass kind) {
  switch (kind) {
    case plat::netif::AddressClass::kThisNetwork:
      return "0/8 holds no host address";
    case plat::netif::AddressClass::kLoopback:
      return "127/8 never leaves the host";
    case plat::netif::AddressClass::kMulticast:
      return "224/4 is multicast";
    case plat::netif::AddressClass::kReserved:
      return "240/4 is reserved";
    case plat::netif::AddressClass::kUnicast:
      break;
  }
  return "";
}

// Why a static set-up cannot be used: the path of the address or mask that
// makes it impossible, its text and, where the text alone does not show
// it, the reason.
struct sUnusable {
  const char* path = nullptr;
  std::string value;
  std::string reason;
};

// Checks the static settings: a set-up that a host on the network can use
// (platform/ipv4_address.h), an address of one host (on 127/8 only in
// loopback mode, where the lease is 127.0.0.1/8 and is published into these
// settings), a mask of a subnet with room for hosts, and an address that is
// neither the network nor the broadcast address of its subnet. Returns
// false with `*unusable` filled when the static set-up is impossible. A
// broadcast address outside the subnet, a gateway outside it and a text
// that is no address are logged and left out.
bool CheckStaticSettings(sStaticSettings* s, sUnusable* unusable) {
  uint32_t address = 0;
  uint32_t mask = 0;
  if (!ParseAddress(s->address, &address)) {
    *unusable = {CommParmsEthernetIpAddressNodePath, s->address, ""};
    return false;
  }
  if (!plat::netif::host_address(address, plat::netif::mode())) {
    *unusable = {CommParmsEthernetIpAddressNodePath, s->address,
                 AddressClassReason(plat::netif::address_class(address))};
    return false;
  }
  if (!ParseAddress(s->mask, &mask)) {
    *unusable = {CommParmsEthernetNetMaskNodePath, s->mask, ""};
    return false;
  }
  if (!plat::netif::usable_mask(mask)) {
    *unusable = {CommParmsEthernetNetMaskNodePath, s->mask, "a mask is ones then zeros, /1 to /30"};
    return false;
  }
  if (!plat::netif::host_in_subnet(address, mask)) {
    const bool network = (address & ~mask) == 0;
    char reason[64];
    std::snprintf(reason, sizeof reason, "the %s address of its /%d subnet",
                  network ? "network" : "broadcast", std::popcount(mask));
    *unusable = {CommParmsEthernetIpAddressNodePath, s->address, reason};
    return false;
  }
  uint32_t broadcast = 0;
  if (ParseAddress(s->broadcast, &broadcast) && (broadcast & mask) == (address & mask)) {
    s->broadcastText = s->broadcast.c_str();
  } else {
    LogUnusableOptional(CommParmsEthernetBroadcastNodePath, s->broadcast);
  }
  uint32_t gateway = 0;
  if (ParseAddress(s->gateway, &gateway) &&
      (gateway == 0 || (gateway & mask) == (address & mask))) {
    s->gatewayText = s->gateway.c_str();
  } else {
    LogUnusableOptional(CommParmsEthernetGatewayNodePath, s->gateway);
  }
  uint32_t dns = 0;
  if (ParseAddress(s->dns, &dns)) {
    s->dnsText = s->dns.c_str();
  } else {
    LogUnusableOptional(CommParmsEthernetDnsServerNodePath, s->dns);
  }
  return true;
}

// One run of the interface set-up; the result, or -1 when disabled.
// `*automatic` tells whether the address came from automatic addressing by
// the settings (only then is it published into the nodes).
//
// A static set-up that cannot work (an address or mask that a host on the
// network cannot use, or a pair the interface refuses) leaves the interface
// down until the next restart, with one log line that names the setting;
// nothing of it reaches the interface.
int ConfigureFromSettings(bool* automatic) {
  plat::ScopedHold<plat::Mutex> hold(InterfaceMutex());
  if (g_addressMode.load() == kAddressModeLinkLocal) StopLinkLocalMonitorLocked();
  dhcp_halt(kInterface);
  if (!BoundBool(CommParmsEthernetEnabledNode)) return -1;

  uint8_t mac[6] = {};
  if (!ParseStationAddress(BoundString(SystemEsaNode), mac)) plat::netif::hardware_address(mac);
  const std::string id = BoundString(CommParmsEthernetIdNode);
  const char* hostName = id.empty() ? nullptr : id.c_str();
  *automatic = BoundBool(CommParmsEthernetAutoAddressNode);
  if (*automatic) {
    return ConfigureEthernetInterface(mac, hostName, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  sStaticSettings settings;
  settings.address = BoundString(CommParmsEthernetIpAddressNode);
  settings.mask = BoundString(CommParmsEthernetNetMaskNode);
  settings.broadcast = BoundString(CommParmsEthernetBroadcastNode);
  settings.gateway = BoundString(CommParmsEthernetGatewayNode);
  settings.dns = BoundString(CommParmsEthernetDnsServerNode);
  sUnusable unusable;
  if (CheckStaticSettings(&settings, &unusable)) {
    const int result =
        ConfigureEthernetInterface(mac, hostName, settings.address.c_str(), settings.mask.c_str(),
                                   settings.broadcastText, settings.gatewayText, settings.dnsText);
    if (result != kConfigureInterfaceFailed) return result;
    SystemLog("Network: the interface refused %s \"%s\" with %s \"%s\"; the interface stays down\n",
              CommParmsEthernetIpAddressNodePath, settings.address.c_str(),
              CommParmsEthernetNetMaskNodePath, settings.mask.c_str());
    dhcp_halt(kInterface);
    return result;
  }
  const std::string reason = unusable.reason.empty() ? "" : " (" + unusable.reason + ")";
  SystemLog(
      "Network: %s \"%.*s\" cannot be used for a static address%s; the interface stays down\n",
      unusable.path, kLoggedTextChars, unusable.value.c_str(), reason.c_str());
  // The set-up is a static one, as if the interface had refused it.
  g_addressMode.store(kAddressModeStatic);
  return kConfigureInterfaceFailed;
}

bool Stopping() {
  sControl& c = Control();
  plat::ScopedHold<plat::Mutex> hold(c.mutex);
  return c.stopping;
}

void RunOnce() {
  SetEthernetActive(false);
  bool automatic = false;
  const int result = ConfigureFromSettings(&automatic);
  if (result < 0) return;  // disabled: the interface stays down
  // A stop cut the set-up short: nothing is published or started.
  if (Stopping()) return;
  if (automatic) PublishNetworkConfiguration();
  SetEthernetActive(result == kConfigureOk);
}

bool LeaseStopRequested() {
  sControl& c = Control();
  plat::ScopedHold<plat::Mutex> hold(c.mutex);
  return c.leaseStop;
}

// The lease thread: a lost lease is a restart for the network thread. The
// stop is looked at before each wait too: a lease lost during the stop
// drains the post meant to end that wait.
void DhcpLeaseThreadMain(uintptr_t /*data*/) {
  sControl& c = Control();
  while (!LeaseStopRequested()) {
    dhcp_attention().wait();  // false when released: the stop is looked at
    if (LeaseStopRequested()) break;
    if (dhcp_bind()) continue;
    if (g_addressMode.load() == kAddressModeDhcp) StartNetworkThread();
  }
  plat::ScopedHold<plat::Mutex> hold(c.mutex);
  c.leaseRunning = false;
  c.ended.broadcast();
}

// Makes the lease thread once.
void StartDhcpLeaseThread() {
  sControl& c = Control();
  plat::thread_handle made = 0;
  {
    plat::ScopedHold<plat::Mutex> hold(c.mutex);
    if (c.leaseThread != 0 || c.stopping) return;
    c.leaseStop = false;
    c.leaseThread = plat::thread_create(kLeaseThreadPriority, &DhcpLeaseThreadMain, 0,
                                        kLeaseThreadName, kLeaseThreadStack);
    made = c.leaseThread;
    c.leaseRunning = made != 0;
  }
  if (made != 0) plat::thread_resume(made);
}

}  // namespace

int EthernetAddressMode() { return g_addressMode.load(); }

int ConfigureEthernetInterface(const uint8_t mac[6], const char* hostName, const char* address,
                               const char* mask, const char* broadcast, const char* gateway,
                               const char* dnsServer) {
  if (plat::netif::set_hardware_address(mac) != 0) return kConfigureHardwareAddressFailed;
  if (!interface_up_flag()) {
    sBootpRecord record;
    if (address != nullptr) {
      g_addressMode.store(kAddressModeStatic);
      // A record without an address would take the interface down for
      // good: refused before the interface is touched.
      if (!build_bootp_record(&record, kInterface, address, mask, broadcast, gateway, dnsServer)) {
        return kConfigureInterfaceFailed;
      }
    } else {
      g_addressMode.store(kAddressModeDhcp);
      dhcp_set_hostname(hostName);
      if (!do_dhcp(kInterface, &record)) {
        SystemLog("No DHCP server answered on eth0: claiming a link-local address (169.254/16)\n");
        g_addressMode.store(kAddressModeLinkLocal);
        const uint32_t claimed = plat::netif::from_network_order(ipv4ll_claim_address(mac));
        char text[kTextBytes];
        FormatAddress(claimed, text);
        if (claimed != 0 && ipv4ll_start_monitor(&OnLinkLocalConflict) == kIpv4llStarted) {
          g_monitorStarted = true;
        }
        build_bootp_record(&record, kInterface, text, "255.255.0.0", "169.254.255.255", "0.0.0.0",
                           "0.0.0.0");
      }
    }
    write_interface_record(record);
    set_interface_up_flag(true);
  }
  sBootpRecord record;
  read_interface_record(&record);
  if (!init_net(kInterface, record)) return kConfigureInterfaceFailed;
  if (g_addressMode.load() == kAddressModeDhcp) StartDhcpLeaseThread();
  init_loopback_interface();
  return kConfigureOk;
}

void ReadInterfaceConfiguration(char address[16], char mask[16], char broadcast[16],
                                char gateway[16], char dnsServer[16], char domain[256]) {
  sBootpRecord record;
  read_interface_record(&record);
  const uint32_t yiaddr = bootp_read_address(record, kBootpYiaddrOffset);
  const uint32_t netmask = bootp_mask(record);
  FormatAddress(yiaddr, address);
  FormatAddress(netmask, mask);
  FormatAddress(~netmask | yiaddr, broadcast);
  // Gateway and DNS server come from the options that name them (RFC 2132
  // 3.5 and 3.8): giaddr is a relay agent and siaddr the next server.
  uint32_t router = 0;
  uint32_t dns = 0;
  const uint8_t* data = nullptr;
  size_t length = 0;
  if (bootp_find_option(record, plat::dhcp::kOptionRouters, &data, &length) && length >= 4) {
    router = plat::load_be32(data);
  }
  if (bootp_find_option(record, plat::dhcp::kOptionDnsServers, &data, &length) && length >= 4) {
    dns = plat::load_be32(data);
  }
  FormatAddress(router, gateway);
  FormatAddress(dns, dnsServer);
  if (bootp_find_option(record, plat::dhcp::kOptionDomainName, &data, &length) && length > 0) {
    size_t kept = 0;
    while (kept < length && kept < kDomainBytes - 1 && data[kept] != 0) ++kept;
    std::memcpy(domain, data, kept);
    domain[kept] = '\0';
  } else {
    std::snprintf(domain, kDomainBytes, "%s", "local");
  }
}

void ServingAddress(char address[16]) {
  if (plat::netif::mode() == plat::netif::Mode::kLoopback) {
    std::snprintf(address, kTextBytes, "%s", "127.0.0.1");
    return;
  }
  sBootpRecord record;
  read_interface_record(&record);
  FormatAddress(bootp_read_address(record, kBootpYiaddrOffset), address);
}

void PublishNetworkConfiguration() {
  char address[kTextBytes] = {};
  char mask[kTextBytes] = {};
  char broadcast[kTextBytes] = {};
  char gateway[kTextBytes] = {};
  char dns[kTextBytes] = {};
  char domain[kDomainBytes] = {};
  ReadInterfaceConfiguration(address, mask, broadcast, gateway, dns, domain);
  CParameterNode* nodes[] = {CommParmsEthernetIpAddressNode, CommParmsEthernetNetMaskNode,
                             CommParmsEthernetBroadcastNode, CommParmsEthernetGatewayNode,
                             CommParmsEthernetDnsServerNode, CommParmsEthernetDomainNode};
  const char* texts[] = {address, mask, broadcast, gateway, dns, domain};
  for (size_t i = 0; i < sizeof nodes / sizeof nodes[0]; ++i) {
    if (nodes[i] != nullptr) nodes[i]->SetAttribute(Value, std::string(texts[i]));
  }
}

size_t CopyInterfaceRecord(uint8_t* out, size_t size) {
  if (!interface_up_flag() || size < kBootpRecordBytes) return 0;
  sBootpRecord record;
  read_interface_record(&record);
  std::memcpy(out, record.bytes, kBootpRecordBytes);
  return kBootpRecordBytes;
}

void NetworkThreadMain(uintptr_t /*data*/) {
  sControl& c = Control();
  for (;;) {
    RunOnce();
    plat::ScopedHold<plat::Mutex> hold(c.mutex);
    if (c.pending && !c.stopping) {
      c.pending = false;
      continue;
    }
    c.pending = false;
    c.running = false;
    c.ended.broadcast();
    return;
  }
}

void StartNetworkThread() {
  sControl& c = Control();
  plat::thread_handle previous = 0;
  plat::thread_handle made = 0;
  {
    plat::ScopedHold<plat::Mutex> hold(c.mutex);
    if (c.stopping) return;
    if (c.running) {
      c.pending = true;
      return;
    }
    // The previous thread has ended its run; its record is freed before a
    // new one is made.
    previous = c.thread;
    c.thread = 0;
    c.running = true;
    c.pending = false;
  }
  if (previous != 0) plat::thread_delete(previous);
  made = plat::thread_create(kNetworkThreadPriority, &NetworkThreadMain, 0, kNetworkThreadName,
                             kNetworkThreadStack);
  {
    plat::ScopedHold<plat::Mutex> hold(c.mutex);
    c.thread = made;
    if (made == 0) {
      c.running = false;
      c.ended.broadcast();
    }
  }
  if (made != 0) plat::thread_resume(made);
}

void WaitForNetworkThreadIdle() {
  sControl& c = Control();
  plat::ScopedHold<plat::Mutex> hold(c.mutex);
  while (c.running) c.ended.wait();
}

void BeginNetworkStop() {
  sControl& c = Control();
  plat::thread_handle lease = 0;
  {
    plat::ScopedHold<plat::Mutex> hold(c.mutex);
    c.stopping = true;
    c.pending = false;
    c.leaseStop = true;
    if (c.leaseRunning) lease = c.leaseThread;
  }
  // Every wait of the set-up and of a renewal ends now.
  dhcp_stop_waits();
  ipv4ll_cancel_claims();
  if (lease != 0) {
    // Out of its wait whatever it waits for (a post could be drained by a
    // lease that is being lost at this moment).
    plat::thread_release(lease);
    dhcp_attention().post();
  }
}

bool StopNetworkThread(plat::tick_t bound) {
  BeginNetworkStop();
  sControl& c = Control();
  plat::thread_handle network = 0;
  plat::thread_handle lease = 0;
  {
    const plat::tick_t now = plat::now_ticks();
    const plat::tick_t deadline =
        bound > kNetworkStopForever - now ? kNetworkStopForever : now + bound;
    plat::ScopedHold<plat::Mutex> hold(c.mutex);
    while (c.running || c.leaseRunning) {
      if (deadline == kNetworkStopForever) {
        c.ended.wait();
      } else if (!c.ended.timed_wait(deadline) && plat::now_ticks() >= deadline) {
        // Left running: the process ends without deleting them.
        return false;
      }
    }
    network = c.thread;
    c.thread = 0;
    lease = c.leaseThread;
    c.leaseThread = 0;
  }
  if (network != 0) plat::thread_delete(network);
  if (lease != 0) plat::thread_delete(lease);
  {
    plat::ScopedHold<plat::Mutex> hold(InterfaceMutex());
    StopLinkLocalMonitorLocked();
  }
  dhcp_shutdown();
  dhcp_resume_waits();
  ipv4ll_allow_claims();
  plat::ScopedHold<plat::Mutex> hold(c.mutex);
  c.stopping = false;
  c.leaseStop = false;
  return true;
}
