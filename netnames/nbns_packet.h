// netnames/nbns_packet.h - the NetBIOS wire formats of the name server: the
// name-service packet (RFC 1002 §4.2), first-level name encoding (RFC 1001
// §14.1, RFC 1002 §4.1), the node-status data (RFC 1002 §4.2.18) and the
// host announcement, an SMB mailslot message "\MAILSLOT\BROWSE" carried by
// a DIRECT_GROUP datagram (RFC 1002 §4.4.2).
//
// Every reader takes the packet and the number of bytes received and reads
// nothing beyond them: counts, RDLENGTH, label lengths and compression
// pointers are all checked. Every builder takes its buffer's size and
// returns 0 when the packet would not fit.
//
// Byte orders: RFC 1002 fields are big-endian, SMB and browser-protocol
// fields and the node-status counters little-endian (plat::load_be16 /
// load_le16 and their writers).
//
// Context: any thread; no state.
// Depends on: NbnsOptions.h, platform/byte_order.h.
// Limits: names with an empty scope are written; received scopes are walked
// and ignored; one compression pointer is followed when a name is decoded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/byte_order.h"

// ------------------------------------------------------ constants ---------

constexpr size_t kNbnsHeaderBytes = 12;       // NAME_TRN_ID to ARCOUNT
constexpr size_t kEncodedNameBytes = 34;      // 32, 32 characters, 0 (empty scope)
constexpr size_t kNameCharsOnWire = 15;       // name characters before the type byte
constexpr size_t kDecodedNameBytes = 100;     // decode_netbios_name's output buffer
constexpr size_t kMaxEncodedNameBytes = 255;  // longest name field walked (RFC 1035 §3.1)
constexpr uint16_t kMaxQuestions = 100;       // QDCOUNT beyond this rejects a packet

// OPCODE (bits 6-3 of byte 2).
constexpr uint8_t kOpcodeQuery = 0;
constexpr uint8_t kOpcodeRegistration = 5;
constexpr uint8_t kOpcodeRelease = 6;
constexpr uint8_t kOpcodeRefresh = 8;
constexpr uint8_t kOpcodeRefreshAlternative = 9;

// NM_FLAGS as one 7-bit value (byte 2 bits 2-0 and byte 3 bits 7-4).
constexpr uint8_t kNmAa = 0x40;
constexpr uint8_t kNmTc = 0x20;
constexpr uint8_t kNmRd = 0x10;
constexpr uint8_t kNmRa = 0x08;
constexpr uint8_t kNmB = 0x01;

// RCODE.
constexpr uint8_t kRcodeRefused = 5;   // RFS_ERR
constexpr uint8_t kRcodeActive = 6;    // ACT_ERR
constexpr uint8_t kRcodeConflict = 7;  // CFT_ERR

constexpr uint16_t kTypeNb = 0x0020;      // QUESTION_TYPE / RR_TYPE NB
constexpr uint16_t kTypeNbstat = 0x0021;  // NBSTAT
constexpr uint16_t kClassIn = 0x0001;
constexpr uint8_t kNbFlagGroup = 0x80;  // G bit in the first NB_FLAGS byte

// Name types (the sixteenth byte).
constexpr uint8_t kNameTypeWorkstation = 0x00;
constexpr uint8_t kNameTypeBrowserGroup = 0x01;
constexpr uint8_t kNameTypeMessenger = 0x03;
constexpr uint8_t kNameTypeServer = 0x20;
constexpr uint8_t kNameTypeMasterBrowser = 0x1D;
constexpr uint8_t kNameTypeWorkgroupRecord = 0xF0;

// ------------------------------------------------------ names -------------

// The byte through the name upper-case map ("a".."z" to "A".."Z").
inline uint8_t upcase_byte(uint8_t c) {
  return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 'a' + 'A') : c;
}

// Encode a name with its type: 32, the 16 name bytes (the name cut to 15
// characters, padded with blanks, then the type; all upper-cased) in
// first-level encoding, and an empty scope. A name that begins with "*" is
// "*" and 15 zero bytes. Writes and returns kEncodedNameBytes.
size_t encode_netbios_name(const char* name, uint8_t type, uint8_t* out);

// The bytes the name field at `offset` occupies: 2 for a compression
// pointer, 1 for a lone 0 byte, else the labels up to and including the
// terminating 0 byte. 0 when the field is malformed (a label of 64 or more
// that is not a pointer, longer than kMaxEncodedNameBytes) or runs past
// `length`.
size_t encoded_name_length(const uint8_t* packet, size_t length, size_t offset);

// Decode the name field at `offset` into `out` (kDecodedNameBytes): the
// characters of its first label, then 0; returns the last decoded byte (the
// type of a standard name, whose sixteenth character it also is). A
// compression pointer is followed once, to a target within 50 bytes of it;
// a farther target, a target that is itself a pointer, a label of 0 or of
// 62 and more, a label running past `length` or a name field starting past
// it decode to an empty name and type 0; a character outside "A".."P" ends
// the name there with type 0.
int decode_netbios_name(const uint8_t* packet, size_t length, size_t offset, char* out);

// Trailing-blank-insensitive, case-insensitive comparison of two names on
// their first 15 characters (the part that goes on the wire).
bool netbios_names_equal(const char* a, const char* b);
// True when both texts are present and equal ignoring case.
bool names_equal_nocase(const char* a, const char* b);

// ------------------------------------------------------ header ------------

struct name_header {
  uint16_t trn_id = 0;
  bool response = false;  // R
  uint8_t opcode = 0;
  uint8_t nm_flags = 0;  // the seven NM_FLAGS bits as one value
  uint8_t rcode = 0;
  bool broadcast = false;  // B
  uint16_t qdcount = 0;
  uint16_t ancount = 0;
  uint16_t nscount = 0;
  uint16_t arcount = 0;
};

// Read the 12-byte header; false when fewer bytes were received.
bool read_name_header(const uint8_t* packet, size_t length, name_header* out);

// The length of the packet as its counts describe it: the header, each
// question (name field and 4 bytes) and each record (name field, 8 bytes,
// RDLENGTH and RDATA). 0 when QDCOUNT is above kMaxQuestions, a name field
// is malformed or any part lies beyond `length`.
size_t name_packet_length(const uint8_t* packet, size_t length);

// One resource record as received.
struct resource_record {
  size_t name_offset = 0;
  uint16_t rr_type = 0;
  uint16_t rr_class = 0;
  uint32_t ttl = 0;
  uint16_t rdlength = 0;
  size_t rdata_offset = 0;
  size_t end = 0;  // offset just past the record
};

// Read the record at `offset`; false when any part of it lies beyond `length`.
bool read_resource_record(const uint8_t* packet, size_t length, size_t offset,
                          resource_record* out);

// The fields of a registration, refresh or release request: the question
// (name field at question_offset, its length, QUESTION_TYPE) and the first
// additional record (TTL, the first NB_FLAGS byte, the address).
struct name_request_fields {
  size_t question_offset = kNbnsHeaderBytes;
  size_t question_name_bytes = 0;
  uint16_t question_type = 0;
  uint32_t ttl = 0;
  uint8_t nb_flags = 0;
  uint32_t address = 0;  // host byte order
};

// Read the question and, when `need_additional`, the first additional
// record (after the answer and authority records) with an NB RDATA of at
// least 6 bytes. False when the packet lacks them, the question's name is
// a compression pointer or any part lies beyond `length`.
bool read_name_request(const uint8_t* packet, size_t length, const name_header& header,
                       bool need_additional, name_request_fields* out);

// The address of the first NB entry of a positive name query response's
// answer (QDCOUNT 0, ANCOUNT 1); false when the RDATA is shorter than 6
// bytes or lies beyond `length`.
bool read_query_answer_address(const uint8_t* packet, size_t length, uint32_t* address);

// The first name of the given type among the entries of a node-status
// response (QDCOUNT 0, ANCOUNT 1): its first 15 characters, up to a 0 byte,
// into `out` (16 bytes). NUM_NAMES is bounded by the RDATA and the bytes
// received. False when the answer is malformed or no entry has that type.
bool read_node_status_name(const uint8_t* packet, size_t length, uint8_t type, char* out);

// ------------------------------------------------------ builders ----------

enum class name_request_kind { registration, refresh, release };

// A NAME REGISTRATION, REFRESH or RELEASE REQUEST for `name` with type
// 0x20, broadcast (B), with one question and one additional NB record
// pointing at the question's name (68 bytes).
size_t build_name_request(name_request_kind kind, uint16_t trn_id, const char* name,
                          uint32_t address, uint32_t ttl, uint8_t* out, size_t size);

// A response with one answer record whose name field is a copy of the
// request's question name, RR_CLASS IN, and the RDATA given.
size_t build_name_response(uint16_t trn_id, uint8_t byte2, uint8_t byte3, const uint8_t* name,
                           size_t name_bytes, uint16_t rr_type, uint32_t ttl, const uint8_t* rdata,
                           uint16_t rdlength, uint8_t* out, size_t size);

// A name query (QUESTION_TYPE NB; RD; B when broadcast) or a node-status
// query (NBSTAT; no flags) for `name` with `type` (50 bytes).
size_t build_name_query(uint16_t trn_id, const char* name, uint8_t type, bool broadcast,
                        uint8_t* out, size_t size);
size_t build_status_query(uint16_t trn_id, const char* name, uint8_t type, uint8_t* out,
                          size_t size);

// One name of a node-status response.
struct node_status_entry {
  const char* name;
  uint8_t type;
  uint8_t flags;  // 0x80 group, 0x04 active, 0x02 permanent
};

// The node-status RDATA: NUM_NAMES (at most `max_names`), 18 bytes per name
// (upper-cased, cut to 15 characters, filled with 0 bytes; type; flags; 0),
// then the 46 statistics bytes, all 0 but the unit ID's first four bytes
// (the address) and the counts of good sends and receives (little-endian).
size_t build_node_status_rdata(const node_status_entry* entries, size_t count, size_t max_names,
                               uint32_t address, uint32_t good_sends, uint32_t good_receives,
                               uint8_t* out, size_t size);

struct host_announcement {
  uint16_t dgm_id = 0;
  uint32_t source_ip = 0;  // host byte order
  uint16_t source_port = 0;
  const char* name = "";     // the announced server
  const char* group = "";    // the workgroup
  const char* comment = "";  // at most kNbnsAnnouncedComment characters are sent
  uint16_t announce_interval = 0;
};

// A host announcement: DIRECT_GROUP datagram from name<00> to group<1D>
// with DGM_LENGTH the bytes after the 14-byte header (RFC 1002 §4.4.1),
// carrying an SMB transaction to "\MAILSLOT\BROWSE" with the announcement.
size_t build_host_announcement(const host_announcement& announcement, uint8_t* out, size_t size);

// ------------------------------------------------------ addresses ---------

// Dotted-quad text of a host-order address into `out` (16 bytes or more).
void format_ipv4(uint32_t address, char* out, size_t size);
// A dotted quad of four decimal numbers 0..255 (nothing after it); false otherwise.
bool parse_dotted_quad(const char* text, uint32_t* address);
