// tests/peripherals/PeripheralLinkSim_test.cpp - the link and its requests
// against the simulated peripheral controller of the board (modelled from
// the controller's description, not from this code): the topology of a
// multiplexer holding a probe and a camera, routing to the probe behind it
// and reading the route back, the noisy line, and a probe initialised by
// its device class through the firmware's device link.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ChannelPath.h"
#include "VocabularyTree.h"
#include "board_sim_fixture.h"
#include "parameters/BoundParameterNodes.h"
#include "peripherals/CNV3318PulsedProbe.h"
#include "peripherals/CPeripheralLinkRequests.h"
#include "peripherals/PeripheralLink.h"
#include "peripherals/PeripheralLinkCommands.h"
#include "sim/MultiplexerModel.h"
#include "sim/PulsedCameraModel.h"
#include "sim/PulsedProbeModel.h"

namespace {

using namespace NV3318;

using nvtest::Path;

// Flattens the list into one string, so a single comparison checks the record count, order, paths,
// types and serial numbers. A type 2 device with serial 1111 at path 1 becomes "[1 t2 1111]"; the
// empty path has no text, which leaves the space right after the bracket in "[ t2 1001]".
std::string Describe(const std::vector<sTopologyRecord>& list) {
  std::string text;
  for (const sTopologyRecord& r : list) {
    text += "[" + r.path.GetText() + " t" + std::to_string(r.deviceType) + " " +
            std::to_string(r.serialNumber) + "]";
  }
  return text;
}

class LinkOnSimulatedController : public board_test::SimBoardTest {
 protected:
  // The base fixture comes first because the link drives the simulated board. The link keeps its
  // state outside the fixture, so it is put back to its initial state here and again in TearDown;
  // the reset with wait then leaves the bus clock at its highest level.
  void SetUp() override {
    SimBoardTest::SetUp();
    PeripheralLinkInit();
    PeripheralLinkRestoreInitialState();
    PeripheralLinkReset(true);
  }
  void TearDown() override {
    PeripheralLinkRestoreInitialState();
    SimBoardTest::TearDown();
  }
  // Replaces the default probe by a small tree. The multiplexer goes in at the empty path before
  // the probe and camera, whose paths {1} and {3} are ports on it. An ASSERT_TRUE that fails
  // returns from this helper and hands its reason over through why.
  void PlugMultiplexerWithProbeAndCamera() {
    sim::PeripheralController& c = board().peripherals();
    c.clear();
    std::string why;
    sim::MultiplexerConfig mux;
    // Three ports are needed for the camera at port 3, and the topology test expects the same
    // number back as portCount.
    mux.ports = 3;
    ASSERT_TRUE(c.plug({}, std::make_shared<sim::MultiplexerModel>(mux), &why)) << why;
    ASSERT_TRUE(
        c.plug({1}, std::make_shared<sim::PulsedProbeModel>(sim::proton_probe_config(1111)), &why))
        << why;
    ASSERT_TRUE(
        c.plug({3}, std::make_shared<sim::PulsedCameraModel>(sim::camera_config(6060, 3)), &why))
        << why;
  }
};

// Nothing is plugged here: the board starts with one probe connected directly, so its record has
// the empty path and the path state is 1. With the multiplexer in front the next test expects 3.
TEST_F(LinkOnSimulatedController, DefaultProbeIsTheWholeTopology) {
  std::vector<sTopologyRecord> list;
  ASSERT_EQ(PeripheralLinkReadTopology(list), 0);
  EXPECT_EQ(Describe(list), "[ t2 1001]");
  uint32_t state = 0;
  ASSERT_EQ(PeripheralLinkReadPathState(state), 0);
  EXPECT_EQ(state, 1u);
}

TEST_F(LinkOnSimulatedController, MultiplexerWithProbeAndCamera) {
  PlugMultiplexerWithProbeAndCamera();
  uint32_t state = 0;
  ASSERT_EQ(PeripheralLinkReadPathState(state), 0);
  EXPECT_EQ(state, 3u);
  uint32_t change = 0;
  ASSERT_EQ(PeripheralLinkReadTopologyStatus(change), 0);
  EXPECT_NE(change, 0u) << "the plug set the change latch";

  std::vector<sTopologyRecord> list;
  ASSERT_EQ(PeripheralLinkReadTopology(list), 0);
  // The multiplexer comes first and its devices follow in port order. The routing test relies on
  // this order when it takes list[1] as the probe.
  EXPECT_EQ(Describe(list), "[ t3 3001][1 t2 1111][3 t6 6060]");
  EXPECT_EQ(list[0].portCount, 3);
}

TEST_F(LinkOnSimulatedController, RouteToTheProbeBehindTheMultiplexerAndReadItBack) {
  PlugMultiplexerWithProbeAndCamera();
  std::vector<sTopologyRecord> list;
  ASSERT_EQ(PeripheralLinkReadTopology(list), 0);
  ASSERT_EQ(list.size(), 3u);
  // This is a reference into list, so list must not be refilled or resized while probe is in use.
  // The size check above guarantees that index 1 exists.
  const sTopologyRecord& probe = list[1];
  // The controller compares the identifier and serial number with the device at the path, so both
  // are taken from the topology record just read.
  ASSERT_EQ(PeripheralLinkSelectPath(probe.path, static_cast<uint16_t>(probe.deviceId),
                                     probe.serialNumber),
            0);
  CNV3318Channel routed;
  uint16_t id = 0;
  uint32_t serial = 0;
  ASSERT_EQ(PeripheralLinkGetCurrentPath(routed, id, serial), 0);
  EXPECT_EQ(routed.GetText(), "1");
  EXPECT_EQ(id, probe.deviceId);
  EXPECT_EQ(serial, 1111u);
  uint16_t value = 0;
  uint8_t port = 0;
  // The port is a second view of the same route: path "1" goes through port 1. The content of
  // value is not checked.
  ASSERT_EQ(PeripheralLinkReadPortInfo(value, port), 0);
  EXPECT_EQ(port, 1);

  // The wrong identity at a path is refused by the controller.
  EXPECT_EQ(PeripheralLinkSelectPath(Path({1}), 0x0201, 9999), 30);
  // The empty path with identifier and serial 0 opens every route.
  EXPECT_EQ(PeripheralLinkSelectPath(Path({}), 0, 0), 0);
}

TEST_F(LinkOnSimulatedController, NoisyLineSlowsTheClockAndTheReadsStillSucceed) {
  // The corrupted reads must cost two clock steps, from high through middle to low, yet stay
  // within the read attempts so the topology still arrives. The good frames that follow are too
  // few to raise the clock again.
  board().peripherals().corrupt_reads(0, 2);
  std::vector<sTopologyRecord> list;
  ASSERT_EQ(PeripheralLinkReadTopology(list), 0);
  EXPECT_EQ(Describe(list), "[ t2 1001]");
  EXPECT_EQ(PeripheralLinkGetBusClock(), kLinkClockLow);
}

TEST_F(LinkOnSimulatedController, ProbeClassInitialisesThroughTheDeviceLink) {
  // Declared first, the tree is destroyed last and so outlives the binding, the identity and the
  // probe that follow.
  nvtest::ScopedVocabularyTree tree;
  ASSERT_EQ(0, BindParameterNodes());
  // Installing returns the link that was in place before; it is kept and put back at the end so
  // that later tests do not inherit this one.
  CPeripheralDeviceLink* before = InstallPeripheralDeviceLink(&PeripheralDeviceLinkOverI2c());
  std::vector<sTopologyRecord> list;
  ASSERT_EQ(PeripheralLinkReadTopology(list), 0);
  ASSERT_EQ(list.size(), 1u);
  // The identity is copied field by field from what the controller reported, narrowing presence
  // and deviceId to 16 bits, so the probe class starts from a record that really came over the
  // link.
  sDeviceIdentity identity;
  identity.presence = static_cast<uint16_t>(list[0].presence);
  identity.deviceType = list[0].deviceType;
  identity.deviceId = static_cast<uint16_t>(list[0].deviceId);
  identity.serialNumber = list[0].serialNumber;
  identity.capability = list[0].dataWord;
  CNV3318PulsedProbe probe(Path({1}), identity);
  EXPECT_EQ(probe.Init(), 0);
  EXPECT_TRUE(probe.IsInitialised());
  // Checks just that Init left a usable, non-empty frequency range, without tying the test to
  // particular limits.
  EXPECT_GT(probe.GetMaxFreq(), probe.GetMinFreq());
  InstallPeripheralDeviceLink(before);
}

}  // namespace
