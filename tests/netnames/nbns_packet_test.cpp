// nbns_packet_test.cpp - the NetBIOS wire formats: first-level names, the
// request and announcement builders against the golden frames, and the
// readers against hostile packets (short packets, counts and RDLENGTH
// beyond the bytes, self-pointers, pointer loops, far pointers, labels past
// the end, NUM_NAMES beyond the RDATA); the interface record's reader.
#include "netnames/nbns_packet.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "GoldenBytes.h"
#include "netnames/nbns_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Held as a number with the first octet on top (0xC0 = 192, 0xA8 = 168, 0x01, 0x14 = 20), the form
// the builders take and the readers return.
constexpr uint32_t kAddress = 0xC0A80114;  // 192.168.1.20

// The 16 raw bytes behind a first-level encoded name.
std::string Raw16(const uint8_t* encoded) {
  // Undoes the first-level encoding without the decoder under test. Byte 0 is the label length, so
  // character i lies at 1 + 2i and 2 + 2i, each letter holding one nibble as 'A' plus its value:
  // 'E','O' gives 4 << 4 | 14 = 0x4E, 'N'. Letters are not range-checked, and 33 bytes must be
  // readable.
  std::string raw;
  for (int i = 0; i < 16; ++i) {
    raw.push_back(static_cast<char>((encoded[1 + 2 * i] - 'A') << 4 | (encoded[2 + 2 * i] - 'A')));
  }
  return raw;
}

// The 12-byte header: transaction ID, two flag bytes, then the four big-endian record counts. The
// counts are written as given and never compared with what is appended later, which lets a case
// claim records that are not there.
Bytes Header(uint16_t id, uint8_t byte2, uint8_t byte3, uint16_t qd, uint16_t an, uint16_t ns,
             uint16_t ar) {
  Bytes b(12);
  plat::store_be16(&b[0], id);
  b[2] = byte2;
  b[3] = byte3;
  plat::store_be16(&b[4], qd);
  plat::store_be16(&b[6], an);
  plat::store_be16(&b[8], ns);
  plat::store_be16(&b[10], ar);
  return b;
}

// `more` must not be `to` itself: inserting a vector's own range into it is undefined.
void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// A complete encoded name of 34 bytes: the length byte 32, 32 letters and the zero byte of the
// empty scope.
Bytes Name(const char* name, uint8_t type) {
  Bytes b(kEncodedNameBytes);
  encode_netbios_name(name, type, b.data());
  return b;
}

// ------------------------------------------------------------- names -------

struct sEncodeCase {
  const char* label;
  const char* name;
  uint8_t type;
  // The expected 16 characters, the type last. A std::string because zero bytes occur in it and
  // must take part in the comparison.
  std::string raw;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the label instead of a
// byte dump of the parameter.
void PrintTo(const sEncodeCase& c, std::ostream* os) { *os << c.label; }

class EncodeTable : public ::testing::TestWithParam<sEncodeCase> {};

TEST_P(EncodeTable, WritesTheSixteenBytesInFirstLevelEncoding) {
  const sEncodeCase& c = GetParam();
  uint8_t out[kEncodedNameBytes + 4];
  // The four bytes beyond the name act as a guard: they keep 0xEE unless the encoder writes too
  // far.
  std::memset(out, 0xEE, sizeof out);
  ASSERT_EQ(kEncodedNameBytes, encode_netbios_name(c.name, c.type, out));
  EXPECT_EQ(32, out[0]);
  EXPECT_EQ(c.raw, Raw16(out));
  EXPECT_EQ(0, out[33]) << "empty scope";
  EXPECT_EQ(0xEE, out[34]) << "nothing written past the name";
}

// Short names are padded with blanks to 15 characters before the type: "ABC", 12 blanks, 0x20. A
// name beginning with '*' is the exception: the rest of it and the type passed in are dropped, and
// 15 zero bytes follow the star. The zero type in CutAt15 needs std::string(1, '\0'), since a "\0"
// literal would convert to an empty string.
INSTANTIATE_TEST_SUITE_P(
    Names, EncodeTable,
    ::testing::Values(
        sEncodeCase{"Short", "abc", 0x20, std::string("ABC") + std::string(12, ' ') + "\x20"},
        sEncodeCase{"CutAt15", "abcdefghijklmnopqrst", 0x00,
                    std::string("ABCDEFGHIJKLMNO") + std::string(1, '\0')},
        sEncodeCase{"Star", "*SMBSERVER", 0x20, std::string("*") + std::string(15, '\0')},
        sEncodeCase{"Workgroup", "WorkGroup", 0x1D,
                    std::string("WORKGROUP") + std::string(6, ' ') + "\x1D"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(NetbiosNames, DecodingAStandardLabelGivesTheTypeAsSixteenthCharacter) {
  Bytes packet = Header(1, 0, 0, 1, 0, 0, 0);
  Append(packet, Name("nv3318", 0x1D));
  char out[kDecodedNameBytes];
  EXPECT_EQ(0x1D, decode_netbios_name(packet.data(), packet.size(), 12, out));
  // strlen reaches 16 because the type is not zero; a type of 0x00 would end the C string after
  // the 15 padded characters.
  EXPECT_EQ(16u, std::strlen(out));
  EXPECT_EQ(std::string("NV3318") + std::string(9, ' ') + "\x1D", out);
  EXPECT_EQ(kEncodedNameBytes, encoded_name_length(packet.data(), packet.size(), 12));
}

TEST(NetbiosNames, CompareOnTheWireCharactersIgnoringCaseAndTrailingBlanks) {
  EXPECT_TRUE(netbios_names_equal("nv3318", "NV3318   "));
  EXPECT_TRUE(netbios_names_equal("ABCDEFGHIJKLMNOxyz", "abcdefghijklmno"))
      << "names differing after the fifteenth character are one name on the wire";
  EXPECT_FALSE(netbios_names_equal("NV3318", "NV3319"));
  EXPECT_FALSE(netbios_names_equal(nullptr, "NV3318"));
  EXPECT_FALSE(netbios_names_equal(" NV3318", "NV3318")) << "leading blanks count";
}

// ------------------------------------------------------------- golden ------

TEST(GoldenFrames, RegistrationRequest) {
  uint8_t out[kNbnsPacketBytes];
  // The request takes 68 bytes: header 12, question name 34, type and class 4, pointer 2, the
  // record's fixed fields 10 and the NB RDATA 6. That is why a size of 67 must give 0 below.
  const size_t length = build_name_request(name_request_kind::registration, 374, "NV3318", kAddress,
                                           kNbnsRequestTtl, out, sizeof out);
  EXPECT_TRUE(SameBytes(LoadGolden("registration_request.hex"), out, length));
  EXPECT_EQ(0u, build_name_request(name_request_kind::registration, 374, "NV3318", kAddress,
                                   kNbnsRequestTtl, out, 67))
      << "a buffer one byte short";
}

TEST(GoldenFrames, HostAnnouncement) {
  host_announcement a;
  a.dgm_id = 1;
  a.source_ip = kAddress;
  a.source_port = 138;
  a.name = "NV3318";
  a.group = "WORKGROUP";
  a.comment = "Varnholt NV3318";
  a.announce_interval = 2;
  uint8_t out[kNbnsPacketBytes];
  const size_t length = build_host_announcement(a, out, sizeof out);
  EXPECT_TRUE(SameBytes(LoadGolden("host_announcement.hex"), out, length));
}

// The refresh and release requests differ from the registration request
// only in their opcode byte and TTL.
TEST(GoldenFrames, RefreshAndReleaseRequests) {
  const Bytes golden = LoadGolden("registration_request.hex");
  uint8_t out[kNbnsPacketBytes];
  ASSERT_EQ(golden.size(), build_name_request(name_request_kind::refresh, 374, "NV3318", kAddress,
                                              kNbnsRequestTtl, out, sizeof out));
  Bytes expected = golden;
  // The opcode occupies the bits from 3 up in this byte: 9 << 3 = 0x48, and for the release 6 << 3
  // = 0x30.
  expected[2] = 0x48;  // OPCODE 9 (refresh)
  EXPECT_TRUE(SameBytes(expected, out, golden.size()));
  ASSERT_EQ(golden.size(), build_name_request(name_request_kind::release, 374, "NV3318", kAddress,
                                              0, out, sizeof out));
  expected[2] = 0x30;                // OPCODE 6 (release)
  // The TTL starts at 56: header 12, question 34 + 4, pointer 2, type 2, class 2.
  std::memset(&expected[56], 0, 4);  // TTL 0
  EXPECT_TRUE(SameBytes(expected, out, golden.size()));
}

struct sAnnouncementCase {
  const char* label;
  std::string name;
  std::string comment;
  size_t sent_comment;  // comment characters in the datagram
};

void PrintTo(const sAnnouncementCase& c, std::ostream* os) { *os << c.label; }

class AnnouncementTable : public ::testing::TestWithParam<sAnnouncementCase> {};

// DGM_LENGTH counts the names and the user data (RFC 1002 §4.4.1), not the
// 14-byte header; the server-name field holds 16 characters, the source
// name 15.
TEST_P(AnnouncementTable, LengthsNamesAndComment) {
  const sAnnouncementCase& c = GetParam();
  host_announcement a;
  a.dgm_id = 7;
  a.source_port = 138;
  a.name = c.name.c_str();
  a.group = "LAB";
  a.comment = c.comment.c_str();
  a.announce_interval = 2;
  uint8_t out[kNbnsPacketBytes];
  const size_t length = build_host_announcement(a, out, sizeof out);
  // The announcement body starts at offset 168 and has 32 fixed bytes, the comment and its
  // terminating zero, hence 33. For "Varnholt NV3318" the body is 48 bytes and the datagram 216.
  const size_t body = 33 + c.sent_comment;
  ASSERT_EQ(168 + body, length);
  // The NetBIOS datagram header is big-endian while the SMB fields after it are little-endian, so
  // the two loads differ on purpose. In the Plain case this is 216 - 14 = 202.
  EXPECT_EQ(length - 14, plat::load_be16(out + 10)) << "DGM_LENGTH";
  EXPECT_EQ(body, plat::load_le16(out + 115 + 2)) << "total data count";
  // The byte count also covers the 17 bytes between its own end at 151 and the body at 168.
  EXPECT_EQ(17 + body, plat::load_le16(out + 149)) << "byte count";
  // Offset 200 is 168 + 32. Reading a C string from there also checks that the cut comment is
  // still terminated.
  EXPECT_EQ(std::string(c.comment, 0, c.sent_comment),
            std::string(reinterpret_cast<const char*>(out + 200)));
  std::string upper;
  for (char ch : c.name.substr(0, 16)) upper.push_back(static_cast<char>(std::toupper(ch)));
  // Compares just as many characters as the name has, up to 16, so the padding of the field is not
  // examined.
  EXPECT_EQ(upper, std::string(reinterpret_cast<const char*>(out + 174), upper.size()));
  char source[kDecodedNameBytes];
  decode_netbios_name(out, length, 14, source);
  // The decoded source name is blank-padded, so it is cut to the host name's length. The
  // 20-character host gives "ABCDEFGHIJKLMNOP" in the server-name field but "ABCDEFGHIJKLMNO"
  // here.
  EXPECT_EQ(upper.substr(0, 15), std::string(source, upper.size() < 15 ? upper.size() : 15));
}

INSTANTIATE_TEST_SUITE_P(
    Announcements, AnnouncementTable,
    ::testing::Values(sAnnouncementCase{"Plain", "nv3318", "Varnholt NV3318", 15},
                      sAnnouncementCase{"CommentCutAt47", "nv3318", std::string(60, 'c'), 47},
                      sAnnouncementCase{"LongHostName", "abcdefghijklmnopqrst", "x", 1}),
    [](const auto& info) { return std::string(info.param.label); });

// ------------------------------------------------------------- hostile -----

struct sHostileName {
  const char* label;
  Bytes packet;
  // Counts the bytes the name takes where it stands: a pointer is 2 whatever it points to, even
  // when decoding it fails.
  size_t name_bytes;  // encoded_name_length at 12 (0: malformed)
  std::string decoded;
  int type;
};

// `tail` starts at offset 12, where the question name belongs, so pointer values in the cases are
// offsets counted from the header's first byte.
Bytes Packet(std::initializer_list<uint8_t> tail, size_t pad = 0) {
  Bytes b = Header(1, 0, 0, 1, 0, 0, 0);
  for (const uint8_t byte : tail) b.push_back(byte);
  b.resize(b.size() + pad, 0);
  return b;
}

// `prefix` must not be longer than `offset`, or the resize would cut it instead of padding it.
Bytes WithNameAt(size_t offset, Bytes prefix) {
  prefix.resize(offset, 0);
  Append(prefix, Name("FAR", 0x20));
  return prefix;
}

// Takes names of at most 15 characters; a longer one would make the unsigned blank count wrap.
std::string Decoded(const char* name) {
  return std::string(name) + std::string(15 - std::strlen(name), ' ') + "\x20";
}

void PrintTo(const sHostileName& c, std::ostream* os) { *os << c.label; }

class HostileNames : public ::testing::TestWithParam<sHostileName> {};

// Every malformed name decodes to something bounded and nothing is read
// beyond the packet (ASan checks the reads: each packet lives in a buffer of
// its exact size).
TEST_P(HostileNames, DecodeWithinThePacket) {
  const sHostileName& c = GetParam();
  // A fresh copy normally has no spare capacity, unlike a vector grown by push_back, so a read one
  // byte too far leaves the allocation.
  const Bytes exact = c.packet;
  EXPECT_EQ(c.name_bytes, encoded_name_length(exact.data(), exact.size(), 12));
  char out[kDecodedNameBytes];
  // With the buffer prefilled, an expected empty string can come only from a terminator the
  // decoder wrote itself.
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(c.type, decode_netbios_name(exact.data(), exact.size(), 12, out));
  EXPECT_EQ(c.decoded, std::string(out));
  name_header header;
  ASSERT_TRUE(read_name_header(exact.data(), exact.size(), &header));
  name_request_fields fields;
  // The size test comes first because the EndOfPacket case has no byte 12. The top two bits set
  // mark a pointer, so HalfAPointer takes this branch too.
  if (exact.size() > 12 && (exact[12] & 0xC0) == 0xC0) {
    EXPECT_FALSE(read_name_request(exact.data(), exact.size(), header, false, &fields))
        << "a question name may not be a pointer: nothing precedes it";
  }
}

// Lengths and decoding are judged separately. OverlongLabel is well formed in length, 1 + 62 + 1 =
// 64, yet decodes to nothing. In CharacterOutsideAtoP the pair 'E','O' gives "N", then 'Z' stops
// the decoding, while the length is still 1 + 4 + 1 = 6. PointerLoop goes from 12 to 14 and back.
// Of the two pointers to a valid name, the one to offset 50 is followed and the one to 63 is not.
INSTANTIATE_TEST_SUITE_P(
    Names, HostileNames,
    ::testing::Values(
        sHostileName{"SelfPointer", Packet({0xC0, 0x0C, 0, 0x20, 0, 1}), 2, "", 0},
        sHostileName{"PointerLoop", Packet({0xC0, 0x0E, 0xC0, 0x0C, 0, 0x20, 0, 1}), 2, "", 0},
        sHostileName{"PointerPastTheEnd", Packet({0xC0, 40}), 2, "", 0},
        sHostileName{"HalfAPointer", Packet({0xC0}), 0, "", 0},
        sHostileName{"FarPointer", WithNameAt(12 + 2 + 49, Packet({0xC0, 12 + 2 + 49})), 2, "", 0},
        sHostileName{"NearPointer", WithNameAt(12 + 2 + 36, Packet({0xC0, 12 + 2 + 36})), 2,
                     Decoded("FAR"), 0x20},
        sHostileName{"LabelPastTheEnd", Packet({32, 'E', 'O', 'F', 'G'}), 0, "", 0},
        sHostileName{"LabelType01", Packet({0x40, 'A', 'A', 0}), 0, "", 0},
        sHostileName{"EmptyName", Packet({0}), 1, "", 0},
        sHostileName{"OverlongLabel", Packet({62}, 63), 64, "", 0},
        sHostileName{"LabelOf30PairsOfZeros", Packet({60}, 61), 62, "", 0},
        sHostileName{"CharacterOutsideAtoP", Packet({4, 'E', 'O', 'Z', 'A', 0}), 6, "N", 0},
        sHostileName{"EndOfPacket", Header(1, 0, 0, 1, 0, 0, 0), 0, "", 0}),
    [](const auto& info) { return std::string(info.param.label); });

struct sHostileCounts {
  const char* label;
  Bytes packet;
};

void PrintTo(const sHostileCounts& c, std::ostream* os) { *os << c.label; }

class HostileCounts : public ::testing::TestWithParam<sHostileCounts> {};

// Counts that describe more than the bytes received reject the packet.
TEST_P(HostileCounts, RejectThePacket) {
  const Bytes exact = GetParam().packet;
  EXPECT_EQ(0u, name_packet_length(exact.data(), exact.size()));
}

// `rdlength` is what the record claims, `rdata_present` what is really appended, so the two can
// disagree. The name lies at 12, the fixed fields at 46 with a TTL of 0, and the RDATA at 56: a
// claim of 200 with 6 bytes present would end at 256 in a packet of 62.
Bytes AnswerWithRdlength(uint16_t an, uint16_t rdlength, size_t rdata_present) {
  Bytes b = Header(2, 0x85, 0, 0, an, 0, 0);
  Append(b, Name("NV3318", 0x20));
  Bytes fields(10);
  plat::store_be16(&fields[0], kTypeNb);
  plat::store_be16(&fields[2], kClassIn);
  plat::store_be16(&fields[8], rdlength);
  Append(b, fields);
  b.resize(b.size() + rdata_present, 0);
  return b;
}

// All 101 questions are really there, 12 + 101 * 38 = 3850 bytes, so the refusal must come from
// the limit on the count and not from running out of bytes.
Bytes TooManyQuestions() {
  Bytes b = Header(3, 0, 0, 101, 0, 0, 0);
  for (int i = 0; i < 101; ++i) {
    Append(b, Name("Q", 0x20));
    Append(b, Bytes{0, 0x20, 0, 1});
  }
  return b;
}

// Each case breaks one rule: 11 bytes are one short of a header, and RecordsBeyondThePacket has a
// complete first record but claims 65535 of them.
INSTANTIATE_TEST_SUITE_P(
    Counts, HostileCounts,
    ::testing::Values(sHostileCounts{"Under12Bytes", Bytes(11, 0)},
                      sHostileCounts{"QuestionsBeyondThePacket", Header(4, 0, 0, 2, 0, 0, 0)},
                      sHostileCounts{"RecordsBeyondThePacket", AnswerWithRdlength(0xFFFF, 6, 6)},
                      sHostileCounts{"RdlengthBeyondThePacket", AnswerWithRdlength(1, 200, 6)},
                      sHostileCounts{"MoreThan100Questions", TooManyQuestions()}),
    [](const auto& info) { return std::string(info.param.label); });

// The refusal of more than 100 questions is a debug line of level 6.
TEST(HostileCountsLog, MoreThan100QuestionsAreNamedAtLevel6) {
  std::string log;
  nbns_config config;
  config.debug_level = 6;
  config.log_sink = [&log](const char* line) { log += line; };
  nbns_use_config(config);
  const Bytes many = TooManyQuestions();
  const size_t length = name_packet_length(many.data(), many.size());
  // The sink refers to the local `log`, and the configuration outlives this test, so the default
  // must be back before `log` goes out of scope.
  nbns_use_config(nbns_config{});
  EXPECT_EQ(0u, length);
  EXPECT_EQ("Invalid qdcount? qdcount=101\n", log);
}

TEST(AnswerReaders, RefuseAnRdlengthBeyondThePacket) {
  const Bytes whole = AnswerWithRdlength(1, 6, 6);
  uint32_t address = 0;
  EXPECT_TRUE(read_query_answer_address(whole.data(), whole.size(), &address));
  const Bytes beyond = AnswerWithRdlength(1, 200, 6);
  EXPECT_FALSE(read_query_answer_address(beyond.data(), beyond.size(), &address));
  char group[16];
  EXPECT_FALSE(read_node_status_name(beyond.data(), beyond.size(), 0x1D, group));
  // Here RDLENGTH agrees with the bytes present; the refusal is due to the RDATA itself, which
  // needs 2 flag bytes and 4 address bytes.
  const Bytes short_rdata = AnswerWithRdlength(1, 5, 5);
  EXPECT_FALSE(read_query_answer_address(short_rdata.data(), short_rdata.size(), &address))
      << "an NB RDATA of fewer than 6 bytes";
}

// NUM_NAMES of 200 in an RDATA that holds two entries: only those two are read.
TEST(NodeStatusReader, NumNamesIsBoundedByTheRdata) {
  Bytes b = Header(5, 0x84, 0, 0, 1, 0, 0);
  Append(b, Name("*", 0));
  Bytes fields(10);
  plat::store_be16(&fields[0], kTypeNbstat);
  plat::store_be16(&fields[2], kClassIn);
  // One count byte and two entries of 18 bytes, 37 in all. An entry is 15 name characters, the
  // type at index 15 and 2 flag bytes.
  plat::store_be16(&fields[8], 1 + 2 * 18);
  Append(b, fields);
  b.push_back(200);  // NUM_NAMES
  Bytes first(18, 0);
  std::memcpy(first.data(), "LAB", 3);
  first[15] = 0x1D;
  Bytes second(18, 0);
  std::memcpy(second.data(), "ELSEWHERE", 9);
  second[15] = 0x20;
  Append(b, first);
  Append(b, second);
  char group[16];
  ASSERT_TRUE(read_node_status_name(b.data(), b.size(), 0x1D, group));
  EXPECT_STREQ("LAB", group);
  // A type neither entry has makes the reader go through the whole list, where a count of 200
  // taken at its word would lead past the packet.
  EXPECT_FALSE(read_node_status_name(b.data(), b.size(), 0x03, group));
  // The entry searched for next is whole and comes first, so the refusal is due to the RDATA's end
  // lying one byte beyond the shortened packet, not to a failed search.
  b[b.size() - 2 * 18 + 15] = 0x03;  // the first entry's type
  EXPECT_FALSE(read_node_status_name(b.data(), b.size() - 1, 0x03, group))
      << "an RDATA cut short by the packet";
}

// Some clients write the full name in the additional record where others
// use a pointer to the question: both give the record's fields.
TEST(RequestReader, AdditionalRecordWithAPointerOrTheFullName) {
  uint8_t pointer_form[kNbnsPacketBytes];
  const size_t length = build_name_request(name_request_kind::registration, 9, "PEER", 0x0A000002,
                                           1234, pointer_form, sizeof pointer_form);
  // Replaces the pointer at offsets 50 and 51 with the 34-byte name: the first 50 bytes are header
  // and question, and copying resumes at 52 with the record's type. The packet grows from 68 to
  // 100 bytes.
  Bytes full(pointer_form, pointer_form + 50);
  Append(full, Name("PEER", 0x20));
  full.insert(full.end(), pointer_form + 52, pointer_form + length);
  for (const Bytes& packet : {Bytes(pointer_form, pointer_form + length), full}) {
    name_header header;
    ASSERT_TRUE(read_name_header(packet.data(), packet.size(), &header));
    name_request_fields fields;
    ASSERT_TRUE(read_name_request(packet.data(), packet.size(), header, true, &fields));
    EXPECT_EQ(0x0A000002u, fields.address);
    EXPECT_EQ(1234u, fields.ttl);
    EXPECT_EQ(kTypeNb, fields.question_type);
    EXPECT_EQ(packet.size(), name_packet_length(packet.data(), packet.size()));
    EXPECT_FALSE(read_name_request(packet.data(), packet.size() - 1, header, true, &fields))
        << "an NB RDATA cut short";
  }
}

// ------------------------------------------------------------- addresses ---

TEST(Addresses, DottedQuadsAndTheOwnAddressFallback) {
  uint32_t address = 0;
  EXPECT_TRUE(parse_dotted_quad("192.168.1.20", &address));
  EXPECT_EQ(kAddress, address);
  // In turn: no text, too few parts, too many, an octet above 255, trailing text, and an octet of
  // too many digits.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4x", "01234.1.1.1"}) {
    EXPECT_FALSE(parse_dotted_quad(bad, &address)) << bad;
  }
  nbns_state().my_ip_text[0] = '\0';
  EXPECT_EQ(0u, parse_ipv4_address("")) << "no own address text: 0.0.0.0, not a recursion";
  EXPECT_EQ(0u, parse_ipv4_address("eth0"));
  std::strcpy(nbns_state().my_ip_text, "10.1.2.3");
  EXPECT_EQ(0x0A010203u, parse_ipv4_address("eth0"));
  EXPECT_EQ(kAddress, parse_ipv4_address("192.168.1.20"));
  nbns_state().my_ip_text[0] = '\0';
}

// The interface record (BOOTP layout) is read within its length.
TEST(InterfaceRecord, AddressAndMaskWithinTheRecord) {
  Bytes record(300, 0);
  plat::store_be32(&record[16], kAddress);
  record[236] = 99;  // magic cookie 99.130.83.99
  record[237] = 130;
  record[238] = 83;
  record[239] = 99;
  // Two pad bytes, option 15 with 3 bytes, option 1 (the subnet mask) with 4 bytes, and the end
  // mark 255. The scan must step over the first three to find the mask.
  const Bytes options = {0, 0, 15, 3, 'l', 'a', 'b', 1, 4, 255, 255, 255, 0, 255};
  std::copy(options.begin(), options.end(), record.begin() + 240);
  uint32_t address = 0;
  uint32_t mask = 1;
  ASSERT_TRUE(read_interface_record(record.data(), record.size(), &address, &mask));
  EXPECT_EQ(kAddress, address);
  EXPECT_EQ(0xFFFFFF00u, mask);

  // The cut keeps the mask option's code and length but none of its 4 value bytes. `mask` still
  // holds 0xFFFFFF00 from the previous read, so the 0 expected below shows that the reader resets
  // it.
  const Bytes cut(record.begin(), record.begin() + 240 + 9);  // inside the mask option
  ASSERT_TRUE(read_interface_record(cut.data(), cut.size(), &address, &mask));
  EXPECT_EQ(0u, mask) << "an option running past the record is not read";
  // The cookie, then option 15 claiming 255 bytes with one present: stepping over it would lead to
  // offset 497 in a record of 243 bytes.
  const Bytes long_option = {99, 130, 83, 99, 15, 255, 'x'};
  Bytes overlong(record.begin(), record.begin() + 236);
  Append(overlong, long_option);
  ASSERT_TRUE(read_interface_record(overlong.data(), overlong.size(), &address, &mask));
  EXPECT_EQ(0u, mask);
  record[236] = 0;
  ASSERT_TRUE(read_interface_record(record.data(), record.size(), &address, &mask));
  EXPECT_EQ(0u, mask) << "no cookie: the options are not scanned";
  // The address occupies bytes 16 to 19, so 20 bytes are the least that can hold it. Without a
  // usable address the read fails, whereas a mask that cannot be read just gives 0.
  EXPECT_FALSE(read_interface_record(record.data(), 19, &address, &mask));
  plat::store_be32(&record[16], 0);
  EXPECT_FALSE(read_interface_record(record.data(), record.size(), &address, &mask))
      << "an interface without an address";
}

}  // namespace
