// tests/peripherals/peripheral_services_test.cpp - the peripherals'
// services to the SCPI command processor on the simulated board: the scan
// list and channels as the processor sees them, the device objects through
// the processor's interface (its names mapped onto the device classes'),
// the routed device read back, a device handed out staying usable while
// another thread clears the registry, camera head values, and the memory
// access by channel.

#include <gtest/gtest.h>

#include "RegistryFixture.h"
#include "peripherals/CNV3318PeripheralServices.h"

namespace {

using namespace registry_test;
using NV3318::CNV3318PeripheralServices;
using NV3318::CPeripheralDevice;

class PeripheralServices : public RegistryOnSimulatedBoard {
 protected:
  void SetUp() override {
    RegistryOnSimulatedBoard::SetUp();
    if (HasFatalFailure()) return;
    PlugMultiplexerWithProbeAndCamera();
    StartPeripherals();
  }
  CNV3318PeripheralServices m_services;
};

TEST_F(PeripheralServices, ScanListAndChannelsOfTheLastScan) {
  ASSERT_EQ(m_services.RetrieveTopology(), 0);
  std::vector<NV3318::sScanListEntry> entries;
  m_services.GetScanList(entries);
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].channel.GetText(), "1");
  EXPECT_EQ(entries[0].deviceType, NV3318::kDeviceMultiplexer);
  EXPECT_EQ(entries[0].childCount, 3);
  EXPECT_FALSE(entries[0].measuring);
  EXPECT_EQ(entries[2].channel.GetText(), "1/3");
  EXPECT_EQ(entries[2].deviceType, NV3318::kDeviceCamera);
  EXPECT_EQ(entries[2].serialNumber, 6060u);
  EXPECT_TRUE(entries[5].measuring);
  std::vector<CNV3318Channel> channels;
  m_services.GetProbeChannels(channels);
  ASSERT_EQ(channels.size(), 5u);
  EXPECT_EQ(channels[0].GetText(), "1/1");
}

TEST_F(PeripheralServices, DevicesThroughTheProcessorsInterface) {
  CPeripheralDevice* probe = m_services.FindByChannel(Channel({1, 1}));
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(m_services.FindByChannel(Channel({1, 1})), probe) << "one adapter per object";
  EXPECT_EQ(m_services.FindByChannel(Channel({1, 2})), nullptr);
  EXPECT_FALSE(probe->IsInitialized());
  ASSERT_EQ(m_services.RouteToChannel({Channel({1, 1})}), 0);
  EXPECT_TRUE(probe->IsInitialized());
  EXPECT_EQ(probe->GetDeviceType(), NV3318::kDeviceProbe);
  EXPECT_EQ(probe->GetSerialNumber(), 1111u);
  EXPECT_DOUBLE_EQ(probe->GetMinFreq(), 4.2e6);
  EXPECT_DOUBLE_EQ(probe->GetMaxFreq(), 127.7e6);
  EXPECT_DOUBLE_EQ(probe->GetGyroRatio(), 42.577478e6);
  bool series = false;
  EXPECT_TRUE(probe->GetHallStatus(series));
  EXPECT_TRUE(series) << "the default probe has the newer Hall interface";
  uint16_t a = 0, b = 0, c = 0, d = 0;
  EXPECT_EQ(probe->ReadRawHall(a, b, c, d), 0);

  CPeripheralDevice* current = nullptr;
  ASSERT_EQ(m_services.GetCurrentProbePath(current), 0);
  EXPECT_EQ(current, probe);
  CNV3318Channel channel;
  m_services.GetChannel(channel, current);
  EXPECT_EQ(channel.GetText(), "1/1");

  CPeripheralDevice* multiplexer = m_services.FindByChannel(Channel({1}));
  ASSERT_NE(multiplexer, nullptr);
  EXPECT_FALSE(multiplexer->IsMeasuring());
  EXPECT_FALSE(multiplexer->GetHallStatus(series));
  EXPECT_EQ(multiplexer->ReadRawHall(a, b, c, d), 48);
  EXPECT_EQ(multiplexer->GetGyroRatio(), 0.0);
}

TEST_F(PeripheralServices, DeviceHandedOutSurvivesAClearingElsewhere) {
  CPeripheralDevice* head = m_services.FindByChannel(Channel({1, 3, 2}));
  ASSERT_NE(head, nullptr);
  // The settings store clears the registry directly, not through the
  // processor's services: the processor's device stays usable.
  NV3318::CNV3318Peripheral::ClearPeripherals();
  EXPECT_EQ(head->GetSerialNumber(), 6060u);
  EXPECT_EQ(head->GetDeviceType(), NV3318::kDeviceProbe);
  // The processor's own retrieval ends the validity of what it was given.
  ASSERT_EQ(m_services.RetrieveTopology(), 0);
  EXPECT_NE(m_services.FindByChannel(Channel({1, 3, 2})), nullptr);
}

TEST_F(PeripheralServices, CameraHeadValues) {
  CPeripheralDevice* camera = m_services.FindByChannel(Channel({1, 3}));
  ASSERT_NE(camera, nullptr);
  std::vector<uint32_t> values;
  ASSERT_EQ(m_services.GetHeadValues(camera, values), 0);
  EXPECT_EQ(values, (std::vector<uint32_t>{1000001u, 1000002u, 1000003u}));
  EXPECT_EQ(m_services.SetHeadValues(camera, {1, 2}), 48) << "one value per head";
  ASSERT_EQ(m_services.SetHeadValues(camera, {7, 8, 9}), 0);
  ASSERT_EQ(m_services.GetHeadValues(camera, values), 0);
  EXPECT_EQ(values, (std::vector<uint32_t>{7, 8, 9}));
  CPeripheralDevice* probe = m_services.FindByChannel(Channel({1, 1}));
  EXPECT_EQ(m_services.GetHeadValues(probe, values), 48) << "not a camera";
  EXPECT_TRUE(values.empty());
}

TEST_F(PeripheralServices, MemoryByChannel) {
  std::vector<uint8_t> block;
  ASSERT_EQ(m_services.ReadMemory(block, Channel({1, 1}), 0x0201, 1111, 0, 512), 0);
  ASSERT_GE(block.size(), 16u);
  EXPECT_EQ(m_services.ReadMemory(block, Channel({1, 1}), 0x0201, 1111, 0, 0), 48)
      << "a chunk size of 0";
  EXPECT_EQ(m_services.WriteMemory({1, 2, 3}, Channel({1, 1}), 0x0201, 1111, 0xFFFE, 512), 48)
      << "past the last address";
  EXPECT_EQ(m_services.WriteMemory({}, Channel({1, 1}), 0x0201, 1111, 0, 512), 0);
}

}  // namespace
