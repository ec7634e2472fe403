// The acquisition thread itself: started on the simulated board with the
// build's DSP program and a proton probe on port 1 of a multiplexer on the
// peripheral bus (channel 1/1), INITiate at 1.5 T (AUTO search without the
// Hall sensor, IMMediate trigger, count 1) hands the reader one result of
// the field within the noise, and the trigger system returns to idle.
//
// Threads: the test's thread (the parser side), the acquisition thread, the
// topology monitor, the kernel's interrupt delivery thread and the DSP
// program's thread; every wait is bounded by the acquisition's budgets and
// a test watchdog.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <tuple>
#include <memory>
#include <vector>

#include "DspBoardTest.h"
#include "Host/acquisition/AcquisitionStores.h"
#include "Host/acquisition/CEventRegister.h"
#include "Host/acquisition/CNV3318HostAcquisition.h"
#include "TestWatchdog.h"
#include "VocabularyTree.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CParameterNode.h"
#include "peripherals/CNV3318Peripheral.h"
#include "peripherals/CPeripheralDeviceLink.h"
#include "peripherals/CPeripheralLinkRequests.h"
#include "peripherals/PeripheralLink.h"
#include "peripherals/PeripheralLinkCommands.h"
#include "platform/devices.h"
#include "sim/MultiplexerModel.h"
#include "sim/PulsedProbeModel.h"
#include "sim/DspMessages.h"
#include "sim/SimulatedDsp.h"

namespace {

using namespace NV3318;

constexpr double kProtonRatio = 42.577478e6;  // Hz/T
constexpr double kField = 1.5;                // T
constexpr double kNoiseHz = 40.0;

class AcquisitionThread : public dsptest::DspBoardTest {
 protected:
  void SetUp() override {
    dsptest::DspBoardTest::SetUp();
    const size_t open = plat::dev_open_count();
    AcqEventSources();
    m_open_before += plat::dev_open_count() - open;  // the sources live until exit
    AcqEventSources().abortMailBox.Discard();
    AcqEventSources().messageMailBox.Discard();
    WriteProgram(ReadProgram());
    m_tree = std::make_unique<nvtest::ScopedVocabularyTree>();
    ASSERT_EQ(0, BindParameterNodes());
    ASSERT_EQ(0, CurrentProbeNmrPathBrokenNode->SetAttribute(Value, false));
    UnitConversionNominalPGyroRatioNode->SetFloat64Attribute(Value, kProtonRatio);
    SystemAcquisitionShortDurationNode->SetFloat64Attribute(Value, 0.001);
    SystemVersionsHardwareNode->SetStringAttribute(Value, "HWB3");
    UnitsParmsSelectedNode->SetStringAttribute(Value, "T");
    MeasureParmsSearchFstepNode->SetFloat64Attribute(Value, 10e3);
    MeasureParmsSearchModeNode->SetStringAttribute(Value, "AUTO");
    MeasureParmsSearchHallEnabledNode->SetAttribute(Value, false);
    MeasureParmsSearchLowNode->SetFloat64Attribute(Value, 0.5);
    MeasureParmsSearchHighNode->SetFloat64Attribute(Value, 3.5);
    TriggerParmsTriggerInSourceNode->SetStringAttribute(Value, "IMMediate");
    TriggerParmsTriggerInCountNode->SetAttribute(Value, 1);
    TriggerParmsTriggerInContinuousNode->SetAttribute(Value, false);

    m_linkBefore = InstallPeripheralDeviceLink(&PeripheralDeviceLinkOverI2c());
    PeripheralLinkRestoreInitialState();
    board().peripherals().clear();
    std::string why;
    sim::MultiplexerConfig multiplexer;
    multiplexer.ports = 3;
    ASSERT_TRUE(
        board().peripherals().plug({}, std::make_shared<sim::MultiplexerModel>(multiplexer), &why))
        << why;
    ASSERT_TRUE(board().peripherals().plug(
        {1}, std::make_shared<sim::PulsedProbeModel>(sim::proton_probe_config(1111)), &why))
        << why;
    CNV3318Peripheral::InitCNV3318Peripheral();

    board().dsp().set_field(kField);
    board().dsp().set_gyro_ratio(kProtonRatio);
    board().dsp().set_noise(kNoiseHz);
    AcqResultStore.Clear();
  }

  void TearDown() override {
    CNV3318HostAcquisition::Destroy();
    AcqResultStore.Clear();
    CNV3318Peripheral::ShutdownCNV3318Peripheral();
    InstallPeripheralDeviceLink(m_linkBefore);
    PeripheralLinkRestoreInitialState();
    m_tree.reset();
    AcqEventSources().abortMailBox.Discard();
    AcqEventSources().messageMailBox.Discard();
    dsptest::DspBoardTest::TearDown();
  }

  static std::vector<uint8_t> ReadProgram() { return dsptest::ReadProgramFile(NV_DSP_PROGRAM_FILE); }

  std::unique_ptr<nvtest::ScopedVocabularyTree> m_tree;
  CPeripheralDeviceLink* m_linkBefore = nullptr;
};

TEST_F(AcquisitionThread, InitiateImmediateMeasuresTheField) {
  CWatchdog watchdog(std::chrono::seconds(60));
  CNV3318HostAcquisition::Create();
  CNV3318HostAcquisition::Start();
  uint8_t dspAccepted = 0;
  uint8_t cpldAccepted = 0;
  // Bounds of the test (a sanitized build boots slower than the budgets).
  ASSERT_TRUE(CNV3318HostAcquisition::WaitForDspStarted(20000, dspAccepted, cpldAccepted));
  EXPECT_EQ(1, dspAccepted);
  EXPECT_EQ(1, cpldAccepted);
  ASSERT_TRUE(CNV3318HostAcquisition::WaitForAcqStarted(20000));

  // The probe on port 1 of the multiplexer on the bus's port 1.
  const uint8_t path[2] = {1, 1};
  // Routed first, as the channel list's command does: the probe selected.
  ASSERT_EQ(0, CNV3318Peripheral::RouteToChannel({CNV3318Channel(path, 2)}));
  ASSERT_EQ(0u, CNV3318HostAcquisition::InitiateTrigger(nullptr, {CNV3318Channel(path, 2)}, 0.0));
  // While initiated, the reader waits for the sequence's record.
  uint32_t count = 0;
  ASSERT_EQ(0u, CNV3318HostAcquisition::GetResultCount(count));
  ASSERT_EQ(1u, count);
  double flux = 0.0;
  ASSERT_EQ(0u, CNV3318HostAcquisition::GetFlux(0, flux));
  EXPECT_NEAR(kField, flux, 5 * kNoiseHz / kProtonRatio);
  CNV3318Channel channel;
  ASSERT_EQ(0u, CNV3318HostAcquisition::GetChannel(0, channel));
  EXPECT_EQ("1/1/1", channel.GetText());
  EXPECT_EQ(0u, CNV3318HostAcquisition::LastAcquisitionError());
  // Count 1 and not continuous: the trigger system goes idle.
  while (CNV3318HostAcquisition::Initiated() != 0) plat::delay(1);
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
double MeasureOnce(sim::SimulatedDsp& dsp, std::vector<sTraceRow>& rows) {
  dsp.clear_trace();
  const uint8_t path[2] = {1, 1};
  EXPECT_EQ(0u, CNV3318HostAcquisition::InitiateTrigger(nullptr, {CNV3318Channel(path, 2)}, 0.0));
  uint32_t count = 0;
  EXPECT_EQ(0u, CNV3318HostAcquisition::GetResultCount(count));
  double flux = 0.0;
  EXPECT_EQ(0u, CNV3318HostAcquisition::GetFlux(0, flux));
  CNV3318HostAcquisition::ReleaseResults();
  while (CNV3318HostAcquisition::Initiated() != 0) plat::delay(1);
  rows = Collapse(dsp.trace());
  return flux;
}

TEST_F(AcquisitionThread, RequestTraceOfASearchThenOfAConfirmation) {
  CWatchdog watchdog(std::chrono::seconds(60));
  CNV3318HostAcquisition::Create();
  CNV3318HostAcquisition::Start();
  uint8_t dspAccepted = 0;
  uint8_t cpldAccepted = 0;
  ASSERT_TRUE(CNV3318HostAcquisition::WaitForDspStarted(20000, dspAccepted, cpldAccepted));
  ASSERT_TRUE(CNV3318HostAcquisition::WaitForAcqStarted(20000));
  const uint8_t path[2] = {1, 1};
  ASSERT_EQ(0, CNV3318Peripheral::RouteToChannel({CNV3318Channel(path, 2)}));
  // Routing took the probe's range as the search limits; wider ones are
  // clipped to it.
  MeasureParmsSearchLowNode->SetFloat64Attribute(Value, 0.5);
  MeasureParmsSearchHighNode->SetFloat64Attribute(Value, 3.5);

  // The search bounds: the limits (0.5 T, 3.5 T) times the ratio, clipped
  // to the probe's range (4.2 MHz to 127.7 MHz) and carried as floats.
  const double low = static_cast<float>(0.5 * kProtonRatio);
  const double high = static_cast<float>(127.7e6);
  const double resonance = kField * kProtonRatio;
  namespace msg = sim::dspmsg;

  std::vector<sTraceRow> first;
  EXPECT_NEAR(kField, MeasureOnce(board().dsp(), first), 5 * kNoiseHz / kProtonRatio);
  // request, value 0, value 1, kind (NaN: not compared)
  const double any = std::nan("");
  const std::vector<sTraceRow> searched = {
      {msg::kPwMeasureParms, 0, 0, 0},
      {msg::kAbort, 0, 0, 0},
      {msg::kPwProbeConnect, 0, 0, 0},
      {msg::kInitiateSearch, low, high, 0},
      {msg::kGetSearchResult, 0, 0, 0},
      {msg::kInitiateMeasurement, any, 0, 0},
      {msg::kTrigger, 0, 0, 0},
      {msg::kGetPwMeasurement, 1.0 / kProtonRatio, 0.0, 0},
  };
  // The second INITiate confirms the remembered frequency (kind 2 at one
  // frequency) instead of searching.
  std::vector<sTraceRow> second;
  EXPECT_NEAR(kField, MeasureOnce(board().dsp(), second), 5 * kNoiseHz / kProtonRatio);
  // Only the search request differs: kind 2 at one frequency.
  std::vector<sTraceRow> confirmed = searched;
  confirmed[3] = {msg::kInitiateSearch, any, any, 2};
  const std::vector<sTraceRow>& expectedSecond = confirmed;
  for (const auto& [name, got, want] : {std::tuple{"first", &first, &searched},
                                        std::tuple{"second", &second, &expectedSecond}}) {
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
  EXPECT_NEAR(resonance, second[3].value0, 5 * kNoiseHz);
  EXPECT_EQ(second[3].value0, second[3].value1);
  EXPECT_NEAR(resonance, second[5].value0, 10e3);
}

}  // namespace
