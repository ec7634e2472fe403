// The acquisition's mailboxes, DSP interrupt object and wait on the
// simulated board: which source wins, what each result leaves behind, the
// DSP link's exchange through the wait, the time-out conversion, a failed
// select, whole records under many writers, and an abort racing a DSP
// completion.
//
// The ticks are manual: a wait that may end by its time-out runs on a kernel
// thread of its own while the test steps the ticks, and is checked to be
// still waiting one tick before its time-out and to have ended at it (a wait
// that finds its source ready, without a tick passing).
#include "Host/acquisition/CEventRegister.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "DspLinkTest.h"
#include "Host/CAcqException.h"
#include "Host/acquisition/CSemaphoreTable.h"
#include "ParamNames.h"
#include "SteppedCall.h"
#include "TestWatchdog.h"
#include "board_test_support.h"
#include "dsp/CNV3318DSP.h"
#include "parameters/eError.h"
#include "platform/devices.h"

namespace {

using NV3318::AbortMsg;
using NV3318::CAbortException;
using NV3318::CAcqError;
using NV3318::CEventRegister;
using NV3318::CFatalAcqException;
using NV3318::PipeMsg;

class EventRegisterTest : public dsptest::DspLinkTest {
 protected:
  void SetUp() override {
    dsptest::DspLinkTest::SetUp();
    const size_t open = plat::dev_open_count();
    NV3318::sAcqEventSources& sources = NV3318::AcqEventSources();
    m_open_before += plat::dev_open_count() - open;  // the sources live until exit
    ASSERT_TRUE(sources.abortMailBox.IsOpen());
    ASSERT_TRUE(sources.messageMailBox.IsOpen());
    ASSERT_TRUE(sources.dspIntr.IsOpen());
    sources.abortMailBox.Discard();
    sources.messageMailBox.Discard();
  }
  void TearDown() override {
    AcqSources().abortMailBox.Discard();
    AcqSources().messageMailBox.Discard();
    dsptest::DspLinkTest::TearDown();
  }

  static NV3318::sAcqEventSources& AcqSources() { return NV3318::AcqEventSources(); }

  // Runs `wait` on a kernel thread of its own and steps the ticks: it must
  // still wait one tick before `ticks` and have returned at `ticks` (at once,
  // without a tick passing, when 0).
  void ExpectReturnAt(plat::tick_t ticks, std::function<void()> wait) {
    const plat::tick_t start = plat::now_ticks();
    nvtest::SteppedCall call(std::move(wait), "wait");
    if (ticks > 0) {
      EXPECT_TRUE(plat::test_clock::advance_to(start + ticks - 1));
      EXPECT_FALSE(call.finished()) << "returned before tick " << ticks;
    }
    EXPECT_TRUE(plat::test_clock::advance_to(start + ticks));
    EXPECT_TRUE(call.finished()) << "still waiting at tick " << ticks;
    // Stepped on to its end, so that its thread can be deleted.
    if (!call.finished()) {
      EXPECT_TRUE(call.StepToEnd());
    }
  }
  // One WaitForEvent as above; returns its result.
  int32_t WaitReturningAt(plat::tick_t ticks, uint8_t mask, int32_t timeoutMs, uint8_t abortable) {
    int32_t result = -1;
    ExpectReturnAt(ticks,
                   [&] { result = CEventRegister::WaitForEvent(mask, timeoutMs, abortable); });
    return result;
  }

  plat::test_clock::ManualTicks m_ticks;

  // The DSP raises its interrupt; returns once the event is counted. The
  // line stays masked after a taken event until a select that finds none
  // re-arms it: one poll does that first.
  void RaiseDspInterrupt() {
    ASSERT_FALSE(InterruptPending());
    {
      auto hold = board().lock();
      board().host_port().dsp_raise_hint();
    }
    plat::interrupt_drain();
  }
  bool HintRaised() {
    auto hold = board().lock();
    return board().host_port().hint();
  }
};

// --------------------------------------------------- which source wins --

enum class eOutcome { kMessage, kDspInterrupt, kTimeout, kAbort, kError50 };

struct sWinCase {
  const char* name;
  bool abortPending;
  uint32_t abortCode;
  bool dspPending;
  bool messagePending;
  uint8_t mask;
  uint8_t abortable;
  eOutcome outcome;
  bool abortLeft;    // the abort message is still in its mailbox
  bool messageLeft;  // the message is still in its mailbox
};

class WaitPriority : public EventRegisterTest, public ::testing::WithParamInterface<sWinCase> {};

TEST_P(WaitPriority, TakesTheFirstReadySourceInPriorityOrder) {
  CWatchdog watchdog(std::chrono::seconds(30), GetParam().name);
  const sWinCase& c = GetParam();
  if (c.dspPending) RaiseDspInterrupt();
  if (c.abortPending) {
    ASSERT_TRUE(AcqSources().abortMailBox.Post(AbortMsg{c.abortCode, 0}));
  }
  if (c.messagePending) {
    ASSERT_TRUE(AcqSources().messageMailBox.Post(PipeMsg{NV3318::kPipeMsgBusTrigger, 0, 0, 0}));
  }

  // A ready source is taken at once; nothing ready, the wait ends at its
  // 500 ms.
  const plat::tick_t ticks = c.outcome == eOutcome::kTimeout ? plat::ms_to_ticks(500) : 0;
  eOutcome outcome = eOutcome::kTimeout;
  ExpectReturnAt(ticks, [&] {
    try {
      const int32_t result = CEventRegister::WaitForEvent(c.mask, 500, c.abortable);
      ASSERT_TRUE(result == 0 || result == 1 || result == 3) << result;
      outcome = result == 0   ? eOutcome::kMessage
                : result == 1 ? eOutcome::kDspInterrupt
                              : eOutcome::kTimeout;
    } catch (const CAbortException& e) {
      outcome = eOutcome::kAbort;
      EXPECT_EQ(nullptr, e.GetCompletionSemaphore());
    } catch (const CAcqError& e) {
      outcome = eOutcome::kError50;
      EXPECT_EQ(NV3318::kErrorNmrPathBroken, e.GetCode());
      EXPECT_STREQ("HostAcq encountered an error.\n", e.what());
    }
  });
  EXPECT_EQ(c.outcome, outcome);

  // A taken interrupt is acknowledged to the DSP, also when an abort won
  // over it: nothing is left for the next wait on the DSP.
  if (c.dspPending && (outcome == eOutcome::kDspInterrupt || outcome == eOutcome::kAbort)) {
    EXPECT_FALSE(HintRaised());
    EXPECT_EQ(NV3318::kEventTimeout, WaitReturningAt(plat::ms_to_ticks(10), 2, 10, 0));
  }
  // What was not taken stays for the next wait that watches it.
  plat::SelectEntry abortEntry{AcqSources().abortMailBox.GetDescriptor(), plat::kSelectRead, 0};
  const bool abortLeft = plat::select(&abortEntry, 1, 0) == 1;
  EXPECT_EQ(c.abortLeft, abortLeft);
  if (abortLeft) {
    AbortMsg left;
    ASSERT_TRUE(AcqSources().abortMailBox.Take(left));
    EXPECT_EQ(c.abortCode, left.code);
  }
  if (c.messageLeft) {
    EXPECT_EQ(NV3318::kEventMessage, CEventRegister::WaitForEvent(1, 0, 0));
    PipeMsg message;
    ASSERT_TRUE(AcqSources().messageMailBox.Take(message));
    EXPECT_EQ(NV3318::kPipeMsgBusTrigger, message.kind);
  }
  EXPECT_EQ(NV3318::kEventTimeout, CEventRegister::WaitForEvent(1, 0, 1)) << "nothing else left";
}

INSTANTIATE_TEST_SUITE_P(Sources, WaitPriority,
                         ::testing::Values(sWinCase{"AbortBeatsDsp", true, 0, true, false, 2, 1,
                                                    eOutcome::kAbort, false, false},
                                           sWinCase{"NotAbortableTakesDsp", true, 0, true, false, 2,
                                                    0, eOutcome::kDspInterrupt, true, false},
                                           sWinCase{"DspBeatsMessage", false, 0, true, true, 3, 1,
                                                    eOutcome::kDspInterrupt, false, true},
                                           sWinCase{"MessageNotConsumed", false, 0, false, true, 3,
                                                    1, eOutcome::kMessage, false, true},
                                           sWinCase{"ErrorCodeInAnyWait", true, 50, false, true, 1,
                                                    1, eOutcome::kError50, false, true},
                                           sWinCase{"ErrorCodeInASleep", true, 50, false, false, 0,
                                                    1, eOutcome::kError50, false, false},
                                           sWinCase{"MaskBitsAboveOneIgnored", false, 0, true, true,
                                                    4, 1, eOutcome::kTimeout, false, true},
                                           sWinCase{"UnwatchedMessageTimesOut", false, 0, false,
                                                    true, 2, 1, eOutcome::kTimeout, false, true}),
                         [](const ::testing::TestParamInfo<sWinCase>& info) {
                           return info.param.name;
                         });

// ---------------------------------------------------------- other waits --

TEST_F(EventRegisterTest, AbortRequestCarriesItsCompletionSemaphore) {
  CWatchdog watchdog(std::chrono::seconds(30));
  plat::Semaphore completion;
  NV3318::CSemaphoreHandle handle(completion);
  ASSERT_TRUE(AcqSources().abortMailBox.Post(AbortMsg{0, handle.Get()}));
  try {
    CEventRegister::WaitForEvent(0, -1, 1);
    FAIL() << "no abort";
  } catch (const CAbortException& e) {
    EXPECT_EQ(&completion, e.GetCompletionSemaphore());
    EXPECT_STREQ("HostAcq was asked to abort.\n", e.what());
    NV3318::CCompletionPost post(e.GetCompletionSemaphore());
  }
  EXPECT_EQ(1u, completion.peek());
}

TEST_F(EventRegisterTest, WaitWithoutTimeOutReturnsWhenAMessageArrives) {
  CWatchdog watchdog(std::chrono::seconds(30));
  std::atomic<bool> waiting{false};
  board_test::TestThread writer([&] {
    ASSERT_TRUE(board_test::spin_until([&] { return waiting.load(); }));
    AcqSources().messageMailBox.Post(PipeMsg{NV3318::kPipeMsgInitiate, 0, 0, 0});
  });
  waiting.store(true);
  EXPECT_EQ(NV3318::kEventMessage, CEventRegister::WaitForEvent(1, -1, 1));
  writer.join();
  PipeMsg message;
  ASSERT_TRUE(AcqSources().messageMailBox.Take(message)) << "the wait left the message";
  EXPECT_EQ(NV3318::kPipeMsgInitiate, message.kind);
}

// A DSP exchange run the way the acquisition runs it: the reply's
// interrupt through the wait, acknowledged by it, then the receive.
TEST_F(EventRegisterTest, DspExchangeThroughTheWait) {
  CWatchdog watchdog(std::chrono::seconds(30));
  for (uint32_t request : {NV3318::TRIGGER, NV3318::ABORT}) {
    ASSERT_EQ(0u, NV3318::CNV3318DSP::Send(request));
    ASSERT_EQ(NV3318::kEventDspInterrupt, WaitReturningAt(0, 2, 500, 1));
    EXPECT_FALSE(HintRaised()) << "the wait acknowledges the interrupt";
    uint32_t status = 1;
    EXPECT_EQ(0u, NV3318::CNV3318DSP::Receive(request + 0x10000, status));
    EXPECT_EQ(0u, status);
    NV3318::CNV3318DSP::ReleaseLock();
  }
  // A request the DSP does not answer: the wait ends by its time-out.
  dsp().SetResponder([](const dsptest::sDspRequest&) { return std::nullopt; });
  ASSERT_EQ(0u, NV3318::CNV3318DSP::Send(NV3318::TRIGGER));
  EXPECT_EQ(NV3318::kEventTimeout, WaitReturningAt(plat::ms_to_ticks(50), 2, 50, 1));
  NV3318::CNV3318DSP::ReleaseLock();
}

// A thread released in its wait: select fails, the flow ends fatally.
TEST_F(EventRegisterTest, FailedSelectIsFatalWithItsLocation) {
  CWatchdog watchdog(std::chrono::seconds(30));
  std::atomic<bool> started{false};
  std::string what;
  board_test::TestThread waiter([&] {
    started.store(true);
    try {
      CEventRegister::WaitForEvent(1, -1, 1);
    } catch (const CFatalAcqException& e) {
      what = e.what();
    }
  });
  ASSERT_TRUE(board_test::spin_until([&] { return started.load(); }));
  // Released until it has left the wait (a release before the select is
  // pending for it and ends it just the same).
  ASSERT_TRUE(board_test::spin_until([&] {
    plat::thread_release(waiter.handle());
    return waiter.finished();
  }));
  waiter.join();
  EXPECT_EQ("HostAcq fatal exception at: src/Host/CNV3318HostAcquisition:369.\n", what);
}

// ------------------------------------------------------- time-out ticks --

struct sTimeoutCase {
  int32_t ms;
  int64_t ticks;
};

void PrintTo(const sTimeoutCase& c, std::ostream* os) { *os << c.ms << " ms"; }
class TimeoutTicks : public ::testing::TestWithParam<sTimeoutCase> {};

TEST_P(TimeoutTicks, MillisecondsBecomeKernelTicks) {
  EXPECT_EQ(GetParam().ticks, CEventRegister::TimeoutTicks(GetParam().ms));
}

INSTANTIATE_TEST_SUITE_P(
    Waits, TimeoutTicks,
    ::testing::Values(sTimeoutCase{-1, plat::kSelectForever},
                      sTimeoutCase{INT32_MIN, plat::kSelectForever}, sTimeoutCase{0, 0},  // a poll
                      sTimeoutCase{5, 1},       // short but not a poll
                      sTimeoutCase{10, 1},      // the measurement poll
                      sTimeoutCase{1500, 150},  // 1 s and 500000 us
                      sTimeoutCase{32767, 3277},
                      sTimeoutCase{32768, 3277},  // no 16-bit wrap to a negative value
                      sTimeoutCase{40000, 4000},  // a 40 s trigger timer
                      sTimeoutCase{INT32_MAX, 214748365}),
    nvtest::ByPrintout{});

// A wait on no source sleeps its whole time-out: still asleep one tick
// before it, ended at it.
TEST_F(EventRegisterTest, SleepEndsByItsTimeOut) {
  CWatchdog watchdog(std::chrono::seconds(30));
  for (int32_t ms : {10, 20}) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(NV3318::kEventTimeout, WaitReturningAt(plat::ms_to_ticks(ms), 0, ms, 1));
  }
}

// --------------------------------------------------------- mailboxes --

// Writers that find the pipe full must not interleave their records: the
// reader gets every record whole.
TEST_F(EventRegisterTest, ManyWritersOnAFullPipeKeepRecordsWhole) {
  CWatchdog watchdog(std::chrono::seconds(60));
  constexpr uint32_t kWriters = 4;
  constexpr uint32_t kPerWriter = 300;
  std::vector<std::unique_ptr<board_test::TestThread>> writers;
  for (uint32_t w = 1; w <= kWriters; ++w) {
    writers.push_back(std::make_unique<board_test::TestThread>([w] {
      for (uint32_t i = 0; i < kPerWriter; ++i) {
        AcqSources().messageMailBox.Post(PipeMsg{w, i, ~w, ~i});
      }
    }));
  }
  std::vector<uint32_t> next(kWriters + 1, 0);
  for (uint32_t n = 0; n < kWriters * kPerWriter; ++n) {
    ASSERT_EQ(NV3318::kEventMessage, CEventRegister::WaitForEvent(1, 5000, 0));
    PipeMsg message;
    ASSERT_TRUE(AcqSources().messageMailBox.Take(message));
    ASSERT_GE(message.kind, 1u);
    ASSERT_LE(message.kind, kWriters);
    ASSERT_EQ(~message.kind, message.word8) << "record " << n << " torn";
    ASSERT_EQ(~message.completion, message.word12) << "record " << n << " torn";
    ASSERT_EQ(next[message.kind]++, message.completion) << "a writer's order changed";
  }
  for (auto& writer : writers) writer->join();
}

// ------------------------------------------- an abort racing a completion --

// The acquisition side waits for DSP completions, abortably; an aborter
// posts abort requests and waits for each to be handled while completions
// keep coming. Every abort must be handled exactly once (its waiter
// released, none lost between a completion and the next wait), and every
// completion is either taken or acknowledged by the abort that won over it.
// The ticks stand still while the two race (the DSP side only yields between
// its interrupts); once they stop, the acquisition side's last wait is
// stepped to its time-out.
TEST_F(EventRegisterTest, AbortRacingACompletionIsHandledOnce) {
  CWatchdog watchdog(std::chrono::seconds(120), "AbortRacingACompletion");
  constexpr int kAborts = 200;
  std::atomic<bool> stop{false};
  std::atomic<int> aborts{0};
  std::atomic<int> completions{0};
  std::atomic<int> posts{0};
  plat::Semaphore handled;
  plat::Semaphore completed;  // a post per completion taken
  NV3318::CSemaphoreHandle handle(handled);

  board_test::TestThread acquisition(
      [&] {
        while (!stop.load()) {
          try {
            if (CEventRegister::WaitForEvent(2, 20, 1) == NV3318::kEventDspInterrupt) {
              completions.fetch_add(1);
              completed.post();
            }
          } catch (const CAbortException& e) {
            aborts.fetch_add(1);
            NV3318::CCompletionPost post(e.GetCompletionSemaphore());
          }
        }
      },
      "acquisition");
  board_test::TestThread dsp(
      [&] {
        while (!stop.load()) {
          {
            auto hold = board().lock();
            board().host_port().dsp_raise_hint();
          }
          posts.fetch_add(1);
          plat::delay(0);
        }
      },
      "dsp");

  for (int i = 0; i < kAborts; ++i) {
    ASSERT_TRUE(AcqSources().abortMailBox.Post(AbortMsg{0, handle.Get()}));
    ASSERT_TRUE(handled.timed_wait(board_test::within())) << "abort " << i << " not handled";
  }
  // The completions race the aborts only if some came: let one arrive when
  // the aborts were all handled first (the ticks stand still: this waits for
  // the completion, bounded by the watchdog).
  EXPECT_TRUE(completed.timed_wait(board_test::within())) << "no completion";
  stop.store(true);
  dsp.join();
  // The acquisition side ends at its wait's next time-out at the latest.
  EXPECT_TRUE(nvtest::StepUntil([&] { return acquisition.finished(); }, plat::ms_to_ticks(20)));
  acquisition.join();
  EXPECT_EQ(kAborts, aborts.load());
  EXPECT_EQ(0u, handled.peek()) << "an abort was handled twice";
  EXPECT_GT(completions.load(), 0);
}

}  // namespace
