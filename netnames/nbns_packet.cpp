// netnames/nbns_packet.cpp - NetBIOS name-service and datagram wire formats
// (see nbns_packet.h).
//
// Context: any thread; no state.
// Depends on: nbns_packet.h, NbnsOptions.h, nbns_log.h.
#include "netnames/nbns_packet.h"

#include <cstdio>
#include <cstring>

#include "netnames/NbnsOptions.h"
#include "netnames/nbns_log.h"
#include "platform/netif.h"

namespace {

// Characters of a text, at most `limit`, without reading past a 0 byte.
size_t bounded_length(const char* text, size_t limit) {
  size_t n = 0;
  while (n < limit && text[n] != '\0') ++n;
  return n;
}

// The first 15 characters of a name without trailing blanks, into `out`
// (16 bytes).
void wire_name(const char* name, char* out) {
  size_t n = bounded_length(name, kNameCharsOnWire);
  std::memcpy(out, name, n);
  while (n > 0 && out[n - 1] == ' ') --n;
  out[n] = '\0';
}

// Offset just past `count` questions starting at `offset`; 0 when one is
// malformed or runs past `length`.
size_t skip_questions(const uint8_t* packet, size_t length, size_t offset, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const size_t n = encoded_name_length(packet, length, offset);
    if (n == 0 || offset + n + 4 > length) return 0;
    offset += n + 4;
  }
  return offset;
}

// Offset just past `count` resource records starting at `offset`; 0 when
// one is malformed or runs past `length`.
size_t skip_records(const uint8_t* packet, size_t length, size_t offset, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    resource_record record;
    if (!read_resource_record(packet, length, offset, &record)) return 0;
    offset = record.end;
  }
  return offset;
}

// The first answer record of a response; false when there is none or it
// is malformed.
bool read_first_answer(const uint8_t* packet, size_t length, resource_record* out) {
  name_header header;
  if (!read_name_header(packet, length, &header) || header.ancount < 1) return false;
  if (header.qdcount > kMaxQuestions) return false;
  const size_t at = skip_questions(packet, length, kNbnsHeaderBytes, header.qdcount);
  return at != 0 && read_resource_record(packet, length, at, out);
}

void put_header(uint8_t* out, uint16_t trn_id, uint8_t byte2, uint8_t byte3, uint16_t qd,
                uint16_t an, uint16_t ns, uint16_t ar) {
  plat::store_be16(out, trn_id);
  out[2] = byte2;
  out[3] = byte3;
  plat::store_be16(out + 4, qd);
  plat::store_be16(out + 6, an);
  plat::store_be16(out + 8, ns);
  plat::store_be16(out + 10, ar);
}

constexpr size_t kSmbHeaderBytes = 32;
constexpr uint8_t kSmbCommandTransaction = 0x25;
constexpr char kMailslot[] = "\\MAILSLOT\\BROWSE";  // sent with its 0 byte: 17 bytes
constexpr size_t kAnnouncementFixedBody = 32;       // body bytes before the comment
constexpr size_t kAnnouncementBodyOffset = 168;     // the body's offset in the datagram
constexpr size_t kDatagramHeaderBytes = 14;         // MSG_TYPE to PACKET_OFFSET
constexpr uint16_t kSmbDataOffset = 86;             // the body from the SMB header's start

}  // namespace

// ------------------------------------------------------------- names ------

// Encodes the name and type in first-level encoding with an empty scope.
size_t encode_netbios_name(const char* name, uint8_t type, uint8_t* out) {
  uint8_t raw[16];
  if (name[0] == '*') {
    raw[0] = '*';
    std::memset(raw + 1, 0, 15);
  } else {
    const size_t n = bounded_length(name, kNameCharsOnWire);
    std::memcpy(raw, name, n);
    std::memset(raw + n, ' ', kNameCharsOnWire - n);
    raw[15] = type;
  }
  out[0] = 32;
  for (size_t i = 0; i < 16; ++i) {
    const uint8_t c = upcase_byte(raw[i]);
    out[1 + 2 * i] = static_cast<uint8_t>('A' + (c >> 4));
    out[2 + 2 * i] = static_cast<uint8_t>('A' + (c & 0x0F));
  }
  out[33] = 0;
  return kEncodedNameBytes;
}

// Walks the labels of a name field within the bytes received.
size_t encoded_name_length(const uint8_t* packet, size_t length, size_t offset) {
  size_t at = offset;
  for (;;) {
    if (at >= length) return 0;
    const uint8_t label = packet[at];
    if ((label & 0xC0) == 0xC0) return at + 2 <= length ? at + 2 - offset : 0;
    if ((label & 0xC0) != 0) return 0;  // 01 and 10 label types: undefined
    if (label == 0) return at + 1 - offset;
    at += 1 + static_cast<size_t>(label);
    if (at - offset > kMaxEncodedNameBytes) return 0;
  }
}

// Decodes the first label of the name field (following one near pointer).
int decode_netbios_name(const uint8_t* packet, size_t length, size_t offset, char* out) {
  out[0] = '\0';
  if (offset >= length) return 0;
  size_t at = offset;
  if ((packet[at] & 0xC0) == 0xC0) {
    if (at + 1 >= length) return 0;
    const size_t target = static_cast<size_t>(packet[at] & 0x3F) << 8 | packet[at + 1];
    const size_t distance = target > at ? target - at : at - target;
    if (distance > 50 || target >= length) return 0;
    at = target;
  }
  const size_t pairs = packet[at] / 2u;  // a pointer here gives 96 or more
  if (pairs == 0 || pairs > 30 || at + 1 + 2 * pairs > length) return 0;
  uint8_t last = 0;
  for (size_t i = 0; i < pairs; ++i) {
    const uint8_t high = packet[at + 1 + 2 * i];
    const uint8_t low = packet[at + 2 + 2 * i];
    if (high < 'A' || high > 'P' || low < 'A' || low > 'P') {
      out[i] = '\0';
      return 0;
    }
    last = static_cast<uint8_t>((high - 'A') << 4 | (low - 'A'));
    out[i] = static_cast<char>(last);
  }
  out[pairs] = '\0';
  return last;
}

// Compares two names as the wire carries them.
bool netbios_names_equal(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  char wa[kNameCharsOnWire + 1];
  char wb[kNameCharsOnWire + 1];
  wire_name(a, wa);
  wire_name(b, wb);
  return names_equal_nocase(wa, wb);
}

// Compares two texts ignoring case.
bool names_equal_nocase(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  for (size_t i = 0;; ++i) {
    const uint8_t ca = upcase_byte(static_cast<uint8_t>(a[i]));
    const uint8_t cb = upcase_byte(static_cast<uint8_t>(b[i]));
    if (ca != cb) return false;
    if (ca == 0) return true;
  }
}

// ------------------------------------------------------------- header -----

// Reads the name-service header.
bool read_name_header(const uint8_t* packet, size_t length, name_header* out) {
  if (length < kNbnsHeaderBytes) return false;
  out->trn_id = plat::load_be16(packet);
  out->response = (packet[2] & 0x80) != 0;
  out->opcode = static_cast<uint8_t>((packet[2] >> 3) & 0x0F);
  out->nm_flags = static_cast<uint8_t>((packet[2] & 0x07) << 4 | packet[3] >> 4);
  out->rcode = static_cast<uint8_t>(packet[3] & 0x0F);
  out->broadcast = (packet[3] & 0x10) != 0;
  out->qdcount = plat::load_be16(packet + 4);
  out->ancount = plat::load_be16(packet + 6);
  out->nscount = plat::load_be16(packet + 8);
  out->arcount = plat::load_be16(packet + 10);
  return true;
}

// Adds up the parts the counts announce, every one within the bytes received.
size_t name_packet_length(const uint8_t* packet, size_t length) {
  name_header header;
  if (!read_name_header(packet, length, &header)) return 0;
  if (header.qdcount > kMaxQuestions) {
    nbns_debug_log(6, "Invalid qdcount? qdcount=%d\n", header.qdcount);
    return 0;
  }
  size_t at = skip_questions(packet, length, kNbnsHeaderBytes, header.qdcount);
  if (at == 0) return 0;
  const uint32_t records = static_cast<uint32_t>(header.ancount) + header.nscount + header.arcount;
  return skip_records(packet, length, at, records);
}

// Reads one resource record within the bytes received.
bool read_resource_record(const uint8_t* packet, size_t length, size_t offset,
                          resource_record* out) {
  const size_t name_bytes = encoded_name_length(packet, length, offset);
  if (name_bytes == 0) return false;
  const size_t fields = offset + name_bytes;
  if (fields + 10 > length) return false;
  out->name_offset = offset;
  out->rr_type = plat::load_be16(packet + fields);
  out->rr_class = plat::load_be16(packet + fields + 2);
  out->ttl = plat::load_be32(packet + fields + 4);
  out->rdlength = plat::load_be16(packet + fields + 8);
  out->rdata_offset = fields + 10;
  if (out->rdata_offset + out->rdlength > length) return false;
  out->end = out->rdata_offset + out->rdlength;
  return true;
}

// Reads the question and the first additional NB record of a request.
bool read_name_request(const uint8_t* packet, size_t length, const name_header& header,
                       bool need_additional, name_request_fields* out) {
  if (header.qdcount < 1 || header.qdcount > kMaxQuestions) return false;
  if (length <= kNbnsHeaderBytes || (packet[kNbnsHeaderBytes] & 0xC0) == 0xC0) return false;
  const size_t name_bytes = encoded_name_length(packet, length, kNbnsHeaderBytes);
  if (name_bytes == 0 || kNbnsHeaderBytes + name_bytes + 4 > length) return false;
  out->question_offset = kNbnsHeaderBytes;
  out->question_name_bytes = name_bytes;
  out->question_type = plat::load_be16(packet + kNbnsHeaderBytes + name_bytes);
  if (!need_additional) return true;
  if (header.arcount < 1) return false;
  size_t at = skip_questions(packet, length, kNbnsHeaderBytes, header.qdcount);
  if (at == 0) return false;
  at = skip_records(packet, length, at, static_cast<uint32_t>(header.ancount) + header.nscount);
  resource_record record;
  if (at == 0 || !read_resource_record(packet, length, at, &record) || record.rdlength < 6) {
    return false;
  }
  out->ttl = record.ttl;
  out->nb_flags = packet[record.rdata_offset];
  out->address = plat::load_be32(packet + record.rdata_offset + 2);
  return true;
}

// Reads the address of a positive name query response.
bool read_query_answer_address(const uint8_t* packet, size_t length, uint32_t* address) {
  resource_record record;
  if (!read_first_answer(packet, length, &record) || record.rdlength < 6) return false;
  *address = plat::load_be32(packet + record.rdata_offset + 2);
  return true;
}

// Finds the last name of a type among a node-status response's entries.
bool read_node_status_name(const uint8_t* packet, size_t length, uint8_t type, char* out) {
  resource_record record;
  if (!read_first_answer(packet, length, &record) || record.rdlength < 1) return false;
  const size_t declared = packet[record.rdata_offset];
  const size_t present = (record.rdlength - 1u) / 18u;  // whole entries inside the RDATA
  const size_t names = declared < present ? declared : present;
  bool found = false;
  for (size_t i = 0; i < names; ++i) {
    const uint8_t* entry = packet + record.rdata_offset + 1 + 18 * i;
    if (entry[15] != type) continue;
    size_t n = 0;
    while (n < kNameCharsOnWire && entry[n] != 0) {
      out[n] = static_cast<char>(entry[n]);
      ++n;
    }
    out[n] = '\0';
    found = true;
  }
  return found;
}

// ------------------------------------------------------------- builders ---

// Builds a registration, refresh or release request for name<20>.
size_t build_name_request(name_request_kind kind, uint16_t trn_id, const char* name,
                          uint32_t address, uint32_t ttl, uint8_t* out, size_t size) {
  constexpr size_t kBytes = kNbnsHeaderBytes + kEncodedNameBytes + 4 + 2 + 10 + 6;  // 68
  if (size < kBytes) return 0;
  uint8_t byte2 = 0x29;                                  // opcode 5, RD
  if (kind == name_request_kind::refresh) byte2 = 0x48;  // opcode 9
  if (kind == name_request_kind::release) byte2 = 0x30;  // opcode 6
  put_header(out, trn_id, byte2, 0x10, 1, 0, 0, 1);
  size_t at = kNbnsHeaderBytes + encode_netbios_name(name, kNameTypeServer, out + 12);
  plat::store_be16(out + at, kTypeNb);
  plat::store_be16(out + at + 2, kClassIn);
  at += 4;
  out[at] = 0xC0;  // the name at offset 12 (RFC 1002 §4.2.1.1 label string pointer)
  out[at + 1] = 0x0C;
  plat::store_be16(out + at + 2, kTypeNb);
  plat::store_be16(out + at + 4, kClassIn);
  plat::store_be32(out + at + 6, ttl);
  plat::store_be16(out + at + 10, 6);
  plat::store_be16(out + at + 12, 0);  // NB_FLAGS: unique, B node
  plat::store_be32(out + at + 14, address);
  return at + 18;
}

// Builds a response with one answer record.
size_t build_name_response(uint16_t trn_id, uint8_t byte2, uint8_t byte3, const uint8_t* name,
                           size_t name_bytes, uint16_t rr_type, uint32_t ttl, const uint8_t* rdata,
                           uint16_t rdlength, uint8_t* out, size_t size) {
  const size_t total = kNbnsHeaderBytes + name_bytes + 10 + rdlength;
  if (total > size) return 0;
  put_header(out, trn_id, byte2, byte3, 0, 1, 0, 0);
  std::memcpy(out + kNbnsHeaderBytes, name, name_bytes);
  uint8_t* fields = out + kNbnsHeaderBytes + name_bytes;
  plat::store_be16(fields, rr_type);
  plat::store_be16(fields + 2, kClassIn);
  plat::store_be32(fields + 4, ttl);
  plat::store_be16(fields + 8, rdlength);
  if (rdlength > 0) std::memcpy(fields + 10, rdata, rdlength);
  return total;
}

namespace {

size_t build_question(uint16_t trn_id, uint8_t byte2, uint8_t byte3, const char* name, uint8_t type,
                      uint16_t question_type, uint8_t* out, size_t size) {
  constexpr size_t kBytes = kNbnsHeaderBytes + kEncodedNameBytes + 4;  // 50
  if (size < kBytes) return 0;
  put_header(out, trn_id, byte2, byte3, 1, 0, 0, 0);
  const size_t at = kNbnsHeaderBytes + encode_netbios_name(name, type, out + kNbnsHeaderBytes);
  plat::store_be16(out + at, question_type);
  plat::store_be16(out + at + 2, kClassIn);
  return kBytes;
}

}  // namespace

// Builds a name query.
size_t build_name_query(uint16_t trn_id, const char* name, uint8_t type, bool broadcast,
                        uint8_t* out, size_t size) {
  return build_question(trn_id, 0x01, broadcast ? 0x10 : 0x00, name, type, kTypeNb, out, size);
}

// Builds a node-status query.
size_t build_status_query(uint16_t trn_id, const char* name, uint8_t type, uint8_t* out,
                          size_t size) {
  return build_question(trn_id, 0x00, 0x00, name, type, kTypeNbstat, out, size);
}

// Builds the node-status RDATA.
size_t build_node_status_rdata(const node_status_entry* entries, size_t count, size_t max_names,
                               uint32_t address, uint32_t good_sends, uint32_t good_receives,
                               uint8_t* out, size_t size) {
  constexpr size_t kStatisticsBytes = 46;
  size_t names = count < max_names ? count : max_names;
  if (names > 255) names = 255;
  const size_t total = 1 + 18 * names + kStatisticsBytes;
  if (total > size) return 0;
  out[0] = static_cast<uint8_t>(names);
  for (size_t i = 0; i < names; ++i) {
    uint8_t* entry = out + 1 + 18 * i;
    std::memset(entry, 0, 18);
    const size_t n = bounded_length(entries[i].name, kNameCharsOnWire);
    for (size_t k = 0; k < n; ++k) entry[k] = upcase_byte(static_cast<uint8_t>(entries[i].name[k]));
    entry[15] = entries[i].type;
    entry[16] = entries[i].flags;
  }
  uint8_t* statistics = out + 1 + 18 * names;
  std::memset(statistics, 0, kStatisticsBytes);
  plat::store_be32(statistics, address);             // the unit ID's first four bytes
  plat::store_le32(statistics + 20, good_sends);     // number of good sends
  plat::store_le32(statistics + 24, good_receives);  // number of good receives
  return total;
}

// Builds the host announcement datagram.
size_t build_host_announcement(const host_announcement& a, uint8_t* out, size_t size) {
  const size_t comment = bounded_length(a.comment, kNbnsAnnouncedComment);
  const size_t body = kAnnouncementFixedBody + comment + 1;
  const size_t total = kAnnouncementBodyOffset + body;
  if (total > size || total > 0xFFFF) return 0;
  std::memset(out, 0, total);

  // RFC 1002 §4.4.2 DIRECT_GROUP datagram header.
  out[0] = 0x11;  // MSG_TYPE: DIRECT_GROUP
  out[1] = 0x02;  // FLAGS: first fragment, no more, B node
  plat::store_be16(out + 2, a.dgm_id);
  plat::store_be32(out + 4, a.source_ip);
  plat::store_be16(out + 8, a.source_port);
  plat::store_be16(out + 10, static_cast<uint16_t>(total - kDatagramHeaderBytes));  // DGM_LENGTH
  plat::store_be16(out + 12, 0);                                                    // PACKET_OFFSET
  encode_netbios_name(a.name, kNameTypeWorkstation, out + 14);
  encode_netbios_name(a.group, kNameTypeMasterBrowser, out + 48);

  // SMB header of a transaction request: all but the protocol and command 0.
  uint8_t* smb = out + 82;
  smb[0] = 0xFF;
  smb[1] = 'S';
  smb[2] = 'M';
  smb[3] = 'B';
  smb[4] = kSmbCommandTransaction;
  uint8_t* words = smb + kSmbHeaderBytes;
  words[0] = 17;  // word count
  uint8_t* w = words + 1;
  plat::store_le16(w + 2 * 0, 0);                            // total parameter count
  plat::store_le16(w + 2 * 1, static_cast<uint16_t>(body));  // total data count
  plat::store_le16(w + 2 * 2, 0);                            // max parameter count
  plat::store_le16(w + 2 * 3, 0);                            // max data count
  // word 4: max setup count 0 and a 0 byte; word 5: flags; words 6-7:
  // time-out; word 8: reserved; word 9: parameter count; word 10: parameter offset
  plat::store_le16(w + 2 * 11, static_cast<uint16_t>(body));  // data count
  plat::store_le16(w + 2 * 12, kSmbDataOffset);               // data offset
  w[2 * 13] = 3;                                              // setup count (and a 0 byte)
  plat::store_le16(w + 2 * 14, 1);                            // setup: mailslot write
  plat::store_le16(w + 2 * 15, 1);                            // setup: priority
  plat::store_le16(w + 2 * 16, 2);                            // setup: class
  uint8_t* bytes = w + 2 * 17;
  plat::store_le16(bytes, static_cast<uint16_t>(sizeof kMailslot + body));  // byte count
  std::memcpy(bytes + 2, kMailslot, sizeof kMailslot);

  // Host announcement frame of the browser protocol.
  uint8_t* frame = out + kAnnouncementBodyOffset;
  frame[0] = 0x01;  // opcode: host announcement
  frame[1] = 0x06;  // update count
  frame[2] = 0x60;  // periodicity: 0x60, 0xEA, then the interval
  frame[3] = 0xEA;
  plat::store_le16(frame + 4, a.announce_interval);
  const size_t name = bounded_length(a.name, 16);
  for (size_t k = 0; k < name; ++k) frame[6 + k] = upcase_byte(static_cast<uint8_t>(a.name[k]));
  frame[22] = 1;  // OS version
  frame[23] = 0x33;
  plat::store_le32(frame + 24,
                   0x00000B03);  // workstation, server, domain member, print queue, Unix
  frame[28] = 0x0B;              // browser version
  frame[29] = 0x03;
  frame[30] = 0x55;  // signature
  frame[31] = 0xAA;
  std::memcpy(frame + kAnnouncementFixedBody, a.comment, comment);
  return total;
}

// ------------------------------------------------------------- addresses --

// Formats a host-order address as a dotted quad.
void format_ipv4(uint32_t address, char* out, size_t size) {
  std::snprintf(out, size, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                (address >> 8) & 0xFF, address & 0xFF);
}

// Parses exactly four decimal numbers 0..255 separated by dots; the address
// is left as it was when the text is not one.
bool parse_dotted_quad(const char* text, uint32_t* address) {
  uint32_t parsed = 0;
  if (text == nullptr || !plat::netif::parse_dotted_quad(text, std::strlen(text), &parsed)) {
    return false;
  }
  *address = parsed;
  return true;
}
