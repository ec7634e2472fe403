// tests/peripherals/RegistryFixture.h - the peripheral registry on the
// simulated board: the firmware's device link installed, the parameter
// tree bound, the topology monitor reporting its events to the test, and
// scenario helpers that plug devices at the simulated controller.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VocabularyTree.h"
#include "board_sim_fixture.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CParameterNode.h"
#include "peripherals/CNV3318Peripheral.h"
#include "peripherals/CPeripheralLinkRequests.h"
#include "peripherals/PeripheralLink.h"
#include "sim/MultiplexerModel.h"
#include "sim/PulsedCameraModel.h"
#include "sim/PulsedProbeModel.h"

namespace registry_test {

using NV3318::CNV3318Channel;

// Guards EventsSet against the monitor's callback running on another thread. Both variables are
// inline, so all the source files of one test program share a single pair that outlives each test.
inline std::mutex EventsLock;
inline std::vector<uint32_t> EventsSet;

// Handed to the topology monitor as its callback. It drops reports of a condition being cleared,
// so EventsSet holds the set events in order of arrival, repeats included.
inline void RecordCondition(uint32_t event, bool set, bool) {
  if (!set) return;
  std::lock_guard<std::mutex> hold(EventsLock);
  EventsSet.push_back(event);
}

// Returns a copy taken under the lock, so a test can walk the list while further events arrive.
inline std::vector<uint32_t> Events() {
  std::lock_guard<std::mutex> hold(EventsLock);
  return EventsSet;
}

inline CNV3318Channel Channel(std::initializer_list<uint8_t> bytes) {
  const std::vector<uint8_t> b(bytes);
  return CNV3318Channel(b.data(), static_cast<uint8_t>(b.size()));
}

// "path type #index" of every listed object, joined with " | ".
inline std::string Listing() {
  std::string text;
  for (const NV3318::PeripheralRef& device : NV3318::CNV3318Peripheral::GetPeripherals()) {
    if (!text.empty()) text += " | ";
    text += device->GetChannel().GetText() + " t" + std::to_string(device->GetDeviceType()) + " #" +
            std::to_string(device->GetMeasuringIndex());
  }
  return text;
}

// The result is an untyped pointer, so a test must first cast its device to the base class that
// was published (the routing test uses CProbeRatioSource); under multiple inheritance the address
// of another base can differ.
inline void* PublishedObject() {
  void* object = nullptr;
  CurrentProbeObjectNode->GetAttribute(0, object);
  return object;
}

inline bool PathBroken() {
  bool broken = false;
  CurrentProbeNmrPathBrokenNode->GetAttribute(0, broken);
  return broken;
}

class RegistryOnSimulatedBoard : public board_test::SimBoardTest {
 protected:
  void SetUp() override {
    SimBoardTest::SetUp();
    {
      // The list is shared by the whole program, so events left by the previous test have to go
      // before this one starts.
      std::lock_guard<std::mutex> hold(EventsLock);
      EventsSet.clear();
    }
    m_tree = std::make_unique<nvtest::ScopedVocabularyTree>();
    ASSERT_EQ(0, BindParameterNodes());
    // A failed ASSERT leaves just this SetUp, so a derived SetUp has to test HasFatalFailure()
    // before it goes on.
    ASSERT_EQ(0, CurrentProbeNmrPathBrokenNode->SetAttribute(0, false));
    m_linkBefore = NV3318::InstallPeripheralDeviceLink(&NV3318::PeripheralDeviceLinkOverI2c());
    NV3318::PeripheralLinkRestoreInitialState();
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the registry shuts down while its link and the parameter tree are
    // still there, and the board goes last.
    NV3318::CNV3318Peripheral::ShutdownCNV3318Peripheral();
    NV3318::InstallPeripheralDeviceLink(m_linkBefore);
    NV3318::PeripheralLinkRestoreInitialState();
    m_tree.reset();
    SimBoardTest::TearDown();
  }

  // The start-up of the peripherals, with the monitor's events recorded.
  void StartPeripherals() {
    // The callback is handed over before initialisation, so events raised while the peripherals
    // start can reach it.
    NV3318::CNV3318Peripheral::GetTopologyMonitor(&RecordCondition);
    NV3318::CNV3318Peripheral::InitCNV3318Peripheral();
  }

  sim::PeripheralController& controller() { return board().peripherals(); }

  // ASSERT_TRUE returns from Plug alone; the calling test runs on unless it checks for a fatal
  // failure.
  void Plug(const sim::PortPath& at, std::shared_ptr<sim::PeripheralDevice> device) {
    std::string why;
    ASSERT_TRUE(controller().plug(at, std::move(device), &why)) << why;
  }
  static std::shared_ptr<sim::PeripheralDevice> Multiplexer(uint8_t ports,
                                                            uint16_t identifier = 0x0301,
                                                            uint32_t serial = 3001) {
    sim::MultiplexerConfig config;
    config.ports = ports;
    config.identifier = identifier;
    config.serial = serial;
    return std::make_shared<sim::MultiplexerModel>(config);
  }
  static std::shared_ptr<sim::PeripheralDevice> Probe(uint32_t serial, double gyroRatio = 0.0) {
    sim::ProbeConfig config = sim::proton_probe_config(serial);
    // A ratio of 0 normally means "keep the configuration's own value". Serial 4040 is the
    // exception: Probe(1111) keeps the proton ratio, while Probe(4040, 0.0) really gets 0.
    if (gyroRatio != 0.0 || serial == kZeroRatioSerial) config.physical.gyro_ratio = gyroRatio;
    return std::make_shared<sim::PulsedProbeModel>(config);
  }
  static std::shared_ptr<sim::PeripheralDevice> Camera(uint32_t serial, uint8_t heads) {
    return std::make_shared<sim::PulsedCameraModel>(sim::camera_config(serial, heads));
  }

  // A multiplexer with 3 ports: a probe on 1, a camera with three heads on 3.
  void PlugMultiplexerWithProbeAndCamera() {
    controller().clear();
    // The multiplexer goes in first, at the empty path, because ports 1 and 3 exist only behind
    // it.
    Plug({}, Multiplexer(3));
    Plug({1}, Probe(1111));
    Plug({3}, Camera(6060, 3));
  }

  // A probe whose physical information gives a gyromagnetic ratio of 0.
  static constexpr uint32_t kZeroRatioSerial = 4040;

  // Held by pointer so that TearDown can destroy the tree at a chosen point, before the board is
  // torn down.
  std::unique_ptr<nvtest::ScopedVocabularyTree> m_tree;
  NV3318::CPeripheralDeviceLink* m_linkBefore = nullptr;
};

}  // namespace registry_test
