// tests/sim/SimulatedDsp_test.cpp - the simulated DSP program as a host sees
// it through the host port: the boot from the program file (SYSTEM_READY,
// or silence when the image did not land intact), the status block, the
// shape and checksum of every reply, the request checks, and a request
// longer than the 32 KiB between the request and reply areas.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "DspFixture.h"
#include "ParamNames.h"

namespace {

using namespace simtest;

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  // A byte is promoted to int before shifting, so the top one is made unsigned first; 0x80 << 24
  // would not fit a signed int. The caller must make sure that four bytes exist at the position.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
// File position of section `index`'s raw data.
size_t raw_data(const std::vector<uint8_t>& coff, size_t index) {
  // The section table starts at byte 50, has 48-byte entries, and holds the raw data pointer 20
  // bytes into each. For section 1 the pointer is read at 50 + 48 + 20 = 118.
  return le32(coff, 50 + 48 * index + 20);
}

// ------------------------------------------------------------------ boot --

TEST_F(DspTest, BootsTheProgramFileAndSaysSystemReady) {
  boot_ready();
  EXPECT_EQ(msg::kSystemReady, m_ready.word(0));
  // 40 bytes are ten words, so the last one is the CPLD minor version at offset 36 checked below.
  EXPECT_EQ(40u, m_ready.word(8)) << "length";
  EXPECT_EQ(0u, m_ready.xor_all());
  EXPECT_EQ(0u, m_ready.word(12) & msg::kStatusError);
  // Versions are compared in the low 16 bits; the upper half of each word is left open.
  EXPECT_EQ(2u, m_ready.word(24) & 0xFFFF) << "program major";
  EXPECT_EQ(8u, m_ready.word(28) & 0xFFFF) << "program minor";
  EXPECT_EQ(1u, m_ready.word(32) & 0xFFFF) << "CPLD major";
  EXPECT_EQ(9u, m_ready.word(36) & 0xFFFF) << "CPLD minor";
  EXPECT_EQ(sim::DspState::kRunning, dsp().state());

  const uint32_t first = host.heartbeat();
  // Any change counts, not an increase, so the check also holds if the counter wraps.
  EXPECT_TRUE(wait_for([&] { return host.heartbeat() != first; })) << "the heartbeat advances";
  EXPECT_EQ(0u, host.status());
}

// An idle program sleeps through the heartbeat's periods; a read after a
// long gap finds every period counted, and a freeze keeps the periods
// before it and drops those during it.
TEST_F(DspTest, HeartbeatIsCountedFromTheClockWhileTheProgramSleeps) {
  boot_ready();
  sim::DspTiming timing = dsp().timing();
  timing.heartbeat = 4;
  dsp().set_timing(timing);
  const uint32_t period = 4;
  // The heartbeat periods between two reads that happened within
  // [a0, a1] and [b0, b1]: at least the whole periods of b0 - a1, at most
  // those begun in b1 - a0.
  const auto periods_within = [&](plat::tick_t a0, plat::tick_t a1, plat::tick_t b0,
                                  plat::tick_t b1, uint32_t got) {
    // A read happens at some moment between the two clock values around it, so the count has a
    // range. With reads within [100, 101] and [305, 306] and a period of 4, the least is 204 / 4 =
    // 51 and the most is (206 + 3) / 4 = 52.
    EXPECT_GE(got, (b0 - a1) / period);
    EXPECT_LE(got, (b1 - a0 + period - 1) / period);
  };

  const plat::tick_t a0 = plat::now_ticks();
  const uint32_t first = host.heartbeat();
  const plat::tick_t a1 = plat::now_ticks();
  // 200 ticks are 50 periods without a heartbeat read from the test, long enough for a program
  // that woke for each of them to give itself away.
  ASSERT_TRUE(wait_for([&] { return plat::now_ticks() > a1 + 200; }));
  const plat::tick_t b0 = plat::now_ticks();
  const uint32_t later = host.heartbeat();
  const plat::tick_t b1 = plat::now_ticks();
  // The last activity must lie in the first half of the gap, although the later read finds the
  // periods of the whole gap counted.
  EXPECT_LT(dsp().activity_tick(), a1 + 100) << "the program did not wake for its heartbeat";
  periods_within(a0, a1, b0, b1, later - first);

  // Running up to the freeze (unread for a while), standing still after it.
  ASSERT_TRUE(wait_for([&] { return plat::now_ticks() > b1 + 100; }));
  // The freeze takes effect somewhere between f0 and f1, so the call is bracketed by the clock
  // just as the reads are.
  const plat::tick_t f0 = plat::now_ticks();
  dsp().freeze_heartbeat(true);
  const plat::tick_t f1 = plat::now_ticks();
  ASSERT_TRUE(wait_for([&] { return plat::now_ticks() > f1 + 100; }));
  const uint32_t frozen = host.heartbeat();
  // The range ends at the freeze, although the value was read at least 100 ticks later. About 25
  // periods counted during the freeze would break the upper limit.
  periods_within(b0, b1, f0, f1, frozen - later);
  ASSERT_TRUE(wait_for([&] { return plat::now_ticks() > f1 + 200; }));
  EXPECT_EQ(frozen, host.heartbeat());

  // Running again from the thaw: the frozen periods are not counted.
  const plat::tick_t r0 = plat::now_ticks();
  dsp().freeze_heartbeat(false);
  const plat::tick_t r1 = plat::now_ticks();
  ASSERT_TRUE(wait_for([&] { return plat::now_ticks() > r1 + 100; }));
  const plat::tick_t c0 = plat::now_ticks();
  const uint32_t thawed = host.heartbeat();
  const plat::tick_t c1 = plat::now_ticks();
  // The range starts at the thaw while the count starts from the frozen value, so periods credited
  // for the time spent frozen would exceed the upper limit.
  periods_within(r0, r1, c0, c1, thawed - frozen);
}

struct ImageCase {
  const char* what;
  // Edits the image before it is loaded; null leaves it as it is.
  std::function<void(std::vector<uint8_t>&)> damage;
  // Whether the host sets up external memory before the load.
  bool emif;
  bool copy_sections;
  bool boots;
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.what; }

class ImageCheck : public DspTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ImageCheck, OnlyAnIntactImageStarts) {
  std::vector<uint8_t> coff = image();
  if (GetParam().damage) GetParam().damage(coff);
  std::string error;
  host.reset();
  if (GetParam().emif) host.emif_setup();
  // The load has to succeed for damaged images too. It is the program's own check after the
  // interrupt that must find the damage, not the host's loader.
  ASSERT_TRUE(host.load(coff, error, GetParam().copy_sections)) << error;
  host.interrupt_dsp();

  // Waiting for either final state lets a wrong outcome show up as a failed comparison below
  // instead of a timeout.
  ASSERT_TRUE(wait_for([&] {
    const sim::DspState s = dsp().state();
    return s == sim::DspState::kRunning || s == sim::DspState::kHalted;
  }));
  if (GetParam().boots) {
    EXPECT_EQ(sim::DspState::kRunning, dsp().state());
    EXPECT_TRUE(host.wait_hint());
  } else {
    EXPECT_EQ(sim::DspState::kHalted, dsp().state());
    // By now the program has halted, so one look at the hint is enough; the reply ID word and the
    // reply count confirm that nothing was written quietly either.
    EXPECT_FALSE(host.hint()) << "a bad image stays silent";
    EXPECT_EQ(0u, host.read_word(msg::kReplyIdWord));
    EXPECT_EQ(0u, dsp().replies_written());
  }
}

// The damage is an XOR with a single bit, so the byte is certain to change whatever it held.
// Sections 0, 1 and 3 are .text, the external data and the manifest.
INSTANTIATE_TEST_SUITE_P(
    Images, ImageCheck,
    ::testing::Values(
        ImageCase{"intact", nullptr, true, false, true},
        ImageCase{"one flipped byte in the external data section",
                  [](std::vector<uint8_t>& c) { c[raw_data(c, 1) + 4097] ^= 0x10; }, true, false,
                  false},
        ImageCase{"one flipped byte in .text",
                  [](std::vector<uint8_t>& c) { c[raw_data(c, 0) + 9999] ^= 0x01; }, true, false,
                  false},
        ImageCase{"one flipped byte in the manifest",
                  [](std::vector<uint8_t>& c) { c[raw_data(c, 3) + 20] ^= 0x80; }, true, false,
                  false},
        ImageCase{"the copy section loaded over the manifest", nullptr, true, true, false},
        ImageCase{"external memory written before the EMIF set-up", nullptr, false, false, false}),
    nvtest::ByPrintout{});

TEST_F(DspTest, ExternalMemoryWrittenBeforeTheEmifSetUpDoesNotLand) {
  host.reset();
  host.write_word(0x80000000, 0x12345678);
  EXPECT_EQ(0xFFFFFFFFu, host.read_word(0x80000000)) << "CE0 floats before the set-up";

  // Three settings that do not make up the whole table, so the memory must still read as all ones.
  host.emif_setup({{0x01800000, 0x00003060}, {0x01800004, 0xFFFFFF33}, {0x01800018, 0x5733A000}});
  host.write_word(0x80000000, 0x12345678);
  EXPECT_EQ(0xFFFFFFFFu, host.read_word(0x80000000)) << "only the whole table enables CE0";

  host.emif_setup();
  // Reading 0 rather than 0x12345678 shows that the earlier writes were dropped, not kept back
  // until the memory was enabled.
  EXPECT_EQ(0u, host.read_word(0x80000000)) << "the early writes were lost";
  host.write_word(0x80000000, 0x12345678);
  EXPECT_EQ(0x12345678u, host.read_word(0x80000000));

  host.reset();
  EXPECT_EQ(0xFFFFFFFFu, host.read_word(0x80000000)) << "a DSP reset undoes the set-up";
}

TEST_F(DspTest, ResetStopsTheProgramAndALoadStartsItAgain) {
  boot_ready();
  host.reset();
  EXPECT_EQ(sim::DspState::kBootWait, dsp().state());
  // The program was loaded correctly, but the reset made its external section unreadable, so
  // starting without a new set-up has to end in a halt.
  host.interrupt_dsp();  // DSPINT with the image still in memory but the EMIF reset
  ASSERT_TRUE(wait_for([&] { return dsp().state() == sim::DspState::kHalted; }))
      << "the external section no longer answers";

  boot_ready();
  // The count runs on across resets: one reply from each good boot and none from the failed start
  // between them.
  EXPECT_EQ(2u, dsp().replies_written()) << "one SYSTEM_READY per start";
}

// ---------------------------------------------------------- reply shapes --

struct ShapeCase {
  const char* name;
  uint32_t id;
  uint32_t bytes;
  uint32_t reply_bytes;
  // When set, this builds the whole request and bytes is not used; when null, request(id, bytes)
  // is sent.
  std::function<void(std::vector<uint32_t>&)> fill;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class ReplyShape : public DspTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(ReplyShape, OneReplyWithItsIdLengthStatusAndZeroXor) {
  boot_ready();
  // With a sequence number past 0, a reply that left the field empty cannot pass the echo check.
  ask(request(msg::kTrigger, 16));  // the sequence number is past 0
  const ShapeCase& c = GetParam();
  std::vector<uint32_t> m = c.fill ? std::vector<uint32_t>{} : request(c.id, c.bytes);
  if (c.fill) c.fill(m);
  // Taken before ask(), because this is the number that the coming request will carry.
  const uint32_t sequence = host.sequence();
  const uint64_t before = dsp().replies_written();

  const DspReply reply = ask(m);
  // The reply's ID is the request's with bit 16 set, for instance 0x10080 for 0x0080. It is
  // checked both in the separate ID word and in the first word of the reply.
  EXPECT_EQ(c.id + 0x10000, reply.id_word) << "the reply ID word";
  EXPECT_EQ(c.id + 0x10000, reply.word(0));
  EXPECT_EQ(sequence, reply.word(4)) << "sequence number echoed";
  EXPECT_EQ(c.reply_bytes, reply.word(8)) << "length";
  EXPECT_EQ(0u, reply.word(12) & msg::kStatusError) << "status word without the error flag";
  EXPECT_EQ(0u, reply.xor_all());
  EXPECT_EQ(before + 1, dsp().replies_written()) << "exactly one reply";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ReplyShape,
    ::testing::Values(ShapeCase{"PW_DEFAULT_CONFIGURATION", 0x0010, 48, 24, nullptr},
                      ShapeCase{"PW_PROBE_CONNECT", 0x0020, 180, 24,
                                [](std::vector<uint32_t>& m) {
                                  m = probe_connect(1, 1, {1, 0, 4, 2, 3}, 42.577478e6);
                                  // 180 bytes are 45 words. A failed ASSERT here leaves just this
                                  // lambda, and the test body goes on.
                                  ASSERT_EQ(180u, m.size() * 4)
                                      << "the layout of the protocol's example";
                                }},
                      ShapeCase{"PW_MEASURE_PARMS", 0x0030, 124, 24, nullptr},
                      ShapeCase{"INITIATE_SEARCH", 0x0040, 48, 24, nullptr},
                      ShapeCase{"GET_SEARCH_RESULT", 0x0050, 16, 32, nullptr},
                      ShapeCase{"INITIATE_MEASUREMENT", 0x0060, 24, 24, nullptr},
                      ShapeCase{"INITIATE_FIXED_MEASUREMENT", 0x0070, 48, 24, nullptr},
                      ShapeCase{"TRIGGER", 0x0080, 16, 24, nullptr},
                      ShapeCase{"GET_PW_MEASUREMENT", 0x0090, 32, 60, nullptr},
                      ShapeCase{"ABORT", 0x00A0, 16, 24, nullptr},
                      ShapeCase{"REQUEST_SIGNAL", 0x00B0, 16, 112, nullptr},
                      ShapeCase{"RELEASE_SIGNAL", 0x00C0, 16, 24, nullptr},
                      ShapeCase{"EXTERNAL_REFERENCE", 0x00D0, 20, 24, nullptr},
                      ShapeCase{"TRIGGER_OUT", 0x00E0, 56, 28, nullptr},
                      ShapeCase{"QUIT", 0x00F0, 16, 24, nullptr},
                      ShapeCase{"LL_SET_FREQUENCY", 0x8010, 24, 24, nullptr},
                      ShapeCase{"LL_SET_VOLTAGES", 0x8020, 24, 24, nullptr},
                      ShapeCase{"LL_ARBITRARY_PLS_SEQUENCE", 0x8030, 40, 24,
                                [](std::vector<uint32_t>& m) {
                                  // 40 bytes are ten words: the count is in word 4, the sequence
                                  // fills words 6 to 8, and word 9 is the spare.
                                  m = request(0x8030, 40);  // 3 words and one to spare
                                  m[4] = 3;
                                  m[6] = 0x111;
                                  m[7] = 0x222;
                                  m[8] = 0x333;
                                }}),
    nvtest::ByCaseName{});

// ------------------------------------------------------ request checks ----

struct RefusedCase {
  const char* what;
  // A function rather than a ready vector, so the request is built while the test runs and not
  // when the cases are registered.
  std::function<std::vector<uint32_t>()> build;  // sent as is
  uint32_t id_word;                              // written to 0xFFE0
  uint32_t reply_bytes;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.what; }

class RefusedRequest : public DspTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedRequest, IsAnsweredWithTheErrorFlag) {
  boot_ready();
  const RefusedCase& c = GetParam();
  // The ID word is passed separately, so a case can make it differ from the header. The reply
  // follows the ID word: in the first case the header says TRIGGER, yet the answer has the 60
  // bytes of GET_PW_MEASUREMENT.
  host.send(c.build(), true, c.id_word);
  ASSERT_TRUE(host.wait_hint());
  host.ack_hint();
  const DspReply reply = host.read_reply();
  EXPECT_EQ(c.id_word + 0x10000, reply.id_word);
  EXPECT_EQ(c.reply_bytes, reply.word(8));
  EXPECT_NE(0u, reply.word(12) & msg::kStatusError);
  EXPECT_EQ(0u, reply.xor_all()) << "an error reply still balances";

  // A refusal must not leave the program stuck or the error flag standing, so a correct request
  // follows straight away.
  EXPECT_EQ(0u, ask(request(msg::kTrigger, 16)).word(12) & msg::kStatusError)
      << "the next request is served";
}

// A request that is accepted as it stands, so each probe case below breaks one thing in it.
std::vector<uint32_t> example_probe() { return probe_connect(1, 1, {1, 0, 4, 2, 3}, 42.577478e6); }

INSTANTIATE_TEST_SUITE_P(
    Checks, RefusedRequest,
    ::testing::Values(
        RefusedCase{"ID word differs from header word 0",
                    [] { return sealed(request(msg::kTrigger, 16)); }, msg::kGetPwMeasurement, 60},
        RefusedCase{"ID outside the table", [] { return sealed(request(0x0011, 16)); }, 0x0011, 24},
        RefusedCase{"length below the fixed length",
                    [] { return sealed(request(msg::kPwMeasureParms, 120)); }, msg::kPwMeasureParms,
                    24},
        RefusedCase{"length above the fixed length",
                    [] { return sealed(request(msg::kTrigger, 20)); }, msg::kTrigger, 24},
        RefusedCase{"XOR not 0",
                    [] {
                      auto m = sealed(request(msg::kGetSearchResult, 16));
                      // One bit is flipped in the checksum word after sealing, so the ID and
                      // length stay right and the XOR alone can be the reason for refusal.
                      m[3] ^= 0x100;
                      return m;
                    },
                    msg::kGetSearchResult, 32},
        RefusedCase{"stated length beyond 64 KiB",
                    [] {
                      auto m = request(msg::kTrigger, 16);
                      // 0x10004 is one word more than 64 KiB, while just 16 bytes are sent. The
                      // checksum is then made up by hand from the ID and the stated length.
                      m[2] = 0x10004;
                      m[3] = m[0] ^ m[2];
                      return m;
                    },
                    msg::kTrigger, 24},
        RefusedCase{"probe table one word short",
                    [] {
                      auto m = example_probe();
                      // The word is removed before sealing, so the checksum fits the shortened
                      // request and does not hide the fault being tested.
                      m.pop_back();
                      return sealed(m);
                    },
                    msg::kPwProbeConnect, 24},
        RefusedCase{"probe with 129 channel entries",
                    [] {
                      auto m = example_probe();
                      m[10] = 129;
                      // The area's size follows the count, 8 * 129 = 1032, so the two agree and
                      // the count itself is what goes too far; 128 entries are accepted in the
                      // last test.
                      m[13] = 8 * 129;
                      return sealed(m);
                    },
                    msg::kPwProbeConnect, 24},
        RefusedCase{"probe curve offset outside its area",
                    [] {
                      auto m = example_probe();
                      // Byte 64 + 84 = 148 is word 37. An offset of 0x1000 is 4096, far past the
                      // end of a 180-byte request.
                      m[(64 + 84) / 4] = 0x1000;  // noise level curve
                      return sealed(m);
                    },
                    msg::kPwProbeConnect, 24},
        RefusedCase{"pulse sequence of 129 words",
                    [] {
                      // The request really has room for 129 words, 28 + 516 = 544 bytes, so the
                      // length agrees with the count and the count is the fault.
                      auto m = request(msg::kLlArbitraryPlsSequence, 28 + 4 * 129);
                      m[4] = 129;
                      return sealed(m);
                    },
                    msg::kLlArbitraryPlsSequence, 24},
        RefusedCase{"search kind 3",
                    [] {
                      auto m = request(msg::kInitiateSearch, 48);
                      m[7] = 3;
                      return sealed(m);
                    },
                    msg::kInitiateSearch, 24},
        RefusedCase{"trigger source 3",
                    [] {
                      auto m = request(msg::kPwMeasureParms, 124);
                      m[4] = 3;
                      return sealed(m);
                    },
                    msg::kPwMeasureParms, 24}),
    nvtest::ByPrintout{});

TEST_F(DspTest, RequestLongerThan32KiBIsReadWholeBeforeTheReplyOverwritesIt) {
  boot_ready();
  // 128 records with a 128-value tuning curve each: 44100 bytes, so the
  // request runs 11332 bytes into the reply area.
  const std::vector<uint32_t> m = probe_connect(1, 128, {0, 0, 128, 0, 0}, 42.577478e6);
  ASSERT_EQ(44100u, m.size() * 4);
  const DspReply reply = ask(m);
  EXPECT_EQ(0x10020u, reply.id_word);
  EXPECT_EQ(24u, reply.word(8));
  EXPECT_EQ(0u, reply.word(12) & msg::kStatusError) << "length and XOR held over all 44100 bytes";
  EXPECT_EQ(0u, reply.xor_all());
  const sim::DspProbeInfo probe = dsp().probe();
  // Status and XOR alone do not show that the contents arrived. The record count, all 128 * 128 =
  // 16384 curve values and the channel list show that the request was also parsed to its end.
  EXPECT_EQ(128u, probe.records);
  EXPECT_EQ(128u * 128u, probe.curve_values);
  EXPECT_EQ(std::vector<uint16_t>{1}, probe.channels);
  // 42577478 is not a multiple of 4, the spacing of float values at this size, so a ratio narrowed
  // to float on the way would fail here.
  EXPECT_DOUBLE_EQ(42.577478e6, probe.gyro_ratio);
}

}  // namespace
