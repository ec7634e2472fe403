// Tests of the DSP message protocol's pure rules: the identifier table, the
// framing of requests (golden words), the 64-bit word orders, and the reply
// reader's checks against a scripted DSP memory.
#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "LogCapture.h"
#include "ParamNames.h"
#include "dsp/DSPMessage.h"
#include "parameters/eError.h"

namespace {

using namespace NV3318;

// ------------------------------------------------------------ the table --

struct sRowCase {
  // The table does not hold the reply's identifier: the test adds 0x10000 to this one, so only
  // request and reply pairs with that spacing fit in a row.
  uint32_t request;
  // In bytes, and only the fixed part: PW_PROBE_CONNECT is 60 here, and its variable bytes come on
  // top when the request is framed.
  uint32_t requestLength;
  const char* requestName;
  uint32_t replyLength;
  const char* replyName;
};
// GoogleTest finds this overload by argument-dependent lookup, so a failing row is printed by its
// request name and not as raw bytes.
void PrintTo(const sRowCase& c, std::ostream* os) { *os << c.requestName; }

class MessageTable : public ::testing::TestWithParam<sRowCase> {};

TEST_P(MessageTable, LengthsNamesAndReplyIdentifier) {
  const sRowCase& row = GetParam();
  EXPECT_EQ(row.requestLength, DSPRequestLength(row.request));
  EXPECT_STREQ(row.requestName, DSPMessageName(row.request));
  // TRIGGER, 0x0080, gives 0x10080 for TRIGGER_ACK, and 0x8010 gives 0x18010.
  const uint32_t reply = row.request + 0x10000;
  EXPECT_EQ(row.replyLength, DSPReplyLength(reply));
  EXPECT_STREQ(row.replyName, DSPMessageName(reply));
  // A request ID is no reply and the other way round.
  EXPECT_EQ(0u, DSPReplyLength(row.request));
  EXPECT_EQ(0u, DSPRequestLength(reply));
}

// The message table of the protocol, row by row.
INSTANTIATE_TEST_SUITE_P(
    Protocol, MessageTable,
    ::testing::Values(
        sRowCase{0x0010, 48, "PW_DEFAULT_CONFIGURATION", 24, "PW_DEFAULT_CONFIGURATION_ACK"},
        sRowCase{0x0020, 60, "PW_PROBE_CONNECT", 24, "PW_PROBE_CONNECT_ACK"},
        sRowCase{0x0030, 124, "PW_MEASURE_PARMS", 24, "PW_MEASURE_PARMS_ACK"},
        sRowCase{0x0040, 48, "INITIATE_SEARCH", 24, "INITIATE_SEARCH_ACK"},
        sRowCase{0x0050, 16, "GET_SEARCH_RESULT", 32, "RETURN_SEARCH_RESULT"},
        sRowCase{0x0060, 24, "INITIATE_MEASUREMENT", 24, "INITIATE_MEASUREMENT_ACK"},
        sRowCase{0x0070, 48, "INITIATE_FIXED_MEASUREMENT", 24, "INITIATE_FIXED_MEASUREMENT_ACK"},
        sRowCase{0x0080, 16, "TRIGGER", 24, "TRIGGER_ACK"},
        sRowCase{0x0090, 32, "GET_PW_MEASUREMENT", 60, "RETURN_PW_MEASUREMENT"},
        sRowCase{0x00A0, 16, "ABORT", 24, "ABORT_ACK"},
        sRowCase{0x00B0, 16, "REQUEST_SIGNAL", 112, "RETURN_SIGNAL"},
        sRowCase{0x00C0, 16, "RELEASE_SIGNAL", 24, "RELEASE_SIGNAL_ACK"},
        sRowCase{0x00D0, 20, "EXTERNAL_REFERENCE", 24, "EXTERNAL_REFERENCE_ACK"},
        sRowCase{0x00E0, 56, "TRIGGER_OUT", 28, "RETURN_TRIGGER_OUT"},
        sRowCase{0x00F0, 16, "QUIT", 24, "QUIT_ACK"},
        sRowCase{0x8010, 24, "LL_SET_FREQUENCY", 24, "LL_SET_FREQUENCY_ACK"},
        sRowCase{0x8020, 24, "LL_SET_VOLTAGES", 24, "LL_SET_VOLTAGES_ACK"},
        sRowCase{0x8030, 28, "LL_ARBITRARY_PLS_SEQUENCE", 24, "LL_ARBITRARY_PLS_SEQUENCE_ACK"}),
    nvtest::ByPrintout{});

// SYSTEM_READY has no request: 0x10001 less 0x10000 is 0x1, which is itself unknown, so it cannot
// be a row of the table above.
TEST(MessageTable, SystemReadyAndUnknownIdentifiers) {
  EXPECT_EQ(40u, DSPReplyLength(0x10001));
  EXPECT_STREQ("SYSTEM_READY", DSPMessageName(0x10001));
  // These are neighbours of real identifiers: 0x100 and 0x8040 lie one step past the last rows
  // 0x00F0 and 0x8030, 0x10000 and 0x10002 lie on either side of SYSTEM_READY, and 0x18040 is
  // 0x8040 with the reply offset.
  for (const uint32_t unknown : {0u, 0x1u, 0x100u, 0x10000u, 0x10002u, 0x8040u, 0x18040u}) {
    EXPECT_EQ(0u, DSPRequestLength(unknown)) << unknown;
    EXPECT_EQ(0u, DSPReplyLength(unknown)) << unknown;
    // An unknown name is a null pointer and not an empty string, so a caller has to test it before
    // printing.
    EXPECT_EQ(nullptr, DSPMessageName(unknown)) << unknown;
  }
}

// ------------------------------------------------------ request framing --

TEST(RequestFraming, TriggerGoldenWords) {
  // A counter of 0x80 equals the identifier, so the two cancel in the checksum and leave 16;
  // 0xFFFFFFFF shows that all 32 bits of the counter are carried.
  for (const uint32_t counter : {0u, 1u, 0x80u, 0xFFFFFFFFu}) {
    // Only word 0 is input. The other three start as junk that must be overwritten, and the old
    // word 3 must not leak into the checksum.
    uint32_t message[4] = {0x80, 0xDEAD, 0xBEEF, 0xF00D};
    uint32_t length = 0;
    ASSERT_EQ(0u, DSPFinishRequest(message, 0, counter, &length));
    EXPECT_EQ(16u, length);
    const uint32_t golden[4] = {0x80, counter, 16, 0x80 ^ counter ^ 16};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(golden[i], message[i]) << "word " << i;
  }
}

struct sLengthCase {
  uint32_t id;
  // Bytes added to the fixed length of the request's row; the sum is then rounded up to whole
  // words, so 60 + 1 = 61 becomes 64.
  uint32_t variable;
  uint32_t length;  // 0: refused with 47
};
void PrintTo(const sLengthCase& c, std::ostream* os) {
  *os << "id 0x" << std::hex << c.id << std::dec << " + " << c.variable << " bytes";
}

class RequestLength : public ::testing::TestWithParam<sLengthCase> {};

TEST_P(RequestLength, RoundsUpAndBoundsTheRequest) {
  const sLengthCase& c = GetParam();
  // The buffer has to be longer than the largest request: at 65536 bytes the last check below
  // looks at word 16384. The fill value makes a stray write visible.
  std::vector<uint32_t> message(kDSPBufferWords, 0x5A5A5A5Au);
  message[0] = c.id;
  const std::vector<uint32_t> before = message;
  // A marker that is no multiple of four, so it cannot be taken for a length the call has
  // reported.
  uint32_t length = 0xFFFF;
  const uint32_t result = DSPFinishRequest(message.data(), c.variable, 42, &length);
  if (c.length == 0) {
    EXPECT_EQ(kErrorNotAllowed, result);
    EXPECT_EQ(before, message) << "a refused request is left untouched";
    EXPECT_EQ(0xFFFFu, length);
    return;
  }
  ASSERT_EQ(0u, result);
  EXPECT_EQ(c.length, length);
  EXPECT_EQ(c.length, message[2]);
  EXPECT_EQ(42u, message[1]);
  // The checksum runs over the variable words and the rounding bytes too, here all fill value, and
  // not just over the header.
  EXPECT_TRUE(DSPMessageChecksumOk(message.data(), c.length / 4));
  EXPECT_EQ(0x5A5A5A5Au, message[c.length / 4]) << "nothing beyond the length is touched";
}

// The limit is 65536 bytes for the whole request. For the 0xFFFFFFF0 row, a 32-bit sum with 60
// would wrap to 44 and look like a short request, so the bound must hold without relying on that
// sum.
INSTANTIATE_TEST_SUITE_P(
    Lengths, RequestLength,
    ::testing::Values(sLengthCase{TRIGGER, 0, 16}, sLengthCase{PW_MEASURE_PARMS, 0, 124},
                      sLengthCase{PW_PROBE_CONNECT, 120, 180},  // the one-probe example
                      sLengthCase{PW_PROBE_CONNECT, 1, 64},
                      sLengthCase{LL_ARBITRARY_PLS_SEQUENCE, 4 * 3, 40},
                      sLengthCase{PW_PROBE_CONNECT, 65535 - 60, 65536},  // rounded to 65536
                      sLengthCase{PW_PROBE_CONNECT, 65536 - 60, 65536},
                      sLengthCase{PW_PROBE_CONNECT, 65537 - 60, 0},   // 65537 bytes: refused
                      sLengthCase{PW_PROBE_CONNECT, 0xFFFFFFF0u, 0},  // no wrap of the sum
                      sLengthCase{0x0011, 0, 0},                      // no such request
                      sLengthCase{SYSTEM_READY, 0, 0}),               // a reply is no request
    nvtest::ByPrintout{});

TEST(RequestFraming, RoundUp4) {
  EXPECT_EQ(0u, DSPRoundUp4(0));
  EXPECT_EQ(4u, DSPRoundUp4(1));
  EXPECT_EQ(4u, DSPRoundUp4(3));
  EXPECT_EQ(4u, DSPRoundUp4(4));
  EXPECT_EQ(8u, DSPRoundUp4(5));
  // 65533 to 65536 all round to 65536, the longest request allowed.
  EXPECT_EQ(65536u, DSPRoundUp4(65533));
}

// -------------------------------------------------------- word orders ----

TEST(WordOrder, DoubleHighWordFirstIntegerLowWordFirst) {
  // The two orders are opposite, so the helpers for doubles and for integers cannot stand in for
  // each other: the halves would come out swapped.
  uint32_t words[2] = {};
  DSPPutDouble(words, 1.0);
  EXPECT_EQ(0x3FF00000u, words[0]);
  EXPECT_EQ(0u, words[1]);
  DSPPutDouble(words, -1000000.0);  // 0xC12E848000000000
  EXPECT_EQ(0xC12E8480u, words[0]);
  EXPECT_EQ(0x00000000u, words[1]);
  // Unlike the two values before it, 0.1 has a low word that is not zero, so a lost low word would
  // show here.
  DSPPutDouble(words, 0.1);  // 0x3FB999999999999A
  EXPECT_EQ(0x3FB99999u, words[0]);
  EXPECT_EQ(0x9999999Au, words[1]);
  EXPECT_EQ(0.1, DSPGetDouble(words));

  DSPPutUint64(words, 0x0123456789ABCDEFull);
  EXPECT_EQ(0x89ABCDEFu, words[0]);
  EXPECT_EQ(0x01234567u, words[1]);
  EXPECT_EQ(0x0123456789ABCDEFull, DSPGetUint64(words));

  // These two carry the bit pattern and do not convert the number: 1.0f becomes 0x3F800000, not 1.
  EXPECT_EQ(0x3F800000u, DSPFloatWord(1.0f));
  EXPECT_EQ(-2.5f, DSPWordFloat(0xC0200000u));
}

// ------------------------------------------------------- reply reading ----

// DSP memory as a map of words, with the block reads recorded.
class ScriptedMemory : public CDSPMemoryPort {
 public:
  // Single-word reads are not recorded, so a test can require an empty blockReads even if the
  // identifier was read this way.
  uint32_t ReadWord(uint32_t address) override { return Word(address); }
  void ReadBlock(uint32_t address, uint32_t* words, uint32_t count) override {
    blockReads.emplace_back(address, count);
    // Addresses count bytes while count is in words, hence the step of 4.
    for (uint32_t i = 0; i < count; ++i) words[i] = Word(address + 4 * i);
  }
  void ReadFloatBlock(uint32_t address, float* values, uint32_t count) override {
    blockReads.emplace_back(address, count);
    for (uint32_t i = 0; i < count; ++i) values[i] = std::bit_cast<float>(Word(address + 4 * i));
  }

  // Place a reply: header, payload, status word 3, the checksum balanced in
  // word 4 over `length` bytes.
  void PlaceReply(uint32_t id, std::vector<uint32_t> words, uint32_t length, uint32_t status = 0) {
    // The vector is the whole message, header included, so words 0 to 4 are overwritten whatever
    // the caller passed. It grows to the stated length but never shrinks. The length must be at
    // least 20 bytes, or word 4 would not exist for an empty vector.
    words.resize(std::max<size_t>(words.size(), length / 4), 0);
    words[0] = id;
    words[1] = 99;
    words[2] = length;
    words[3] = status;
    // Word 4 lies inside the range being summed, so it must be zero first. For TRIGGER_ACK with 24
    // bytes and status 0 it becomes 0x10080 ^ 99 ^ 24 = 0x100FB, and all words together then
    // cancel to zero.
    words[4] = 0;
    words[4] = DSPMessageChecksum(words.data(), length / 4);
    memory[kDSPReplyIdAddress] = id;
    for (size_t i = 0; i < words.size(); ++i) memory[kDSPReplyArea + 4 * i] = words[i];
  }

  uint32_t Word(uint32_t address) const {
    const auto it = memory.find(address);
    // An address that was not placed reads as all ones, so a read outside the reply does not pass
    // for zero padding.
    return it != memory.end() ? it->second : 0xFFFFFFFFu;
  }

  std::map<uint32_t, uint32_t> memory;
  // Pairs of byte address and word count, in the order of the reads.
  std::vector<std::pair<uint32_t, uint32_t>> blockReads;
};

class ReplyReading : public ::testing::Test {
 protected:
  uint32_t Read(uint32_t expected) {
    return DSPReadReply(memory, expected, buffer.data(), &stated);
  }

  ScriptedMemory memory;
  std::vector<uint32_t> buffer = std::vector<uint32_t>(kDSPBufferWords, 0);
  // Filled by the reader in words, not bytes: a reply of 24 bytes gives 6.
  uint32_t stated = 0;
};

TEST_F(ReplyReading, AcceptsAReplyAndReportsItsLength) {
  memory.PlaceReply(TRIGGER_ACK, {}, 24, 0x00180003u);
  ASSERT_EQ(0u, Read(TRIGGER_ACK));
  EXPECT_EQ(6u, stated);
  EXPECT_EQ(0x00180003u, buffer[3]);
  ASSERT_EQ(1u, memory.blockReads.size());
  // One read is enough, because the stated 24 bytes equal the fixed length of TRIGGER_ACK.
  EXPECT_EQ(std::make_pair(kDSPReplyArea, 6u), memory.blockReads[0]);
}

TEST_F(ReplyReading, WrongIdentifierIsLoggedAndReadsNothing) {
  memory.PlaceReply(TRIGGER_ACK, {}, 24);
  nvtest::LogCapture log;
  EXPECT_EQ(kErrorDspReplyId, Read(ABORT_ACK));
  EXPECT_EQ("CNV3318DSP::DSPRead:Invalid Message ID, Expected 0x100A0 Read 0x10080\n", log.Text());
  EXPECT_TRUE(memory.blockReads.empty());
}

TEST_F(ReplyReading, IdentifierWithoutReplyLengthIsRefusedSilently) {
  // The identifier matches the expected one, so the mismatch message does not apply; the refusal
  // comes from the table, which has no reply length for 0x10002.
  memory.PlaceReply(0x10002, {}, 24);
  nvtest::LogCapture log;
  EXPECT_EQ(kErrorDspReplyId, Read(0x10002));
  EXPECT_EQ("", log.Text());
  memory.PlaceReply(TRIGGER, {}, 24);  // a request ID is not a reply
  EXPECT_EQ(kErrorDspReplyId, Read(TRIGGER));
  EXPECT_TRUE(memory.blockReads.empty());
}

// The error flag is tested before the checksum.
TEST_F(ReplyReading, ErrorFlagWinsOverABadChecksum) {
  // PlaceReply balances the checksum with the flag included, so the reply is wrong in only one way
  // until the next line spoils it.
  memory.PlaceReply(TRIGGER_ACK, {}, 24, 0x80000000u);
  memory.memory[kDSPReplyArea + 20] ^= 0x1;  // spoil the checksum
  nvtest::LogCapture log;
  EXPECT_EQ(kErrorDspErrorFlag, Read(TRIGGER_ACK));
  EXPECT_EQ("CNV3318DSP::DSPRead:Message error flag set\n", log.Text());
}

TEST_F(ReplyReading, BadChecksumIsRefused) {
  memory.PlaceReply(TRIGGER_ACK, {}, 24);
  // Byte 20 is word 5, the last of the six; one flipped bit there unbalances the sum.
  memory.memory[kDSPReplyArea + 20] ^= 0x100;
  nvtest::LogCapture log;
  EXPECT_EQ(kErrorDspChecksum, Read(TRIGGER_ACK));
  EXPECT_EQ("CNV3318DSP::DSPRead:Invalid CRC\n", log.Text());
}

// A short stated length is checked over the words it covers only.
TEST_F(ReplyReading, ShortReplyIsCheckedOverItsStatedWords) {
  // The table gives TRIGGER_ACK 24 bytes, but this reply states 20, so word 5 must stay out of the
  // sum although it belongs to the fixed part.
  memory.PlaceReply(TRIGGER_ACK, {}, 20);
  memory.memory[kDSPReplyArea + 20] = 0x12345678;  // beyond the stated length
  ASSERT_EQ(0u, Read(TRIGGER_ACK));
  EXPECT_EQ(5u, stated);
}

class ImpossibleLength : public ::testing::TestWithParam<uint32_t> {};

// A stated length under a header or beyond the host's buffer is refused
// before anything is read again (the buffer must never overflow).
TEST_P(ImpossibleLength, IsRefusedWithTheChecksumError) {
  ScriptedMemory memory;
  memory.PlaceReply(RETURN_PW_MEASUREMENT, {}, 60);
  // Byte 8 is word 2, the stated length. Changing it also unbalances the checksum, and both faults
  // return the same error, so the log line below is what shows that the length check refused the
  // reply.
  memory.memory[kDSPReplyArea + 8] = GetParam();
  std::vector<uint32_t> buffer(kDSPBufferWords, 0);
  uint32_t stated = 0;
  nvtest::LogCapture log;
  EXPECT_EQ(kErrorDspChecksum, DSPReadReply(memory, RETURN_PW_MEASUREMENT, buffer.data(), &stated));
  EXPECT_EQ(1u, memory.blockReads.size()) << "only the fixed part was read";
  EXPECT_TRUE(log.Contains("CNV3318DSP::DSPRead:Invalid message length")) << log.Text();
}

INSTANTIATE_TEST_SUITE_P(Lengths, ImpossibleLength,
                         ::testing::Values(0u, 12u, 15u, 4u * 65536u + 4u, 0xFFFFFFFCu),
                         nvtest::ByPrintout{});

TEST_F(ReplyReading, LargestBufferLengthIsRead) {
  std::vector<uint32_t> words(kDSPBufferWords, 0x01010101u);
  // The length equal to the buffer is still accepted; PlaceReply replaces the first five words of
  // the fill.
  memory.PlaceReply(RETURN_PW_MEASUREMENT, words, 4 * kDSPBufferWords);
  ASSERT_EQ(0u, Read(RETURN_PW_MEASUREMENT));
  EXPECT_EQ(kDSPBufferWords, stated);
}

// A long reply is read twice: the fixed 15 words, then all L / 4 words from
// the start; the checksum covers every stated word.
TEST_F(ReplyReading, LongMeasurementReplyIsReadTwiceAndCheckedWhole) {
  std::vector<uint32_t> words(15 + 24, 0);
  // Each word carries its own index, so a word copied to the wrong place shows: word 38 is
  // 0xA0000026.
  for (size_t i = 15; i < words.size(); ++i) words[i] = 0xA0000000u + static_cast<uint32_t>(i);
  const uint32_t length = 4 * static_cast<uint32_t>(words.size());
  memory.PlaceReply(RETURN_PW_MEASUREMENT, words, length);
  ASSERT_EQ(0u, Read(RETURN_PW_MEASUREMENT));
  ASSERT_EQ(2u, memory.blockReads.size());
  EXPECT_EQ(std::make_pair(kDSPReplyArea, 15u), memory.blockReads[0]);
  EXPECT_EQ(std::make_pair(kDSPReplyArea, length / 4), memory.blockReads[1]);
  EXPECT_EQ(0xA0000000u + 38u, buffer[38]);

  memory.blockReads.clear();
  memory.memory[kDSPReplyArea + 4 * 38] ^= 1;  // the last word, only in the second read
  EXPECT_EQ(kErrorDspChecksum, Read(RETURN_PW_MEASUREMENT));
}

}  // namespace
