// netnames/nbns_browse.cpp - the browse step of the name server: for each
// group name of its table (its workgroup) it finds the group's master
// browser with name queries for GROUP<1D> (for the workgroup "*": the
// browser group name <01>, then a node-status query of the answering node,
// which names the workgroup) and announces the host to the group with a
// host announcement on the datagram service (RFC 1002 §4.4.2). Also the
// two query clients, which serve every other packet while they wait.
//
// Context: the server thread (do_browse_hook runs in the main loop).
// Depends on: nbns_internal.h, nbns_packet.h, nbns_log.h.
// Limits: a query blocks the main loop for up to 750 ms (broadcast) or 15 s
// (directed), a node-status query up to 20 s, each ended early by a stop.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "netnames/nbns_internal.h"
#include "netnames/nbns_log.h"
#include "netnames/nbns_packet.h"

namespace {

constexpr char kBrowserGroupName[] = "\x01\x02__MSBROWSE__\x02";  // with type 0x01
constexpr uint16_t kQueryIdModulus = 32767;
constexpr uint16_t kStatusIdModulus = 10000;
constexpr uint16_t kIdStep = 45;
constexpr int kQueryRetries = 2;        // a name query goes out three times at most
constexpr int kStatusQueryRetries = 3;  // a node-status query four times

// Transaction counters of the query clients: they keep counting across restarts.
uint16_t g_query_trn_id = kNbnsFirstQueryId;
uint16_t g_status_trn_id = kNbnsFirstStatusQueryId;

// The time stamp of the browse log lines: "YYYY/MM/DD HH:MM:SS" (UTC).
void time_stamp(char* out, size_t size) {
  using namespace std::chrono;
  const int64_t seconds =
      duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
  const int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const int64_t second_of_day = seconds - days * 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  std::snprintf(out, size, "%04lld/%02lld/%02lld %02lld:%02lld:%02lld",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(second_of_day / 3600),
                static_cast<long long>(second_of_day / 60 % 60),
                static_cast<long long>(second_of_day % 60));
}

bool quitting() { return nbns_state().quit_flag.load(); }

}  // namespace

// The browse step over every group record.
void do_browse_hook() {
  nbns_server_state& s = nbns_state();
  s.last_browse_time = nbns_now_seconds();
  s.browsed = true;
  char stamp[96];
  char text[kNbnsIpTextBytes];
  for (size_t i = 0; i < kNbnsNameTableSize && !quitting(); ++i) {
    name_record& record = s.names.records[i];
    if (!record.valid || !record.is_group) continue;
    const bool known_before = record.found_master;
    if (record.found_master) {
      send_host_announcement(static_cast<int>(i), s.myname, s.server_string);
      uint32_t master = 0;
      if (send_name_query(record.name, kNameTypeMasterBrowser, true, record.master_ip, &master,
                          construct_reply) != 0) {
        record.master_ip = master;
      } else {
        record.found_master = false;
        time_stamp(stamp, sizeof stamp);
        format_ipv4(record.master_ip, text, sizeof text);
        nbns_debug_log(2, "%s Master browser at %s failed to respond\n", stamp, text);
      }
    }
    if (record.found_master) continue;

    const bool any_group = record.name[0] == '*';
    const char* searched = any_group ? kBrowserGroupName : record.name;
    const uint8_t type = any_group ? kNameTypeBrowserGroup : kNameTypeMasterBrowser;
    char searched_copy[kNbnsNameChars + 1];
    copy_string_bounded(searched_copy, searched, kNbnsNameChars);
    uint32_t master = 0;
    bool found = false;
    if (send_name_query(searched_copy, type, true, record.ip, &master, construct_reply) != 0) {
      if (any_group) {
        char group[kNbnsNameChars + 1] = {};
        send_status_query(searched_copy, kNameTypeBrowserGroup, master, construct_reply, group);
        if (group[0] != '\0') copy_string_bounded(record.name, group, kNbnsNameChars);
        found = record.name[0] != '*';
      } else {
        found = true;
      }
    }
    record.found_master = found;
    time_stamp(stamp, sizeof stamp);
    if (found) {
      record.master_ip = master;
      format_ipv4(master, text, sizeof text);
      nbns_debug_log(1, "%s New master browser for %s at %s\n", stamp, record.name, text);
      record.announce_count = 0;
      send_host_announcement(static_cast<int>(i), s.myname, s.server_string);
    } else {
      format_ipv4(record.ip, text, sizeof text);
      nbns_debug_log(known_before || s.first_browse ? 1 : 2,
                     "%s Failed to find a master browser for %s using %s\n", stamp, record.name,
                     text);
    }
  }
  s.first_browse = false;
}

// Announces the host to a group on its turn (its first call, then every
// second call).
void send_host_announcement(int index, const char* name, char* comment) {
  nbns_server_state& s = nbns_state();
  const nbns_config& config = nbns_active_config();
  name_record& record = s.names.records[index];
  ++record.announce_count;
  if (record.announce_count % s.announce_interval != 0) return;
  if (s.announce_interval < 2) s.announce_interval = 2;
  char text[kNbnsIpTextBytes];
  format_ipv4(record.ip, text, sizeof text);
  nbns_debug_log(2, "Sending host announcement to %s for group %s\n", text, record.name);
  if (std::strlen(comment) > kNbnsAnnouncedComment) comment[kNbnsAnnouncedComment] = '\0';

  host_announcement announcement;
  announcement.dgm_id = ++s.datagram_id;
  announcement.source_ip = s.my_ip;
  announcement.source_port = config.datagram_port;
  announcement.name = name[0] != '\0' ? name : "NoName";
  announcement.group = record.name[0] != '\0' ? record.name : "NoGroup";
  announcement.comment = comment[0] != '\0' ? comment : "NoComment";
  announcement.announce_interval = s.announce_interval;
  uint8_t datagram[kNbnsPacketBytes];
  const size_t length = build_host_announcement(announcement, datagram, sizeof datagram);
  const plat::net::Endpoint to{record.ip, config.datagram_port};
  if (length > 0 && s.sock_138 >= 0 &&
      plat::net::send_to(s.sock_138, datagram, length, to, 100) == static_cast<long>(length)) {
    ++s.num_good_sends;
    s.datagrams_sent.fetch_add(1);
    return;
  }
  const int error = length > 0 && s.sock_138 >= 0 ? errno : EBADF;
  nbns_debug_log(3, "Sendto failed errno=%d (%s)\n", error, std::strerror(error));
}

// A name query with its retries, serving other packets while it waits.
int send_name_query(const char* name, uint8_t type, bool broadcast, uint32_t destination,
                    uint32_t* address_out, nbns_packet_handler handler) {
  nbns_server_state& s = nbns_state();
  const uint16_t port = nbns_active_config().name_port;
  const uint64_t period = broadcast ? kNbnsBroadcastQueryMs : kNbnsUnicastQueryMs;
  g_query_trn_id = static_cast<uint16_t>((g_query_trn_id + kIdStep) % kQueryIdModulus);
  const uint16_t id = g_query_trn_id;
  uint8_t query[kNbnsPacketBytes];
  const size_t query_length = build_name_query(id, name, type, broadcast, query, sizeof query);
  nbns_debug_log(2, "Sending name query for %s\n", name);
  if (send_name_packet(query, query_length, destination, port) == 0) return 0;
  uint64_t sent_at = nbns_now_ms();
  int retries = kQueryRetries;
  int found = 0;
  uint8_t buffer[kNbnsPacketBytes];
  while (!quitting()) {
    if (nbns_now_ms() - sent_at > period) {
      if (retries == 0) return found;
      if (found == 0 && send_name_packet(query, query_length, destination, port) == 0) return 0;
      sent_at = nbns_now_ms();
      --retries;
    }
    const long received =
        read_udp_with_timeout(s.sock_137, buffer, sizeof buffer, kNbnsQueryReadMs);
    if (received < 2) continue;
    ++s.num_good_receives;
    const size_t length = static_cast<size_t>(received);
    name_header header;
    if (read_name_header(buffer, length, &header) && header.response && header.trn_id == id) {
      uint32_t address = 0;
      if (header.opcode == kOpcodeQuery && header.qdcount == 0 && header.ancount == 1 &&
          header.rcode == 0 && read_query_answer_address(buffer, length, &address)) {
        *address_out = address;
        found = 1;
        retries = 0;
        char text[kNbnsIpTextBytes];
        format_ipv4(s.last_from_ip, text, sizeof text);
        nbns_debug_log(2, "Got a positive name query response from %s", text);
        format_ipv4(address, text, sizeof text);
        nbns_debug_log(2, " (%s)\n", text);
      } else {
        nbns_debug_log(2, "Unknown response\n");
      }
      continue;
    }
    handler(buffer, length);
  }
  return found;
}

// A node-status query with its retries, serving other packets while it waits.
int send_status_query(const char* name, uint8_t type, uint32_t destination,
                      nbns_packet_handler handler, char* group_out) {
  nbns_server_state& s = nbns_state();
  const uint16_t port = nbns_active_config().name_port;
  g_status_trn_id = static_cast<uint16_t>((g_status_trn_id + kIdStep) % kStatusIdModulus);
  const uint16_t id = g_status_trn_id;
  uint8_t query[kNbnsPacketBytes];
  const size_t query_length = build_status_query(id, name, type, query, sizeof query);
  if (send_name_packet(query, query_length, destination, port) == 0) return 0;
  uint64_t sent_at = nbns_now_ms();
  int retries = kStatusQueryRetries;
  uint8_t buffer[kNbnsPacketBytes];
  while (!quitting()) {
    if (nbns_now_ms() - sent_at > kNbnsStatusQueryMs) {
      if (retries == 0) break;
      if (send_name_packet(query, query_length, destination, port) == 0) return 0;
      sent_at = nbns_now_ms();
      --retries;
    }
    const long received =
        read_udp_with_timeout(s.sock_137, buffer, sizeof buffer, kNbnsQueryReadMs);
    if (received < 2) continue;
    ++s.num_good_receives;
    const size_t length = static_cast<size_t>(received);
    name_header header;
    if (read_name_header(buffer, length, &header) && header.response && header.trn_id == id) {
      if (header.rcode != 0 || header.ancount != 1 || header.qdcount != 0) return 0;
      char group[kNameCharsOnWire + 1];
      if (group_out != nullptr &&
          read_node_status_name(buffer, length, kNameTypeMasterBrowser, group)) {
        copy_string_bounded(group_out, group, kNbnsNameChars);
      }
      return 1;
    }
    handler(buffer, length);
  }
  nbns_debug_log(0, "No response (this is not unusual)\n");
  return 0;
}
