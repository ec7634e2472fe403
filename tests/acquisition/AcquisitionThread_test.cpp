// The acquisition thread itself: started on the simulated board with the
// build's DSP program and a proton probe on the peripheral bus (channel
// 1/1), INITiate at 1.5 T (AUTO search without the Hall sensor, IMMediate
// trigger, count 1) hands the reader one result of the field within the
// noise, and the trigger system returns to idle. The DSP's description of
// a camera head stays whole while the parser routes to that head again.
//
// Threads: see AcqThreadFixture.h (the ticks are manual; the parser side's
// calls are stepped).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "AcqThreadFixture.h"
#include "SteppedCall.h"
#include "TestWatchdog.h"
#include "sim/DspMessages.h"
#include "sim/PulsedCameraModel.h"
#include "sim/SimulatedDsp.h"

namespace {

using namespace NV3318;

using AcquisitionThread = acqtest::AcqThreadTest;

TEST_F(AcquisitionThread, InitiateImmediateMeasuresTheField) {
  CWatchdog watchdog(std::chrono::seconds(60));
  StartAcquisition();
  ASSERT_EQ(0u, Initiate());
  // While initiated, the reader waits for the sequence's record.
  ExpectOneResultOfTheField();
  EXPECT_EQ(0u, CNV3318HostAcquisition::LastAcquisitionError());
  // Count 1 and not continuous: the trigger system goes idle.
  WaitIdle();
}

// A camera with three heads on port 2 of the multiplexer, besides the probe.
class CameraOnTheBus : public acqtest::AcqThreadTest {
 protected:
  void PlugMore() override {
    std::string why;
    ASSERT_TRUE(board().peripherals().plug(
        {2}, std::make_shared<sim::PulsedCameraModel>(sim::camera_config(6001, 3)), &why))
        << why;
  }
  static CNV3318Channel Head(uint8_t head) {
    const uint8_t path[3] = {1, 2, head};
    return CNV3318Channel(path, 3);
  }
};

// The acquisition describes the selected head to the DSP (PW_PROBE_CONNECT,
// built in the acquisition thread) while the parser routes to the same head
// (which takes the camera's record for it anew): every description holds
// the head's one record and its channel.
TEST_F(CameraOnTheBus, HeadDescribedToTheDspWhileTheParserRoutesToIt) {
  CWatchdog watchdog(std::chrono::seconds(60));
  StartAcquisition();
  ASSERT_EQ(0, Stepped([] { return CNV3318Peripheral::RouteToChannel({Head(2)}); }, "route"));
  std::atomic<bool> done{false};
  nvtest::SteppedCall router(
      [&] {
        while (!done.load()) {
          EXPECT_EQ(0, CNV3318Peripheral::RouteToChannel({Head(2)}));
          plat::delay(1);
        }
      },
      "router");
  [&] {
    for (int i = 0; i < 10; ++i) {
      const uint64_t before = board().dsp().requests_taken();
      ASSERT_EQ(
          0u,
          Stepped([] { return CNV3318HostAcquisition::InitiateTrigger(nullptr, {Head(2)}, 0.0); },
                  "initiate"));
      WaitIdle();
      ASSERT_LT(before, board().dsp().requests_taken());
      const sim::DspProbeInfo probe = board().dsp().probe();
      EXPECT_TRUE(probe.connected);
      EXPECT_EQ(1u, probe.records);
      EXPECT_EQ(std::vector<uint16_t>{2}, probe.channels);
    }
  }();
  done = true;
  EXPECT_TRUE(router.StepToEnd(acqtest::kStepLimit));
}

// The DSP requests of one INITiate, consecutive repeats (the polls of the
// search result) as one row.
struct sTraceRow {
  uint32_t request;
  double value0;
  double value1;
  uint32_t kind;
};

std::vector<sTraceRow> Collapse(const std::vector<sim::DspTraceEntry>& trace) {
  std::vector<sTraceRow> rows;
  for (const sim::DspTraceEntry& e : trace) {
    if (!rows.empty() && rows.back().request == e.request_id) continue;
    rows.push_back({e.request_id, e.value[0], e.value[1], e.kind});
  }
  return rows;
}

std::string Names(const std::vector<sTraceRow>& rows) {
  std::string text;
  for (const sTraceRow& row : rows) {
    const auto* kind = sim::dspmsg::find_request(row.request);
    text += kind != nullptr ? kind->request_name : "?";
    text += ' ';
  }
  return text;
}

// Measures once through the thread and returns the flux and the requests
// the DSP took for it.
double MeasureOnce(sim::SimulatedDsp& dsp, const CNV3318Channel& probe,
                   std::vector<sTraceRow>& rows) {
  dsp.clear_trace();
  double flux = 0.0;
  acqtest::AcqThreadTest::Stepped(
      [&] {
        EXPECT_EQ(0u, CNV3318HostAcquisition::InitiateTrigger(nullptr, {probe}, 0.0));
        uint32_t count = 0;
        EXPECT_EQ(0u, CNV3318HostAcquisition::GetResultCount(count));
        EXPECT_EQ(0u, CNV3318HostAcquisition::GetFlux(0, flux));
        CNV3318HostAcquisition::ReleaseResults();
      },
      "measure");
  acqtest::AcqThreadTest::WaitIdle();
  rows = Collapse(dsp.trace());
  return flux;
}

TEST_F(AcquisitionThread, RequestTraceOfASearchThenOfAConfirmation) {
  CWatchdog watchdog(std::chrono::seconds(60));
  StartAcquisition();
  ASSERT_EQ(0,
            Stepped([] { return CNV3318Peripheral::RouteToChannel({ProbeChannel()}); }, "route"));
  // Routing took the probe's range as the search limits; wider ones are
  // clipped to it.
  MeasureParmsSearchLowNode->SetFloat64Attribute(Value, 0.5);
  MeasureParmsSearchHighNode->SetFloat64Attribute(Value, 3.5);

  // The search bounds: the limits (0.5 T, 3.5 T) times the ratio, clipped
  // to the probe's range (4.2 MHz to 127.7 MHz) and carried as floats.
  const double low = static_cast<float>(0.5 * acqtest::kProtonRatio);
  const double high = static_cast<float>(127.7e6);
  const double resonance = acqtest::kField * acqtest::kProtonRatio;
  namespace msg = sim::dspmsg;

  std::vector<sTraceRow> first;
  EXPECT_NEAR(acqtest::kField, MeasureOnce(board().dsp(), ProbeChannel(), first),
              5 * acqtest::kNoiseHz / acqtest::kProtonRatio);
  // request, value 0, value 1, kind (NaN: not compared)
  const double any = std::nan("");
  const std::vector<sTraceRow> searched = {
      {msg::kPwMeasureParms, 0, 0, 0},
      {msg::kAbort, 0, 0, 0},
      {msg::kPwProbeConnect, 0, 0, 0},
      // With no Hall estimate: a search centred at 0 Hz over the range.
      {msg::kInitiateSearch, low, high, 1},
      {msg::kGetSearchResult, 0, 0, 0},
      {msg::kInitiateMeasurement, any, 0, 0},
      {msg::kTrigger, 0, 0, 0},
      {msg::kGetPwMeasurement, 1.0 / acqtest::kProtonRatio, 0.0, 0},
  };
  // The second INITiate confirms the remembered frequency (kind 2 at one
  // frequency) instead of searching.
  std::vector<sTraceRow> second;
  EXPECT_NEAR(acqtest::kField, MeasureOnce(board().dsp(), ProbeChannel(), second),
              5 * acqtest::kNoiseHz / acqtest::kProtonRatio);
  // Only the search request differs: kind 2 at one frequency.
  std::vector<sTraceRow> confirmed = searched;
  confirmed[3] = {msg::kInitiateSearch, any, any, 2};
  const std::vector<sTraceRow>& expectedSecond = confirmed;
  for (const auto& [name, got, want] :
       {std::tuple{"first", &first, &searched}, std::tuple{"second", &second, &expectedSecond}}) {
    SCOPED_TRACE(std::string(name) + ": " + Names(*got));
    ASSERT_EQ(want->size(), got->size());
    for (size_t i = 0; i < want->size(); ++i) {
      const sTraceRow& w = (*want)[i];
      const sTraceRow& g = (*got)[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(w.request, g.request);
      if (!std::isnan(w.value0)) {
        EXPECT_DOUBLE_EQ(w.value0, g.value0);
      }
      if (!std::isnan(w.value1)) {
        EXPECT_DOUBLE_EQ(w.value1, g.value1);
      }
      EXPECT_EQ(w.kind, g.kind);
    }
  }
  // The measurement runs at the frequency the search found; the
  // confirmation asks at the frequency the first measurement gave.
  EXPECT_NEAR(resonance, first[5].value0, 10e3);
  EXPECT_NEAR(resonance, second[3].value0, 5 * acqtest::kNoiseHz);
  EXPECT_EQ(second[3].value0, second[3].value1);
  EXPECT_NEAR(resonance, second[5].value0, 10e3);
}

}  // namespace
