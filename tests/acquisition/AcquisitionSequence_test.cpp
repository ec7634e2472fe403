// The measurement sequence: the trigger loop's storing rules against a
// scripted trigger wait (counts, a result without frequency, several results
// per trigger, a full record, the channel of each result, the outcome's
// status events), and whole sequences against the board's simulated DSP
// program at a known field (1.5 T, protons): the searched start, the
// records of a trigger count, the DSP's averaging, the fixed start of
// MANual search mode, and an abort while the sequence waits.
//
// Threads: the test's thread, the kernel's interrupt delivery thread, the
// DSP program's thread and, for the abort, the aborting thread; every wait
// is bounded by the flows' own budgets and a test watchdog.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "AcqDspFlowFixture.h"
#include "AcqKnownField.h"
#include "CTestProbe.h"
#include "DspBoardTest.h"
#include "Host/CAcqException.h"
#include "Host/CSCPIStatus.h"
#include "Host/acquisition/AcquisitionFlows.h"
#include "Host/acquisition/AcquisitionStores.h"
#include "Host/acquisition/CEventRegister.h"
#include "LogCapture.h"
#include "OneProbePeripherals.h"
#include "ParamNames.h"
#include "TestWatchdog.h"
#include "VocabularyTree.h"
#include "board_test_support.h"
#include "dsp/CNV3318DSP.h"
#include "dsp/DSPMessage.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/Units.h"
#include "parameters/eError.h"
#include "platform/devices.h"
#include "sim/SimulatedDsp.h"

namespace {

using namespace NV3318;
using dsptest::CTestProbe;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using acqtest::kField;
using acqtest::kNoiseHz;
using acqtest::kProtonRatio;
// The store's records are sized once per process: the cases fill this many.
constexpr uint32_t kCapacity = 16;

constexpr uint16_t kOperationBit8 = 1u << 8;
constexpr uint16_t kOperationBit9 = 1u << 9;
constexpr uint16_t kQuestionableBit9 = 1u << 9;
constexpr uint16_t kOperationSearchingBit = 1u << 3;

CNV3318Channel Path(std::initializer_list<uint8_t> bytes) {
  std::vector<uint8_t> path(bytes);
  return CNV3318Channel(path.data(), static_cast<uint8_t>(path.size()));
}

uint16_t Condition(uint32_t set) {
  return CSCPIStatus::ReadCondition(CSCPIStatus::DeviceRecord(), set);
}

// OPERation bits 8 and 9 are pulses: they show in the event register.
uint16_t TakeOperationEvents() {
  return CSCPIStatus::ReadAndClearEvent(CSCPIStatus::DeviceRecord(), kSetOperation);
}

using acqtest::OneProbe;

// What the reader finds in the ready record.
struct sStored {
  bool ready = false;
  std::vector<double> frequency;
  std::vector<double> flux;
  std::vector<float> sigma;
  std::vector<uint32_t> valid;
  std::vector<std::string> channels;
  std::vector<uint32_t> fluxUnit;
  std::vector<uint8_t> status;
};

sStored ReadStored() {
  sStored stored;
  sAcqResults* record = AcqResultStore.TryTake(kAcqReader);
  if (record == nullptr) return stored;
  stored.ready = true;
  for (uint32_t i = 0; i < record->count; ++i) {
    stored.frequency.push_back(record->frequency[i]);
    stored.flux.push_back(record->flux[i]);
    stored.sigma.push_back(record->sigma[i]);
    stored.valid.push_back(record->validMeasurements[i]);
    stored.channels.push_back(record->channels[i].GetText());
    stored.fluxUnit.push_back(record->fluxUnit[i]);
    stored.status.push_back(record->status[i]);
  }
  AcqResultStore.ReleaseRecord(record);
  return stored;
}

class AcquisitionSequence : public acqtest::AcqDspFlowTest {
 protected:
  static void SetUpTestSuite() { AcqResultStore.Resize(kCapacity); }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SetUpAt(Path({1, 3})));
    m_held = m_probe;

    AcqResultStore.Clear();
    CSCPIStatus::SetDeviceCondition(kEventTriggerServed, false, false);
    CSCPIStatus::SetDeviceCondition(kEventSequenceMeasured, false, false);
    CSCPIStatus::SetDeviceCondition(kEventAcquisitionError, false, false);
    SetOperationState(kOperationIdle);
    TakeOperationEvents();
  }

  void TearDown() override {
    AcqResultStore.Clear();
    m_held.reset();
    acqtest::AcqDspFlowTest::TearDown();
  }

  // The status a reader finds at the moment the record is handed over.
  static inline uint16_t s_eventsAtHandOver = 0;
  static inline uint16_t s_questionableAtHandOver = 0;
  static void NoteStatusAtHandOver() {
    s_eventsAtHandOver = CSCPIStatus::ReadEvent(CSCPIStatus::DeviceRecord(), kSetOperation);
    s_questionableAtHandOver = Condition(kSetQuestionable);
  }

  uint32_t Run(int skipSearch, const TriggerWait& wait) {
    s_eventsAtHandOver = 0;
    s_questionableAtHandOver = 0;
    return AcquisitionSequenceFlow(m_selection, *m_peripherals, m_held, skipSearch, wait,
                                   {nullptr, &NoteStatusAtHandOver});
  }

  // The trigger wait of the IMMediate source: one DSP measurement.
  static void Measure(sTriggerResult& result) { TriggerMeasurement(result); }

  MeasuringProbeRef m_held;  // the caller's probe variable
};

// ------------------------------------------- the trigger loop's rules --

// One scripted trigger: its result kind and the frequencies of its records.
struct sTrigger {
  uint32_t kind;
  std::vector<double> frequencies;
};

struct sLoopCase {
  const char* name;
  int32_t count;
  std::vector<sTrigger> triggers;  // the last one repeats
  uint32_t served;                 // triggers awaited
  std::vector<double> stored;      // frequencies in the ready record
  uint32_t outcome;
  double lastFrequency;  // the probe's, NaN for none
};

class SequenceLoop : public AcquisitionSequence, public ::testing::WithParamInterface<sLoopCase> {};

TEST_P(SequenceLoop, StoresTheResultsAndDecidesTheOutcome) {
  CWatchdog watchdog(std::chrono::seconds(60));
  const sLoopCase& c = GetParam();
  TriggerParmsTriggerInCountNode->SetAttribute(Value, c.count);
  m_probe->SetLastFrequency(1.0);
  uint32_t served = 0;
  const uint32_t outcome = Run(1, [&](sTriggerResult& result) {
    const sTrigger& t = c.triggers[std::min<size_t>(served, c.triggers.size() - 1)];
    ++served;
    result.resultKind = t.kind;
    result.records.clear();
    for (double f : t.frequencies) {
      sDspResultRecord record;
      record.frequency = f;
      record.flux = f / kProtonRatio;
      record.channel = 2;
      result.records.push_back(record);
    }
  });
  EXPECT_EQ(c.outcome, outcome);
  EXPECT_EQ(c.served, served);
  const sStored stored = ReadStored();
  ASSERT_TRUE(stored.ready) << "the record is handed to the reader";
  ASSERT_EQ(c.stored.size(), stored.frequency.size());
  for (size_t i = 0; i < c.stored.size(); ++i) {
    if (std::isnan(c.stored[i])) {
      EXPECT_TRUE(std::isnan(stored.frequency[i])) << i;
    } else {
      EXPECT_EQ(c.stored[i], stored.frequency[i]) << i;
    }
  }
  const double last = m_probe->GetLastFrequency();
  if (std::isnan(c.lastFrequency)) {
    EXPECT_TRUE(std::isnan(last));
  } else {
    EXPECT_EQ(c.lastFrequency, last);
  }
  const bool measured = outcome != kSequenceFailed;
  const uint16_t events = TakeOperationEvents();
  EXPECT_EQ(served > 0, (events & kOperationBit8) != 0);
  EXPECT_EQ(measured, (events & kOperationBit9) != 0);
  EXPECT_EQ(!measured, (Condition(kSetQuestionable) & kQuestionableBit9) != 0);
  EXPECT_EQ(0, Condition(kSetOperation) & kOperationSearchingBit) << "no search was run";
  // A reader whose fetch has its record finds the sequence's outcome too.
  EXPECT_EQ(measured, (s_eventsAtHandOver & kOperationBit9) != 0);
  EXPECT_EQ(!measured, (s_questionableAtHandOver & kQuestionableBit9) != 0);
}

std::vector<double> Frequencies(size_t n, double first) {
  std::vector<double> values;
  for (size_t i = 0; i < n; ++i) values.push_back(first + static_cast<double>(i));
  return values;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SequenceLoop,
    ::testing::Values(
        sLoopCase{"CountZero", 0, {{0, {5.0}}}, 0, {}, kSequenceSucceeded, 1.0},
        sLoopCase{"ThreeSingles",
                  3,
                  {{0, {5.0}}, {0, {6.0}}, {0, {7.0}}},
                  3,
                  {5.0, 6.0, 7.0},
                  kSequenceSucceeded,
                  7.0},
        sLoopCase{"NoFrequencyAtTheThirdOfFive",
                  5,
                  {{0, {5.0}}, {0, {6.0}}, {0, {kNaN}}, {0, {8.0}}},
                  3,
                  {5.0, 6.0},
                  kSequenceFailed,
                  kNaN},
        sLoopCase{"NoRecordFails", 2, {{0, {}}}, 1, {}, kSequenceFailed, kNaN},
        sLoopCase{"CameraWithOneNaNIsPartial",
                  1,
                  {{1, {5.0, 6.0, kNaN, 8.0, 9.0}}},
                  1,
                  {5.0, 6.0, kNaN, 8.0, 9.0},
                  kSequencePartial,
                  kNaN},
        sLoopCase{"APartialTriggerDoesNotOutliveACompleteOne",
                  2,
                  {{1, {5.0, kNaN}}, {0, {7.0}}},
                  2,
                  {5.0, kNaN, 7.0},
                  kSequenceSucceeded,
                  7.0},
        sLoopCase{"CameraResultsBeyondTheCapacityAreDropped",
                  3,
                  {{1, Frequencies(10, 100.0)}},
                  2,
                  [] {
                    std::vector<double> v = Frequencies(10, 100.0);
                    const std::vector<double> more = Frequencies(6, 100.0);
                    v.insert(v.end(), more.begin(), more.end());
                    return v;
                  }(),
                  kSequenceSucceeded,
                  kNaN},
        sLoopCase{"ACountBeyondTheCapacityEndsWithAFullRecord",
                  kCapacity + 5,
                  {{0, {5.0}}},
                  kCapacity,
                  std::vector<double>(kCapacity, 5.0),
                  kSequenceSucceeded,
                  5.0},
        // Cameras that return nothing store nothing: every trigger of the
        // count's low 16 bits (70000 is 4464) is awaited.
        sLoopCase{"CountTakesItsLow16Bits", 70000, {{1, {}}}, 4464, {}, kSequenceSucceeded, kNaN}),
    [](const ::testing::TestParamInfo<sLoopCase>& info) { return std::string(info.param.name); });

TEST_F(AcquisitionSequence, EachEntryCarriesTheProbesChannelWithTheResultsLevel) {
  CWatchdog watchdog(std::chrono::seconds(30));
  nvtest::LogCapture log;
  TriggerParmsTriggerInCountNode->SetAttribute(Value, 2);
  const auto wait = [](sTriggerResult& result) {
    sDspResultRecord record;
    record.frequency = 63.87e6;
    record.flux = 1.5;
    record.sigma = 0.25f;
    record.validCount = 4;
    record.channel = 7;
    result.records = {record};
    result.resultKind = 0;
    result.fluxUnit = 3;
    result.status = 1;
  };
  ASSERT_EQ(kSequenceSucceeded, Run(1, wait));
  sStored stored = ReadStored();
  ASSERT_EQ(2u, stored.channels.size());
  EXPECT_EQ((std::vector<std::string>{"1/3/7", "1/3/7"}), stored.channels);
  EXPECT_EQ((std::vector<uint32_t>{3, 3}), stored.fluxUnit);
  EXPECT_EQ((std::vector<uint8_t>{1, 1}), stored.status);
  EXPECT_EQ((std::vector<uint32_t>{4, 4}), stored.valid);
  EXPECT_EQ((std::vector<float>{0.25f, 0.25f}), stored.sigma);
  const std::string text = log.Text();
  EXPECT_NE(std::string::npos,
            text.find("CNV3318HostAcquisition::AcquisitionSequenceFlow, Entering\n"));
  EXPECT_NE(
      std::string::npos,
      text.find("CNV3318HostAcquisition::AcquisitionSequenceFlow: Waiting for trigger No 1\n"));
  EXPECT_NE(
      std::string::npos,
      text.find("CNV3318HostAcquisition::AcquisitionSequenceFlow: Waiting for trigger No 2\n"));
  EXPECT_NE(std::string::npos,
            text.find("CNV3318HostAcquisition::AcquisitionSequenceFlow: Measurements succeeded\n"));

  // A probe whose path holds five levels keeps them: there is no room.
  auto deep = std::make_shared<CTestProbe>(Path({1, 2, 3, 4, 5}));
  m_held = deep;
  ASSERT_EQ(kSequenceSucceeded, Run(1, wait));
  stored = ReadStored();
  EXPECT_EQ((std::vector<std::string>{"1/2/3/4/5", "1/2/3/4/5"}), stored.channels);
}

TEST_F(AcquisitionSequence, OutcomeLogLines) {
  CWatchdog watchdog(std::chrono::seconds(30));
  const std::pair<sTrigger, std::string> cases[] = {
      {{1, {5.0, kNaN}}, "Measurements partially succeeded\n"},
      {{0, {kNaN}}, "Measurements failed\n"},
  };
  for (const auto& c : cases) {
    const sTrigger& trigger = c.first;  // a named reference: lambdas capture no bindings in C++20
    const std::string& line = c.second;
    nvtest::LogCapture log;
    Run(1, [&trigger](sTriggerResult& result) {
      result.resultKind = trigger.kind;
      result.records.assign(trigger.frequencies.size(), sDspResultRecord{});
      for (size_t i = 0; i < trigger.frequencies.size(); ++i) {
        result.records[i].frequency = trigger.frequencies[i];
      }
    });
    EXPECT_TRUE(log.Contains("CNV3318HostAcquisition::AcquisitionSequenceFlow: " + line)) << line;
  }
}

TEST_F(AcquisitionSequence, AnUnknownResultKindIsNotAllowedAndHandsNothingOver) {
  CWatchdog watchdog(std::chrono::seconds(30));
  TriggerParmsTriggerInCountNode->SetAttribute(Value, 3);
  uint32_t code = 0;
  try {
    Run(1, [](sTriggerResult& result) {
      result.resultKind = 2;
      result.records.assign(1, sDspResultRecord{});
    });
  } catch (const CAcqError& error) {
    code = error.GetCode();
  }
  EXPECT_EQ(kErrorNotAllowed, code);
  EXPECT_FALSE(ReadStored().ready);
  EXPECT_EQ(0, TakeOperationEvents() & kOperationBit9);
}

// Without a selected probe the search limits cannot be converted to hertz:
// an acquisition error, not a search over a few hertz that finds nothing.
// With no probe selected the limits stay in tesla: no probe's range meets
// them, so nothing is searched and the sequence fails quietly, with the
// list's probe selected for the next one.
TEST_F(AcquisitionSequence, UnconvertibleSearchLimitsSearchNothing) {
  CWatchdog watchdog(std::chrono::seconds(30));
  ASSERT_EQ(0, PublishSelectedProbe(nullptr));
  uint32_t outcome = 0;
  bool waited = false;
  EXPECT_NO_THROW(outcome = Run(0, [&waited](sTriggerResult&) { waited = true; }));
  EXPECT_EQ(kSequenceFailed, outcome);
  EXPECT_FALSE(waited);
  EXPECT_FALSE(ReadStored().ready);
}

// ------------------------------------------- against the DSP program --

TEST_F(AcquisitionSequence, SearchesThenStoresOneMeasuredFieldPerTrigger) {
  CWatchdog watchdog(std::chrono::seconds(60));
  Boot();
  TriggerParmsTriggerInCountNode->SetAttribute(Value, 4);
  int skipSearch = -1;
  m_held = AcquisitionSetupFlow(m_selection, *m_peripherals, 0.0, skipSearch);
  ASSERT_EQ(0, skipSearch);
  // Searching is published once the search starts: seen at the trigger.
  std::vector<uint16_t> states;
  const uint32_t outcome = Run(skipSearch, [&states](sTriggerResult& result) {
    states.push_back(Condition(kSetOperation) & kOperationSearchingBit);
    Measure(result);
  });
  ASSERT_EQ(kSequenceSucceeded, outcome);
  ASSERT_TRUE(m_held);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(kOperationSearchingBit, states[0]);
  const sStored stored = ReadStored();
  ASSERT_EQ(4u, stored.flux.size());
  for (size_t i = 0; i < stored.flux.size(); ++i) {
    EXPECT_NEAR(kField, stored.flux[i], 5 * kNoiseHz / kProtonRatio) << i;
    EXPECT_EQ("1/3/1", stored.channels[i]) << i;
  }
  EXPECT_NEAR(kField * kProtonRatio, m_probe->GetLastFrequency(), 5 * kNoiseHz);

  // The next sequence continues at the frequency found: no search.
  const uint64_t before = board().dsp().requests_taken();
  TriggerParmsTriggerInCountNode->SetAttribute(Value, 1);
  ASSERT_EQ(kSequenceSucceeded, Run(1, Measure));
  EXPECT_EQ(2u, board().dsp().requests_taken() - before) << "TRIGGER and GET_PW_MEASUREMENT only";
  EXPECT_EQ(1u, ReadStored().flux.size());
  EXPECT_FALSE(CNV3318DSP::OwnsLock());
}

TEST_F(AcquisitionSequence, TheDspsAveragingReachesTheStoredRecords) {
  CWatchdog watchdog(std::chrono::seconds(60));
  Boot();
  MeasureParmsAveragingSignalActiveNode->SetAttribute(Value, true);
  MeasureParmsAveragingSignalCountNode->SetAttribute(Value, 16);
  MeasureParmsAveragingMeasurementActiveNode->SetAttribute(Value, true);
  MeasureParmsAveragingMeasurementCountNode->SetAttribute(Value, 8);
  TriggerParmsTriggerInCountNode->SetAttribute(Value, 3);
  int skipSearch = -1;
  m_held = AcquisitionSetupFlow(m_selection, *m_peripherals, 0.0, skipSearch);
  ASSERT_EQ(kSequenceSucceeded, Run(skipSearch, Measure));
  const sStored stored = ReadStored();
  ASSERT_EQ(3u, stored.flux.size());
  for (size_t i = 0; i < stored.flux.size(); ++i) {
    // Signal averaging over 16 shrinks the noise by 4; the host stores each
    // record as the DSP returns it.
    EXPECT_EQ(8u, stored.valid[i]) << i;
    EXPECT_NEAR(kNoiseHz / 4 / kProtonRatio, stored.sigma[i], 1e-9) << i;
    EXPECT_NEAR(kField, stored.flux[i], 5 * kNoiseHz / 4 / kProtonRatio) << i;
  }
}

TEST_F(AcquisitionSequence, ManualModeStartsFixedWhateverTheSkipFlag) {
  CWatchdog watchdog(std::chrono::seconds(60));
  Boot();
  MeasureParmsSearchModeNode->SetStringAttribute(Value, "MANual");
  for (int skipSearch : {0, 1}) {
    uint32_t before = 0;
    uint32_t requested = 0;
    Run(skipSearch, [&](sTriggerResult& result) {
      requested = board().dsp().last_request_id();
      before = Condition(kSetOperation) & kOperationSearchingBit;
      Measure(result);
    });
    EXPECT_EQ(static_cast<uint32_t>(INITIATE_FIXED_MEASUREMENT), requested) << skipSearch;
    EXPECT_EQ(0u, before) << "no search in MANual mode";
    ReadStored();
  }
}

TEST_F(AcquisitionSequence, ASearchWithoutResultFailsQuietly) {
  CWatchdog watchdog(std::chrono::seconds(60));
  Boot();
  nvtest::LogCapture log;
  // The field lies outside the search range.
  MeasureParmsSearchLowNode->SetFloat64Attribute(Value, 2.0);
  MeasureParmsSearchHighNode->SetFloat64Attribute(Value, 3.0);
  int skipSearch = -1;
  m_held = AcquisitionSetupFlow(m_selection, *m_peripherals, 0.0, skipSearch);
  bool waited = false;
  EXPECT_EQ(kSequenceFailed, Run(skipSearch, [&waited](sTriggerResult&) { waited = true; }));
  EXPECT_FALSE(waited);
  EXPECT_FALSE(ReadStored().ready);
  EXPECT_FALSE(log.Contains("Measurements failed"));
  EXPECT_EQ(0, Condition(kSetQuestionable) & kQuestionableBit9);
}

// An abort posted while the sequence searches, or waits for a bus trigger,
// ends it with the abort; nothing is handed to the reader.
enum class eWaitingIn { kSearch, kBusTrigger };

void PrintTo(const eWaitingIn& c, std::ostream* os) {
  *os << (c == eWaitingIn::kSearch ? "search" : "bus trigger");
}

class SequenceAbort : public AcquisitionSequence,
                      public ::testing::WithParamInterface<eWaitingIn> {};

TEST_P(SequenceAbort, EndsTheSequence) {
  CWatchdog watchdog(std::chrono::seconds(60));
  Boot();
  const bool inSearch = GetParam() == eWaitingIn::kSearch;
  if (inSearch) {
    sim::DspTiming timing = board().dsp().timing();
    timing.search = 100000;  // runs until aborted
    board().dsp().set_timing(timing);
  }
  int skipSearch = -1;
  m_held = AcquisitionSetupFlow(m_selection, *m_peripherals, 0.0, skipSearch);
  std::atomic<bool> waiting{false};
  auto run = std::async(std::launch::async, [&] {
    try {
      Run(inSearch ? 0 : 1, [&waiting](sTriggerResult&) {
        waiting = true;
        WaitForTrigger();
      });
    } catch (const CAbortException&) {
      return true;
    }
    return false;
  });
  // Post once the sequence waits: the DSP searches, or the trigger wait runs.
  while (inSearch ? (Condition(kSetOperation) & kOperationSearchingBit) == 0 ||
                        board().dsp().last_request_id() != INITIATE_SEARCH
                  : !waiting.load()) {
    if (run.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) break;
  }
  AcqEventSources().abortMailBox.Post(AbortMsg{0, 0});
  // The search polls every 100 ms; a generous bound, not a timing check.
  ASSERT_EQ(std::future_status::ready, run.wait_for(std::chrono::seconds(20)));
  EXPECT_TRUE(run.get());
  EXPECT_FALSE(ReadStored().ready);
  EXPECT_FALSE(CNV3318DSP::OwnsLock());
}

INSTANTIATE_TEST_SUITE_P(Waits, SequenceAbort,
                         ::testing::Values(eWaitingIn::kSearch, eWaitingIn::kBusTrigger),
                         nvtest::ByPrintout{});

}  // namespace
