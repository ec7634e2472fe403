// netnames/nbns_state.cpp - the name server's module state: its
// configuration and clock, its debug log, the reset and set-up its thread
// performs (addresses from the interface's record, texts, own names), and
// the reading of addresses.
//
// Context: the server thread, and the callers of nbns_start and nbns_stop
// for the configuration (written only while no server thread runs).
// Depends on: nbns_internal.h, nbns_log.h, nbns_packet.h, platform/kernel.h,
// platform/net.h.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "netnames/nbns_internal.h"
#include "netnames/nbns_log.h"
#include "netnames/nbns_packet.h"
#include "platform/kernel.h"

namespace {

constexpr uint32_t kLoopbackNetmask = 0xFF000000u;  // 255.0.0.0
constexpr size_t kInterfaceRecordBytes = 580;       // the network support's BOOTP record
constexpr size_t kBootpAddressOffset = 16;          // yiaddr (RFC 951)
constexpr size_t kBootpCookieOffset = 236;          // the magic cookie (RFC 2132 §2)
constexpr size_t kBootpOptionsOffset = 240;
constexpr uint8_t kOptionPad = 0;
constexpr uint8_t kOptionSubnetMask = 1;
constexpr uint8_t kOptionEnd = 255;

// The monotonic clock and plat::net::poll: the clock of a running instrument.
class monotonic_clock final : public nbns_clock {
 public:
  uint64_t now_ms() override { return plat::monotonic_us() / 1000; }
  int wait(plat::net::PollEntry* entries, size_t count, int64_t timeout_ms) override {
    return plat::net::poll(entries, count, timeout_ms);
  }
};

monotonic_clock g_monotonic_clock;
nbns_server_state g_state;
nbns_config g_active_config;  // written only while no server thread runs

}  // namespace

nbns_server_state& nbns_state() { return g_state; }
const nbns_config& nbns_active_config() { return g_active_config; }
void nbns_use_config(const nbns_config& config) { g_active_config = config; }

nbns_clock& nbns_time() {
  return g_active_config.clock != nullptr ? *g_active_config.clock : g_monotonic_clock;
}
uint64_t nbns_now_ms() { return nbns_time().now_ms(); }
uint64_t nbns_now_seconds() { return nbns_time().now_ms() / 1000; }

// Writes one log line of a level to the sink or the diagnostic console.
void nbns_debug_log(int level, const char* format, ...) {
  const nbns_config& config = g_active_config;
  if (level > config.debug_level) return;
  char line[1536];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (config.log_sink) {
    config.log_sink(line);
  } else {
    std::fputs(line, stderr);
    std::fflush(stderr);
  }
}

// Resets everything the thread owns (all but the texts given to nbns_start).
void nbns_reset_state() {
  nbns_server_state& s = g_state;
  s.quit_flag.store(false);
  s.done_flag.store(false);
  s.myname[0] = '\0';
  s.server_string[0] = '\0';
  s.my_ip_text[0] = '\0';
  s.host_text[0] = '\0';
  s.my_ip = s.netmask = s.bcast_ip = 0;
  name_table_clear(s.names);
  s.num_good_sends = s.num_good_receives = 0;
  s.last_from_ip = 0;
  s.last_from_port = 0;
  s.reg_trn_id = s.release_trn_id = kNbnsFirstTransactionId;
  s.reg_hook_count = 0;
  s.last_reg_time = s.last_browse_time = 0;
  s.browsed = false;
  s.first_browse = true;
  s.announce_interval = 1;
  s.datagram_id = 0;
}

// Reads the address and mask of a BOOTP-layout record within its length.
bool read_interface_record(const uint8_t* record, size_t length, uint32_t* address,
                           uint32_t* netmask) {
  if (length < kBootpAddressOffset + 4) return false;
  *address = plat::load_be32(record + kBootpAddressOffset);
  *netmask = 0;
  if (*address == 0) return false;
  if (length <= kBootpCookieOffset || record[kBootpCookieOffset] == 0) return true;
  size_t at = kBootpOptionsOffset;
  while (at < length) {
    const uint8_t tag = record[at];
    if (tag == kOptionEnd) break;
    if (tag == kOptionPad) {
      ++at;
      continue;
    }
    if (at + 1 >= length) break;
    const size_t size = record[at + 1];
    if (at + 2 + size > length) break;
    if (tag == kOptionSubnetMask && size >= 4) *netmask = plat::load_be32(record + at + 2);
    at += 2 + size;
  }
  return true;
}

// The interface's address and mask: from its record, or the loopback's.
bool nbns_read_interface(uint32_t* address, uint32_t* netmask) {
  const nbns_config& config = g_active_config;
  if (config.read_interface_record) {
    uint8_t record[kInterfaceRecordBytes] = {};
    size_t length = config.read_interface_record(record, sizeof record);
    if (length > sizeof record) length = sizeof record;
    return length > 0 && read_interface_record(record, length, address, netmask);
  }
  const uint32_t bound = config.bind_address_set ? config.bind_address : plat::net::bind_address();
  if (bound == plat::net::kAnyAddress) return false;
  *address = bound;
  *netmask = kLoopbackNetmask;
  return true;
}

// Sets up the texts, addresses and own names (thread steps 3 to 14).
void nbns_setup_names(uint32_t address, uint32_t netmask) {
  nbns_server_state& s = g_state;
  const uint64_t now = nbns_now_seconds();
  char text[kNbnsIpTextBytes];
  format_ipv4(address, s.my_ip_text, sizeof s.my_ip_text);
  nbns_debug_log(1, "ruvo Debug - Setting hostname to: %s\n", s.my_ip_text);
  s.my_ip = parse_ipv4_address(s.my_ip_text);
  format_ipv4(s.my_ip, text, sizeof text);
  nbns_debug_log(1, "ruvo Debug - Using IP %s\n", text);
  s.netmask = netmask;
  format_ipv4(s.netmask, text, sizeof text);
  nbns_debug_log(1, "ruvo Debug - Using Netmask IP %s\n", text);
  s.bcast_ip = address | ~netmask;
  format_ipv4(s.bcast_ip, text, sizeof text);
  nbns_debug_log(1, "ruvo Debug - Using Broadcast IP %s\n", text);
  copy_string_bounded(s.myname, s.cfg_host, kNbnsNameChars);
  nbns_debug_log(1, "ruvo Debug - Using Hostname %s\n", s.myname);

  // The workgroup, without looking for an existing record.
  const int group = name_table_take(s.names);
  if (group >= 0) {
    name_record& record = s.names.records[group];
    copy_string_bounded(record.name, s.cfg_workgroup, kNbnsNameChars);
    record.type = kNameTypeWorkgroupRecord;
    record.is_group = true;
    record.source = kSourceSelf;
    record.valid = true;
    record.start_time = now;
  }
  copy_string_bounded(s.server_string, s.cfg_comment, kNbnsCommentChars);
  nbns_debug_log(1, "ruvo Debug - Using Comment string %s\n", s.server_string);

  size_t dot = 0;
  while (s.my_ip_text[dot] != '\0' && s.my_ip_text[dot] != '.') ++dot;
  copy_string_bounded(s.host_text, s.my_ip_text, dot);
  if (s.myname[0] == '\0') copy_string_bounded(s.myname, s.host_text, kNbnsNameChars);
  format_ipv4(s.my_ip, text, sizeof text);
  nbns_debug_log(1, "Using IP %s  ", text);
  format_ipv4(s.bcast_ip, text, sizeof text);
  nbns_debug_log(1, "broadcast %s  ", text);
  format_ipv4(s.netmask, text, sizeof text);
  nbns_debug_log(1, "netmask %s\n", text);

  for (uint8_t type : {kNameTypeServer, kNameTypeWorkstation, kNameTypeMessenger}) {
    name_table_add(s.names, s.myname, type, s.my_ip, now);
  }
  for (uint8_t type : {kNameTypeServer, kNameTypeWorkstation}) {
    if (name_table_find(s.names, "__VORNA__", type, true, now) >= 0) continue;
    const int index = name_table_take(s.names);
    if (index < 0) continue;
    name_record& record = s.names.records[index];
    copy_string_bounded(record.name, "__VORNA__", kNbnsNameChars);
    record.type = type;
    record.ip = s.my_ip;
    record.source = kSourceSelf;
    record.valid = true;
    record.start_time = now;
  }
  // The workgroup record holds the broadcast address, own names the address.
  for (name_record& record : s.names.records) {
    if (record.valid && record.ip == 0) record.ip = record.is_group ? s.bcast_ip : s.my_ip;
  }
}

// Parses a dotted quad; other texts fall back to the own address text.
uint32_t parse_ipv4_address(const char* text) {
  uint32_t address = 0;
  if (text != nullptr && text[0] >= '0' && text[0] <= '9') {
    return parse_dotted_quad(text, &address) ? address : 0;
  }
  const char* own = nbns_state().my_ip_text;
  if (own[0] >= '0' && own[0] <= '9' && parse_dotted_quad(own, &address)) return address;
  return 0;
}
