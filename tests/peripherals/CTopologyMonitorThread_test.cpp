// tests/peripherals/CTopologyMonitorThread_test.cpp - the topology monitor
// on the simulated board: the input's level changed under the running
// thread (directly on the ADC line, and by plugging and unplugging devices
// at the simulated controller), the status events 67 and 68 it sets, the
// "current_probe/nmr_path_broken" node it writes and the subscribers told.

#include "peripherals/CTopologyMonitorThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "VocabularyTree.h"
#include "board_sim_fixture.h"
#include "board_test_support.h"
#include "parameters/BoundParameterNodes.h"
#include "sim/MultiplexerModel.h"
#include "sim/PulsedProbeModel.h"

namespace {

using namespace NV3318;

// ADC codes in the middle of each band.
constexpr uint16_t kNothing = 1023;
constexpr uint16_t kProbe = 788;
constexpr uint16_t kCamera = 564;
constexpr uint16_t kMultiplexer = 321;

std::mutex g_eventsLock;
std::vector<uint32_t> g_events;  // events set, in order

void RecordMonitorCondition(uint32_t event, bool set, bool defer) {
  EXPECT_TRUE(set);
  EXPECT_FALSE(defer);
  std::lock_guard<std::mutex> hold(g_eventsLock);
  g_events.push_back(event);
}

std::vector<uint32_t> MonitorEvents() {
  std::lock_guard<std::mutex> hold(g_eventsLock);
  return g_events;
}

class TopologyMonitor : public board_test::SimBoardTest {
 protected:
  void SetUp() override {
    SimBoardTest::SetUp();
    {
      std::lock_guard<std::mutex> hold(g_eventsLock);
      g_events.clear();
    }
    m_tree = std::make_unique<nvtest::ScopedVocabularyTree>();
    ASSERT_EQ(0, BindParameterNodes());
    ASSERT_EQ(0, CurrentProbeNmrPathBrokenNode->SetAttribute(0, false));
    CurrentProbeNmrPathBrokenNode->Subscribe(
        [](CParameterNode*, int32_t event, void* context) {
          if (event == 0) static_cast<std::atomic<int>*>(context)->fetch_add(1);
        },
        &m_notified);
  }
  void TearDown() override {
    m_monitor.reset();
    m_tree.reset();
    SimBoardTest::TearDown();
  }

  void Start(uint16_t code) {
    board().set_adc_input(0, code);
    m_monitor = std::make_unique<CTopologyMonitorThread>(&RecordMonitorCondition);
    ASSERT_TRUE(m_monitor->Start());
    Settle();
  }
  // Wait (bounded) until the monitor has taken two samples more: the level
  // set before has been seen and acted on.
  void Settle() {
    const uint64_t seen = m_monitor->GetSamples();
    ASSERT_TRUE(board_test::spin_until([&] { return m_monitor->GetSamples() >= seen + 2; }));
  }
  void Level(uint16_t code) {
    board().set_adc_input(0, code);
    Settle();
  }
  bool Broken() {
    bool value = false;
    CurrentProbeNmrPathBrokenNode->GetAttribute(0, value);
    return value;
  }

  std::unique_ptr<nvtest::ScopedVocabularyTree> m_tree;
  std::unique_ptr<CTopologyMonitorThread> m_monitor;
  std::atomic<int> m_notified{0};
};

struct sChangeCase {
  const char* name;
  uint16_t from;
  uint16_t to;
  std::vector<uint32_t> events;
  bool broken;
};
class MonitorChange : public TopologyMonitor, public ::testing::WithParamInterface<sChangeCase> {};

TEST_P(MonitorChange, ReportsTheChangeOfLevel) {
  const sChangeCase& c = GetParam();
  Start(c.from);
  EXPECT_TRUE(MonitorEvents().empty()) << "the state at start is only the reference";
  Level(c.to);
  EXPECT_EQ(MonitorEvents(), c.events);
  EXPECT_EQ(Broken(), c.broken);
  EXPECT_EQ(m_notified.load(), c.broken ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, MonitorChange,
    ::testing::Values(sChangeCase{"Plugged", kNothing, kProbe, {68}, false},
                      sChangeCase{"CameraPlugged", kNothing, kCamera, {68}, false},
                      sChangeCase{"Unplugged", kProbe, kNothing, {67}, true},
                      sChangeCase{"ProbeToCamera", kProbe, kCamera, {67}, true},
                      sChangeCase{"MultiplexerToCameraIgnored", kMultiplexer, kCamera, {}, false},
                      sChangeCase{"CameraToMultiplexer", kCamera, kMultiplexer, {67}, true},
                      sChangeCase{"Steady", kProbe, kProbe, {}, false},
                      // Below the lowest band counts as nothing connected.
                      sChangeCase{"BelowTheBands", kMultiplexer, 100, {67}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TopologyMonitor, FailedReadIsABrokenPathAndTheNextGoodOneAPlug) {
  Start(kProbe);
  board().set_adc_stuck(true);
  Settle();
  board().set_adc_stuck(false);
  Settle();
  EXPECT_EQ(MonitorEvents(), (std::vector<uint32_t>{67, 68}));
  EXPECT_TRUE(Broken());
}

TEST_F(TopologyMonitor, PlugAndUnplugAtTheControllerWhileItRuns) {
  // The default board has a proton probe on the input.
  Start(board().peripherals().path_state_code());
  ASSERT_EQ(m_monitor->GetPresentState(), 1u);
  for (int round = 0; round < 3; ++round) {
    ASSERT_NE(board().peripherals().unplug({}), nullptr);
    Settle();
    ASSERT_EQ(m_monitor->GetPresentState(), 0u);
    std::string reason;
    ASSERT_TRUE(board().peripherals().plug({}, std::make_shared<sim::MultiplexerModel>(), &reason))
        << reason;
    Settle();
    ASSERT_EQ(m_monitor->GetPresentState(), 3u);
    ASSERT_TRUE(board().peripherals().plug(
        {}, std::make_shared<sim::PulsedProbeModel>(sim::proton_probe_config()), &reason))
        << reason;
    Settle();
  }
  // Each round: unplugged (67), plugged into the empty input (68), and the
  // multiplexer replaced by a probe, 3 to 1 (67).
  EXPECT_EQ(MonitorEvents(), (std::vector<uint32_t>{67, 68, 67, 67, 68, 67, 67, 68, 67}));
  EXPECT_TRUE(Broken());
  EXPECT_EQ(m_notified.load(), 1) << "subscribers are told only when the value changes";
}

}  // namespace
