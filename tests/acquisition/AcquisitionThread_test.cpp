// The acquisition thread itself: started on the simulated board with the
// build's DSP program and a proton probe on the peripheral bus (channel
// 1/1), INITiate at 1.5 T (AUTO search without the Hall sensor, IMMediate
// trigger, count 1) hands the reader one result of the field within the
// noise, and the trigger system returns to idle. The DSP's description of
// a camera head stays whole while the parser routes to that head again.
//
// Threads: see AcqThreadFixture.h.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AcqThreadFixture.h"
#include "TestWatchdog.h"
#include "sim/PulsedCameraModel.h"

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
  ASSERT_EQ(0, CNV3318Peripheral::RouteToChannel({Head(2)}));
  std::atomic<bool> done{false};
  std::jthread router([&] {
    while (!done.load()) {
      EXPECT_EQ(0, CNV3318Peripheral::RouteToChannel({Head(2)}));
      plat::delay(1);
    }
  });
  for (int i = 0; i < 10; ++i) {
    const uint64_t before = board().dsp().requests_taken();
    ASSERT_EQ(0u, CNV3318HostAcquisition::InitiateTrigger(nullptr, {Head(2)}, 0.0));
    WaitIdle();
    ASSERT_LT(before, board().dsp().requests_taken());
    const sim::DspProbeInfo probe = board().dsp().probe();
    EXPECT_TRUE(probe.connected);
    EXPECT_EQ(1u, probe.records);
    EXPECT_EQ(std::vector<uint16_t>{2}, probe.channels);
  }
  done = true;
}

}  // namespace
