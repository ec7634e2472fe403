// system_netstack.cpp - the network start-up over the platform's interface
// and DHCP client.
//
// Context and locks: see the header. Depends on: platform/dhcp.h,
// platform/netif.h, platform/kernel.h, platform/lock_hold.h.
#include "system/system_netstack.h"

#include <cstring>
#include <memory>

#include "platform/byte_order.h"
#include "platform/dhcp.h"
#include "platform/lock_hold.h"
#include "platform/netif.h"

namespace {

namespace dhcp = plat::dhcp;
namespace netif = plat::netif;

// Only a do_dhcp that got its ACK sets kBound. dhcp_bind treats the other two states alike: there
// is no lease to lose.
enum class eDhcpState { kNone, kBound, kFailed };

// Lock order is mutex, then wakeMutex: do_dhcp and ForgetLeaseLocked take the second while the
// first is held, so code holding wakeMutex must not ask for mutex.
struct sNetStack {
  plat::Mutex mutex;
  sBootpRecord record;
  bool up = false;
  char hostName[dhcp::kMaxHostNameBytes + 1] = {};
  eDhcpState state = eDhcpState::kNone;
  std::unique_ptr<dhcp::Transport> transport;
  std::unique_ptr<dhcp::Client> client;
  dhcp::LeaseTimer timer;
  plat::Semaphore attention{0};
  // The transport a stop interrupts, and whether waits are stopped; under
  // wakeMutex, which a stop takes without the lock above (an exchange holds
  // that one while it waits).
  plat::Mutex wakeMutex;
  // Not owned: it points at the object held by transport and is null whenever no transport is
  // published.
  dhcp::Transport* waking = nullptr;
  bool stopped = false;
};

sNetStack& Stack() {
  // Never deleted, so the locks and the semaphore outlive static destruction, and references to
  // them stay valid in threads still running at exit.
  static sNetStack* stack = new sNetStack;
  return *stack;
}

void WriteAddress(sBootpRecord* record, size_t offset, uint32_t address) {
  plat::store_be32(record->bytes + offset, address);
}

uint32_t ParseOrZero(const char* text) {
  uint32_t address = 0;
  if (text != nullptr) netif::parse_dotted_quad(text, std::strlen(text), &address);
  return address;
}

// Appends an address option at *at when it fits before the end option.
void PutAddressOption(sBootpRecord* record, size_t* at, uint8_t code, uint32_t address) {
  // Six bytes for the option and one kept back for the end marker, so build_bootp_record can write
  // that marker without a check of its own.
  if (*at + 6 + 1 > kBootpRecordBytes) return;
  record->bytes[*at] = code;
  record->bytes[*at + 1] = 4;
  WriteAddress(record, *at + 2, address);
  *at += 6;
}

// Ends the lease and its timers; the caller holds the lock.
void ForgetLeaseLocked(sNetStack& s) {
  {
    // The pointer is cleared before the transport is destroyed; otherwise dhcp_stop_waits, which
    // does not take the outer lock, could interrupt a deleted object.
    plat::ScopedHold<plat::Mutex> hold(s.wakeMutex);
    s.waking = nullptr;
  }
  s.timer.disarm();
  // The client was constructed on a reference to the transport, so it goes first.
  s.client.reset();
  s.transport.reset();
  // Posts left from the old lease are drained after the timer is disarmed, so they do not count as
  // events of the next one.
  while (s.attention.try_wait()) {
  }
}

}  // namespace

uint32_t bootp_read_address(const sBootpRecord& record, size_t offset) {
  return plat::load_be32(record.bytes + offset);
}

bool bootp_find_option(const sBootpRecord& record, uint8_t code, const uint8_t** data,
                       size_t* length) {
  if (record.bytes[kBootpCookieOffset] == 0) return false;
  size_t i = kBootpOptionsOffset;
  while (i < kBootpRecordBytes) {
    const uint8_t c = record.bytes[i];
    if (c == dhcp::kOptionPad) {
      ++i;
      continue;
    }
    if (c == dhcp::kOptionEnd || i + 1 >= kBootpRecordBytes) return false;
    const size_t n = record.bytes[i + 1];
    // The subtraction cannot wrap, because i + 1 is inside the record here. With i = 570 an option
    // may hold at most 8 bytes; a longer length ends the search.
    if (n > kBootpRecordBytes - i - 2) return false;
    // The first match wins. The data pointer refers into the caller's record and is good only as
    // long as that record; on false both outputs keep their old values.
    if (c == code) {
      *data = record.bytes + i + 2;
      *length = n;
      return true;
    }
    i += 2 + n;
  }
  return false;
}

uint32_t bootp_mask(const sBootpRecord& record) {
  const uint8_t* data = nullptr;
  size_t length = 0;
  if (bootp_find_option(record, dhcp::kOptionSubnetMask, &data, &length) && length == 4) {
    return plat::load_be32(data);
  }
  const uint32_t address = bootp_read_address(record, kBootpYiaddrOffset);
  if ((address & 0x80000000u) == 0) return 0xFF000000u;
  if ((address & 0xC0000000u) == 0x80000000u) return 0xFFFF0000u;
  return 0xFFFFFF00u;
}

bool build_bootp_record(sBootpRecord* record, const char* /*if_name*/, const char* address,
                        const char* mask, const char* broadcast, const char* gateway,
                        const char* server) {
  *record = sBootpRecord{};
  uint32_t yiaddr = 0;
  uint32_t netmask = 0;
  const bool ok = address != nullptr && mask != nullptr &&
                  netif::parse_dotted_quad(address, std::strlen(address), &yiaddr) &&
                  netif::parse_dotted_quad(mask, std::strlen(mask), &netmask);
  if (!ok) yiaddr = 0;
  record->bytes[0] = 2;
  record->bytes[1] = 1;
  record->bytes[2] = 6;
  netif::hardware_address(record->bytes + 28);
  WriteAddress(record, kBootpYiaddrOffset, yiaddr);
  WriteAddress(record, kBootpSiaddrOffset, ParseOrZero(server));
  WriteAddress(record, kBootpGiaddrOffset, ParseOrZero(gateway));
  std::memcpy(record->bytes + kBootpCookieOffset, dhcp::kMagicCookie, sizeof dhcp::kMagicCookie);
  size_t at = kBootpOptionsOffset;
  PutAddressOption(record, &at, dhcp::kOptionSubnetMask, netmask);
  uint32_t broadcastAddress = 0;
  // Without a usable text the option is left out, and init_net then derives the broadcast address.
  // Gateway and DNS options are written even when they are 0.0.0.0.
  if (broadcast != nullptr &&
      netif::parse_dotted_quad(broadcast, std::strlen(broadcast), &broadcastAddress)) {
    PutAddressOption(record, &at, dhcp::kOptionBroadcastAddress, broadcastAddress);
  }
  PutAddressOption(record, &at, dhcp::kOptionRouters, ParseOrZero(gateway));
  PutAddressOption(record, &at, dhcp::kOptionDnsServers, ParseOrZero(server));
  record->bytes[at] = dhcp::kOptionEnd;
  return ok;
}

bool init_net(const char* if_name, const sBootpRecord& record) {
  if (if_name == nullptr || std::strcmp(if_name, netif::kInterfaceName) != 0) return false;
  netif::Ipv4Config config;
  config.address = bootp_read_address(record, kBootpYiaddrOffset);
  config.mask = bootp_mask(record);
  const uint8_t* data = nullptr;
  size_t length = 0;
  if (bootp_find_option(record, dhcp::kOptionBroadcastAddress, &data, &length) && length == 4) {
    config.broadcast = plat::load_be32(data);
  } else {
    config.broadcast = config.address | ~config.mask;
  }
  if (config.address == 0) return false;
  // The gateway of option 3: the default route (one outside the subnet is
  // not reachable and is left out; the interface is up all the same).
  uint32_t gateway = 0;
  // The option may list several routers of four bytes each; the first is used.
  if (bootp_find_option(record, dhcp::kOptionRouters, &data, &length) && length >= 4) {
    gateway = plat::load_be32(data);
  }
  sNetStack& s = Stack();
  plat::ScopedHold<plat::Mutex> hold(s.mutex);
  // The address is set before the link comes up, and a refused address skips the link call.
  if (netif::set_ipv4_config(config) != 0 || netif::set_link_up(true) != 0) return false;
  netif::set_default_gateway(gateway);
  return true;
}

bool init_loopback_interface() { return true; }

void dhcp_set_hostname(const char* name) {
  sNetStack& s = Stack();
  plat::ScopedHold<plat::Mutex> hold(s.mutex);
  s.hostName[0] = '\0';
  if (name == nullptr) return;
  const size_t n = strnlen(name, dhcp::kMaxHostNameBytes);
  std::memcpy(s.hostName, name, n);
  s.hostName[n] = '\0';
}

bool do_dhcp(const char* if_name, sBootpRecord* record) {
  sNetStack& s = Stack();
  plat::ScopedHold<plat::Mutex> hold(s.mutex);
  ForgetLeaseLocked(s);
  // Set in advance, so every early return below leaves the state as failed.
  s.state = eDhcpState::kFailed;
  uint8_t mac[dhcp::kMacBytes];
  if (netif::set_link_up(true) != 0 || netif::hardware_address(mac) != 0) return false;
  s.transport = dhcp::open_transport(if_name);
  if (s.transport == nullptr) return false;
  {
    plat::ScopedHold<plat::Mutex> wake(s.wakeMutex);
    // A stop that came before this transport existed found nothing to interrupt. Flag and pointer
    // are handled under one lock, so either the stop sees the pointer or this line sees the flag.
    if (s.stopped) s.transport->interrupt();
    s.waking = s.transport.get();
  }
  s.client = std::make_unique<dhcp::Client>(*s.transport, mac);
  s.client->set_host_name(s.hostName);
  if (!s.client->acquire()) {
    ForgetLeaseLocked(s);
    return false;
  }
  *record = sBootpRecord{};
  std::memcpy(record->bytes, s.client->lease().reply, kBootpRecordBytes);
  s.state = eDhcpState::kBound;
  // The deadline's post wakes the lease thread, which calls dhcp_bind.
  s.timer.arm(s.client->next_deadline(), &s.attention);
  return true;
}

bool dhcp_bind() {
  sNetStack& s = Stack();
  plat::ScopedHold<plat::Mutex> hold(s.mutex);
  // A stray post ends here, and the lease thread simply waits again. The null check matters after
  // dhcp_shutdown, which drops the client but leaves the state at kBound.
  if (s.state != eDhcpState::kBound || s.client == nullptr) return true;
  if (s.client->attend()) {
    s.timer.arm(s.client->next_deadline(), &s.attention);
    return true;
  }
  // The loss is reported once, since the next call finds kNone. The interface keeps its address
  // until the restarted network thread calls dhcp_halt.
  ForgetLeaseLocked(s);
  s.state = eDhcpState::kNone;
  return false;
}

void dhcp_halt(const char* /*if_name*/) {
  sNetStack& s = Stack();
  plat::ScopedHold<plat::Mutex> hold(s.mutex);
  ForgetLeaseLocked(s);
  s.state = eDhcpState::kNone;
  // Whatever the address came from (a link-local one too), the interface
  // ends down without it.
  netif::clear_ipv4_config();
  netif::set_link_up(false);
  // With the flag down, ConfigureEthernetInterface obtains a new record instead of reusing the
  // stored one, which is not erased here.
  s.up = false;
}

plat::Semaphore& dhcp_attention() { return Stack().attention; }

void read_interface_record(sBootpRecord* out) {
  sNetStack& s = Stack();
  plat::ScopedHold<plat::Mutex> hold(s.mutex);
  *out = s.record;
}

// Record and flag are set under separate holds of the lock. Write the record first, as
// ConfigureEthernetInterface does, so that a reader who sees the flag up finds a record behind it.
void write_interface_record(const sBootpRecord& record) {
  sNetStack& s = Stack();
  plat::ScopedHold<plat::Mutex> hold(s.mutex);
  s.record = record;
}

bool interface_up_flag() {
  sNetStack& s = Stack();
  plat::ScopedHold<plat::Mutex> hold(s.mutex);
  return s.up;
}

void set_interface_up_flag(bool up) {
  sNetStack& s = Stack();
  plat::ScopedHold<plat::Mutex> hold(s.mutex);
  s.up = up;
}

void dhcp_shutdown() {
  sNetStack& s = Stack();
  plat::ScopedHold<plat::Mutex> hold(s.mutex);
  ForgetLeaseLocked(s);
  s.timer.stop();
}

void dhcp_stop_waits() {
  sNetStack& s = Stack();
  plat::ScopedHold<plat::Mutex> hold(s.wakeMutex);
  s.stopped = true;
  // Interrupted with wakeMutex held, which keeps ForgetLeaseLocked from destroying the transport
  // meanwhile.
  if (s.waking != nullptr) s.waking->interrupt();
}

void dhcp_resume_waits() {
  sNetStack& s = Stack();
  plat::ScopedHold<plat::Mutex> hold(s.wakeMutex);
  // Clears the flag only; a transport already interrupted is not revived. StopNetworkThread calls
  // dhcp_shutdown first, so the next do_dhcp opens a new one.
  s.stopped = false;
}
