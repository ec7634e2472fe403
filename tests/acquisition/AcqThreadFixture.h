// AcqThreadFixture.h - test support: the acquisition thread on the simulated
// board with the build's DSP program and a proton probe on port 1 of a
// multiplexer on the peripheral bus (channel 1/1), AUTO search over 0.5 T to
// 3.5 T without the Hall sensor, IMMediate trigger, count 1, at a field of
// 1.5 T; the device-wide status record starts afresh.
//
// Threads: the test's thread, the acquisition thread, the topology monitor,
// the kernel's interrupt delivery thread and the DSP program's thread
// (counted in the steps), and the parser side's calls, each on a kernel
// thread of its own. The ticks are manual: the test steps them from
// deadline to deadline while a call runs (Stepped) or until a condition
// holds (WaitUntil), both bounded by kStepLimit ticks, so no reply time-out
// or budget runs out because the machine is slow, and a wake-up that never
// comes fails the wait at once with the trigger system's state.
//
// Depends on: DspBoardTest.h (the board, "/romfs" of a temporary instance),
// VocabularyTree.h, the acquisition, the peripherals' registry and link.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "AcqBoardTest.h"
#include "AcqKnownField.h"
#include "DspBoardTest.h"
#include "Host/CSCPIStatus.h"
#include "Host/acquisition/AcquisitionStores.h"
#include "Host/acquisition/CEventRegister.h"
#include "Host/acquisition/CNV3318HostAcquisition.h"
#include "SteppedCall.h"
#include "VocabularyTree.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CParameterNode.h"
#include "peripherals/CNV3318Peripheral.h"
#include "peripherals/CPeripheralDeviceLink.h"
#include "peripherals/CPeripheralLinkRequests.h"
#include "peripherals/PeripheralLink.h"
#include "peripherals/PeripheralLinkCommands.h"
#include "platform/devices.h"
#include "platform/kernel.h"
#include "sim/MultiplexerModel.h"
#include "sim/PulsedProbeModel.h"
#include "sim/SimulatedDsp.h"

namespace acqtest {

// A measured flux within five standard deviations of the noise.
constexpr double kFluxTolerance = 5 * kNoiseHz / kProtonRatio;

// How far a wait or a call of the tests may step the ticks: beyond the
// longest path of the trigger system (a timer of 40 s, the start-up's
// budgets of 20 s).
constexpr plat::tick_t kStepLimit = plat::ms_to_ticks(60000);

class AcqThreadTest : public AcqBoardTest {
 protected:
  void SetUp() override {
    using namespace NV3318;
    ASSERT_NO_FATAL_FAILURE(BootAcquisitionBoard());
    m_ticks.emplace();
    ASSERT_EQ(0, CurrentProbeNmrPathBrokenNode->SetAttribute(Value, false));
    SetKnownFieldSettings();
    TriggerParmsTriggerInContinuousNode->SetAttribute(Value, false);
    // Every status condition and event of an earlier test is gone.
    CSCPIStatus::Open(CSCPIStatus::DeviceRecord(), CServiceRequestTarget(),
                      CMessageAvailableSource(), nullptr);

    m_linkBefore = InstallPeripheralDeviceLink(&PeripheralDeviceLinkOverI2c());
    PeripheralLinkRestoreInitialState();
    board().peripherals().clear();
    std::string why;
    sim::MultiplexerConfig multiplexer;
    multiplexer.ports = 3;
    multiplexer.identifier = MultiplexerIdentifier();
    ASSERT_TRUE(
        board().peripherals().plug({}, std::make_shared<sim::MultiplexerModel>(multiplexer), &why))
        << why;
    ASSERT_TRUE(board().peripherals().plug(
        {1}, std::make_shared<sim::PulsedProbeModel>(sim::proton_probe_config(1111)), &why))
        << why;
    PlugMore();
    Stepped([] { CNV3318Peripheral::InitCNV3318Peripheral(); }, "peripherals");

    board().dsp().set_field(kField);
    board().dsp().set_gyro_ratio(kProtonRatio);
    board().dsp().set_noise(kNoiseHz);
    AcqResultStore.Clear();
  }

  void TearDown() override {
    using namespace NV3318;
    if (!m_ticks) m_ticks.emplace();  // a set-up that failed early
    Stepped([] { CNV3318HostAcquisition::Destroy(); }, "destroy");
    AcqResultStore.Clear();
    Stepped([] { CNV3318Peripheral::ShutdownCNV3318Peripheral(); }, "peripherals");
    InstallPeripheralDeviceLink(m_linkBefore);
    PeripheralLinkRestoreInitialState();
    m_ticks.reset();
    EndAcquisitionBoard();
  }

  // The identifier of the multiplexer at the input (0x1B86: the FCA).
  virtual uint16_t MultiplexerIdentifier() const { return sim::MultiplexerConfig{}.identifier; }
  // Devices on the multiplexer's other ports, before the topology is read.
  virtual void PlugMore() {}

  // Start the thread and wait (bounded by the test's own limit: a sanitized
  // build boots slower than the start-up's budgets) until it serves the
  // trigger system.
  void StartAcquisition() {
    using NV3318::CNV3318HostAcquisition;
    CNV3318HostAcquisition::Create();
    CNV3318HostAcquisition::Start();
    uint8_t dspAccepted = 0;
    uint8_t cpldAccepted = 0;
    ASSERT_TRUE(Stepped(
        [&] { return CNV3318HostAcquisition::WaitForDspStarted(20000, dspAccepted, cpldAccepted); },
        "start"));
    EXPECT_EQ(1, dspAccepted);
    EXPECT_EQ(1, cpldAccepted);
    ASSERT_TRUE(Stepped([] { return CNV3318HostAcquisition::WaitForAcqStarted(20000); }, "start"));
  }

  // Route the probe as the channel list's command does, then INITiate
  // (stepped).
  uint32_t Initiate(NV3318::CSCPIStatus* status = nullptr) {
    using namespace NV3318;
    return Stepped(
        [status] {
          EXPECT_EQ(0, CNV3318Peripheral::RouteToChannel({ProbeChannel()}));
          return CNV3318HostAcquisition::InitiateTrigger(status, {ProbeChannel()}, 0.0);
        },
        "initiate");
  }

  // The reader's record (waited for while initiated) holds one result of
  // the field on the probe's channel (stepped).
  void ExpectOneResultOfTheField() {
    Stepped([this] { ExpectOneResultOfTheFieldNow(); }, "reader");
  }

  // The same on the calling thread: for a reader that the test runs on a
  // SteppedCall of its own while it steps.
  void ExpectOneResultOfTheFieldNow() {
    using NV3318::CNV3318HostAcquisition;
    uint32_t count = 0;
    ASSERT_EQ(0u, CNV3318HostAcquisition::GetResultCount(count));
    ASSERT_EQ(1u, count);
    double flux = 0.0;
    ASSERT_EQ(0u, CNV3318HostAcquisition::GetFlux(0, flux));
    EXPECT_NEAR(kField, flux, kFluxTolerance);
    NV3318::CNV3318Channel channel;
    ASSERT_EQ(0u, CNV3318HostAcquisition::GetChannel(0, channel));
    EXPECT_EQ("1/1/1", channel.GetText());
    CNV3318HostAcquisition::ReleaseResults();
  }

  // From the board's boot to the tear-down.
  std::optional<plat::test_clock::ManualTicks> m_ticks;
  NV3318::CPeripheralDeviceLink* m_linkBefore = nullptr;

 public:
  // The probe on port 1 of the multiplexer on the bus's port 1.
  static NV3318::CNV3318Channel ProbeChannel() {
    const uint8_t path[2] = {1, 1};
    return NV3318::CNV3318Channel(path, 2);
  }

  // Runs a call of the parser side on a kernel thread of its own and steps
  // the ticks until it has returned, at most `limit` ticks on (0: it returns
  // without a tick passing); its result. A call that does not return fails
  // the test, with the trigger system's state.
  template <class Call>
  static auto Stepped(Call call, const char* name, plat::tick_t limit = kStepLimit)
      -> decltype(call()) {
    using Result = decltype(call());
    if constexpr (std::is_void_v<Result>) {
      const bool returned = nvtest::RunStepped(call, limit, name);
      EXPECT_TRUE(returned) << name << " did not return within " << limit << " ticks; " << State();
    } else {
      Result result{};
      const bool returned = nvtest::RunStepped([&] { result = call(); }, limit, name);
      EXPECT_TRUE(returned) << name << " did not return within " << limit << " ticks; " << State();
      return result;
    }
  }

  // Steps the ticks from deadline to deadline until the condition holds, at
  // most kStepLimit ticks on; a condition that does not come fails the test
  // with the trigger system's state (at once when nothing timed waits).
  template <class Condition>
  static void WaitUntil(Condition condition) {
    EXPECT_TRUE(nvtest::StepUntil(condition, kStepLimit))
        << "the condition did not come within " << kStepLimit << " ticks; " << State();
  }

  // The trigger system went back to idle.
  static void WaitIdle() {
    WaitUntil([] { return NV3318::CNV3318HostAcquisition::Initiated() == 0; });
  }

  // What a failed wait reports.
  static std::string State() {
    using NV3318::CNV3318HostAcquisition;
    return "tick " + std::to_string(plat::now_ticks()) + ", initiated " +
           std::to_string(CNV3318HostAcquisition::Initiated()) + ", OPERation condition " +
           std::to_string(Condition(NV3318::kSetOperation)) + ", last acquisition error " +
           std::to_string(CNV3318HostAcquisition::LastAcquisitionError()) + ", DSP running " +
           std::to_string(CNV3318HostAcquisition::DspRunning());
  }

  // The device-wide registers of one set.
  static uint16_t Condition(uint32_t set) {
    using NV3318::CSCPIStatus;
    return CSCPIStatus::ReadCondition(CSCPIStatus::DeviceRecord(), set);
  }
  static uint16_t Event(uint32_t set) {
    using NV3318::CSCPIStatus;
    return CSCPIStatus::ReadEvent(CSCPIStatus::DeviceRecord(), set);
  }

  // The request the DSP took last.
  uint32_t LastRequest() { return board().dsp().last_request_id(); }
};

}  // namespace acqtest
