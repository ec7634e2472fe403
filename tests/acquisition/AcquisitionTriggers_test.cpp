// The trigger system through the running acquisition thread on the
// simulated board: each trigger source releases one measurement of the
// field (a timer of 40 s too), a
// device clear in the trigger wait keeps the measurement, an
// ABORt from each waiting state is answered and leaves the acquisition
// usable, a restart with a silent DSP answers 43 instead of blocking, a
// restart during a measurement releases the reader waiting for it, an
// INITiate leaves no intermediate results of the measurement before,
// acquisition errors (a bus trigger left over for the idle trigger system,
// a broken NMR path) reach the initiating host and are cleaned up, the
// FCA's remote status is written and polled, the OPERation and QUEStionable
// bits follow the thread, and matching and tuning come back to their nodes.
//
// Threads: see AcqThreadFixture.h (the ticks are manual; the parser side's
// calls are stepped); the reader waits for the result on a kernel thread of
// its own while the test steps to the trigger wait and gives the trigger.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "AcqThreadFixture.h"
#include "SteppedCall.h"
#include "TestWatchdog.h"
#include "dsp/CNV3318DSP.h"
#include "dsp/DSPMessage.h"
#include "parameters/eError.h"
#include "sim/ControlCommands.h"

namespace {

using namespace NV3318;
using acqtest::AcqThreadTest;

// OPERation bits of the trigger system.
constexpr uint16_t kOperSearching = 1u << 3;
constexpr uint16_t kOperWaitingOrMeasuring = 1u << 4;
constexpr uint16_t kOperWaitingForTrigger = 1u << 5;
constexpr uint16_t kOperTriggerServed = 1u << 8;
constexpr uint16_t kOperSequenceMeasured = 1u << 9;
constexpr uint16_t kOperInitiated = 1u << 10;
constexpr uint16_t kOperBit12Summary = 1u << 12;
constexpr uint16_t kOperBit12FcaRemote = 1u << 7;
// QUEStionable bits of the acquisition.
constexpr uint16_t kQuesAcquisitionFailed = 1u << 9;
constexpr uint16_t kQuesSearchCondition = 1u << 11;
constexpr uint16_t kQuesBit12Summary = 1u << 12;
constexpr uint16_t kQuesBit12RefDetected = 1u << 0;
constexpr uint16_t kQuesBit12RefLocked = 1u << 1;
// The DSP's status-word bits of the reference clock.
constexpr uint32_t kDspRefDetected = 1u << 0;
constexpr uint32_t kDspRefLocked = 1u << 1;

// How far an ABORt may step the ticks before it has returned.
constexpr plat::tick_t kAbortLimit = plat::ms_to_ticks(10000);
// Nominal microseconds of one tick (board time of the DSP's time stamps).
constexpr uint64_t kNominalTickMicroseconds = plat::kDefaultTickMicroseconds;

// The trigger system waits for a trigger: operation state 2.
bool WaitingForTrigger() {
  return (AcqThreadTest::Condition(kSetOperation) & kOperWaitingForTrigger) != 0;
}

// ABORt (stepped), at most `limit` ticks (0: it returns at once).
uint32_t Abort(bool fromReset, plat::tick_t limit = kAbortLimit) {
  return AcqThreadTest::Stepped(
      [fromReset] { return CNV3318HostAcquisition::AbortTrigger(fromReset); }, "abort", limit);
}

// INITiate of the probe's channel without routing to it first (stepped).
uint32_t InitiateOnly(plat::tick_t limit = acqtest::kStepLimit) {
  return AcqThreadTest::Stepped(
      [] {
        return CNV3318HostAcquisition::InitiateTrigger(nullptr, {AcqThreadTest::ProbeChannel()},
                                                       0.0);
      },
      "initiate", limit);
}

// ------------------------------------------------------ trigger sources --

enum class eRelease { kNone, kBusTrigger, kExternalPulse };

struct sSourceCase {
  const char* name;
  const char* source;
  double timerSeconds;  // TIMer only
  eRelease release;
};

class TriggerSources : public AcqThreadTest, public ::testing::WithParamInterface<sSourceCase> {
 protected:
  // Step until the trigger system waits for this case's trigger, then give
  // it.
  void Release(const sSourceCase& c) {
    switch (c.release) {
      case eRelease::kNone:
        break;
      case eRelease::kBusTrigger: {
        WaitUntil([this] { return WaitingForTrigger() && LastRequest() == INITIATE_MEASUREMENT; });
        // Nothing is measured before the trigger: the DSP is left armed.
        const uint64_t taken = board().dsp().requests_taken();
        ASSERT_TRUE(plat::test_clock::step(3 * plat::ms_to_ticks(kIdleWaitMs)));
        EXPECT_EQ(taken, board().dsp().requests_taken());
        EXPECT_EQ(INITIATE_MEASUREMENT, LastRequest());
        EXPECT_EQ(0u, CNV3318HostAcquisition::SendBusTrigger());
        break;
      }
      case eRelease::kExternalPulse: {
        // The DSP waits for the pulse once it has taken TRIGGER; nothing is
        // fetched before the pulse.
        WaitUntil([this] { return WaitingForTrigger() && LastRequest() == TRIGGER; });
        ASSERT_TRUE(plat::test_clock::step(3 * plat::ms_to_ticks(kIdleWaitMs)));
        EXPECT_EQ(TRIGGER, LastRequest());
        sim::ControlCommands control(board());
        EXPECT_EQ("ok", control.execute("dsp trigger"));
        break;
      }
    }
  }

  // The timer's wait: the tick at which the DSP was armed (the reader's
  // steps then run the timer out).
  void ArmedTick(plat::tick_t& armedTick) {
    WaitUntil([this] { return WaitingForTrigger() && LastRequest() == INITIATE_MEASUREMENT; });
    armedTick = board().dsp().last_request_tick();
  }
};

TEST_P(TriggerSources, ReleaseOneMeasurementOfTheField) {
  CWatchdog watchdog(std::chrono::seconds(60));
  const sSourceCase& c = GetParam();
  TriggerParmsTriggerInSourceNode->SetStringAttribute(Value, c.source);
  if (c.timerSeconds > 0.0) {
    // The limits come from the settings files; these allow a minute.
    ASSERT_EQ(0, TriggerParmsTriggerInTimerNode->SetAttribute(Maximum, 60.0));
    ASSERT_EQ(0, TriggerParmsTriggerInTimerNode->SetAttribute(Value, c.timerSeconds));
    // The measurement ends at the tick the DSP takes TRIGGER: its time
    // stamp tells when the DSP was told to measure.
    sim::DspTiming timing;
    timing.measurement = 0;
    board().dsp().set_timing(timing);
  }
  StartAcquisition();
  ASSERT_EQ(0u, Initiate());
  plat::tick_t armedTick = 0;
  {
    nvtest::SteppedCall reader([this] { ExpectOneResultOfTheFieldNow(); }, "reader");
    if (c.timerSeconds > 0.0) {
      ArmedTick(armedTick);
    } else {
      Release(c);
    }
    EXPECT_TRUE(reader.StepToEnd(acqtest::kStepLimit)) << State();
  }
  if (c.timerSeconds > 0.0) {
    // The DSP was told to measure no earlier than the period after it was
    // armed (a period of 32.768 s or more in a 16-bit time-out would never
    // end, one cut to the factory limit of 30 s too early).
    uint64_t stamp = 0;
    ASSERT_EQ(0u, CNV3318HostAcquisition::GetTimestamp(0, stamp));
    CNV3318HostAcquisition::ReleaseResults();
    EXPECT_GE(stamp,
              (armedTick * kNominalTickMicroseconds) + static_cast<uint64_t>(c.timerSeconds * 1e6));
  }
  EXPECT_EQ(0u, board().dsp().external_triggers_missed());
  EXPECT_EQ(0u, CNV3318HostAcquisition::LastAcquisitionError());
  WaitIdle();
}

INSTANTIATE_TEST_SUITE_P(Sources, TriggerSources,
                         ::testing::Values(sSourceCase{"TimerShort", "TIMer", 0.2, eRelease::kNone},
                                           sSourceCase{"Timer40s", "TIMer", 40.0, eRelease::kNone},
                                           sSourceCase{"Bus", "BUS", 0.0, eRelease::kBusTrigger},
                                           sSourceCase{"External", "EXTernal", 0.0,
                                                       eRelease::kExternalPulse}),
                         [](const auto& info) { return std::string(info.param.name); });

// --------------------------------------------------------------- aborts --

struct sAbortCase {
  const char* name;
  const char* source;
  double timerSeconds;
  plat::tick_t searchTicks;       // 0: the DSP's usual time
  plat::tick_t measurementTicks;  // 0: the DSP's usual time
  uint32_t waitingAfter;          // the DSP's last request while the thread waits
  bool triggerWait;               // operation state 2 while it waits
};

class AbortFrom : public AcqThreadTest, public ::testing::WithParamInterface<sAbortCase> {};

TEST_P(AbortFrom, EachWaitReturnsAndTheNextInitiateMeasures) {
  CWatchdog watchdog(std::chrono::seconds(60));
  const sAbortCase& c = GetParam();
  TriggerParmsTriggerInSourceNode->SetStringAttribute(Value, c.source);
  if (c.timerSeconds > 0.0) {
    ASSERT_EQ(0, TriggerParmsTriggerInTimerNode->SetAttribute(Maximum, 60.0));
    ASSERT_EQ(0, TriggerParmsTriggerInTimerNode->SetAttribute(Value, c.timerSeconds));
  }
  sim::DspTiming timing;
  if (c.searchTicks != 0) timing.search = c.searchTicks;
  if (c.measurementTicks != 0) timing.measurement = c.measurementTicks;
  board().dsp().set_timing(timing);
  StartAcquisition();
  ASSERT_EQ(0u, Initiate());
  WaitUntil(
      [&] { return LastRequest() == c.waitingAfter && (!c.triggerWait || WaitingForTrigger()); });
  EXPECT_EQ(0u, Abort(false));
  // The DSP was aborted before the aborter was released.
  EXPECT_EQ(ABORT, LastRequest());
  WaitIdle();
  // An abort records and posts no error, and leaves no result.
  EXPECT_EQ(0u, CNV3318HostAcquisition::LastAcquisitionError());
  EXPECT_EQ(0u, Condition(kSetQuestionable) & kQuesAcquisitionFailed);
  uint32_t count = 0;
  EXPECT_EQ(kErrorNoData, CNV3318HostAcquisition::GetResultCount(count));

  board().dsp().set_timing(sim::DspTiming{});
  TriggerParmsTriggerInSourceNode->SetStringAttribute(Value, "IMMediate");
  ASSERT_EQ(0u, Initiate());
  ExpectOneResultOfTheField();
  WaitIdle();
}

INSTANTIATE_TEST_SUITE_P(
    Waits, AbortFrom,
    ::testing::Values(sAbortCase{"Search", "IMMediate", 0.0, 100000, 0, INITIATE_SEARCH, false},
                      sAbortCase{"Measurement", "IMMediate", 0.0, 0, 100000, TRIGGER, false},
                      sAbortCase{"BusTriggerThatNeverComes", "BUS", 0.0, 0, 0, INITIATE_MEASUREMENT,
                                 true},
                      sAbortCase{"TimerOf40s", "TIMer", 40.0, 0, 0, INITIATE_MEASUREMENT, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ABORt in the idle wait: the DSP is aborted and the results not yet read
// are gone.
TEST_F(AcqThreadTest, AbortInIdleEmptiesTheResults) {
  CWatchdog watchdog(std::chrono::seconds(60));
  StartAcquisition();
  ASSERT_EQ(0u, Initiate());
  WaitIdle();
  EXPECT_NE(ABORT, LastRequest());
  EXPECT_EQ(0u, Abort(false));
  EXPECT_EQ(ABORT, LastRequest());
  uint32_t count = 0;
  EXPECT_EQ(kErrorNoData, CNV3318HostAcquisition::GetResultCount(count));
  EXPECT_EQ(0u, CNV3318HostAcquisition::Initiated());
}

// A device clear while the trigger system waits for its bus trigger empties
// the results but does not stop the measurement: the trigger then completes
// it, and its record is the one read (a reader waiting for it is woken).
TEST_F(AcqThreadTest, ClearInTheTriggerWaitKeepsTheMeasurement) {
  CWatchdog watchdog(std::chrono::seconds(60));
  TriggerParmsTriggerInSourceNode->SetStringAttribute(Value, "BUS");
  StartAcquisition();
  ASSERT_EQ(0u, Initiate());
  WaitUntil([] { return WaitingForTrigger(); });
  EXPECT_EQ(0u, CNV3318HostAcquisition::Clear());
  EXPECT_EQ(1u, CNV3318HostAcquisition::Initiated());
  ASSERT_EQ(0u, CNV3318HostAcquisition::SendBusTrigger());
  ExpectOneResultOfTheField();
  WaitIdle();
}

// With continuous initiation an ABORt records no error and the trigger
// system is initiated again at once; the reset's ABORt ends continuous
// initiation first, and the system stays idle.
TEST_F(AcqThreadTest, AbortReinitiatesWhenContinuousUnlessFromReset) {
  CWatchdog watchdog(std::chrono::seconds(60));
  TriggerParmsTriggerInSourceNode->SetStringAttribute(Value, "BUS");
  TriggerParmsTriggerInContinuousNode->SetAttribute(Value, true);
  StartAcquisition();
  ASSERT_EQ(0u, Initiate());
  WaitUntil([] { return WaitingForTrigger(); });
  const uint64_t before = board().dsp().requests_taken();
  EXPECT_EQ(0u, Abort(false));
  // Initiated again: a new sequence arms the DSP and waits for a trigger.
  WaitUntil([&] {
    return board().dsp().requests_taken() > before + 1 && LastRequest() == INITIATE_MEASUREMENT &&
           WaitingForTrigger();
  });
  EXPECT_EQ(1u, CNV3318HostAcquisition::Initiated());
  ASSERT_EQ(0u, CNV3318HostAcquisition::SendBusTrigger());
  ExpectOneResultOfTheField();

  WaitUntil([] { return WaitingForTrigger(); });
  EXPECT_EQ(0u, Abort(true));
  bool continuous = true;
  ASSERT_EQ(0, TriggerParmsTriggerInContinuousNode->GetAttribute(Value, continuous));
  EXPECT_FALSE(continuous);
  WaitIdle();
  EXPECT_EQ(0u, CNV3318HostAcquisition::LastAcquisitionError());
  EXPECT_EQ(kErrorTriggerState, CNV3318HostAcquisition::SendBusTrigger());
}

// With continuous initiation an ABORt of the idle trigger system initiates
// it again, and the state is final when AbortTrigger returns: an INITiate
// right after it is refused at once (it never waits for an idle wait that
// does not come), and the new sequence measures.
TEST_F(AcqThreadTest, AbortInIdleInitiatesAgainWhenContinuous) {
  CWatchdog watchdog(std::chrono::seconds(60));
  StartAcquisition();
  // A first measurement leaves its selection behind.
  ASSERT_EQ(0u, Initiate());
  ExpectOneResultOfTheField();
  WaitIdle();
  TriggerParmsTriggerInSourceNode->SetStringAttribute(Value, "BUS");
  ASSERT_EQ(0, TriggerParmsTriggerInContinuousNode->SetAttribute(Value, true));
  EXPECT_EQ(0u, Abort(false));
  EXPECT_EQ(1u, CNV3318HostAcquisition::Initiated());
  EXPECT_NE(0u, Condition(kSetOperation) & kOperInitiated);
  EXPECT_EQ(kErrorAlreadyInitiated, InitiateOnly(0)) << "refused at once";
  WaitUntil([] { return WaitingForTrigger(); });
  ASSERT_EQ(0u, CNV3318HostAcquisition::SendBusTrigger());
  ExpectOneResultOfTheField();
  WaitUntil([] { return WaitingForTrigger(); });
  EXPECT_EQ(0u, Abort(true));
  EXPECT_EQ(0u, CNV3318HostAcquisition::Initiated());
  EXPECT_EQ(0u, CNV3318HostAcquisition::LastAcquisitionError());
}

// AbortTrigger returns once the trigger system has settled: idle, not
// initiated (OPERation bit 10) and no longer waiting for its trigger, so
// the next command of the same message sees the idle state and an
// INITiate is taken. Repeated: the aborter is woken while the acquisition
// thread goes on, and no order of the two may show a state in between.
// (On a loaded machine a DSP reply can miss the flows' budget before the
// trigger wait, error 38; such a round is tried again, boundedly.)
TEST_F(AcqThreadTest, AbortReturnsWithTheTriggerSystemSettled) {
  CWatchdog watchdog(std::chrono::seconds(120));
  TriggerParmsTriggerInSourceNode->SetStringAttribute(Value, "BUS");
  StartAcquisition();
  EXPECT_EQ(0,
            Stepped([] { return CNV3318Peripheral::RouteToChannel({ProbeChannel()}); }, "route"));
  int settled = 0;
  for (int round = 0; settled < 20 && round < 60; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(0u, InitiateOnly());
    WaitUntil([] { return WaitingForTrigger() || CNV3318HostAcquisition::Initiated() == 0; });
    if (!WaitingForTrigger()) {
      ASSERT_EQ(kErrorDspTimeout, CNV3318HostAcquisition::LastAcquisitionError());
      continue;
    }
    ASSERT_EQ(0u, Abort(false));
    EXPECT_EQ(0u, CNV3318HostAcquisition::Initiated());
    EXPECT_EQ(0u, Condition(kSetOperation) & (kOperInitiated | kOperWaitingForTrigger));
    ++settled;
  }
  EXPECT_EQ(20, settled);
  EXPECT_EQ(0u, CNV3318HostAcquisition::LastAcquisitionError());
}

// A DSP that stays silent after the reload: while the thread restarts the
// DSP system, INITiate, ABORt and *RST answer 43 at once; once the DSP
// answers again, an INITiate measures.
TEST_F(AcqThreadTest, SilentDspDuringARestartAnswersNotRunningAndRecovers) {
  CWatchdog watchdog(std::chrono::seconds(60));
  StartAcquisition();
  // A stalled heartbeat in idle restarts the DSP system; SYSTEM_READY never
  // comes after the reload.
  board().dsp().inject(
      sim::DspFaultSetting{sim::DspFault::kSilence, sim::kAlways, SYSTEM_READY, 0});
  board().dsp().freeze_heartbeat(true);
  WaitUntil([] { return !CNV3318HostAcquisition::DspRunning(); });
  // Each refused at once.
  EXPECT_EQ(kErrorNotRunning, InitiateOnly(0));
  EXPECT_EQ(kErrorNotRunning, Abort(false, 0));
  EXPECT_EQ(kErrorNotRunning, Stepped([] { return CNV3318HostAcquisition::Reset(); }, "reset", 0));
  EXPECT_EQ(kErrorNotRunning, CNV3318HostAcquisition::SendBusTrigger());
  EXPECT_EQ(0u, CNV3318HostAcquisition::Initiated());

  board().dsp().clear_faults();
  board().dsp().freeze_heartbeat(false);
  WaitUntil([] { return CNV3318HostAcquisition::DspRunning(); });
  ASSERT_EQ(0u, Initiate());
  ExpectOneResultOfTheField();
  WaitIdle();
}

// A reader that waits for the record of the initiated measurement when the
// DSP system restarts under it (its heartbeat stands still while the DSP
// measures) is released and finds no data: the measurement has ended without
// a record. Once the heartbeat runs again, an INITiate measures.
TEST_F(AcqThreadTest, RestartDuringTheMeasurementReleasesTheWaitingReader) {
  CWatchdog watchdog(std::chrono::seconds(120));
  sim::DspTiming timing;
  timing.measurement = 100000;  // the DSP measures until the heartbeat stops
  board().dsp().set_timing(timing);
  StartAcquisition();
  ASSERT_EQ(0u, Initiate());
  WaitUntil([this] { return LastRequest() == TRIGGER; });
  uint32_t result = 0;
  uint32_t count = 0;
  {
    nvtest::SteppedCall reader([&] { result = CNV3318HostAcquisition::GetResultCount(count); },
                               "reader");
    // The reader waits for the record before the heartbeat stops.
    ASSERT_TRUE(plat::test_clock::settle());
    ASSERT_FALSE(reader.finished());
    board().dsp().freeze_heartbeat(true);
    const bool released = reader.StepToEnd(acqtest::kStepLimit);
    EXPECT_TRUE(released) << "the reader still waits; " << State();
    // A reader left waiting is let go, so that the failure is reported
    // rather than its thread stuck.
    if (!released) AcqResultStore.Clear();
    board().dsp().freeze_heartbeat(false);
    EXPECT_TRUE(reader.StepToEnd(acqtest::kStepLimit)) << State();
  }
  EXPECT_EQ(kErrorNoData, result);
  EXPECT_EQ(0u, CNV3318HostAcquisition::Initiated());

  board().dsp().set_timing(sim::DspTiming{});
  WaitUntil([] { return CNV3318HostAcquisition::DspRunning(); });
  ASSERT_EQ(0u, Initiate());
  ExpectOneResultOfTheField();
  WaitIdle();
}

// After an INITiate the intermediate results of the measurement before are
// gone, even while the DSP still holds them (until the acquisition thread
// has set up the new measurement): a query in that time finds no data, not
// the earlier signal. The signal of the new measurement can be read once it
// has been measured. The parser side holds the DSP lock from before the
// INITiate to the end of its query, so the acquisition thread's first DSP
// exchange of the new measurement waits behind the query.
TEST_F(AcqThreadTest, IntermediateResultsOfAnEarlierMeasurementAreNotAnsweredAfterInitiate) {
  CWatchdog watchdog(std::chrono::seconds(60));
  StartAcquisition();
  ASSERT_EQ(0u, Initiate());
  ExpectOneResultOfTheField();
  WaitIdle();
  // One program message of the parser thread that reads the signal's IF
  // frequency (the DSP's signal is described by scalars and arrays alike;
  // the arrays of the tests' vocabulary hold no elements): its result.
  const auto readSignal = [] {
    double ifFrequency = 0.0;
    const uint32_t read = CNV3318HostAcquisition::GetIFFrequency(ifFrequency);
    if (read == 0) {
      EXPECT_GT(ifFrequency, 0.0) << "no signal measured";
    }
    IntermediateResults.Invalidate();
    CNV3318HostAcquisition::ReleaseResults();
    IntermediateResults.Unlock();
    return read;
  };
  ASSERT_EQ(0u, Stepped(readSignal, "signal of the first measurement"));

  TriggerParmsTriggerInSourceNode->SetStringAttribute(Value, "BUS");
  const uint32_t early = Stepped(
      [this, &readSignal] {
        CNV3318DSP::TakeLock();
        const uint64_t taken = board().dsp().requests_taken();
        EXPECT_EQ(0, CNV3318Peripheral::RouteToChannel({ProbeChannel()}));
        EXPECT_EQ(0u, CNV3318HostAcquisition::InitiateTrigger(nullptr, {ProbeChannel()}, 0.0));
        const uint32_t read = readSignal();
        EXPECT_EQ(taken, board().dsp().requests_taken()) << "the DSP was asked for its signal";
        CNV3318DSP::ReleaseLock();
        return read;
      },
      "initiate, then the signal");
  EXPECT_EQ(kErrorNoData, early);

  WaitUntil([] { return WaitingForTrigger(); });
  ASSERT_EQ(0u, CNV3318HostAcquisition::SendBusTrigger());
  ExpectOneResultOfTheField();
  WaitIdle();
  EXPECT_EQ(0u, Stepped(readSignal, "signal of the new measurement"));
}

// ------------------------------------------------------ acquisition errors --

enum class eProvoke { kLeftoverBusTrigger, kPathBrokenInIdle, kPathBrokenInTriggerWait };

struct sErrorCase {
  const char* name;
  eProvoke provoke;
  uint32_t code;     // the last acquisition error
  int16_t scpiCode;  // posted to the initiating host
  const char* scpiText;
};

class AcquisitionError : public AcqThreadTest, public ::testing::WithParamInterface<sErrorCase> {};

// An acquisition error taken by the thread: the code recorded, QUEStionable
// bit 9 set, the SCPI error posted to the host that initiated, the DSP
// aborted, the results gone, the system idle; the next INITiate clears the
// error and measures.
//   LeftoverBusTrigger: two bus triggers for a sequence of one (both sent
//     while initiated, before the search ends); the idle system reads the
//     second.
//   PathBroken...: the topology monitor's write of the NMR path's state
//     reaches the thread through its subscription.
TEST_P(AcquisitionError, IsPostedToTheInitiatingHostAndCleanedUp) {
  CWatchdog watchdog(std::chrono::seconds(60));
  const sErrorCase& c = GetParam();
  CSCPIStatus host;
  CSCPIStatus::Open(host, CServiceRequestTarget(), CMessageAvailableSource(), nullptr);
  TriggerParmsTriggerInSourceNode->SetStringAttribute(
      Value, c.provoke == eProvoke::kPathBrokenInIdle ? "IMMediate" : "BUS");
  StartAcquisition();
  ASSERT_EQ(0u, Initiate(&host));
  switch (c.provoke) {
    case eProvoke::kLeftoverBusTrigger:
      ASSERT_EQ(0u, CNV3318HostAcquisition::SendBusTrigger());
      ASSERT_EQ(0u, CNV3318HostAcquisition::SendBusTrigger());
      break;
    case eProvoke::kPathBrokenInIdle:
      WaitIdle();
      ASSERT_EQ(0, CurrentProbeNmrPathBrokenNode->SetAttribute(Value, true));
      break;
    case eProvoke::kPathBrokenInTriggerWait:
      WaitUntil([] { return WaitingForTrigger(); });
      ASSERT_EQ(0, CurrentProbeNmrPathBrokenNode->SetAttribute(Value, true));
      break;
  }

  WaitUntil([] { return CNV3318HostAcquisition::LastAcquisitionError() != 0; });
  EXPECT_EQ(c.code, CNV3318HostAcquisition::LastAcquisitionError());
  WaitIdle();
  // The record of the sequence is taken from the reader's hands when the
  // error is handled (its last step): until then the reader holds it.
  WaitUntil([] {
    uint32_t count = 0;
    return CNV3318HostAcquisition::GetResultCount(count) == 48u;
  });
  int16_t code = 0;
  const char* text = nullptr;
  ASSERT_TRUE(CSCPIStatus::GetErrorText(host, CSCPIStatus::PopError(host), code, text));
  EXPECT_EQ(c.scpiCode, code);
  EXPECT_STREQ(c.scpiText, text);
  EXPECT_NE(0u, Condition(kSetQuestionable) & kQuesAcquisitionFailed);
  EXPECT_EQ(ABORT, LastRequest());

  ASSERT_EQ(0, CurrentProbeNmrPathBrokenNode->SetAttribute(Value, false));
  TriggerParmsTriggerInSourceNode->SetStringAttribute(Value, "IMMediate");
  ASSERT_EQ(0u, Initiate(&host));
  ExpectOneResultOfTheField();
  WaitIdle();
  EXPECT_EQ(0u, CNV3318HostAcquisition::LastAcquisitionError());
  EXPECT_EQ(0u, Condition(kSetQuestionable) & kQuesAcquisitionFailed);
  EXPECT_EQ(0, static_cast<int>(CSCPIStatus::PopError(host)));
  CSCPIStatus::Close(host);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, AcquisitionError,
    ::testing::Values(
        sErrorCase{"LeftoverBusTrigger", eProvoke::kLeftoverBusTrigger, 47, 200, "Firmware error"},
        sErrorCase{"PathBrokenInIdle", eProvoke::kPathBrokenInIdle, 50, 205, "Topology Changed"},
        sErrorCase{"PathBrokenInTriggerWait", eProvoke::kPathBrokenInTriggerWait, 50, 205,
                   "Topology Changed"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ FCA --

class FcaFrontEnd : public AcqThreadTest {
 protected:
  uint16_t MultiplexerIdentifier() const override { return sim::MultiplexerModel::kFcaIdentifier; }
};

// The FCA's remote status is 1 while initiated and 0 again after the idle
// poll; an input bit 0 read back in the idle poll latches OPERation:BIT12
// bit 7 (and the OPERation summary bit 12).
TEST_F(FcaFrontEnd, RemoteStatusFollowsTheTriggerSystemAndItsBitIsPolled) {
  CWatchdog watchdog(std::chrono::seconds(60));
  StartAcquisition();
  ASSERT_TRUE(CNV3318Peripheral::IsFCAPresent());
  TriggerParmsTriggerInSourceNode->SetStringAttribute(Value, "BUS");
  ASSERT_EQ(0u, Initiate());
  WaitUntil([] { return WaitingForTrigger(); });
  EXPECT_EQ(1u, board().peripherals().fca_host_value());
  ASSERT_EQ(0u, CNV3318HostAcquisition::SendBusTrigger());
  ExpectOneResultOfTheField();
  WaitIdle();
  WaitUntil([this] { return board().peripherals().fca_host_value() == 0; });
  EXPECT_EQ(0u, Event(kSetOperationBit12) & kOperBit12FcaRemote);

  sim::ControlCommands control(board());
  ASSERT_EQ("ok", control.execute("periph fca 1"));
  WaitUntil([] { return (Event(kSetOperationBit12) & kOperBit12FcaRemote) != 0; });
  ASSERT_EQ("ok", control.execute("periph fca 0"));
  EXPECT_NE(0u, Condition(kSetOperation) & kOperBit12Summary);
}

// ----------------------------------------------------- end of sequence --

// The reader that gets the last record of an initiation finds the trigger
// system idle: the next setting or INITiate is not refused as a conflict
// with a measurement that only has its tidying up left. With INITiate:
// CONTinuous the system stays initiated.
TEST_F(AcqThreadTest, TheLastRecordIsHandedOverWithTheSystemIdle) {
  CWatchdog watchdog(std::chrono::seconds(60));
  StartAcquisition();
  // (On a loaded machine a DSP reply can miss the flows' budget, error 38,
  // and the round's sequence ends without a record; such a round is tried
  // again, boundedly.)
  int handedOver = 0;
  for (int round = 0; handedOver < 10 && round < 30; ++round) {
    ASSERT_EQ(0u, Initiate()) << "round " << round;
    uint32_t count = 0;
    if (Stepped([&] { return CNV3318HostAcquisition::GetResultCount(count); }, "reader") != 0) {
      ASSERT_EQ(kErrorDspTimeout, CNV3318HostAcquisition::LastAcquisitionError())
          << "round " << round;
      continue;
    }
    ExpectOneResultOfTheField();
    EXPECT_EQ(0u, CNV3318HostAcquisition::Initiated()) << "round " << round;
    ++handedOver;
  }
  EXPECT_EQ(10, handedOver);
  ASSERT_EQ(0, TriggerParmsTriggerInContinuousNode->SetAttribute(Value, true));
  ASSERT_EQ(0u, Initiate());
  ExpectOneResultOfTheField();
  EXPECT_NE(0u, CNV3318HostAcquisition::Initiated());
  ASSERT_EQ(0, TriggerParmsTriggerInContinuousNode->SetAttribute(Value, false));
  ASSERT_EQ(0u, Abort(false));
  WaitIdle();
}

// -------------------------------------------------------- status bits --

// OPERation bits 3 to 5 and 10 while the thread waits for a bus trigger,
// bits 8 and 9 latched by the served trigger and the measured sequence,
// all conditions clear again in idle.
TEST_F(AcqThreadTest, OperationBitsFollowTheTriggerSystem) {
  CWatchdog watchdog(std::chrono::seconds(60));
  TriggerParmsTriggerInSourceNode->SetStringAttribute(Value, "BUS");
  StartAcquisition();
  EXPECT_EQ(0u, Condition(kSetOperation) & kOperInitiated);
  ASSERT_EQ(0u, Initiate());
  WaitUntil([] { return WaitingForTrigger(); });
  EXPECT_EQ(kOperInitiated | kOperWaitingOrMeasuring | kOperWaitingForTrigger,
            Condition(kSetOperation) & (kOperInitiated | kOperSearching | kOperWaitingOrMeasuring |
                                        kOperWaitingForTrigger));
  EXPECT_EQ(0u, Event(kSetOperation) & (kOperTriggerServed | kOperSequenceMeasured));
  ASSERT_EQ(0u, CNV3318HostAcquisition::SendBusTrigger());
  ExpectOneResultOfTheField();
  WaitIdle();
  WaitUntil([] { return (Condition(kSetOperation) & kOperInitiated) == 0; });
  EXPECT_EQ(0u, Condition(kSetOperation) &
                    (kOperSearching | kOperWaitingOrMeasuring | kOperWaitingForTrigger));
  const uint16_t latched = Event(kSetOperation);
  EXPECT_NE(0u, latched & kOperSearching) << "the search was not seen";
  EXPECT_NE(0u, latched & kOperTriggerServed);
  EXPECT_NE(0u, latched & kOperSequenceMeasured);
  EXPECT_NE(0u, latched & kOperInitiated);
}

// QUEStionable bit 9 set by a failed sequence (a fixed measurement off the
// resonance) and cleared by the next INITiate that measures; bit 11 by the
// thread's subscriptions to the search mode and to the reference-clock
// flags that the idle poll publishes; bit 12 by the reference-clock bits.
TEST_F(AcqThreadTest, QuestionableBitsFollowTheOutcomeAndTheReferenceClock) {
  CWatchdog watchdog(std::chrono::seconds(60));
  StartAcquisition();
  MeasureParmsSearchValueNode->SetFloat64Attribute(Value, 1.0);  // 0.5 T off the field
  MeasureParmsSearchModeNode->SetStringAttribute(Value, "MANual");
  EXPECT_NE(0u, Condition(kSetQuestionable) & kQuesSearchCondition);
  ASSERT_EQ(0u, Initiate());
  WaitIdle();
  WaitUntil([] { return (Condition(kSetQuestionable) & kQuesAcquisitionFailed) != 0; });
  uint32_t count = 0;
  EXPECT_EQ(kErrorNoData, CNV3318HostAcquisition::GetResultCount(count));

  MeasureParmsSearchModeNode->SetStringAttribute(Value, "AUTO");
  EXPECT_EQ(0u, Condition(kSetQuestionable) & kQuesSearchCondition);
  ASSERT_EQ(0u, Initiate());
  ExpectOneResultOfTheField();
  WaitIdle();
  EXPECT_EQ(0u, Condition(kSetQuestionable) & kQuesAcquisitionFailed);

  // An external reference detected but not locked, then locked.
  board().dsp().set_conditions(false, kDspRefDetected);
  WaitUntil([] { return (Condition(kSetQuestionable) & kQuesSearchCondition) != 0; });
  EXPECT_NE(0u, Condition(kSetQuestionableBit12) & kQuesBit12RefDetected);
  EXPECT_EQ(0u, Condition(kSetQuestionableBit12) & kQuesBit12RefLocked);
  EXPECT_NE(0u, Condition(kSetQuestionable) & kQuesBit12Summary);
  board().dsp().set_conditions(false, kDspRefDetected | kDspRefLocked);
  WaitUntil([] { return (Condition(kSetQuestionable) & kQuesSearchCondition) == 0; });
  EXPECT_NE(0u, Condition(kSetQuestionableBit12) & kQuesBit12RefLocked);
}

// A host's service request, served by a function of the test in the thread
// that holds the status lock.
struct sServiceRequestHook {
  std::function<uint32_t()> serve;
  uint32_t RequestService() { return serve(); }
};

// The search-mode subscription of the thread computes the condition before
// it takes the status lock. Here it waits for that lock (held by another
// thread serving a service request) with "MANual" read, while the holder
// writes "AUTO" and sets the condition clear: QUEStionable bit 11 must end
// as "AUTO" says, not as the older reading did.
TEST_F(AcqThreadTest, SearchConditionReadBeforeAnotherWriterIsNotTheLastWord) {
  CWatchdog watchdog(std::chrono::seconds(60));
  StartAcquisition();
  // The threads settle once the "MANual" writer waits for the status lock.
  std::atomic<bool> holding{false};
  plat::Semaphore proceed(0);
  sServiceRequestHook hook;
  hook.serve = [&] {
    holding = true;
    proceed.wait();
    MeasureParmsSearchModeNode->SetStringAttribute(Value, "AUTO");
    return 0u;
  };
  CSCPIStatus host;
  CSCPIStatus::Open(host, CServiceRequestTarget(hook), CMessageAvailableSource(), nullptr);
  constexpr uint16_t kErrorQueueBit = 1u << 2;
  CSCPIStatus::SetEnable(host, kSetStatusByte, kErrorQueueBit, false);
  {
    nvtest::SteppedCall holder([&] { CSCPIStatus::PostError(host, 1, false); }, "holder");
    ASSERT_TRUE(plat::test_clock::settle());
    ASSERT_TRUE(holding.load());
    nvtest::SteppedCall manualWriter(
        [&] { MeasureParmsSearchModeNode->SetStringAttribute(Value, "MANual"); }, "manual writer");
    ASSERT_TRUE(plat::test_clock::settle());
    EXPECT_FALSE(manualWriter.finished()) << "the writer did not wait for the status lock";
    proceed.post();
    ASSERT_TRUE(plat::test_clock::settle());
    EXPECT_TRUE(holder.finished());
    EXPECT_TRUE(manualWriter.finished());
  }
  EXPECT_EQ("AUTO", MeasureParmsSearchModeNode->GetStringAttribute(Value));
  EXPECT_EQ(0u, Condition(kSetQuestionable) & kQuesSearchCondition);
  CSCPIStatus::Close(host);
}

// ------------------------------------------------ matching and tuning --

void CountNotification(CParameterNode*, int32_t event, void* context) {
  if (event == Value) static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

// In AUTO mode each measurement writes the DSP's matching and tuning back
// to their nodes, notifying their subscribers only when a value changed.
TEST_F(AcqThreadTest, AutoMatchingAndTuningComeBackOnlyWhenChanged) {
  CWatchdog watchdog(std::chrono::seconds(60));
  MeasureParmsProbeMatchingTuningModeNode->SetStringAttribute(Value, "AUTO");
  MeasureParmsProbeMatchingNode->SetFloat64Attribute(Value, 5.0);
  MeasureParmsProbeTuningNode->SetFloat64Attribute(Value, 5.0);
  std::atomic<int> matchingWrites{0};
  std::atomic<int> tuningWrites{0};
  MeasureParmsProbeMatchingNode->Subscribe(&CountNotification, &matchingWrites);
  MeasureParmsProbeTuningNode->Subscribe(&CountNotification, &tuningWrites);
  sim::DspPhysics physics = board().dsp().physics();
  physics.auto_matching = 2.25f;
  physics.auto_tuning = 7.5f;
  board().dsp().set_physics(physics);
  StartAcquisition();

  struct sStep {
    float matching, tuning;
    int matchingWrites, tuningWrites;
  };
  // Changed, the same again, only the tuning changed.
  const sStep steps[] = {{2.25f, 7.5f, 1, 1}, {2.25f, 7.5f, 1, 1}, {2.25f, 6.0f, 1, 2}};
  for (const sStep& step : steps) {
    physics.auto_matching = step.matching;
    physics.auto_tuning = step.tuning;
    board().dsp().set_physics(physics);
    ASSERT_EQ(0u, Initiate());
    ExpectOneResultOfTheField();
    WaitIdle();
    EXPECT_EQ(static_cast<double>(step.matching),
              MeasureParmsProbeMatchingNode->GetFloat64Attribute(Value));
    EXPECT_EQ(static_cast<double>(step.tuning),
              MeasureParmsProbeTuningNode->GetFloat64Attribute(Value));
    EXPECT_EQ(step.matchingWrites, matchingWrites.load());
    EXPECT_EQ(step.tuningWrites, tuningWrites.load());
  }
}

}  // namespace
