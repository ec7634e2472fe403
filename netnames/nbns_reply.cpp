// netnames/nbns_reply.cpp - what the name server answers on the name
// service: it refuses other nodes' registrations of its name (RFC 1002
// §4.2.6 negative registration response, ACT_ERR), keeps and answers the
// names other nodes refresh with it (§4.2.4, §4.2.6) and release (§4.2.10),
// answers name queries (§4.2.13) and node-status queries (§4.2.18), and
// notices a negative response to its own registration.
//
// Every received packet is outside input: the header needs 12 bytes, the
// counts must describe a packet within the bytes received, and every field
// is read through the bounded readers of nbns_packet.h. A response is never
// answered. Responses go to the sender of the request; the refusal of a
// registration goes to the address the request registers, at the sender's
// port.
//
// Context: the server thread.
// Depends on: nbns_internal.h, nbns_packet.h, nbns_log.h.
#include <cstring>

#include "netnames/nbns_internal.h"
#include "netnames/nbns_log.h"
#include "netnames/nbns_packet.h"

namespace {

constexpr size_t kNodeStatusLimit = 465;  // NUM_NAMES: (465 - its offset) / 18 names at most
constexpr uint8_t kNegativeRegistrationFlags = kNmAa | kNmRd | kNmRa;  // 0x58

// The NB RDATA of a response: the request's first NB_FLAGS byte, 0, the address.
void nb_rdata(uint8_t flags, uint32_t address, uint8_t* out) {
  out[0] = flags;
  out[1] = 0;
  plat::store_be32(out + 2, address);
}

// Sends a response to `to` at the port of the datagram read last.
void send_response_to(const uint8_t* packet, size_t length, uint32_t to) {
  const nbns_server_state& s = nbns_state();
  if (length == 0) return;
  const uint16_t port = s.last_from_port >= 1 ? s.last_from_port : nbns_active_config().name_port;
  send_name_packet(packet, length, to, port);
}

// Sends a response to the sender of the datagram read last.
void send_response(const uint8_t* packet, size_t length) {
  send_response_to(packet, length, nbns_state().last_from_ip);
}

// Sends a response with one NB answer for the request's question to `to`.
void send_nb_response(const uint8_t* request, const name_request_fields& fields,
                      const name_header& header, uint8_t byte2, uint8_t byte3, uint32_t ttl,
                      uint8_t flags, uint32_t address, uint32_t to) {
  uint8_t rdata[6];
  nb_rdata(flags, address, rdata);
  uint8_t packet[kNbnsPacketBytes];
  const size_t length = build_name_response(
      header.trn_id, byte2, byte3, request + fields.question_offset, fields.question_name_bytes,
      kTypeNb, ttl, rdata, sizeof rdata, packet, sizeof packet);
  send_response_to(packet, length, to);
}

void sender_text(char* out, size_t size) { format_ipv4(nbns_state().last_from_ip, out, size); }

// The first 15 decoded characters without surrounding blanks.
void question_name(const char* decoded, char* out) {
  copy_string_bounded(out, decoded, kNameCharsOnWire);
  strip_affixes(out, " ", " ");
}

// Reads another node's registration, refresh or release request (with its
// address record), decodes its name (kDecodedNameBytes) and its address as
// text (kNbnsIpTextBytes) and logs it; false for a malformed one.
bool read_logged_request(const uint8_t* packet, size_t length, const name_header& header,
                         const char* what, name_request_fields* fields, char* name, int* type,
                         char* address) {
  if (!read_name_request(packet, length, header, true, fields)) return false;
  *type = decode_netbios_name(packet, length, fields->question_offset, name);
  format_ipv4(fields->address, address, kNbnsIpTextBytes);
  nbns_debug_log(2, "Name %s request for %s (%s) nb_flags=0x%x ntype=%d\n", what, name, address,
                 fields->nb_flags, *type);
  return true;
}

// A registration or refresh request of another node.
void reply_name_registration(const uint8_t* packet, size_t length, const name_header& header) {
  nbns_server_state& s = nbns_state();
  name_request_fields fields;
  char name[kDecodedNameBytes];
  char address[kNbnsIpTextBytes];
  int type = 0;
  if (!read_logged_request(packet, length, header, "registration", &fields, name, &type, address)) {
    return;
  }

  if (header.opcode == kOpcodeRegistration) {
    nbns_debug_log(1, "ruvo Debug - NAME Registration request received\n");
    // The names defended: the host name with the types 0x20 and 0x00,
    // compared on the 15 characters that go on the wire.
    if (type != kNameTypeServer && type != kNameTypeWorkstation) return;
    char wanted[kNameCharsOnWire + 1];
    question_name(name, wanted);
    if (!netbios_names_equal(wanted, s.myname)) return;
    if (fields.address == s.my_ip) return;  // our own request, looped back
    nbns_debug_log(1, "ruvo Debug - Name Reg request for myname from a diff system!!!\n");
    // The refusal goes to the node the request names.
    send_nb_response(packet, fields, header, 0xAD, 0x80 | kRcodeActive, 0, fields.nb_flags, s.my_ip,
                     fields.address);
    nbns_debug_log(1, "ruvo Debug - Sending a negative name reg response to ip=%s\n", address);
    return;
  }

  // A refresh: keep the name unless it is a group or master-browser name.
  int32_t response_ttl = static_cast<int32_t>(fields.ttl);
  if (type != kNameTypeMasterBrowser && (fields.nb_flags & kNbFlagGroup) == 0) {
    if (response_ttl == 0 || response_ttl >= static_cast<int32_t>(kNbnsLearnedTtlMax)) {
      response_ttl = static_cast<int32_t>(kNbnsLearnedTtlMax);
    }
    // The record's life is bounded whatever the TTL (2^31 and more included).
    const uint32_t record_ttl =
        fields.ttl == 0 || fields.ttl > kNbnsLearnedTtlMax ? kNbnsLearnedTtlMax : fields.ttl;
    const uint64_t now = nbns_now_seconds();
    int index = name_table_find(s.names, name, static_cast<uint32_t>(type), true, now);
    if (index >= 0 && s.names.records[index].source != kSourceOtherNode &&
        s.names.records[index].source != kSourceResolved) {
      return;  // one of our own names: no change, no answer
    }
    if (index < 0) index = name_table_take(s.names);
    if (index < 0) return;
    name_record& record = s.names.records[index];
    record = name_record{};
    copy_string_bounded(record.name, name, kNameCharsOnWire);
    record.type = static_cast<uint32_t>(type);
    record.unique = true;
    record.source = kSourceOtherNode;
    record.ip = fields.address;
    record.valid = true;
    record.ttl = record_ttl;
    record.start_time = now;
    nbns_debug_log(2, "Added %s with ttl %d as (%s) (uni=%s)\n", record.name,
                   static_cast<int>(record_ttl), address, record.unique ? "Yes" : "No");
  }
  // The response's TTL: at most 900 s, 0 as 900; a TTL of 2^31 s or more
  // goes back as received.
  if (response_ttl == 0 || response_ttl > static_cast<int32_t>(kNbnsResponseTtlMax)) {
    response_ttl = static_cast<int32_t>(kNbnsResponseTtlMax);
  }
  send_nb_response(packet, fields, header, 0xAD, 0x80, static_cast<uint32_t>(response_ttl),
                   fields.nb_flags, fields.address, s.last_from_ip);
  nbns_debug_log(2, "Sending a positive registration response\n");
}

// A release request of another node for a name it refreshed with us.
void reply_release(const uint8_t* packet, size_t length, const name_header& header) {
  nbns_server_state& s = nbns_state();
  name_request_fields fields;
  char name[kDecodedNameBytes];
  char address[kNbnsIpTextBytes];
  int type = 0;
  if (!read_logged_request(packet, length, header, "release", &fields, name, &type, address)) {
    return;
  }
  const int index =
      name_table_find(s.names, name, static_cast<uint32_t>(type), true, nbns_now_seconds());
  const bool positive = index >= 0 && s.names.records[index].source == kSourceOtherNode &&
                        s.names.records[index].ip == fields.address;
  if (positive) s.names.records[index].valid = false;
  send_nb_response(packet, fields, header, 0xB4, positive ? 0x00 : kRcodeRefused, 0,
                   fields.nb_flags, fields.address, s.last_from_ip);
  nbns_debug_log(2, "Sending a %s name release response\n", positive ? "positive" : "negative");
}

// A node-status query for one of our names (or "*").
void reply_status_query(const uint8_t* packet, size_t length, const name_header& header,
                        const name_request_fields& fields) {
  nbns_server_state& s = nbns_state();
  char name[kDecodedNameBytes];
  const int type = decode_netbios_name(packet, length, fields.question_offset, name);
  char from[kNbnsIpTextBytes];
  sender_text(from, sizeof from);
  nbns_debug_log(2, "(%s) status query on name (%s)\n", from, name);
  if (name[0] != '*') {
    const int index =
        name_table_find(s.names, name, static_cast<uint32_t>(type), false, nbns_now_seconds());
    if (index < 0 || s.names.records[index].source != kSourceSelf) return;
  }
  node_status_entry entries[kNbnsNameTableSize];
  size_t count = 0;
  for (const name_record& record : s.names.records) {
    if (!record.valid) continue;
    uint8_t flags = 0x04;                                          // active
    if (names_equal_nocase(record.name, s.myname)) flags |= 0x02;  // permanent
    if (record.is_group) flags |= 0x80;
    entries[count++] = node_status_entry{record.name, static_cast<uint8_t>(record.type), flags};
  }
  const size_t num_names_offset = kNbnsHeaderBytes + fields.question_name_bytes + 10;
  const size_t max_names =
      num_names_offset < kNodeStatusLimit ? (kNodeStatusLimit - num_names_offset) / 18 : 0;
  uint8_t rdata[kNbnsPacketBytes];
  const size_t rdlength =
      build_node_status_rdata(entries, count, max_names, s.my_ip, s.num_good_sends,
                              s.num_good_receives, rdata, sizeof rdata);
  if (rdlength == 0) return;
  uint8_t response[kNbnsPacketBytes];
  const size_t total = build_name_response(
      header.trn_id, 0x84, 0x00, packet + fields.question_offset, fields.question_name_bytes,
      kTypeNbstat, 0, rdata, static_cast<uint16_t>(rdlength), response, sizeof response);
  send_response(response, total);
}

// A name query: answered for our names, "*" and names refreshed with us.
void reply_name_query(const uint8_t* packet, size_t length, const name_header& header,
                      const name_request_fields& fields) {
  nbns_server_state& s = nbns_state();
  char name[kDecodedNameBytes];
  const int type = decode_netbios_name(packet, length, fields.question_offset, name);
  char from[kNbnsIpTextBytes];
  sender_text(from, sizeof from);
  nbns_debug_log(2, "(%s) querying name (%s)(%d) (%s)", from, name, type,
                 header.broadcast ? "BROADCAST" : "UNICAST");
  uint32_t answer = s.my_ip;
  if (name[0] != '*') {
    const uint64_t now = nbns_now_seconds();
    int index = name_table_find(s.names, name, static_cast<uint32_t>(type), false, now);
    if (index < 0) index = name_table_find(s.names, name, static_cast<uint32_t>(type), true, now);
    if (index < 0) {
      nbns_debug_log(2, " - not ours. No reply\n");  // a name we do not own: silence
      return;
    }
    const name_record& record = s.names.records[index];
    if (header.broadcast && (record.unique || record.source == kSourceOtherNode)) {
      nbns_debug_log(2, " - broadcast. No reply\n");  // its owner answers
      return;
    }
    if (record.is_group) {
      nbns_debug_log(2, " - group name. No reply\n");
      return;
    }
    answer = record.ip;
  }
  nbns_debug_log(2, " sending positive reply\n");
  uint8_t rdata[6];
  nb_rdata(0, answer, rdata);
  uint8_t response[kNbnsPacketBytes];
  const size_t total = build_name_response(
      header.trn_id, 0x85, 0x00, packet + fields.question_offset, fields.question_name_bytes,
      kTypeNb, 0, rdata, sizeof rdata, response, sizeof response);
  send_response(response, total);
}

}  // namespace

// Handles one received name-service packet.
void construct_reply(const uint8_t* packet, size_t length) {
  name_header header;
  if (!read_name_header(packet, length, &header)) return;
  if (name_packet_length(packet, length) == 0) return;  // counts beyond the bytes received

  if (header.response || header.rcode != 0) {
    nbns_debug_log(1, "ruvo Debug - construct_reply - Response recvd\n");
    if (header.opcode == kOpcodeRegistration && header.nm_flags == kNegativeRegistrationFlags &&
        header.rcode != 0 && header.rcode != kRcodeConflict) {
      // Such responses go to the registrant alone, so one that reaches us
      // answers our own registration: neither its ID nor its name is read.
      nbns_debug_log(1, "ruvo Debug - NEGATIVE NAME REGISTRATION RESPONSE received!!!\n");
      nbns_state().start_status.store(1);
    }
    return;  // a response is never answered
  }

  const bool one_question = header.qdcount == 1;
  const bool registration_shape = one_question && header.arcount == 1;
  if (header.opcode == kOpcodeRegistration && registration_shape) {
    reply_name_registration(packet, length, header);
  } else if (header.opcode == kOpcodeQuery && one_question) {
    name_request_fields fields;
    if (!read_name_request(packet, length, header, false, &fields)) return;
    if (fields.question_type == kTypeNbstat) {
      reply_status_query(packet, length, header, fields);
    } else if (fields.question_type == kTypeNb) {
      reply_name_query(packet, length, header, fields);
    }
  } else if (header.opcode == kOpcodeRelease && !header.broadcast && registration_shape) {
    reply_release(packet, length, header);
  } else if (!header.broadcast &&
             (header.opcode == kOpcodeRefresh || header.opcode == kOpcodeRefreshAlternative) &&
             registration_shape) {
    reply_name_registration(packet, length, header);
  }
}
