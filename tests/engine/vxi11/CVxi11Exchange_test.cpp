// CVxi11Exchange_test.cpp - links of different connections sharing one
// device without the device lock: each link's message and the response to
// it stay that link's (the exchange), driven with the real engine core and
// the echo device (each query message is answered with itself).
//
// On manual kernel ticks: each call runs on a kernel thread of its own and
// the ticks are stepped from deadline to deadline until it returns, so a
// call that waits for a time-out (io_timeout, the idle bound) is seen to end
// on the tick of its deadline, and nothing sleeps.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Vxi11SteppedCall.h"
#include "Vxi11TestSupport.h"

namespace {

using namespace vxi11test;
namespace test_clock = plat::test_clock;
using Call = CSteppedResult<CTestLink::SRead>;

constexpr uint32_t kUnchecked = 0xFFFFFFFFu;

enum class Op {
  kWrite,       // device_write (data, end, timeout): status
  kWriteAsync,  // the same in the background; kJoin checks it
  kRead,        // device_read (timeout): status and data
  kReadAsync,   // the same in the background; kJoin checks it
  kJoin,        // the link's background call: status (and data)
  kReadStb,     // device_readstb (timeout): status
  kClear,       // device_clear: status
  kTrigger,     // device_trigger (timeout): status
  kLock,        // device_lock without waitlock: status
  kLockAsync,   // device_lock with waitlock in the background
  kUnlock,      // device_unlock: status
  kDestroy,     // destroy_link: status
  kWaiters,     // the lock queue has `timeout` waiting requests
  kTicks,       // `timeout` ms pass (ticks stepped; the link is unused)
  kFinishSlow,  // the device answers its slow query (the link is unused)
  kState,       // the exchange is in state `data` (the link is unused)
};

struct SStep {
  char link;
  Op op;
  std::string data = "";
  bool end = true;
  uint32_t timeout = kLong;
  uint32_t status = 0;
  std::string answer = "";
  // How long the call waits, in ms (a whole number of ticks); unchecked
  // unless given. A call that answers 15 with a finite timeout waits for it.
  uint32_t waitsMs = kUnchecked;
};

struct SCase {
  const char* name;
  std::vector<SStep> steps;
  std::vector<std::string> executed;  // messages the device executed, in order
  size_t interrupted = 0;             // responses dropped as INTERRUPTED
  uint32_t idleLimitMs = 0;           // 0: the default
  uint32_t givenUp = 0;               // exchanges given up (bound or turn)
  uint32_t dropped = 0;               // unfinished messages dropped as timed out
};

const SCase kCases[] = {
    {"AnotherLinksWriteWaitsUntilThePartialMessageEndsAndEachReadsItsOwn",
     {{'A', Op::kWrite, "A1", false},
      {'B', Op::kWriteAsync, "B?"},
      {'A', Op::kWaiters, "", true, 1},
      {'A', Op::kWrite, "A2?"},
      {'A', Op::kRead, "", true, kLong, 0, "A1A2?"},
      {'B', Op::kJoin},
      {'B', Op::kRead, "", true, kLong, 0, "B?"}},
     {"A1A2?", "B?"}},
    {"AnotherLinksReadDoesNotTakeTheAnswer",
     {{'A', Op::kWrite, "A?"},
      {'B', Op::kRead, "", true, 200, kVxi11IoTimeout, ""},
      {'A', Op::kRead, "", true, kLong, 0, "A?"}},
     {"A?"}},
    {"ALinkThatGoesInTheMiddleOfItsMessageLeavesNothingBehind",
     {{'A', Op::kWrite, "A1", false},
      {'B', Op::kWriteAsync, "B?"},
      {'A', Op::kWaiters, "", true, 1},
      {'A', Op::kDestroy},
      {'B', Op::kJoin},
      {'B', Op::kRead, "", true, kLong, 0, "B?"}},
     {"B?"}},
    {"ALinkThatGoesWithItsAnswerUnreadLeavesNoError",
     {{'A', Op::kWrite, "A?"},
      {'B', Op::kWriteAsync, "B?"},
      {'A', Op::kWaiters, "", true, 1},
      {'A', Op::kDestroy},
      {'B', Op::kJoin},
      {'B', Op::kRead, "", true, kLong, 0, "B?"}},
     {"A?", "B?"}},
    {"AnAnswerLeftUnreadPastTheIdleLimitIsGivenUpAsInterrupted",
     {{'A', Op::kWrite, "A?"},
      {'B', Op::kWrite, "B?", true, kLong, 0, "", 100},
      {'B', Op::kRead, "", true, kLong, 0, "B?"},
      {'A', Op::kRead, "", true, 200, kVxi11IoTimeout, ""}},
     {"A?", "B?"},
     1,
     100,
     1},
    {"AWriteWhoseIoTimeoutRunsOutFirstAnswersFifteenAndDeliversNothing",
     {{'A', Op::kWrite, "A1", false},
      {'B', Op::kWrite, "B?", true, 150, kVxi11IoTimeout},
      {'B', Op::kTrigger, "", true, 150, kVxi11IoTimeout},
      {'A', Op::kWrite, "?"},
      {'A', Op::kRead, "", true, kLong, 0, "A1?"}},
     {"A1?"}},
    // Another link's clear drops an unfinished message: its rest, through
    // its END, is refused as after the idle bound. The writer's own clear
    // ends the refusal, and its own clear of its message refuses nothing.
    {"AClearFromAnotherLinkEndsTheExchangeAndRefusesTheRest",
     {{'A', Op::kWrite, "A1", false},
      {'B', Op::kClear},
      {'A', Op::kState, "free"},
      {'B', Op::kWrite, "B?"},
      {'B', Op::kRead, "", true, kLong, 0, "B?"},
      {'A', Op::kWrite, "A2", false, kLong, kVxi11IoTimeout},
      {'A', Op::kWrite, "?", true, kLong, kVxi11IoTimeout},
      {'A', Op::kWrite, "A3", false},
      {'B', Op::kClear},
      {'A', Op::kClear},
      {'A', Op::kWrite, "A4?"},
      {'A', Op::kRead, "", true, kLong, 0, "A4?"},
      {'A', Op::kWrite, "A5", false},
      {'A', Op::kClear},
      {'A', Op::kState, "free"},
      {'A', Op::kWrite, "A6?"},
      {'A', Op::kRead, "", true, kLong, 0, "A6?"}},
     {"B?", "A4?", "A6?"}},
    // A write of no bytes moves nothing: without END it changes no state
    // (and claims nothing when its link holds nothing), whether the other
    // link waits already or comes after; with END it ends its link's
    // unfinished message, as END with bytes would.
    {"AnEmptyWriteOfALinkHoldingNothingClaimsNothing",
     {{'A', Op::kWrite, "", false},
      {'A', Op::kState, "free"},
      {'A', Op::kWrite, "", true},
      {'A', Op::kState, "free"},
      {'B', Op::kWrite, "B?", true, 150},
      {'B', Op::kRead, "", true, kLong, 0, "B?"}},
     {"B?"}},
    {"AnEmptyWriteLeavesAnUnfinishedMessageWaitingForTheOtherLink",
     {{'A', Op::kWrite, "A1", false},
      {'B', Op::kWriteAsync, "B?"},
      {'A', Op::kWaiters, "", true, 1},
      {'A', Op::kWrite, "", false},
      {'A', Op::kState, "input"},
      {'A', Op::kWaiters, "", true, 1},
      {'A', Op::kWrite, "?"},
      {'A', Op::kRead, "", true, kLong, 0, "A1?"},
      {'B', Op::kJoin},
      {'B', Op::kRead, "", true, kLong, 0, "B?"}},
     {"A1?", "B?"}},
    {"AnEmptyWriteLeavesAnUnfinishedMessageBeforeTheOtherLinkComes",
     {{'A', Op::kWrite, "A1", false},
      {'A', Op::kWrite, "", false},
      {'A', Op::kState, "input"},
      {'B', Op::kWriteAsync, "B?"},
      {'A', Op::kWaiters, "", true, 1},
      {'A', Op::kWrite, "?"},
      {'A', Op::kRead, "", true, kLong, 0, "A1?"},
      {'B', Op::kJoin},
      {'B', Op::kRead, "", true, kLong, 0, "B?"}},
     {"A1?", "B?"}},
    {"AnEmptyWriteWithEndEndsTheUnfinishedMessage",
     {{'A', Op::kWrite, "A1", false},
      {'B', Op::kWriteAsync, "B?"},
      {'A', Op::kWaiters, "", true, 1},
      {'A', Op::kWrite, "?", false},
      {'A', Op::kWrite, "", true},
      {'A', Op::kRead, "", true, kLong, 0, "A1?"},
      {'B', Op::kJoin},
      {'B', Op::kRead, "", true, kLong, 0, "B?"},
      {'A', Op::kWrite, "A2?", false},
      {'A', Op::kWrite, "", true},
      {'A', Op::kRead, "", true, kLong, 0, "A2?"}},
     {"A1?", "B?", "A2?"}},
    {"StatusPollsPassAnExchangeAndTheLockWaitsForIt",
     {{'A', Op::kWrite, "A1", false},
      {'B', Op::kReadStb, "", true, 200},
      {'B', Op::kLock, "", true, kLong, kVxi11DeviceLocked},
      {'B', Op::kLockAsync},
      {'A', Op::kWaiters, "", true, 1},
      {'A', Op::kWrite, "?"},
      {'A', Op::kRead, "", true, kLong, 0, "A1?"},
      {'B', Op::kJoin},
      {'A', Op::kWrite, "X?", true, kLong, kVxi11DeviceLocked},
      {'B', Op::kUnlock}},
     {"A1?"}},
    {"UnderTheDeviceLockNothingChangesAndAnUnreadAnswerOutlivesTheUnlock",
     {{'A', Op::kLock},
      {'A', Op::kWrite, "A?"},
      {'B', Op::kWrite, "B?", true, kLong, kVxi11DeviceLocked},
      {'A', Op::kUnlock},
      {'B', Op::kWriteAsync, "B?"},
      {'A', Op::kWaiters, "", true, 1},
      {'A', Op::kRead, "", true, kLong, 0, "A?"},
      {'B', Op::kJoin},
      {'B', Op::kRead, "", true, kLong, 0, "B?"}},
     {"A?", "B?"}},
    // A read of a link with no message in the device holds nothing and
    // takes nothing: the others write and read past it, and it ends at its
    // io_timeout with nothing.
    {"AReadWithoutAMessageHoldsNobodyAndTakesNoAnswer",
     {{'A', Op::kReadAsync, "", true, 300},
      {'B', Op::kWrite, "B?", true, 150},
      {'C', Op::kWriteAsync, "C?"},
      {'B', Op::kRead, "", true, 150, 0, "B?"},
      {'C', Op::kJoin},
      {'C', Op::kRead, "", true, 150, 0, "C?"},
      {'B', Op::kClear, "", true, 150},
      {'A', Op::kJoin, "", true, kLong, kVxi11IoTimeout, ""}},
     {"B?", "C?"}},
    {"AReadWaitingBehindAnotherLinksAnswerTakesNeitherItNorTheNext",
     {{'B', Op::kWrite, "B?"},
      {'A', Op::kReadAsync, "", true, 300},
      {'C', Op::kWriteAsync, "C?"},
      {'B', Op::kRead, "", true, kLong, 0, "B?"},
      {'C', Op::kJoin},
      {'C', Op::kRead, "", true, kLong, 0, "C?"},
      {'A', Op::kJoin, "", true, kLong, kVxi11IoTimeout, ""}},
     {"B?", "C?"}},
    // A query that leaves no answer ends its exchange when it has run; its
    // read waits out its io_timeout holding nothing.
    {"AQueryWithoutAnAnswerEndsTheExchangeWhenItHasRun",
     {{'A', Op::kWrite, "A!?"},
      {'A', Op::kReadAsync, "", true, 300},
      {'B', Op::kWrite, "B?", true, 150},
      {'B', Op::kRead, "", true, 150, 0, "B?"},
      {'A', Op::kJoin, "", true, kLong, kVxi11IoTimeout, ""}},
     {"A!?", "B?"}},
    // A message left unfinished loses the exchange at the idle bound: it is
    // dropped unexecuted (reported as timed out), and the writer learns it:
    // the rest of that message, through its END, is refused with 15.
    {"ASilentUnfinishedMessageIsDroppedAtTheIdleBound",
     {{'A', Op::kWrite, "A1", false},
      {'B', Op::kWrite, "B?", true, kLong, 0, "", 100},
      {'B', Op::kRead, "", true, kLong, 0, "B?"},
      {'A', Op::kWrite, "A2", false, kLong, kVxi11IoTimeout},
      {'A', Op::kWrite, "?", true, kLong, kVxi11IoTimeout},
      {'A', Op::kWrite, "A3?"},
      {'A', Op::kRead, "", true, kLong, 0, "A3?"}},
     {"B?", "A3?"},
     0,
     100,
     0,
     1},
    // ... also when its bytes trickle in: a byte earns back a thousandth of
    // the allowance its pauses spend.
    {"ATricklingUnfinishedMessageIsDroppedWhenItsPausesSpendTheAllowance",
     {{'A', Op::kWrite, "A1", false},
      {'B', Op::kWriteAsync, "B?"},
      {'A', Op::kWaiters, "", true, 1},
      {'A', Op::kTicks, "", true, 60},
      {'A', Op::kWrite, "2", false},
      {'A', Op::kTicks, "", true, 30},
      {'A', Op::kWrite, "3", false},
      {'A', Op::kTicks, "", true, 30},
      {'B', Op::kJoin},
      {'B', Op::kRead, "", true, kLong, 0, "B?"},
      {'A', Op::kWrite, "A4?", true, kLong, kVxi11IoTimeout},
      {'A', Op::kWrite, "A5?"},
      {'A', Op::kRead, "", true, kLong, 0, "A5?"}},
     {"B?", "A5?"},
     0,
     100,
     0,
     1},
    // A writer that keeps sending keeps its message however long it takes:
    // each KiB earns back the whole allowance its pause spent.
    {"AWriterThatKeepsSendingKeepsItsMessage",
     {{'A', Op::kWrite, std::string(1024, 'a'), false},
      {'B', Op::kWriteAsync, "B?"},
      {'A', Op::kWaiters, "", true, 1},
      {'A', Op::kTicks, "", true, 80},
      {'A', Op::kWrite, std::string(1024, 'b'), false},
      {'A', Op::kTicks, "", true, 80},
      {'A', Op::kWrite, std::string(1024, 'c'), false},
      {'A', Op::kTicks, "", true, 80},
      {'A', Op::kWaiters, "", true, 1},
      {'A', Op::kWrite, "END"},
      {'B', Op::kJoin},
      {'B', Op::kRead, "", true, kLong, 0, "B?"}},
     {std::string(1024, 'a') + std::string(1024, 'b') + std::string(1024, 'c') + "END", "B?"},
     0,
     100},
    // Status polls (and a clear of nothing) move no exchange: an answer left
    // unread is given up at the idle bound however often its holder polls.
    {"StatusPollsDoNotKeepAnUnreadAnswer",
     {{'A', Op::kWrite, "A?"},
      {'B', Op::kWriteAsync, "B?"},
      {'A', Op::kWaiters, "", true, 1},
      {'A', Op::kTicks, "", true, 40},
      {'A', Op::kReadStb, "", true, 50},
      {'A', Op::kTicks, "", true, 40},
      {'A', Op::kReadStb, "", true, 50},
      {'A', Op::kTicks, "", true, 40},
      {'A', Op::kWaiters, "", true, 0},
      {'B', Op::kJoin},
      {'B', Op::kRead, "", true, kLong, 0, "B?"},
      {'A', Op::kRead, "", true, 200, kVxi11IoTimeout, ""}},
     {"A?", "B?"},
     1,
     100,
     1},
    // While the device works on the message its holder is not idle; once
    // the answer is ready the holder has the whole limit to come for it.
    {"AnAnswerStillBeingMadeKeepsItsExchange",
     {{'A', Op::kWrite, "A~?"},
      {'B', Op::kWriteAsync, "B?"},
      {'A', Op::kWaiters, "", true, 1},
      {'A', Op::kTicks, "", true, 300},
      {'A', Op::kWaiters, "", true, 1},
      {'A', Op::kFinishSlow},
      {'A', Op::kTicks, "", true, 60},
      {'A', Op::kRead, "", true, kLong, 0, "A~?"},
      {'B', Op::kJoin},
      {'B', Op::kRead, "", true, kLong, 0, "B?"}},
     {"A~?", "B?"},
     0,
     100},
    // ... also when an empty write of the holder comes meanwhile, before or
    // after the other link: the device still executes the message.
    {"AnEmptyWriteKeepsTheAnswerBeingMadeForAWaitingLink",
     {{'A', Op::kWrite, "A~?"},
      {'B', Op::kWriteAsync, "B?"},
      {'A', Op::kWaiters, "", true, 1},
      {'A', Op::kWrite, "", false},
      {'A', Op::kWrite, "", true},
      {'A', Op::kState, "executing"},
      {'A', Op::kTicks, "", true, 300},
      {'A', Op::kWaiters, "", true, 1},
      {'A', Op::kFinishSlow},
      {'A', Op::kTicks, "", true, 60},
      {'A', Op::kRead, "", true, kLong, 0, "A~?"},
      {'B', Op::kJoin},
      {'B', Op::kRead, "", true, kLong, 0, "B?"}},
     {"A~?", "B?"},
     0,
     100},
    {"AnEmptyWriteKeepsTheAnswerBeingMadeBeforeAnotherLinkComes",
     {{'A', Op::kWrite, "A~?"},
      {'A', Op::kWrite, "", false},
      {'A', Op::kState, "executing"},
      {'B', Op::kWriteAsync, "B?"},
      {'A', Op::kWaiters, "", true, 1},
      {'A', Op::kTicks, "", true, 300},
      {'A', Op::kWaiters, "", true, 1},
      {'A', Op::kFinishSlow},
      {'A', Op::kTicks, "", true, 60},
      {'A', Op::kRead, "", true, kLong, 0, "A~?"},
      {'B', Op::kJoin},
      {'B', Op::kRead, "", true, kLong, 0, "B?"}},
     {"A~?", "B?"},
     0,
     100},
    // An empty write does not keep an answer left unread past the bound.
    {"AnEmptyWriteLeavesAnAnswerToTheIdleBound",
     {{'A', Op::kWrite, "A?"},
      {'B', Op::kWriteAsync, "B?"},
      {'A', Op::kWaiters, "", true, 1},
      {'A', Op::kTicks, "", true, 60},
      {'A', Op::kWrite, "", false},
      {'A', Op::kState, "answer"},
      {'A', Op::kTicks, "", true, 60},
      {'A', Op::kWaiters, "", true, 0},
      {'B', Op::kJoin},
      {'B', Op::kRead, "", true, kLong, 0, "B?"},
      {'A', Op::kRead, "", true, 200, kVxi11IoTimeout, ""}},
     {"A?", "B?"},
     1,
     100,
     1},
    // Turns: a link whose message has ended and that writes the next one
    // while another link waits gives its answer up and queues behind it.
    {"ALinkWritingAgainWhileAnotherWaitsTakesItsTurnBehindIt",
     {{'A', Op::kWrite, "A1?"},
      {'B', Op::kWriteAsync, "B?"},
      {'A', Op::kWaiters, "", true, 1},
      {'A', Op::kWriteAsync, "A2?"},
      {'B', Op::kJoin},
      {'B', Op::kRead, "", true, kLong, 0, "B?"},
      {'A', Op::kJoin},
      {'A', Op::kRead, "", true, kLong, 0, "A2?"}},
     {"A1?", "B?", "A2?"},
     1,
     0,
     1},
};

class Exchange : public Vxi11DeviceTest {
 protected:
  CVxi11LockQueue& Queue() { return Interface()->GetLockQueue(); }
  size_t Interrupted() {
    size_t count = 0;
    for (const CEchoDevice::SEvent& event : m_echo->Events()) {
      if (event.what == "output" && event.kind == 2) ++count;
    }
    return count;
  }
  test_clock::ManualTicks m_ticks;
};

class LinkExchange : public Exchange, public ::testing::WithParamInterface<SCase> {};

// Runs a call to its end, stepping the ticks; the ticks it took.
plat::tick_t RunStepped(Call& call) {
  const plat::tick_t start = plat::now_ticks();
  EXPECT_TRUE(call.StepToEnd()) << "the call did not end";
  return plat::now_ticks() - start;
}

TEST_P(LinkExchange, Interleaving) {
  const SCase& test = GetParam();
  if (test.idleLimitMs != 0) Queue().SetExchangeIdleLimit(test.idleLimitMs);
  std::map<char, std::unique_ptr<CConnectionDouble>> connections;
  std::map<char, CTestLink> links;
  for (char name : {'A', 'B', 'C'}) {
    connections[name] = std::make_unique<CConnectionDouble>();
    links[name] = CTestLink::Create(connections[name].get());
    ASSERT_NE(0u, links[name].lid());
  }
  std::map<char, std::unique_ptr<Call>> background;
  for (size_t i = 0; i < test.steps.size(); ++i) {
    const SStep& step = test.steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i << " of link " << step.link);
    const CTestLink link = links[step.link];
    std::function<CTestLink::SRead()> call;
    bool checkAnswer = false;
    switch (step.op) {
      case Op::kWrite:
      case Op::kWriteAsync:
        call = [link, step] {
          CTestLink::SRead out;
          out.status = link.Write(step.data, step.end, step.timeout).status;
          return out;
        };
        break;
      case Op::kLockAsync:
        call = [link, step] {
          CTestLink::SRead out;
          out.status = link.Lock(true, step.timeout);
          return out;
        };
        break;
      case Op::kJoin:
        break;
      case Op::kRead:
      case Op::kReadAsync:
        call = [link, step] { return link.Read(100, step.timeout); };
        checkAnswer = true;
        break;
      case Op::kReadStb:
      case Op::kClear:
      case Op::kTrigger:
      case Op::kLock:
      case Op::kUnlock:
      case Op::kDestroy:
        call = [link, step] {
          CTestLink::SRead out;
          switch (step.op) {
            case Op::kReadStb:
              out.status = link.ReadStb(step.timeout);
              break;
            case Op::kClear:
              out.status = link.Clear();
              break;
            case Op::kTrigger:
              out.status = link.Trigger(step.timeout);
              break;
            case Op::kLock:
              out.status = link.Lock();
              break;
            case Op::kUnlock:
              out.status = link.Unlock();
              break;
            default:
              out.status = link.Destroy();
              break;
          }
          return out;
        };
        break;
      case Op::kWaiters:
        ASSERT_TRUE(test_clock::settle());
        ASSERT_EQ(step.timeout, Queue().GetWaiterCount());
        continue;
      case Op::kTicks:
        ASSERT_TRUE(test_clock::settle());
        ASSERT_TRUE(test_clock::step(plat::ms_to_ticks(step.timeout)));
        ASSERT_TRUE(test_clock::settle());
        continue;
      case Op::kFinishSlow:
        ASSERT_TRUE(test_clock::settle());
        ASSERT_TRUE(m_echo->FinishSlowQuery());
        ASSERT_TRUE(test_clock::settle());
        continue;
      case Op::kState:
        ASSERT_TRUE(test_clock::settle());
        ASSERT_EQ(step.data, Vxi11ExchangeStateName(Queue().GetExchange()));
        continue;
    }
    if (step.op == Op::kWriteAsync || step.op == Op::kLockAsync || step.op == Op::kReadAsync) {
      background[step.link] = std::make_unique<Call>(call, "background call");
      continue;
    }
    std::unique_ptr<Call> running;
    if (step.op == Op::kJoin) {
      ASSERT_NE(nullptr, background[step.link]);
      running = std::move(background[step.link]);
      checkAnswer = true;  // a background write or lock has none
    } else {
      running = std::make_unique<Call>(call);
    }
    const plat::tick_t took = RunStepped(*running);
    ASSERT_TRUE(running->finished());
    const CTestLink::SRead result = running->value();
    EXPECT_EQ(step.status, result.status);
    if (checkAnswer) {
      EXPECT_EQ(step.answer, result.data);
    }
    uint32_t waitsMs = step.waitsMs;
    if (waitsMs == kUnchecked && step.status == kVxi11IoTimeout && step.timeout != kLong) {
      waitsMs = step.timeout;
    }
    if (waitsMs != kUnchecked) {
      EXPECT_EQ(plat::ms_to_ticks(waitsMs), took) << "the call ended off its deadline";
    }
  }
  for (auto& entry : background) {
    if (entry.second != nullptr) {
      EXPECT_TRUE(entry.second->StepToEnd());
    }
  }
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(test.executed, m_echo->Messages());
  EXPECT_EQ(test.interrupted, Interrupted());
  EXPECT_EQ(test.givenUp, Queue().GetExchangesGivenUp());
  EXPECT_EQ(test.dropped, Queue().GetMessagesDropped());
  size_t timedOut = 0;
  for (const CEchoDevice::SEvent& event : m_echo->Events()) {
    if (event.what == "ended" && event.kind == 1) ++timedOut;
  }
  EXPECT_EQ(test.dropped, timedOut);
}

INSTANTIATE_TEST_SUITE_P(TwoLinks, LinkExchange, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SCase>& info) {
                           return std::string(info.param.name);
                         });

// A read with no message of its own asks the device for a response when no
// link's message is in it: from IDLE the protocol reports the query
// UNTERMINATED, and is DONE after that, so a second read reports nothing;
// an answered query leaves it DONE as well. While another link's message is
// in the device a read reports nothing. Each read then holds nothing for its
// io_timeout.
TEST_F(Exchange, AReadWithoutAQueryIsReportedUnterminatedOnlyFromIdle) {
  auto unterminated = [this] {
    size_t count = 0;
    for (const CEchoDevice::SEvent& event : m_echo->Events()) {
      if (event.what == "input" && event.kind == 2) ++count;
    }
    return count;
  };
  CConnectionDouble first, second;
  const CTestLink a = CTestLink::Create(&first);
  const CTestLink b = CTestLink::Create(&second);
  ASSERT_NE(0u, a.lid());
  ASSERT_NE(0u, b.lid());
  auto readRunsOut = [&](const CTestLink& link) {
    Call read([link] { return link.Read(100, 200); });
    const plat::tick_t took = RunStepped(read);
    EXPECT_EQ(plat::ms_to_ticks(200), took);
    return read.finished() ? read.value().status : 0u;
  };

  ASSERT_EQ(0u, a.Write("SET").status);
  EXPECT_EQ(kVxi11IoTimeout, readRunsOut(a));
  ASSERT_TRUE(test_clock::settle());
  // Whether the read came while the message still ran (the message's end
  // finds it pending) or after (IDLE): one condition.
  EXPECT_EQ(1u, unterminated()) << "a read from IDLE";
  EXPECT_EQ(kVxi11IoTimeout, readRunsOut(a));
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(1u, unterminated()) << "a second read, from DONE";

  ASSERT_EQ(0u, a.Write("Q?").status);
  EXPECT_EQ("Q?", a.Read(100).data);
  EXPECT_EQ(kVxi11IoTimeout, readRunsOut(a));
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(1u, unterminated()) << "a read after an answered query";

  ASSERT_EQ(0u, b.Write("B~?").status);
  EXPECT_EQ(kVxi11IoTimeout, readRunsOut(a));
  ASSERT_TRUE(m_echo->FinishSlowQuery());
  EXPECT_EQ("B~?", b.Read(100).data) << "another link's read took or spoiled the answer";
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(1u, unterminated()) << "a read beside another link's message";
  EXPECT_EQ((std::vector<std::string>{"SET", "Q?", "B~?"}), m_echo->Messages());
}

// Many links on their own connections, none using the device lock: every
// answer reaches the link that asked, none is lost, none times out. The
// ticks stand still, so however long a worker is held off the CPU between
// its write and its read, the idle bound (1 s) does not come and only a
// fault gives an answer up.
TEST_F(Exchange, LinksWithoutTheLockGetTheirOwnAnswers) {
  constexpr int kLinks = 8;
  constexpr int kQueries = 40;
  std::vector<std::unique_ptr<CConnectionDouble>> connections;
  std::vector<std::future<std::string>> workers;
  for (int i = 0; i < kLinks; ++i) {
    connections.push_back(std::make_unique<CConnectionDouble>());
    const CTestLink link = CTestLink::Create(connections.back().get());
    ASSERT_NE(0u, link.lid());
    workers.push_back(std::async(std::launch::async, [link, i] {
      for (int q = 0; q < kQueries; ++q) {
        std::string query = "L";
        query += std::to_string(i);
        query += 'Q';
        query += std::to_string(q);
        query += '?';
        // Written in two pieces, the first without END.
        const std::string head = query.substr(0, 2);
        const std::string tail = query.substr(2);
        if (link.Write(head, false).status != 0) return std::string("write ").append(query);
        if (link.Write(tail).status != 0) return std::string("write ").append(query);
        const CTestLink::SRead read = link.Read(100);
        if (read.status != 0 || read.data != query) {
          return std::string("read ").append(query).append(" got ").append(read.data);
        }
      }
      return std::string();
    }));
  }
  for (auto& worker : workers) EXPECT_EQ("", worker.get());
  EXPECT_EQ(static_cast<size_t>(kLinks * kQueries), m_echo->Messages().size());
  // The last exchange ends when the engine has seen its answer sent, which
  // may come just after the read's reply.
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(0u, Interface()->GetLockQueue().GetHolder());
  EXPECT_EQ(0u, Interface()->GetLockQueue().GetExchangesGivenUp());
}

}  // namespace
