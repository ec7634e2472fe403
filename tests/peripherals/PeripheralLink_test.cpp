// tests/peripherals/PeripheralLink_test.cpp - the link layer against a
// scripted controller on the simulated board: the ready wait for every kind
// of status byte, the send retries, the read retries, the bus clock stepping
// down on bad frames and back up after a run of good ones, the reset line
// and the path-state line read through the ADC.

#include "peripherals/PeripheralLink.h"

#include <gtest/gtest.h>

#include <ostream>

#include "ParamNames.h"
#include "PeripheralLinkTestFixture.h"
#include "board/board_periph_i2c.h"
#include "board_test_support.h"
#include "peripherals/PeripheralLinkCommands.h"
#include "sim/BoardMap.h"

namespace {

using namespace NV3318;
using periph_test::PeripheralLinkTest;
using periph_test::ScriptedPeripheralController;

using Controller = ScriptedPeripheralController;

// ------------------------------------------------------------ ready wait --

struct sWaitCase {
  // Becomes the last part of the test's name through the lambda below, so it must be unique in the
  // table and hold letters, digits or underscores.
  const char* name;
  std::vector<uint8_t> statuses;  // served in turn; then the default 0x01
  int result;
  // The byte the wait hands back, which is the last one it read.
  uint8_t lastStatus;
  uint32_t statusReads;
};
class ReadyWait : public PeripheralLinkTest, public ::testing::WithParamInterface<sWaitCase> {};

// The start value 0xEE appears in no row, so a wait that forgot to store the status would be
// noticed. The read count shows that polling stops at the first ready byte and not later.
TEST_P(ReadyWait, EndsOnTheReadyBitWhateverTheOtherBits) {
  const sWaitCase& c = GetParam();
  controller([&](Controller& k) { k.statuses.assign(c.statuses.begin(), c.statuses.end()); });
  uint8_t status = 0xEE;
  EXPECT_EQ(PeripheralLinkWaitReady(&status), c.result);
  EXPECT_EQ(status, c.lastStatus);
  EXPECT_EQ(status_reads(), c.statusReads);
}

// Bit 0 alone decides. 0x11, 0xF1, 0x03 and 0x05 have it set and end the wait after one read,
// whatever else they carry. 0x00 and 0x10 have it clear, so polling goes on: {0x00, 0x00, 0x01}
// takes three reads and {0x10, 0x01} takes two.
INSTANTIATE_TEST_SUITE_P(
    StatusBytes, ReadyWait,
    ::testing::Values(sWaitCase{"Ready", {0x01}, 0, 0x01, 1},
                      // Error flags make the wait's result 48, which callers count as done.
                      sWaitCase{"ReadyWithErrorFlag", {0x11}, 0, 0x11, 1},
                      sWaitCase{"ReadyWithAllErrorFlags", {0xF1}, 0, 0xF1, 1},
                      sWaitCase{"ReadyWithNotice", {0x03}, 0, 0x03, 1},
                      sWaitCase{"ReadyRefusedCode", {0x05}, 0, 0x05, 1},
                      sWaitCase{"BusyThenReady", {0x00, 0x00, 0x01}, 0, 0x01, 3},
                      sWaitCase{"BusyWithErrorThenReady", {0x10, 0x01}, 0, 0x01, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The status frames themselves are good here, so one read makes one poll and the count equals
// kLinkReadyPolls. The last busy byte is still handed back along with result 12.
TEST_F(PeripheralLinkTest, ControllerThatStaysBusyIsGivenFiftyPolls) {
  controller([](Controller& k) { k.default_status = 0x00; });
  uint8_t status = 0xEE;
  EXPECT_EQ(PeripheralLinkWaitReady(&status), 12);
  EXPECT_EQ(status, 0x00);
  EXPECT_EQ(status_reads(), kLinkReadyPolls);
}

TEST_F(PeripheralLinkTest, BadStatusFramesEndTheWaitAfterOnePollUnlessKeepPolling) {
  // Every status frame has a bad checksum: five attempts make one poll.
  controller([](Controller& k) { k.corrupt_status_reads = 1000000; });
  // The status pointer is optional; null means the caller wants just the result.
  EXPECT_EQ(PeripheralLinkWaitReady(nullptr), 12);
  EXPECT_EQ(status_reads(), kLinkAttempts);
  EXPECT_EQ(PeripheralLinkGetBusClock(), kLinkClockLow) << "two bad frames reach 10 kHz";

  PeripheralLinkSetKeepPolling(true);
  EXPECT_TRUE(PeripheralLinkGetKeepPolling());
  EXPECT_EQ(PeripheralLinkWaitReady(nullptr), 12);
  // The controller's count runs on from the first wait: 5 reads there, then 5 attempts for each of
  // 50 polls, 255 in total.
  EXPECT_EQ(status_reads(), kLinkAttempts + kLinkAttempts * kLinkReadyPolls);
  PeripheralLinkSetKeepPolling(false);
}

TEST_F(PeripheralLinkTest, KeepPollingRidesOverBadFramesUntilReady) {
  PeripheralLinkSetKeepPolling(true);
  controller([](Controller& k) { k.corrupt_status_reads = 7; });  // the first poll and a half
  EXPECT_EQ(PeripheralLinkWaitReady(nullptr), 0);
  // Seven bad frames use up the five attempts of the first poll and two of the second; the eighth
  // read is good and ready. Without keep polling the wait would have ended with 12 after the
  // fifth.
  EXPECT_EQ(status_reads(), 8u);
  PeripheralLinkSetKeepPolling(false);
}

// ----------------------------------------------------------- send retries --

TEST_F(PeripheralLinkTest, RefusedRequestIsSentFiveTimesThenFails) {
  // Result code 4: refused. The ready wait accepts it (ready bit set); every
  // write is checked and refused.
  controller([](Controller& k) { k.default_status = 0x05; });
  const CNV3318Channel path;
  sPeripheralCommandBlock block;
  block.command = 7;
  // A marker value: it must still be there at the end, because the code is filled in by a step
  // that comes after an accepted request.
  uint32_t code = 99;
  EXPECT_EQ(PeripheralLinkSendDeviceCommand(path, 1, 2, block, code), 11);
  // The controller records a frame even when it then refuses it, so the five sends can be counted
  // here.
  EXPECT_EQ(written().size(), kLinkAttempts);
  EXPECT_EQ(code, 99u) << "the wait after the request never ran";
}

TEST_F(PeripheralLinkTest, RefusalThenAcceptanceIsOneRequest) {
  // Wait: ready; first write refused; second accepted; wait after it: ready.
  controller([](Controller& k) { k.statuses = {0x01, 0x05, 0x01}; });
  const uint8_t value = 0x5A;
  EXPECT_EQ(PeripheralLinkSetFCARemoteStatus(value), 0);
  // The refused frame and its repeat are both in the record. The three scripted bytes serve the
  // first wait and the two checks; the final wait gets the default ready status.
  EXPECT_EQ(written().size(), 2u);
}

TEST_F(PeripheralLinkTest, UnacknowledgedWritesAreRetriedAndReportedAsWriteFailure) {
  controller([](Controller& k) { k.nack_writes = 1000; });
  // Result 11 means the write attempts ran out, whereas 12 in the next test means the wait before
  // the write failed.
  EXPECT_EQ(PeripheralLinkMapResult({0x22, 0x00, 0x04, 0x26}), 11);
  EXPECT_EQ(status_reads(), 1u) << "the status is not checked after a failed write";
  // Unacknowledged writes lower the clock just as bad read frames do.
  EXPECT_EQ(PeripheralLinkGetBusClock(), kLinkClockLow);

  // This overwrites what is left of the 1000. Four writes fail and the fifth, the last attempt
  // allowed, gets through.
  controller([](Controller& k) { k.nack_writes = 4; });
  EXPECT_EQ(PeripheralLinkMapResult({0x22, 0x00, 0x04, 0x26}), 0);
  // Unacknowledged frames are not recorded, so neither the failed call above nor the four lost
  // attempts appear; the one frame is the accepted write.
  EXPECT_EQ(written().size(), 1u);
}

TEST_F(PeripheralLinkTest, NoRequestIsWrittenWhileTheControllerNeverAnswers) {
  controller([](Controller& k) { k.corrupt_status_reads = 1000; });
  // The failed wait ends the request at once: its result 12 is passed on and no send attempt is
  // made.
  EXPECT_EQ(PeripheralLinkMapResult({0x22, 0x00, 0x04, 0x26}), 12);
  EXPECT_TRUE(written().empty());
}

// ------------------------------------------------------------ read retries --

struct sReadRetryCase {
  // Number of replies spoilt in a row before the controller answers correctly.
  uint32_t badFrames;
  int result;
  uint32_t reads;
};

// GoogleTest finds this overload through the type's namespace and uses it to print the parameter
// in place of a raw byte dump.
void PrintTo(const sReadRetryCase& c, std::ostream* os) { *os << c.badFrames << " bad frames"; }
class ReadRetry : public PeripheralLinkTest,
                  public ::testing::WithParamInterface<sReadRetryCase> {};

TEST_P(ReadRetry, ReplyIsReadAgainUntilItsChecksumHolds) {
  // The first two payload bytes form the value, high byte first, and the third is the port: 0x12,
  // 0x34, 0x03 must come out as 0x1234 and port 3.
  set_reply(0x2F, {0x12, 0x34, 0x03});
  controller([&](Controller& k) { k.corrupt_replies[0x2F] = GetParam().badFrames; });
  uint16_t value = 0;
  uint8_t port = 0;
  EXPECT_EQ(PeripheralLinkReadPortInfo(value, port), GetParam().result);
  EXPECT_EQ(controller([](Controller& k) { return k.reply_reads[0x2F]; }), GetParam().reads);
  // The outputs are compared only for a successful read; nothing is asked of them after a failure.
  if (GetParam().result == 0) {
    EXPECT_EQ(value, 0x1234);
    EXPECT_EQ(port, 3);
  }
}

// With n bad frames the reply is read n + 1 times, up to five reads. Four bad frames still succeed
// on the fifth read; with five the attempts are used up, so the result is 12 and there is no sixth
// read.
INSTANTIATE_TEST_SUITE_P(Attempts, ReadRetry,
                         ::testing::Values(sReadRetryCase{0, 0, 1}, sReadRetryCase{1, 0, 2},
                                           sReadRetryCase{4, 0, 5}, sReadRetryCase{5, 12, 5}),
                         nvtest::ByPrintout{});

// -------------------------------------------------------- bus clock levels --

TEST_F(PeripheralLinkTest, ClockStepsDownPerBadFrameAndUpOnlyAfterTwentyGoodOnes) {
  set_reply(0x2F, {0x00, 0x01, 0x01});
  uint16_t value = 0;
  uint8_t port = 0;
  // One bad frame, then the good one: 50 kHz; one more bad: 10 kHz.
  controller([](Controller& k) { k.corrupt_replies[0x2F] = 1; });
  ASSERT_EQ(PeripheralLinkReadPortInfo(value, port), 0);
  EXPECT_EQ(PeripheralLinkGetBusClock(), kLinkClockMiddle);
  // The period is in nanoseconds: 20000 ns is 50 kHz. Likewise 100000 ns is 10 kHz and 10000 ns is
  // 100 kHz in the checks below.
  EXPECT_EQ(periph_i2c_clock_period(), 20000u);
  controller([](Controller& k) { k.corrupt_replies[0x2F] = 1; });
  ASSERT_EQ(PeripheralLinkReadPortInfo(value, port), 0);  // the good frame counts 1
  EXPECT_EQ(PeripheralLinkGetBusClock(), kLinkClockLow);
  EXPECT_EQ(periph_i2c_clock_period(), 100000u);
  // The good frame of the first read is no longer counted, so a bad frame starts the count afresh.
  EXPECT_EQ(PeripheralLinkGetGoodFrames(), 1);

  // Nineteen more good frames: 20 counted, still 10 kHz.
  for (int i = 0; i < 19; ++i) ASSERT_EQ(PeripheralLinkReadPortInfo(value, port), 0);
  // The 1 from before plus 19 makes 20, and the clock has not moved: the count must go beyond
  // twenty, not just reach it.
  EXPECT_EQ(PeripheralLinkGetGoodFrames(), 20);
  EXPECT_EQ(PeripheralLinkGetBusClock(), kLinkClockLow);
  // The 21st raises to 50 kHz, the 22nd to 100 kHz, and there it stays.
  ASSERT_EQ(PeripheralLinkReadPortInfo(value, port), 0);
  EXPECT_EQ(PeripheralLinkGetBusClock(), kLinkClockMiddle);
  ASSERT_EQ(PeripheralLinkReadPortInfo(value, port), 0);
  // The second step comes one frame after the first, so raising the clock does not restart the
  // count; a further twenty good frames are not needed.
  EXPECT_EQ(PeripheralLinkGetBusClock(), kLinkClockHigh);
  EXPECT_EQ(periph_i2c_clock_period(), 10000u);
  ASSERT_EQ(PeripheralLinkReadPortInfo(value, port), 0);
  EXPECT_EQ(PeripheralLinkGetBusClock(), kLinkClockHigh);

  // The bus really runs at the new clock: the IIC controller's START events.
  board().clear_iic_trace();
  // Two bad frames take the clock from high to low within one call, and the third read then
  // succeeds at the low clock.
  controller([](Controller& k) { k.corrupt_replies[0x2F] = 2; });
  ASSERT_EQ(PeripheralLinkReadPortInfo(value, port), 0);
  uint32_t last_start_hz = 0;
  for (const sim::IicEvent& e : board().iic_trace()) {
    // Overwriting keeps the last START, which belongs to the successful read at the low clock; the
    // earlier ones ran faster.
    if (e.kind == sim::IicEvent::Kind::kStart) last_start_hz = e.clock_hz;
  }
  // The real rate may lie below the nominal 10 kHz but must not exceed it, hence a range instead
  // of an exact value.
  EXPECT_GT(last_start_hz, 5000u);
  EXPECT_LE(last_start_hz, 10000u);
}

TEST_F(PeripheralLinkTest, ResetWithWaitRestoresFullSpeedWithoutWaitKeepsTheLevel) {
  set_reply(0x2F, {0x00, 0x01, 0x01});
  uint16_t value = 0;
  uint8_t port = 0;
  // Brings the clock down to the low level first, so that keeping the level and restoring it give
  // different results.
  controller([](Controller& k) { k.corrupt_replies[0x2F] = 2; });
  ASSERT_EQ(PeripheralLinkReadPortInfo(value, port), 0);
  ASSERT_EQ(PeripheralLinkGetBusClock(), kLinkClockLow);

  PeripheralLinkReset(false);
  EXPECT_EQ(PeripheralLinkGetBusClock(), kLinkClockLow);
  PeripheralLinkReset(true);
  EXPECT_EQ(PeripheralLinkGetBusClock(), kLinkClockHigh);
  EXPECT_EQ(periph_i2c_clock_period(), 10000u);
  // This is a copy taken under the board's lock, so the checks below need no lock. The size is
  // asserted first because frames[0] is read next.
  const auto frames = written();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (std::vector<uint8_t>{0x20, 0x00, 0x04, 0x24}));
}

TEST_F(PeripheralLinkTest, ResetPullsTheResetLineLowThenReleasesIt) {
  // Requires the pin to be an output as well as low, since an input could read low without being
  // driven. The lock is held for one sample at a time, which lets the resetting thread go on
  // between samples.
  const auto low_output = [this] {
    auto hold = board().lock();
    return board().gpio().is_output(sim::map::kPortB, 7) &&
           !board().gpio().level(sim::map::kPortB, 7);
  };
  bool seen_low = false;
  {
    // The low level lasts only while the reset call is running, so the call gets its own thread
    // and this one watches the pin meanwhile.
    board_test::TestThread reset([] { PeripheralLinkReset(false); }, "reset");
    seen_low = board_test::spin_until(low_output);
  }
  EXPECT_TRUE(seen_low);
  auto hold = board().lock();
  EXPECT_FALSE(board().gpio().is_output(sim::map::kPortB, 7)) << "GPB7 released as an input";
}

// ------------------------------------------------------------- path state --

struct sAdcCase {
  uint16_t code;
  uint32_t state;
};

void PrintTo(const sAdcCase& c, std::ostream* os) { *os << "ADC " << c.code; }
class PathState : public PeripheralLinkTest, public ::testing::WithParamInterface<sAdcCase> {};

// The level is set directly on ADC input 0. The start value 99 is no valid state, so the
// comparison also proves that the output was written.
TEST_P(PathState, AdcLevelGivesTheState) {
  board().set_adc_input(0, GetParam().code);
  uint32_t state = 99;
  EXPECT_EQ(PeripheralLinkReadPathState(state), 0);
  EXPECT_EQ(state, GetParam().state);
}

// The rows sit on both sides of each band edge: 902 to 1023 gives 0, 675 to 901 gives 1, 455 to
// 674 gives 2 and 189 to 454 gives 3, while 188 falls back to 0. Moving a threshold by one count
// makes a row fail.
INSTANTIATE_TEST_SUITE_P(BandEdges, PathState,
                         ::testing::Values(sAdcCase{1023, 0}, sAdcCase{902, 0}, sAdcCase{901, 1},
                                           sAdcCase{675, 1}, sAdcCase{674, 2}, sAdcCase{455, 2},
                                           sAdcCase{454, 3}, sAdcCase{189, 3}, sAdcCase{188, 0}),
                         nvtest::ByPrintout{});

TEST_F(PeripheralLinkTest, PathStateIsZeroWhenTheAdcFails) {
  // Level 500 lies in the band for state 2, so the 0 expected below can come only from the failure
  // path. Once the ADC works again the unchanged level gives 2.
  board().set_adc_input(0, 500);
  board().set_adc_stuck(true);
  uint32_t state = 99;
  EXPECT_EQ(PeripheralLinkReadPathState(state), 12);
  EXPECT_EQ(state, 0u);
  board().set_adc_stuck(false);
  EXPECT_EQ(PeripheralLinkReadPathState(state), 0) << "the reader's lock was released";
  EXPECT_EQ(state, 2u);
}

// ------------------------------------------------------------ concurrency --

TEST_F(PeripheralLinkTest, ExchangesOfSeveralThreadsDoNotInterleave) {
  // Each thread's request must be followed by its own status check; with
  // interleaved frames the controller's record would mix them.
  set_reply(0x23, {0x07});
  // The two threads read different replies, 0x23 and 0x2F, so an answer that reached the wrong
  // thread would show up as a wrong value or a failed read.
  set_reply(0x2F, {0x00, 0x01, 0x01});
  constexpr int kRounds = 20;
  // Written by the second thread alone and read here after the block that owns that thread has
  // ended.
  int failures = 0;
  {
    board_test::TestThread a(
        [&] {
          for (int i = 0; i < kRounds; ++i) {
            uint32_t value = 0;
            // The scripted payload byte is 0x07. Since value starts at 0 in each round, an output
            // left untouched counts as a failure too.
            if (PeripheralLinkReadTopologyStatus(value) != 0 || value != 7) ++failures;
          }
        },
        "topology status");
    for (int i = 0; i < kRounds; ++i) {
      uint16_t value = 0;
      uint8_t port = 0;
      EXPECT_EQ(PeripheralLinkReadPortInfo(value, port), 0);
      EXPECT_EQ(PeripheralLinkSetFCARemoteStatus(static_cast<uint8_t>(i)), 0);
    }
  }
  EXPECT_EQ(failures, 0);
  // A resend after a disturbed exchange would add a frame, so the exact total of 40 for 20 rounds
  // shows that requests went through at the first attempt.
  EXPECT_EQ(written().size(), 2u * kRounds);
}

}  // namespace
