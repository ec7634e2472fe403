// CMessageExchangeProtocol_test.cpp - the Message Exchange Protocol block as a
// table: preset state and conditions, one event, expected state, conditions
// and action word (coding of MEP_FORMAT.md), over the rows of the state-action
// table and its edge cases (IEEE 488.2 §6.3).
#include "engine/core/CMessageExchangeProtocol.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "ParamNames.h"

namespace {

// Condition bits.
constexpr uint32_t MA = kMepFlagMessageActive;
// A message start held back while another message is still in work. When that one is processed,
// the bit turns into MA and the step carries A_MS.
constexpr uint32_t MSP = kMepFlagMessageStartPending;
constexpr uint32_t RR = kMepFlagResponseRequested;
// Decides whether a read is legal: a query answered to a waiting read without this bit is
// UNTERMINATED.
constexpr uint32_t ER = kMepFlagEndReceived;
// An END that came while ER was already set. It becomes the ER of the held message once that one
// starts, with A_END.
constexpr uint32_t EP = kMepFlagEndPending;
// Asks for the read request to be reported to the application. Queuing a response or interrupting
// the exchange drops it again.
constexpr uint32_t RTR = kMepFlagRequestToReport;
// Keeps one read from being reported twice: with this bit set, the rows expect neither RTR nor
// A_RTR.
constexpr uint32_t RREP = kMepFlagRequestReported;
// Turns into RS when the response is sent, and is dropped together with A_DISC when the response
// is discarded.
constexpr uint32_t RQ = kMepFlagResponseQueued;
constexpr uint32_t RS = kMepFlagResponseSent;
constexpr uint32_t DC = kMepFlagDeviceClearActive;
constexpr uint32_t TA = kMepFlagTriggerActive;
constexpr uint32_t TREP = kMepFlagTriggerReported;
// Stays set until kMepInterruptedReported clears it, whereas A_INT marks just the step that raised
// it.
constexpr uint32_t INT = kMepFlagInterruptedToReport;
constexpr uint32_t UD = kMepFlagUnterminatedDetected;
constexpr uint32_t UREP = kMepFlagUnterminatedReported;
// Changes what a read with nothing to say means: in IDLE it is reported as a request instead of
// raising UNTERMINATED. It is a setting, so a reset keeps it.
constexpr uint32_t RLX = kMepFlagRelaxedMode;
// Waiting triggers are a number stored above the condition bits, not a flag. Delivering one takes
// one off: PT(2) becomes PT(1), and PT(1) leaves no bits.
constexpr uint32_t PT(uint32_t n) { return n << kMepPendingTriggerShift; }

// Action bits.
constexpr uint32_t A_INT = kMepActionInterruptedRaised;
// Raised together with UD. A read in IDLE with UD and UREP already set expects no second one.
constexpr uint32_t A_UNT = kMepActionUnterminatedRaised;
constexpr uint32_t A_DL = kMepActionDeadlockEntered;
constexpr uint32_t A_RTR = kMepActionRequestToReport;
// Expected where a queued response is thrown away. An interruption with no RQ set, as in
// QueryReadWithPendingMessageIsInterrupted, gives A_INT alone.
constexpr uint32_t A_DISC = kMepActionResponseDiscarded;
constexpr uint32_t A_MS = kMepActionMessageStarted;
constexpr uint32_t A_END = kMepActionEndDelivered;
constexpr uint32_t A_TRG = kMepActionTriggerDelivered;
// Permission that follows from the state reached, not from the event: rows ending in QUERY, SEND
// or RESPONSE carry it, and so do relaxed rows ending in IDLE or DONE.
constexpr uint32_t A_Q = kMepActionMayQueue;
// Narrower than A_Q: expected in rows that end in SEND or RESPONSE, so in QUERY a response may be
// queued but not yet sent.
constexpr uint32_t A_S = kMepActionMaySend;

// The first three values after the name go into MepStep, the last three are expected back.
// newFlags is the whole condition word, so a bit that should survive the step must be listed
// again.
struct sMepCase {
  const char* name;
  uint32_t state;
  uint32_t flags;
  uint32_t event;
  uint32_t newState;
  uint32_t newFlags;
  uint32_t action;
};

void PrintTo(const sMepCase& c, std::ostream* os) { *os << c.name; }

class MepTable : public ::testing::TestWithParam<sMepCase> {};

TEST_P(MepTable, StepGivesStateConditionsAndAction) {
  const sMepCase& c = GetParam();
  SMepStep step;
  // The step is read only after this succeeds; a refused code ends the test here.
  ASSERT_TRUE(MepStep(c.state, c.flags, c.event, &step));
  char got[64];
  char want[64];
  // State, conditions and action are compared as one text, so a failure shows all three at once,
  // in hex that can be read bit by bit.
  std::snprintf(got, sizeof got, "%u %08x %04x", step.state, step.flags, step.action);
  std::snprintf(want, sizeof want, "%u %08x %04x", c.newState, c.newFlags, c.action);
  EXPECT_STREQ(want, got) << c.name;
}

// Each row presets its own state, so rows do not depend on their order. One event can cause
// several changes in a single step. In QueryProcessedWithPendingMessageIsInterrupted the message
// ends while another waits: the queued response is discarded (A_DISC), INTERRUPTED is raised
// (A_INT), and the held start becomes the active message (A_MS), giving READ with MA and INT. The
// held END is not set there, so ER is gone as well.
INSTANTIATE_TEST_SUITE_P(
    ActionTable, MepTable,
    ::testing::Values(
        // IDLE
        sMepCase{"IdleDataStartsRead", kMepIdle, 0, kMepDataReceived, kMepRead, MA, 0},
        sMepCase{"IdleTriggerStartsRead", kMepIdle, 0, kMepTriggerReceived, kMepRead, TA, A_TRG},
        sMepCase{"IdleReadWithNothingIsUnterminated", kMepIdle, 0, kMepResponseRequested, kMepIdle,
                 RR | UD, A_UNT},
        sMepCase{"IdleReadRelaxedIsReportedNotUnterminated", kMepIdle, RLX, kMepResponseRequested,
                 kMepIdle, RLX | RR | RTR, A_RTR | A_Q},
        sMepCase{"IdleReadWhileUnterminatedReportedKeepsIt", kMepIdle, RR | UD | UREP,
                 kMepResponseRequested, kMepIdle, RR | UD | UREP, 0},
        // READ without a read request
        sMepCase{"ReadProcessedWithoutQueryIsIdle", kMepRead, MA | ER, kMepMessageProcessed,
                 kMepIdle, 0, 0},
        sMepCase{"ReadQueryGoesToQuery", kMepRead, MA, kMepQueryDetected, kMepQuery, MA, A_Q},
        sMepCase{"ReadQueryClearsResponseSent", kMepRead, MA | RS, kMepQueryDetected, kMepQuery, MA,
                 A_Q},
        // READ with a read request
        sMepCase{"ReadRequestWithEndWaitsForQuery", kMepRead, MA | ER, kMepResponseRequested,
                 kMepRead, MA | ER | RR, 0},
        sMepCase{"ReadRequestThenQueryGoesToSend", kMepRead, MA | ER | RR, kMepQueryDetected,
                 kMepSend, MA | ER | RR | RTR, A_RTR | A_Q | A_S},
        sMepCase{"ReadRequestThenQueryKeepsReportedRequest", kMepRead, MA | ER | RR | RREP,
                 kMepQueryDetected, kMepSend, MA | ER | RR | RREP, A_Q | A_S},
        sMepCase{"ReadRequestBeforeEndIsUnterminated", kMepRead, MA | RR, kMepQueryDetected,
                 kMepSend, MA | RR | RTR | UD, A_UNT | A_RTR | A_Q | A_S},
        sMepCase{"ReadQueryWithSecondMessagePendingIsInterrupted", kMepRead,
                 MA | ER | RR | MSP | RQ, kMepQueryDetected, kMepRead, MA | ER | RR | MSP | INT,
                 A_INT | A_DISC},
        sMepCase{"ReadQueryWithTriggerInMessageGoesToQuery", kMepRead, MA | ER | RR | TA,
                 kMepQueryDetected, kMepQuery, MA | ER | RR | TA, A_Q},
        sMepCase{"ReadRelaxedProcessedUnderRequestIsIdleAndReported", kMepRead, RLX | MA | ER | RR,
                 kMepMessageProcessed, kMepIdle, RLX | RR | RTR, A_RTR | A_Q},
        // QUERY
        sMepCase{"QueryProcessedGoesToResponse", kMepQuery, MA | ER, kMepMessageProcessed,
                 kMepResponse, 0, A_Q | A_S},
        sMepCase{"QueryProcessedWithPendingMessageIsInterrupted", kMepQuery, MA | ER | MSP | RQ,
                 kMepMessageProcessed, kMepRead, MA | INT, A_INT | A_DISC | A_MS},
        sMepCase{"QueryReadGoesToSend", kMepQuery, MA | ER, kMepResponseRequested, kMepSend,
                 MA | ER | RR | RTR, A_RTR | A_Q | A_S},
        sMepCase{"QueryReadWithQueuedResponseAsksNothing", kMepQuery, MA | ER | RQ,
                 kMepResponseRequested, kMepSend, MA | ER | RR | RQ, A_Q | A_S},
        sMepCase{"QueryReadWithPendingMessageIsInterrupted", kMepQuery, MA | ER | MSP,
                 kMepResponseRequested, kMepRead, MA | ER | MSP | RR | INT, A_INT},
        sMepCase{"QueryReadDuringTriggerInMessageStays", kMepQuery, MA | TA, kMepResponseRequested,
                 kMepQuery, MA | TA | RR, A_Q},
        sMepCase{"QueryDeadlockSignal", kMepQuery, MA | RQ | RTR, kMepDeadlockSignalled,
                 kMepDeadlock, MA, A_DL | A_DISC},
        sMepCase{"QueryDeadlockSignalDuringLoneTriggerIgnored", kMepQuery, TA,
                 kMepDeadlockSignalled, kMepQuery, TA, A_Q},
        // SEND
        sMepCase{"SendProcessedBeforeSentGoesToResponse", kMepSend, MA | ER | RQ,
                 kMepMessageProcessed, kMepResponse, RQ, A_Q | A_S},
        sMepCase{"SendProcessedAfterSentIsDone", kMepSend, MA | ER | RS, kMepMessageProcessed,
                 kMepDone, RS, 0},
        sMepCase{"SendWithoutEndIsUnterminated", kMepSend, MA, kMepResponseQueued, kMepSend,
                 MA | RQ | UD, A_UNT | A_Q | A_S},
        sMepCase{"SendEndConsumedIsUnterminated", kMepSend, MA | ER | RQ, kMepEndConsumed, kMepSend,
                 MA | RQ | UD, A_UNT | A_Q | A_S},
        sMepCase{"SendNewMessageIsInterrupted", kMepSend, MA | ER | RQ | RTR, kMepDataReceived,
                 kMepRead, MA | ER | MSP | INT, A_INT | A_DISC},
        sMepCase{"SendResponseSentStays", kMepSend, MA | ER | RQ, kMepResponseSent, kMepSend,
                 MA | ER | RS, A_Q | A_S},
        // RESPONSE
        sMepCase{"ResponseSentIsDone", kMepResponse, RQ, kMepResponseSent, kMepDone, RS, 0},
        sMepCase{"ResponseReadWithoutResponseAsksForOne", kMepResponse, 0, kMepResponseRequested,
                 kMepResponse, RR | RTR, A_RTR | A_Q | A_S},
        sMepCase{"ResponseReadAfterReportedAsksNothing", kMepResponse, RREP, kMepResponseRequested,
                 kMepResponse, RR | RREP, A_Q | A_S},
        sMepCase{"ResponseNewMessageIsInterrupted", kMepResponse, RQ | RTR, kMepDataReceived,
                 kMepRead, MA | INT, A_INT | A_DISC},
        sMepCase{"ResponseTriggerIsInterrupted", kMepResponse, RQ, kMepTriggerReceived, kMepRead,
                 TA | INT, A_INT | A_DISC | A_TRG},
        // DONE and DEADLOCK
        sMepCase{"DoneNewMessageStartsRead", kMepDone, RS, kMepDataReceived, kMepRead, MA | RS, 0},
        sMepCase{"DoneRelaxedReadIsReported", kMepDone, RLX, kMepResponseRequested, kMepDone,
                 RLX | RR | RTR, A_RTR | A_Q},
        sMepCase{"DoneRelaxedQueueGoesToResponse", kMepDone, RLX | RR | RTR | RS,
                 kMepResponseQueued, kMepResponse, RLX | RQ, A_Q | A_S},
        sMepCase{"DoneRelaxedClearsReportedRequest", kMepDone, RLX | RREP,
                 kMepClearRelaxedRequestReport, kMepDone, RLX, A_Q},
        sMepCase{"DoneStrictKeepsReportedRequest", kMepDone, RREP, kMepClearRelaxedRequestReport,
                 kMepDone, RREP, 0},
        sMepCase{"DeadlockProcessedIsDone", kMepDeadlock, MA | ER, kMepMessageProcessed, kMepDone,
                 0, 0},
        sMepCase{"DeadlockIgnoresNewData", kMepDeadlock, MA | ER, kMepDataReceived, kMepDeadlock,
                 MA | ER | MSP, 0},
        // Held input: triggers, ENDs and message starts that wait
        sMepCase{"TriggerDuringEndIsCounted", kMepRead, MA | ER, kMepTriggerReceived, kMepRead,
                 MA | ER | PT(1), 0},
        sMepCase{"CountedTriggerDeliveredAfterProcessed", kMepRead, MA | ER | PT(1),
                 kMepMessageProcessed, kMepRead, TA, A_TRG},
        sMepCase{"SecondEndWaits", kMepRead, MA | ER, kMepEndReceived, kMepRead, MA | ER | EP, 0},
        sMepCase{"PendingStartAndEndDeliveredTogether", kMepRead, MA | ER | MSP | EP,
                 kMepMessageProcessed, kMepRead, MA | ER, A_MS | A_END},
        sMepCase{"PendingStartThenTriggerDelivered", kMepRead, MA | ER | MSP | PT(1),
                 kMepMessageProcessed, kMepRead, MA | TA, A_MS | A_TRG},
        sMepCase{"TriggerDoneDeliversNextTrigger", kMepRead, TA | TREP | PT(2), kMepTriggerDone,
                 kMepRead, TA | PT(1), A_TRG},
        // Device clear, reports and UNTERMINATED handling
        sMepCase{"DeviceClearResetsAndDiscards", kMepQuery, MA | ER | RQ | PT(2), kMepDeviceClear,
                 kMepIdle, DC, A_DISC},
        sMepCase{"TriggerDuringClearIsCounted", kMepIdle, DC, kMepTriggerReceived, kMepIdle,
                 DC | PT(1), 0},
        sMepCase{"ClearDoneDeliversCountedTrigger", kMepIdle, DC | PT(1), kMepDeviceClearDone,
                 kMepRead, TA, A_TRG},
        sMepCase{"ResetKeepsRelaxedMode", kMepSend, RLX | MA | ER | RQ, kMepReset, kMepIdle, RLX,
                 A_DISC | A_Q},
        sMepCase{"InterruptedReportedClearsIt", kMepRead, MA | INT, kMepInterruptedReported,
                 kMepRead, MA, 0},
        sMepCase{"UnterminatedHandledIsDone", kMepSend, MA | RR | RQ | RTR | UD | UREP,
                 kMepUnterminatedHandled, kMepDone, RR | UREP, A_DISC},
        sMepCase{"UnterminatedHandledLetsPendingMessageIn", kMepIdle, RR | UD | UREP | MSP,
                 kMepUnterminatedHandled, kMepRead, RR | UREP | MA, A_MS},
        sMepCase{"DataAfterUnterminatedStaysPending", kMepIdle, RR | UD | UREP, kMepDataReceived,
                 kMepRead, MA | UD | UREP, 0}),
    nvtest::ByCaseName{});

TEST(MepStep, RefusesCodesOutsideTheCoding) {
  SMepStep step;
  // Each call spoils one argument and leaves the others at 0. Three zeros are a valid step, as the
  // first row of the next test shows, so the refusal comes from the spoiled one.
  EXPECT_FALSE(MepStep(7, 0, 0, &step));
  EXPECT_FALSE(MepStep(0, 0x00010000, 0, &step));
  // The count itself is the first event code past the end.
  EXPECT_FALSE(MepStep(0, 0, kMepEventCount, &step));
}

// The numbers printed in MEP_FORMAT.md's example.
TEST(MepStep, FormatDocumentExample) {
  // Plain numbers on purpose: the table above uses the named constants and would follow a
  // renumbering, while these rows fail on it. The first three rows chain, each starting from the
  // state and conditions the one before gave; the last starts with 0x80 set, where the third ended
  // with 0.
  const struct {
    uint32_t state, flags, event;
    const char* line;
  } rows[] = {{0, 0x0, 0, "1 00000001 0000"},
              {1, 0x1, 2, "2 00000001 0100"},
              {2, 0x1, 3, "4 00000000 0300"},
              {4, 0x80, 8, "5 00000100 0000"}};
  for (const auto& row : rows) {
    SMepStep step;
    ASSERT_TRUE(MepStep(row.state, row.flags, row.event, &step));
    char line[64];
    // The padding is part of the expected text, so this format has to match the strings in the
    // rows exactly.
    std::snprintf(line, sizeof line, "%u %08x %04x", step.state, step.flags, step.action);
    EXPECT_STREQ(row.line, line);
  }
}

// Whole exchanges through the block's own operations.
TEST(MepSequence, QueryThenReadAndReadThenQueryBothEndInDone) {
  CMessageExchangeProtocol queryFirst;
  queryFirst.DataReceived();
  queryFirst.EndReceived();
  // No read is waiting, so the query leads to QUERY and not to SEND.
  queryFirst.QueryDetected();
  EXPECT_EQ(kMepQuery, queryFirst.GetState());
  // Queued before the message is processed, so RESPONSE is entered with the response already
  // there.
  queryFirst.ResponseQueued();
  queryFirst.MessageProcessed();
  EXPECT_EQ(kMepResponse, queryFirst.GetState());
  queryFirst.ResponseRequested();
  // A queued response answers the read by itself, so the application is not asked for one.
  EXPECT_FALSE(queryFirst.IsRequestToReport());
  EXPECT_TRUE(queryFirst.MaySendResponse());
  queryFirst.ResponseSent();
  EXPECT_EQ(kMepDone, queryFirst.GetState());

  CMessageExchangeProtocol readFirst;
  readFirst.DataReceived();
  readFirst.EndReceived();
  // The read comes after END but before the query. The block waits in READ, because the complete
  // message may still contain a query; without the END, the query below would raise UNTERMINATED.
  readFirst.ResponseRequested();
  EXPECT_EQ(kMepRead, readFirst.GetState());
  EXPECT_FALSE(readFirst.IsUnterminatedDetected());
  // The waiting read takes the block straight to SEND, past QUERY.
  readFirst.QueryDetected();
  EXPECT_EQ(kMepSend, readFirst.GetState());
  readFirst.ResponseQueued();
  EXPECT_TRUE(readFirst.MaySendResponse());
  // Sending does not leave SEND while the message is still in work; it only turns RQ into RS.
  readFirst.ResponseSent();
  // With RS set this ends in DONE. Processed before the response was sent, the block would go to
  // RESPONSE and reach DONE on the sending.
  readFirst.MessageProcessed();
  EXPECT_EQ(kMepDone, readFirst.GetState());
  EXPECT_FALSE(readFirst.IsUnterminatedDetected());
}

}  // namespace
