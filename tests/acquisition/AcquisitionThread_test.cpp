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

#include <cstdio>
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

}  // namespace
