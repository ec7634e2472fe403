// tests/sim/DspFaults_test.cpp - the simulated DSP program's fault knobs,
// each seen as a host sees it (silence, a late reply, a wrong reply ID, a
// bad checksum, the error flag, an oversized length, records beyond the
// length, a frozen heartbeat, other versions, a word that reads back with a
// flipped bit), and the "dsp" lines of the control commands.

#include <gtest/gtest.h>

#include <functional>

#include "DspFixture.h"
#include "ParamNames.h"
#include "sim/ControlCommands.h"

namespace {

using namespace simtest;

// Sets faults on the simulated DSP program, sends it requests through DspHost and checks what the
// host reads back. The reply knobs share one parameterised test, in which a case pairs a fault
// setting with a check of the spoiled reply; faults of timing, silence, heartbeat, versions and
// memory have tests of their own. The last part gives the same kinds of settings as "dsp" text
// lines to ControlCommands. A fault must be injected before the request it is to hit, and one that
// concerns SYSTEM_READY before the boot.
struct ReplyKnobCase {
  const char* what;
  sim::DspFaultSetting fault;
  std::function<void(const DspReply&)> check;
};

// GoogleTest finds this by argument-dependent lookup and prints the case by its label instead of
// dumping the bytes of the struct.
void PrintTo(const ReplyKnobCase& c, std::ostream* os) { *os << c.what; }

class ReplyKnob : public DspTest, public ::testing::WithParamInterface<ReplyKnobCase> {};

// A setting that names only the fault hits one reply, so the second TRIGGER must come back clean:
// ID 0x10080, 24 bytes long, no error flag and an XOR of 0.
TEST_P(ReplyKnob, ChangesTheNextReplyOnly) {
  boot_ready();
  dsp().inject(GetParam().fault);
  host.send(request(msg::kTrigger, 16));
  ASSERT_TRUE(host.wait_hint());
  host.ack_hint();
  // The cap of 16 words matters for the oversized length: 0x00040004 bytes would be 65537 words,
  // and read_reply would otherwise read up to its default of 65536.
  GetParam().check(host.read_reply(16));

  const DspReply next = ask(request(msg::kTrigger, 16));
  EXPECT_EQ(0x10080u, next.id_word);
  EXPECT_EQ(24u, next.word(8));
  EXPECT_EQ(0u, next.word(12) & msg::kStatusError);
  EXPECT_EQ(0u, next.xor_all());
}

// The setting's values are, in order, the fault, how many times it strikes, the request ID it is
// limited to (0 for any) and a number that depends on the fault, such as the ID to send or the
// ticks to wait.
INSTANTIATE_TEST_SUITE_P(
    Knobs, ReplyKnob,
    ::testing::Values(ReplyKnobCase{"error flag",
                                    {sim::DspFault::kErrorFlag},
                                    [](const DspReply& r) {
                                      EXPECT_NE(0u, r.word(12) & msg::kStatusError);
                                      EXPECT_EQ(0u, r.xor_all()) << "still balanced";
                                    }},
                      ReplyKnobCase{"bad checksum",
                                    {sim::DspFault::kBadChecksum},
                                    [](const DspReply& r) {
                                      EXPECT_EQ(0x10080u, r.id_word);
                                      EXPECT_NE(0u, r.xor_all());
                                    }},
                      ReplyKnobCase{"wrong reply ID",
                                    {sim::DspFault::kWrongReplyId},
                                    [](const DspReply& r) {
                                      EXPECT_EQ(0x10090u, r.id_word);
                                      EXPECT_EQ(0x10090u, r.word(0));
                                    }},
                      ReplyKnobCase{"chosen wrong reply ID",
                                    {sim::DspFault::kWrongReplyId, 1, 0, 0x12345},
                                    [](const DspReply& r) { EXPECT_EQ(0x12345u, r.id_word); }},
                      ReplyKnobCase{"oversized length",
                                    {sim::DspFault::kOversizedLength},
                                    [](const DspReply& r) {
                                      EXPECT_EQ(0x10080u, r.id_word);
                                      // 0x00040004 is 262148, four bytes more than 256 KiB.
                                      EXPECT_EQ(0x00040004u, r.word(8))
                                          << "more than a 256 KiB buffer holds";
                                    }}),
    nvtest::ByPrintout{});

TEST_F(DspTest, FaultForOneRequestLeavesTheOthersAlone) {
  boot_ready();
  // With kAlways the fault does not wear off, so both measurement requests in the loop show it and
  // only clear_faults ends it. The TRIGGER before them is clean because its ID does not match the
  // setting's.
  dsp().inject({sim::DspFault::kErrorFlag, sim::kAlways, msg::kGetPwMeasurement});
  EXPECT_EQ(0u, ask(request(msg::kTrigger, 16)).word(12) & msg::kStatusError);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(0u, ask(request(msg::kGetPwMeasurement, 32)).word(12) & msg::kStatusError);
  }
  dsp().clear_faults();
  EXPECT_EQ(0u, ask(request(msg::kGetPwMeasurement, 32)).word(12) & msg::kStatusError);
}

TEST_F(DspTest, SilenceDropsTheRequestWithoutAReply) {
  boot_ready();
  dsp().inject({sim::DspFault::kSilence});
  // Both counters are read after the boot, so SYSTEM_READY is already in them and only the dropped
  // request can change them.
  const uint64_t taken = dsp().requests_taken();
  const uint64_t replies = dsp().replies_written();
  std::vector<uint32_t> search = request(msg::kInitiateSearch, 48);
  put_f32(search, 20, 1e8f);
  host.send(search);
  // A dropped request raises no HINT to wait for; the count of requests taken is the sign that the
  // program has seen it. Without this wait the checks below could pass merely because nothing had
  // run yet.
  ASSERT_TRUE(wait_for([&] { return dsp().requests_taken() == taken + 1; }));
  EXPECT_FALSE(host.hint());
  EXPECT_EQ(replies, dsp().replies_written());
  EXPECT_EQ(0u, host.status() & msg::kStatusSearching) << "the dropped request did nothing";
  // boot_ready cleared HINT but left the reply area alone, so an ID word that still says
  // SYSTEM_READY shows that nothing was written over it.
  EXPECT_EQ(msg::kSystemReady, host.read_word(msg::kReplyIdWord)) << "the last reply stays";
  EXPECT_EQ(0x10080u, ask(request(msg::kTrigger, 16)).id_word);
}

TEST_F(DspTest, SilencedSystemReadyLeavesTheProgramRunningUnheard) {
  // Limited to SYSTEM_READY and one strike, so the TRIGGER at the end is answered.
  dsp().inject({sim::DspFault::kSilence, 1, msg::kSystemReady});
  std::string error;
  // boot_ready can't be used here, because it asserts the very HINT that this fault suppresses.
  // The test boots by hand and waits on the program's state instead.
  ASSERT_TRUE(host.boot(image(), error)) << error;
  ASSERT_TRUE(wait_for([&] { return dsp().state() == sim::DspState::kRunning; }));
  EXPECT_FALSE(host.hint());
  EXPECT_EQ(0u, dsp().replies_written());
  EXPECT_EQ(0x10080u, ask(request(msg::kTrigger, 16)).id_word) << "requests are answered";
}

TEST_F(DspTest, LateReplyLandsItsDelayAfterTheRequest) {
  boot_ready();
  // The last value is the delay in ticks. 30 ticks of 1 ms lie well inside the 10 seconds for
  // which ask keeps stepping.
  dsp().inject({sim::DspFault::kLateReply, 1, 0, 30});
  const DspReply r = ask(request(msg::kTrigger, 16));
  EXPECT_EQ(0x10080u, r.id_word);
  EXPECT_EQ(0u, r.xor_all());
  EXPECT_GE(dsp().last_reply_tick(), dsp().last_request_tick() + 30);
}

TEST_F(DspTest, AbortDropsAReplyStillHeldBack) {
  boot_ready();
  // The delay is limited to TRIGGER, so the ABORT sent while that reply is held back is not
  // delayed too.
  dsp().inject({sim::DspFault::kLateReply, 1, msg::kTrigger, 50});
  const uint64_t replies = dsp().replies_written();
  host.send(request(msg::kTrigger, 16));
  // ABORT may go out only once the program has taken the TRIGGER; sent earlier, it would overwrite
  // the request area and there would be no held reply to drop.
  ASSERT_TRUE(wait_for([&] { return dsp().last_request_id() == msg::kTrigger; }));
  const plat::tick_t held_since = dsp().last_request_tick();
  const DspReply ack = ask(request(msg::kAbort, 16));
  EXPECT_EQ(0x100A0u, ack.id_word) << "ABORT is answered at once";
  // The reply was due 50 ticks after the request, so at more than 60 it would have landed if it
  // were still pending.
  ASSERT_TRUE(wait_for([&] { return plat::now_ticks() > held_since + 60; }));
  EXPECT_GT(dsp().step_now(), held_since + 60);
  EXPECT_EQ(0x100A0u, host.read_word(msg::kReplyIdWord)) << "the held TRIGGER_ACK never lands";
  // One reply more than before: the answer to ABORT alone.
  EXPECT_EQ(replies + 1, dsp().replies_written());
}

TEST_F(DspTest, RecordsBeyondTheStatedLength) {
  boot_ready();
  ask(request(msg::kPwMeasureParms, 124));  // immediate trigger
  ask(request(msg::kInitiateMeasurement, 24));
  // The measurement must have ended before its result is fetched, or the count of records would
  // not be the known 1 that the fault adds to.
  ASSERT_TRUE(wait_status_clear(msg::kStatusMeasuring));
  // The last value is the number of extra records: one real and two extra make the count of 3,
  // while the length stays 60 + 48 = 108.
  dsp().inject({sim::DspFault::kRecordsBeyondLength, 1, 0, 2});
  const DspReply r = ask(request(msg::kGetPwMeasurement, 32));
  EXPECT_EQ(60u + 48u, r.word(8)) << "the length holds one record";
  EXPECT_EQ(3u, r.word(48)) << "the count says three";
  // read_reply takes only the 108 bytes stated, 27 words, so this XOR shows that the checksum
  // balances over the stated length without the extra records.
  EXPECT_EQ(0u, r.xor_all());
}

TEST_F(DspTest, FrozenHeartbeatStandsStillWhileTheProgramRuns) {
  boot_ready();
  dsp().freeze_heartbeat(true);
  // Taken after the freeze, so the 20 ticks waited for all pass with the heartbeat frozen.
  const plat::tick_t frozen_at = plat::now_ticks();
  const uint32_t first = host.heartbeat();
  ASSERT_TRUE(wait_for([&] { return plat::now_ticks() > frozen_at + 20; }));
  dsp().step_now();
  EXPECT_EQ(first, host.heartbeat());
  EXPECT_EQ(0x10080u, ask(request(msg::kTrigger, 16)).id_word) << "it still answers";

  dsp().freeze_heartbeat(false);
  // Compares against the frozen value, so it passes at the first beat after the release.
  EXPECT_TRUE(wait_for([&] { return host.heartbeat() != first; }));
}

TEST_F(DspTest, OtherVersionsInSystemReady) {
  // Set before the boot, since SYSTEM_READY is what reports them. The four numbers appear at bytes
  // 24, 28, 32 and 36.
  dsp().set_versions({2, 7, 1, 8});
  boot_ready();
  EXPECT_EQ(7u, m_ready.word(28));
  EXPECT_EQ(8u, m_ready.word(36));

  dsp().reset_versions();
  // The second boot resets the running program and brings a new SYSTEM_READY. Its 8 and 9 differ
  // from the 7 and 8 set above, so a setting that lingered would be noticed.
  boot_ready();
  EXPECT_EQ(2u, m_ready.word(24));
  EXPECT_EQ(8u, m_ready.word(28));
  EXPECT_EQ(1u, m_ready.word(32));
  EXPECT_EQ(9u, m_ready.word(36));
}

TEST_F(DspTest, FlippedBitReadsBackAndSpoilsTheImage) {
  host.reset();
  // Address, mask of the bits to flip, and number of writes affected. 0x1234 with bit 3 flipped is
  // 0x123C, and the second write of the same value is stored unchanged.
  dsp().flip_host_writes(0x00001000, 1u << 3, 1);
  host.write_word(0x00001000, 0x1234);
  EXPECT_EQ(0x123Cu, host.read_word(0x00001000));
  host.write_word(0x00001000, 0x1234);
  EXPECT_EQ(0x1234u, host.read_word(0x00001000)) << "one write only";

  dsp().flip_host_writes(0x00000000, 1u << 31, 1);  // the first word of .text
  std::string error;
  // boot still succeeds, because DspHost::load does not read back what it wrote. The damage shows
  // only in the word compared below and in the program that halts without raising HINT.
  ASSERT_TRUE(host.boot(image(), error)) << error;
  const uint32_t loaded = host.read_word(0x00000000);
  // The first word of .text as it stands in the file, put together from little-endian bytes. The
  // top byte is widened to unsigned first, so that shifting it by 24 can't overflow a signed int.
  const uint32_t file = image()[340] | (image()[341] << 8) | (image()[342] << 16) |
                        (static_cast<uint32_t>(image()[343]) << 24);
  EXPECT_EQ(file ^ (1u << 31), loaded) << "a loader's read-back sees the difference";
  ASSERT_TRUE(wait_for([&] { return dsp().state() == sim::DspState::kHalted; }));
  EXPECT_FALSE(host.hint());
}

// ------------------------------------------------------ control commands --

struct LineCase {
  const char* line;
  const char* reply;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << '"' << c.line << '"'; }

class DspLines : public DspTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(DspLines, AnswerOkOrAnError) {
  sim::ControlCommands commands(board());
  const std::string reply = commands.execute(GetParam().line);
  // rfind with position 0 matches only at the very start, so this is a prefix test: "error"
  // accepts any error text, while "ok boot-wait" also fixes the state.
  EXPECT_EQ(0u, reply.rfind(GetParam().reply, 0)) << reply;
}

// Each line runs on a fresh board that was not booted, which is why "dsp state" answers boot-wait.
// The refused lines include edges of the ranges: bit 32 of a 32-bit word, a noise below 0, and
// 1e400, which is too large for a double. "dsp versions 2 1.8" lacks the minor part of its first
// version.
INSTANTIATE_TEST_SUITE_P(
    Lines, DspLines,
    ::testing::Values(
        LineCase{"dsp field 1.5", "ok"}, LineCase{"dsp field -0.25", "ok"},
        LineCase{"dsp gamma 42.577478e6", "ok"}, LineCase{"dsp noise 20", "ok"},
        LineCase{"dsp uniformity 1e-6", "ok"}, LineCase{"dsp window 1e5", "ok"},
        LineCase{"dsp timing search 300", "ok"}, LineCase{"dsp timing heartbeat 0", "error"},
        LineCase{"dsp timing warp 1", "error"}, LineCase{"dsp conditions external 0x180001", "ok"},
        LineCase{"dsp conditions internal 0x4", "error"}, LineCase{"dsp versions 2.7 1.8", "ok"},
        LineCase{"dsp versions image", "ok"}, LineCase{"dsp versions 2 1.8", "error"},
        LineCase{"dsp trigger", "ok"}, LineCase{"dsp fault silence", "ok"},
        LineCase{"dsp fault late 2 0x80 40", "ok"}, LineCase{"dsp fault bad-xor always any", "ok"},
        LineCase{"dsp fault records-beyond-length 1 0x90 3", "ok"},
        LineCase{"dsp fault melt", "error"}, LineCase{"dsp fault clear", "ok"},
        LineCase{"dsp heartbeat freeze", "ok"}, LineCase{"dsp heartbeat run", "ok"},
        LineCase{"dsp flip 0x1000 3", "ok"}, LineCase{"dsp flip any 31 2", "ok"},
        LineCase{"dsp flip any 32", "error"}, LineCase{"dsp state", "ok boot-wait"},
        LineCase{"dsp field nan", "error"}, LineCase{"dsp field 1e400", "error"},
        LineCase{"dsp noise -1", "error"}, LineCase{"dsp", "error"},
        LineCase{"dsp dance", "error"}),
    nvtest::ByPrintout{});

TEST_F(DspTest, ControlLinesActOnTheProgram) {
  sim::ControlCommands commands(board());
  EXPECT_EQ("ok", commands.execute("dsp field 1.5"));
  EXPECT_EQ("ok", commands.execute("dsp gamma 42.577478e6"));
  // Without noise the measured field can be compared with 1.5 to within 1e-9 at the end.
  EXPECT_EQ("ok", commands.execute("dsp noise 0"));
  EXPECT_EQ(1.5, dsp().physics().field_tesla);
  // Must come before boot_ready, because the versions are checked in the SYSTEM_READY it takes.
  // 3.1 and 2.0 put 3 at byte 24 and 2 at byte 32.
  EXPECT_EQ("ok", commands.execute("dsp versions 3.1 2.0"));
  boot_ready();
  EXPECT_EQ("ok running", commands.execute("dsp state"));
  EXPECT_EQ(3u, m_ready.word(24));
  EXPECT_EQ(2u, m_ready.word(32));

  EXPECT_EQ("ok", commands.execute("dsp fault error-flag 1 0x80"));
  EXPECT_NE(0u, ask(request(msg::kTrigger, 16)).word(12) & msg::kStatusError);

  std::vector<uint32_t> parms = request(msg::kPwMeasureParms, 124);
  parms[4] = 2;  // external trigger
  ask(parms);
  std::vector<uint32_t> initiate = request(msg::kInitiateMeasurement, 24);
  // 1.5 T times 42.577478e6 Hz per tesla is 63866217 Hz, the resonance of the simulated field.
  put_f64(initiate, 16, 1.5 * 42.577478e6);  // the probe set to the resonance
  ask(initiate);
  // The measurement was set to an external trigger, and this line supplies it; the wait for the
  // measuring bit to clear has to follow it.
  EXPECT_EQ("ok", commands.execute("dsp trigger"));
  ASSERT_TRUE(wait_status_clear(msg::kStatusMeasuring));
  std::vector<uint32_t> get = request(msg::kGetPwMeasurement, 32);
  // The factor 1 / 42.577478e6 turns a frequency into a field, so 63866217 Hz comes back as 1.5 in
  // the record's double at byte 64.
  put_f64(get, 16, 1.0 / 42.577478e6);
  const DspReply r = ask(get);
  ASSERT_EQ(1u, r.word(48));
  EXPECT_NEAR(1.5, r.f64(56 + 8), 1e-9);
}

}  // namespace
