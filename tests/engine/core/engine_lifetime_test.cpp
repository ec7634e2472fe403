// engine_lifetime_test.cpp - concurrency: the engine's service objects,
// devices and physical interfaces going away while other threads still work
// with them. An application thread creates and releases devices while the
// engine is shut down and brought up again; a plug-in is destroyed (bus event
// 52 from its own thread) or broadcasts an event to its interfaces while the
// application releases the device on it; a controller waits in a write while
// the application gives the interface back.
// Nothing may be used after it was freed, and every physical interface goes
// back to the plug-in that made it. Run it under AddressSanitizer and
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "EngineTestSupport.h"

namespace {

constexpr uint32_t kEngineCycles = 2000;
constexpr uint32_t kPluginRounds = 500;

using EngineLifetime = EngineTest;

uint32_t IgnoreEvent(uint32_t, uint32_t, void*, void*) { return 0; }

// Creates, opens and registers a VXI-11 device on interface 0; null when the
// engine or the plug-in is down.
CMxDeviceInterface* EnableDevice(uint32_t* status) {
  SMxPluginDescriptor descriptor;
  descriptor.pluginId = kMxPluginVxi11;
  CMxDeviceInterface* object =
      MxDeviceCreateInterface(kMxApplicationVersion, &descriptor, 0, status);
  if (object == nullptr) return nullptr;
  CTcpIpDevice::SDeviceSettings settings;
  object->Open(&settings, status);
  object->RegisterEventCallback(kMxCategoryBusEvents, &IgnoreEvent, nullptr, status);
  return object;
}

// Both threads leave the barrier together.
void MeetAt(std::atomic<int>& barrier) {
  barrier.fetch_add(1);
  while (barrier.load() < 2) std::this_thread::yield();
}

// The registry and the device table are taken down under threads that are
// inside a device creation or destruction.
TEST_F(EngineLifetime, DevicesComeAndGoWhileTheEngineCycles) {
  CWatchdog watchdog(std::chrono::seconds(120), "engine test");
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> enabled{0};
  std::atomic<uint32_t> refusedReleases{0};
  std::thread application([&] {
    while (!stop.load()) {
      uint32_t status = 0;
      CMxDeviceInterface* object = EnableDevice(&status);
      if (object == nullptr) continue;
      enabled.fetch_add(1);
      status = 0;
      MxDeviceReleaseInterface(object, &status);
      if (status != 0) refusedReleases.fetch_add(1);
    }
  });
  // The engine is up (SetUp): let the application get going first.
  while (enabled.load() == 0) std::this_thread::yield();
  for (uint32_t cycle = 0; cycle < kEngineCycles; ++cycle) {
    MxDeviceShutdownEngine();
    if (MxDeviceInitializeEngine() != 0 || MxDeviceCreateVxi11Plugin() != 0) {
      ADD_FAILURE() << "the engine did not come up again in cycle " << cycle;
      break;
    }
  }
  stop.store(true);
  application.join();
  EXPECT_EQ(0u, refusedReleases.load()) << "an interface object could not be released";
  EXPECT_EQ(0u, Vxi11()->LiveInterfaces()) << "an interface never went back to its plug-in";
}

// The plug-in's bus event 52 is inside the device while the application's
// release drops the last reference to it.
TEST_F(EngineLifetime, PluginGoneRacesTheApplicationsRelease) {
  CWatchdog watchdog(std::chrono::seconds(120), "engine test");
  for (uint32_t round = 0; round < kPluginRounds; ++round) {
    uint32_t status = 0;
    CMxDeviceInterface* object = EnableDevice(&status);
    ASSERT_NE(nullptr, object);
    ASSERT_EQ(0u, status);
    std::atomic<int> barrier{0};
    std::thread plugin([&] {
      MeetAt(barrier);
      MxDeviceDestroyVxi11Plugin();
    });
    MeetAt(barrier);
    MxDeviceReleaseInterface(object, &status);
    plugin.join();
    EXPECT_EQ(0u, status);
    ASSERT_EQ(0, MxDeviceCreateVxi11Plugin());
  }
}

// The plug-in's broadcast (bus event 53 on every interface, as when the
// VXI-11 listener ends) reaches an interface while the application's release
// gives that interface back to the plug-in, which deletes it.
TEST_F(EngineLifetime, BroadcastRacesTheApplicationsRelease) {
  CWatchdog watchdog(std::chrono::seconds(120), "engine test");
  for (uint32_t round = 0; round < kPluginRounds; ++round) {
    uint32_t status = 0;
    CMxDeviceInterface* object = EnableDevice(&status);
    ASSERT_NE(nullptr, object);
    ASSERT_EQ(0u, status);
    std::atomic<int> barrier{0};
    std::thread plugin([&] {
      MeetAt(barrier);
      MxDeviceBroadcastVxi11Event(kMxBusOtherFailure);
    });
    MeetAt(barrier);
    MxDeviceReleaseInterface(object, &status);
    plugin.join();
    EXPECT_EQ(0u, status);
    EXPECT_EQ(0u, Vxi11()->LiveInterfaces()) << "an interface never went back to its plug-in";
  }
}

// A controller's write waits for the device to take its bytes (no receive is
// armed) when the application gives the interface back, as when a command
// ends its own host: the write gives up with nothing taken at once, not at
// its bound (far past the watchdog's) and not on a freed interface, and the
// interface goes back to the plug-in once the write has left it.
TEST_F(EngineLifetime, ReleaseEndsAControllersWaitingWrite) {
  CWatchdog watchdog(std::chrono::seconds(120), "engine test");
  uint32_t status = 0;
  CMxDeviceInterface* object = EnableDevice(&status);
  ASSERT_NE(nullptr, object);
  ASSERT_EQ(0u, status);
  CFakePhysicalInterface* bus = Vxi11()->Interface(0);
  ASSERT_NE(nullptr, bus);
  std::atomic<uint32_t> taken{~0u};
  std::thread controller([&] { taken.store(bus->WriteWaiting("*IDN?\n", true, 600000)); });
  auto writing = [&] {
    const std::vector<std::string> calls = bus->Calls();
    return std::any_of(calls.begin(), calls.end(), [](const std::string& call) {
      return call.rfind("bus:write-waiting", 0) == 0;
    });
  };
  while (!writing()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  MxDeviceReleaseInterface(object, &status);
  EXPECT_EQ(0u, status);
  controller.join();
  EXPECT_EQ(0u, taken.load());
  EXPECT_EQ(0u, Vxi11()->LiveInterfaces()) << "the interface never went back to its plug-in";
}

// A controller's call still keeps the interface when the application gives
// it back and the plug-in ends right after, as when a command switches its
// own interface off: the plug-in's factory, and the interface with it, end
// only once the call has let go, so the call's last steps on the interface
// (and its let-go on the factory) touch nothing freed.
TEST_F(EngineLifetime, PluginEndWaitsForACallThatKeepsItsInterface) {
  CWatchdog watchdog(std::chrono::seconds(120), "engine test");
  uint32_t status = 0;
  CMxDeviceInterface* object = EnableDevice(&status);
  ASSERT_NE(nullptr, object);
  ASSERT_EQ(0u, status);
  CFakePhysicalInterfaceFactory* factory = Vxi11();
  CFakePhysicalInterface* bus = factory->Interface(0);
  ASSERT_NE(nullptr, bus);
  ASSERT_TRUE(factory->Keep(bus));  // the controller's call
  std::atomic<bool> ended{false};
  std::thread application([&] {
    uint32_t released = 0;
    MxDeviceReleaseInterface(object, &released);
    EXPECT_EQ(0u, released);
    MxDeviceDestroyVxi11Plugin();
    ended.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(ended.load()) << "the plug-in ended under a call that keeps its interface";
  EXPECT_FALSE(bus->Calls().empty()) << "the kept interface is still there";
  factory->Unkeep(bus);
  application.join();
  EXPECT_TRUE(ended.load());
  ASSERT_EQ(0, MxDeviceCreateVxi11Plugin());
}

}  // namespace
