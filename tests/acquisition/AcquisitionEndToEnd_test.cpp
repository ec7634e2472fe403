// The set-up flow, the search and a triggered measurement against the
// board's simulated DSP program at a known field (1.5 T, protons, AUTO
// search without the Hall sensor, IMMediate trigger), booted from the
// program file of the build: the requests reach the DSP in the order of an
// acquisition, the search finds the resonance, the measurement gives the
// field within the noise, and a second set-up confirms the remembered
// frequency instead of searching. A DSP program reloaded after a fatal
// error measures again.
//
// Threads: the test's thread, the kernel's interrupt delivery thread and
// the DSP program's thread; every wait is bounded by the flows' own budgets
// and a test watchdog.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "AcqDspFlowFixture.h"
#include "AcqKnownField.h"
#include "CTestProbe.h"
#include "DspBoardTest.h"
#include "Host/CAcqException.h"
#include "Host/acquisition/AcquisitionFlows.h"
#include "Host/acquisition/CEventRegister.h"
#include "OneProbePeripherals.h"
#include "TestWatchdog.h"
#include "VocabularyTree.h"
#include "board_test_support.h"
#include "dsp/CNV3318DSP.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/Units.h"
#include "platform/devices.h"
#include "sim/SimulatedDsp.h"

namespace {

using namespace NV3318;
using dsptest::CTestProbe;

using acqtest::kField;
using acqtest::kNoiseHz;
using acqtest::kProtonRatio;

using acqtest::OneProbe;

class AcquisitionEndToEnd : public acqtest::AcqDspFlowTest {
 protected:
  void SetUp() override {
    const uint8_t path[1] = {1};
    ASSERT_NO_FATAL_FAILURE(SetUpAt(CNV3318Channel(path, 1)));
  }

  // The request the DSP took last, and how many it took.
  uint32_t LastRequest() { return board().dsp().last_request_id(); }
  uint64_t Taken() { return board().dsp().requests_taken(); }

  // One acquisition: set-up, search when the set-up left it, measurement
  // at the frequency found, one trigger. The requests each step sent.
  struct sRun {
    MeasuringProbeRef probe;
    int skipSearch = -1;
    double found = 0.0;
    sTriggerResult result;
    std::vector<std::pair<uint64_t, uint32_t>> steps;  // (requests, last request)
  };
  sRun Acquire() {
    sRun run;
    uint64_t before = Taken();
    const auto step = [&] {
      run.steps.emplace_back(Taken() - before, LastRequest());
      before = Taken();
    };
    run.probe = AcquisitionSetupFlow(m_selection, *m_peripherals, 0.0, run.skipSearch);
    step();
    if (run.skipSearch == 0) {
      double low = MeasureParmsSearchLowNode->GetFloat64Attribute(Value);
      double high = MeasureParmsSearchHighNode->GetFloat64Attribute(Value);
      EXPECT_EQ(0, ConvertUnits(&low, kUnitTesla, kUnitHertz, 0.0));
      EXPECT_EQ(0, ConvertUnits(&high, kUnitTesla, kUnitHertz, 0.0));
      run.found = SearchFlow(m_selection, *m_peripherals, run.probe, low, high);
      step();
      CNV3318DSP::SetMeasurementParameters(run.found);
      DSPTransaction(INITIATE_MEASUREMENT, INITIATE_MEASUREMENT_ACK, kAcqReplyTimeoutMs);
      step();
    }
    TriggerMeasurement(run.result);
    step();
    if (!run.result.records.empty() && run.probe) {
      run.probe->SetLastFrequency(run.result.records[0].frequency);
    }
    return run;
  }
};

TEST_F(AcquisitionEndToEnd, SearchesThenMeasuresTheFieldAndConfirmsTheSecondTime) {
  CWatchdog watchdog(std::chrono::seconds(60));
  Boot();
  const double resonance = kField * kProtonRatio;

  const sRun first = Acquire();
  // Set-up: PW_MEASURE_PARMS only (nothing remembered); the search: ABORT,
  // PW_PROBE_CONNECT, INITIATE_SEARCH, GET_SEARCH_RESULT; the measurement
  // at the frequency found; TRIGGER and GET_PW_MEASUREMENT.
  const std::vector<std::pair<uint64_t, uint32_t>> firstSteps = {{1, PW_MEASURE_PARMS},
                                                                 {4, GET_SEARCH_RESULT},
                                                                 {1, INITIATE_MEASUREMENT},
                                                                 {2, GET_PW_MEASUREMENT}};
  EXPECT_EQ(firstSteps, first.steps);
  EXPECT_EQ(0, first.skipSearch);
  ASSERT_TRUE(first.probe);
  EXPECT_NEAR(resonance, first.found, 10e3);
  ASSERT_EQ(1u, first.result.records.size());
  EXPECT_NEAR(kField, first.result.records[0].flux, 5 * kNoiseHz / kProtonRatio);

  const sRun second = Acquire();
  // Set-up: PW_MEASURE_PARMS, ABORT, PW_PROBE_CONNECT, the confirmation's
  // INITIATE_SEARCH and GET_SEARCH_RESULT, INITIATE_MEASUREMENT; no search.
  const std::vector<std::pair<uint64_t, uint32_t>> secondSteps = {{6, INITIATE_MEASUREMENT},
                                                                  {2, GET_PW_MEASUREMENT}};
  EXPECT_EQ(secondSteps, second.steps);
  EXPECT_EQ(1, second.skipSearch);
  ASSERT_EQ(1u, second.result.records.size());
  EXPECT_NEAR(kField, second.result.records[0].flux, 5 * kNoiseHz / kProtonRatio);
  EXPECT_FALSE(CNV3318DSP::OwnsLock());
}

TEST_F(AcquisitionEndToEnd, AFrozenHeartbeatIsFatalAndTheReloadedProgramMeasuresAgain) {
  CWatchdog watchdog(std::chrono::seconds(60));
  Boot();
  sim::DspTiming timing = board().dsp().timing();
  timing.search = 100000;  // runs until aborted
  board().dsp().set_timing(timing);
  board().dsp().freeze_heartbeat(true);
  MeasuringProbeRef probe;
  bool fatal = false;
  try {
    SearchFlow(m_selection, *m_peripherals, probe, 10e6, 100e6);
  } catch (const CFatalAcqException&) {
    fatal = true;
  }
  EXPECT_TRUE(fatal);
  EXPECT_FALSE(CNV3318DSP::OwnsLock());

  // The system flow reloads the program after a fatal error.
  board().dsp().freeze_heartbeat(false);
  board().dsp().set_timing(sim::DspTiming{});
  Boot();
  const sRun run = Acquire();
  ASSERT_EQ(1u, run.result.records.size());
  EXPECT_NEAR(kField, run.result.records[0].flux, 5 * kNoiseHz / kProtonRatio);
}

}  // namespace
