// MxDeviceEngine_test.cpp - engine bring-up, the plug-in registry, interface
// objects and the handle table, and the engine going away under devices that
// are still enabled (plug-in destroyed, whole engine shut down).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "CEchoDevice.h"
#include "EngineTestSupport.h"

namespace {

using Engine = EngineTest;

TEST_F(Engine, RegistryRefusesDuplicatesWrongVersionsAndNullFactories) {
  CFakePhysicalInterfaceFactory factory(7);
  uint32_t status = 0;
  // The fixture's bring-up has already taken this id, so the call is refused as a duplicate. Id 7
  // is free, which leaves the version and the factory as the causes of the next two refusals.
  MxDeviceRegisterPlugin(kMxPluginVxi11, kMxInternalVersion, &factory, &status);
  EXPECT_EQ(kMxPluginAlreadyRegistered, status);
  status = 0;
  MxDeviceRegisterPlugin(7, 0x01050000, &factory, &status);
  EXPECT_EQ(kMxEngineIncompatible, status);
  status = 0;
  MxDeviceRegisterPlugin(7, 0x010600AB, nullptr, &status);
  EXPECT_EQ(kMxNullArgument, status);
  status = 0;
  MxDeviceRegisterPlugin(7, 0x010600AB, &factory, &status);
  EXPECT_EQ(0u, status) << "the lowest version byte is not compared";
  // The registry was given the address of a local object, which is destroyed before TearDown shuts
  // the engine down, so the id is removed while the factory still exists.
  MxDeviceUnregisterPlugin(7);
}

TEST_F(Engine, InterfaceObjectsAcceptApplicationVersionsOneFourAndOneFive) {
  SMxPluginDescriptor descriptor;
  descriptor.pluginId = kMxPluginVxi11;
  // The accepted rows carry 0x00FF and 0x00AB in the low half, so the upper half decides: 0x0104
  // and 0x0105 pass, and one step to either side, 0x0103 and 0x0106, is refused.
  const struct {
    uint32_t version;
    uint32_t status;
  } rows[] = {{0x010400FF, 0},
              {0x010500AB, 0},
              {0x01060000, kMxEngineIncompatible},
              {0x01030000, kMxEngineIncompatible}};
  for (const auto& row : rows) {
    uint32_t status = 0;
    CMxDeviceInterface* object = MxDeviceCreateInterface(row.version, &descriptor, 0, &status);
    EXPECT_EQ(row.status, status) << std::hex << row.version;
    if (object != nullptr) {
      status = 0;
      MxDeviceReleaseInterface(object, &status);
      EXPECT_EQ(0u, status);
    }
  }
  uint32_t status = 0;
  EXPECT_EQ(nullptr, MxDeviceCreateInterface(kMxApplicationVersion, nullptr, 0, &status));
  EXPECT_EQ(kMxNullArgument, status);
  // The address of an int plays a pointer the engine did not hand out. The release has to reject
  // it by its address, since calling a method through it would be undefined.
  int unknown = 0;
  status = 0;
  MxDeviceReleaseInterface(reinterpret_cast<CMxDeviceInterface*>(&unknown), &status);
  EXPECT_EQ(kMxNoDevice, status);
}

TEST_F(Engine, SeventeenthDeviceDoublesTheTable) {
  std::vector<std::unique_ptr<CRawDevice>> devices;
  for (uint32_t i = 0; i < 17; ++i) {
    // Passing false leaves the interface closed: creating the object is enough to occupy a slot.
    devices.push_back(std::make_unique<CRawDevice>(i, false));
    ASSERT_EQ(0u, devices.back()->CreationStatus()) << i;
  }
  // Handles count up from kHandleBase, so the seventeenth device has offset 16, the first one
  // beyond 16 slots. The table then has 32 slots, offsets 0 to 31, and offset 40 below lies
  // outside it.
  EXPECT_EQ(CMxDeviceTable::kHandleBase + 16, devices.back()->Handle());
  EXPECT_EQ(32u, MxDeviceTableSlotCount());
  uint32_t status = 0;
  MxDeviceQueryDetected(CMxDeviceTable::kHandleBase + 40, &status);
  EXPECT_EQ(kMxNoDevice, status) << "a handle outside the table";
  status = 0;
  MxDeviceQueryDetected(-1, &status);
  EXPECT_EQ(kMxNoDevice, status);
}

TEST_F(Engine, InterfaceObjectChecksItsArguments) {
  CRawDevice app;
  uint32_t status = 0;
  app.Object()->EnableAsynchronousEventDispatching(&status);
  ASSERT_EQ(0u, status);
  app.Object()->EnableAsynchronousEventDispatching(&status);
  EXPECT_EQ(kMxDispatchingEnabled, status);
  status = 0;
  app.Object()->RegisterEventCallback(
      16, [](uint32_t, uint32_t, void*, void*) { return 0u; }, nullptr, &status);
  EXPECT_EQ(kMxBadEvent, status);
  // The alignment makes memory + 2 misaligned for certain and memory itself acceptable, so the
  // sizes 6 and 0 in the last two rows are refused for the size alone.
  alignas(4) unsigned char memory[16];
  const struct {
    void* data;
    uint32_t size;
    uint32_t status;
  } rows[] = {{nullptr, 8, kMxBufferInvalid},
              {memory + 2, 8, kMxBufferNotAligned},
              {memory, 6, kMxBufferSizeInvalid},
              {memory, 0, kMxBufferSizeInvalid}};
  for (const auto& row : rows) EXPECT_EQ(row.status, app.SetInput(row.data, row.size));
  status = 0;
  SMxDeviceEvent empty;
  app.Object()->DispatchEvent(&empty, &status);
  EXPECT_EQ(kMxBadEvent, status);
  status = 0;
  app.Object()->EnableRelaxedMode(&status);
  app.Object()->EnableRelaxedMode(&status);
  EXPECT_EQ(kMxRelaxedAlreadyEnabled, status);
}

TEST_F(Engine, OpenTwiceAndOperationsOnAClosedInterfaceAreRefused) {
  CRawDevice app;
  // The constructor of CRawDevice has already opened the interface, so this is the second open.
  EXPECT_EQ(kMxInterfaceAlreadyOpen, app.Open());
  ASSERT_EQ(0u, app.Call(&CMxDeviceInterface::Close));
  EXPECT_EQ(kMxInterfaceNotOpen, app.Call(&CMxDeviceInterface::QueryDetected));
  EXPECT_EQ(0u, app.Open());
  EXPECT_EQ(0u, app.Fake()->HoldCount());
  EXPECT_EQ(0u, app.Fake()->UnbalancedEnables());
}

TEST_F(Engine, UsbDeviceCannotBeEnabledWhileTheUsbPluginIsDown) {
  MxDeviceDestroyUsbPlugin();
  SMxPluginDescriptor descriptor;
  descriptor.pluginId = kMxPluginUsb;
  uint32_t status = 0;
  EXPECT_EQ(nullptr, MxDeviceCreateInterface(kMxApplicationVersion, &descriptor, 0, &status));
  EXPECT_EQ(kMxPluginNotRegistered, status);
  EXPECT_EQ(0x5436Fu, MxDeviceTranslateStatus(status));
  ASSERT_EQ(0, MxDeviceCreateUsbPlugin());
}

TEST_F(Engine, FailedPluginBringUpTakesTheWholeEngineDownUntilReinitialised) {
  // The plug-in is removed first because creating one that is already up is refused without harm
  // to the engine, as the next test shows for VXI-11. Here the failure has to come from the
  // bring-up itself.
  MxDeviceDestroyUsbPlugin();
  CFakePlugin::FailNextCreate(kMxPluginUsb);
  EXPECT_EQ(-1, MxDeviceCreateUsbPlugin());
  CEchoDevice echo;
  EXPECT_NE(0u, echo.Start(0, false)) << "the engine survived a failed plug-in";
  EXPECT_EQ(0u, MxDeviceTableSlotCount());
  // Recovery follows the fixture's order, engine first and then the plug-in. The echo object
  // refused above is started again, so a failed start must leave it usable.
  ASSERT_EQ(0, MxDeviceInitializeEngine());
  ASSERT_EQ(0, MxDeviceCreateVxi11Plugin());
  EXPECT_EQ(0u, echo.Start(0, false));
}

TEST_F(Engine, SecondPluginCreationFailsAndLeavesTheFirstAlone) {
  CEchoDevice echo;
  ASSERT_EQ(0u, echo.Start(0, false));
  EXPECT_EQ(-1, MxDeviceCreateVxi11Plugin());
  EXPECT_TRUE(echo.IsInterfaceAvailable());
  EXPECT_NE(nullptr, Vxi11());
}

// --------------------------------------- the engine goes away under devices ---

class EngineGoesAway : public EngineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EngineGoesAway, PluginDestroyedUnderAnEnabledDeviceIsDetectedAndHarmless) {
  const bool asynchronous = GetParam();
  CEchoDevice echo;
  ASSERT_EQ(0u, echo.Start(0, asynchronous));
  ASSERT_TRUE(echo.IsInterfaceAvailable());
  MxDeviceDestroyVxi11Plugin();
  EXPECT_FALSE(echo.IsInterfaceAvailable());
  // The engine is still up, so the device is known but has lost its interface. After a full
  // shutdown, in the next test, the same query gives kMxDeviceNotEnabled instead.
  EXPECT_EQ(kMxNoInterface, echo.QueryDetected()) << "hardware not found";
  EXPECT_EQ(0u, echo.Disable());
  ASSERT_EQ(0, MxDeviceCreateVxi11Plugin());
  EXPECT_EQ(0u, echo.Start(0, asynchronous));
  // The result 2 is the length of X and the newline. The interface is fetched from the factory
  // again because the plug-in was destroyed and created anew in between.
  EXPECT_EQ(2u, Vxi11()->Interface(0)->Write("X\n", true));
}

TEST_P(EngineGoesAway, ShutdownWithADeviceStillEnabledLeavesItAValidObject) {
  const bool asynchronous = GetParam();
  CEchoDevice echo;
  ASSERT_EQ(0u, echo.Start(0, asynchronous));
  ASSERT_EQ(0, MxDeviceShutdownEngine());
  EXPECT_TRUE(echo.IsEnabled());
  EXPECT_FALSE(echo.IsInterfaceAvailable());
  // The enabled device still holds its interface object, which outlives the engine and counts as
  // one orphan. Disable releases it, and TearDown also expects the count to be 0.
  EXPECT_EQ(1u, MxDeviceOrphanCount());
  // Every operation is refused instead of using a deleted object.
  EXPECT_EQ(kMxDeviceNotEnabled, echo.QueryDetected());
  EXPECT_EQ(kMxDeviceNotEnabled, echo.AcknowledgeOperation());
  EXPECT_EQ(0u, echo.Disable());
  EXPECT_EQ(0u, MxDeviceOrphanCount());
  ASSERT_EQ(0, MxDeviceInitializeEngine());
  ASSERT_EQ(0, MxDeviceCreateVxi11Plugin());
  EXPECT_EQ(0u, echo.Start(0, asynchronous));
}

INSTANTIATE_TEST_SUITE_P(Dispatching, EngineGoesAway, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Observer" : "Synchronous";
                         });

}  // namespace
