// Tests of the USB plug-in's interface factory, its physical interfaces and
// the device manager on the simulated controller, without an engine device:
// the descriptor checks, the stack brought up by the first interface and
// down with the last, closing and opening an interface (pull-up dropped and
// raised, the same descriptors enumerated again), requests nobody owns,
// and the counted dispatching holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BoardFixture.h"
#include "TestWatchdog.h"
#include "engine/core/MxDevicePlugin.h"
#include "engine/core/MxDeviceStatus.h"
#include "engine/usb/class/CUsbDeviceManager.h"
#include "engine/usb/class/CUsbPhysicalInterface.h"
#include "engine/usb/class/CUsbPhysicalInterfaceManager.h"
#include "engine/usb/stack/UsbLog.h"
#include "platform/kernel.h"
#include "usb/UsbHostModel.h"

namespace {

using usbhost::UsbStatus;

SMxPluginDescriptor Descriptor(uint32_t pluginId = kMxPluginUsb,
                               uint32_t version = kMxDescriptorVersion) {
  SMxPluginDescriptor d;
  d.pluginId = pluginId;
  d.version = version;
  std::strncpy(d.name, "usb", sizeof d.name - 1);
  return d;
}

CUsbDevice::SDeviceSettings Settings() {
  CUsbDevice::SDeviceSettings s;
  s.vendorId = 0x1234;
  s.productId = 0x3318;
  std::strncpy(s.manufacturer, "Maker", sizeof s.manufacturer - 1);
  std::strncpy(s.product, "NV3318", sizeof s.product - 1);
  std::strncpy(s.serialNumber, "42", sizeof s.serialNumber - 1);
  return s;
}

class UsbPlugin : public simtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    uint32_t status = 0;
    m_manager = std::make_unique<CUsbPhysicalInterfaceManager>(&status);
    ASSERT_EQ(0u, status);
    usbhost::HostOptions options;
    options.transfer_timeout = std::chrono::milliseconds(2000);
    m_usb = std::make_unique<usbhost::UsbHostModel>(board().usb(), options);
  }
  void TearDown() override {
    m_usb.reset();
    m_manager.reset();
    BoardTest::TearDown();
  }

  CUsbPhysicalInterface* Create() {
    const SMxPluginDescriptor d = Descriptor();
    uint32_t status = 0;
    CPhysicalInterface* pi = m_manager->CreateInterface(&d, 0, &status);
    EXPECT_EQ(0u, status);
    return static_cast<CUsbPhysicalInterface*>(pi);
  }
  // Open as the engine does: the open's hold ends with its first enable.
  void Open(CUsbPhysicalInterface* pi, const CUsbDevice::SDeviceSettings& s = Settings()) {
    uint32_t status = 0;
    pi->Open(&s, &status);
    ASSERT_EQ(0u, status);
    pi->EnableEventDispatching(&status);
    ASSERT_EQ(0u, status);
  }

  std::unique_ptr<CUsbPhysicalInterfaceManager> m_manager;
  std::unique_ptr<usbhost::UsbHostModel> m_usb;
  CWatchdog m_watchdog{std::chrono::seconds(60), "usb plug-in"};
};

struct DescriptorCase {
  const char* name;
  uint32_t pluginId;
  uint32_t interfaceNumber;
  uint32_t version;
  uint32_t status;
};
void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.name; }

class UsbPluginDescriptors : public UsbPlugin,
                             public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(UsbPluginDescriptors, AreCheckedInOrder) {
  const DescriptorCase& c = GetParam();
  const SMxPluginDescriptor d = Descriptor(c.pluginId, c.version);
  uint32_t status = 0x12345;
  CPhysicalInterface* pi = m_manager->CreateInterface(&d, c.interfaceNumber, &status);
  EXPECT_EQ(c.status, status);
  EXPECT_EQ(c.status == 0, pi != nullptr);
  EXPECT_EQ(c.status == 0, m_manager->GetDeviceManager() != nullptr);
  if (pi != nullptr) m_manager->ReleaseInterface(pi, &status);
  EXPECT_EQ(nullptr, m_manager->GetDeviceManager());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsbPluginDescriptors,
    ::testing::Values(DescriptorCase{"Accepted", 2, 0, 0x01040000, 0},
                      DescriptorCase{"AnyLowestByte", 2, 0, 0x010400AB, 0},
                      DescriptorCase{"OtherPlugin", 1, 0, 0x01040000, 0x543FF},
                      DescriptorCase{"OtherPluginBeforeNumber", 1, 1, 0x01050000, 0x543FF},
                      DescriptorCase{"InterfaceOne", 2, 1, 0x01040000, 0x54300},
                      DescriptorCase{"NumberBeforeVersion", 2, 1, 0x01050000, 0x54300},
                      DescriptorCase{"NewerVersion", 2, 0, 0x01050000, 0x54364}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbPlugin, StackComesUpWithTheFirstInterfaceAndGoesWithTheLast) {
  CUsbPhysicalInterface* a = Create();
  CUsbDeviceManager* first = m_manager->GetDeviceManager();
  ASSERT_NE(nullptr, first);
  CUsbPhysicalInterface* b = Create();
  EXPECT_EQ(first, m_manager->GetDeviceManager());
  EXPECT_EQ(2u, m_manager->GetInterfaceCount());
  uint32_t status = 0;
  m_manager->ReleaseInterface(a, &status);
  EXPECT_EQ(0u, status);
  EXPECT_EQ(first, m_manager->GetDeviceManager());
  // An interface released twice is not this plug-in's any more.
  m_manager->ReleaseInterface(b, &status);
  EXPECT_EQ(nullptr, m_manager->GetDeviceManager());
  CUsbPhysicalInterface* c = Create();
  EXPECT_NE(nullptr, m_manager->GetDeviceManager());
  m_manager->ReleaseInterface(c, &status);
}

// Closing drops the pull-up; opening again raises it, and the host finds
// the same device (same descriptors and string indices) once more.
TEST_F(UsbPlugin, CloseAndOpenAgainPresentsTheSameDevice) {
  CUsbPhysicalInterface* pi = Create();
  EXPECT_FALSE(board().usb().attached());
  Open(pi);
  EXPECT_TRUE(board().usb().attached());
  ASSERT_EQ(UsbStatus::kOk, m_usb->enumerate());
  const usbhost::DeviceInfo first = m_usb->info();
  EXPECT_EQ("NV3318", first.product_name);

  uint32_t status = 0;
  pi->Close(&status);
  EXPECT_EQ(0u, status);
  EXPECT_FALSE(pi->IsOpen());
  EXPECT_FALSE(board().usb().attached());
  EXPECT_EQ(0u, pi->GetHoldCount());

  Open(pi);
  EXPECT_TRUE(pi->IsOpen());
  EXPECT_TRUE(board().usb().attached());
  ASSERT_EQ(UsbStatus::kOk, m_usb->enumerate());
  EXPECT_EQ(first.device_descriptor, m_usb->info().device_descriptor);
  EXPECT_EQ(first.configuration, m_usb->info().configuration);
  EXPECT_EQ("NV3318", m_usb->info().product_name);
  EXPECT_EQ("Maker", m_usb->info().manufacturer);
  m_manager->ReleaseInterface(pi, &status);
  EXPECT_FALSE(board().usb().attached());
}

TEST_F(UsbPlugin, OpenWithoutEnableKeepsTheDeviceOff) {
  CUsbPhysicalInterface* pi = Create();
  CUsbDevice::SDeviceSettings s = Settings();
  s.enableAtOpen = 0;
  Open(pi, s);
  EXPECT_TRUE(pi->IsOpen());
  EXPECT_FALSE(m_manager->GetDeviceManager()->IsDeviceEnabled());
  EXPECT_FALSE(board().usb().attached());
  uint32_t status = 0;
  pi->Close(&status);
  EXPECT_EQ(0u, status);
  EXPECT_FALSE(pi->IsOpen());
}

// Requests that no active interface class owns, and vendor requests, are
// answered with STALL (USB 2.0 §9.2.7); the device goes on.
TEST_F(UsbPlugin, RequestsNobodyOwnsStall) {
  CUsbPhysicalInterface* pi = Create();
  Open(pi);
  ASSERT_EQ(UsbStatus::kOk, m_usb->enumerate());
  std::vector<uint8_t> data;
  usbhost::SetupPacket vendor{0xC0, 0x01, 0, 0, 4};
  EXPECT_EQ(UsbStatus::kStall, m_usb->control_in(vendor, data));
  usbhost::SetupPacket otherInterface{0xA1, 7, 0, 1, 0x18};  // GET_CAPABILITIES, interface 1
  EXPECT_EQ(UsbStatus::kStall, m_usb->control_in(otherInterface, data));
  usbhost::SetupPacket capabilities{0xA1, 7, 0, 0, 0x18};
  EXPECT_EQ(UsbStatus::kOk, m_usb->control_in(capabilities, data));
  EXPECT_EQ(0x18u, data.size());
  // Unconfigured: the class is not active and its requests stall.
  ASSERT_EQ(UsbStatus::kOk, m_usb->set_configuration(0));
  EXPECT_EQ(UsbStatus::kStall, m_usb->control_in(capabilities, data));
  ASSERT_EQ(UsbStatus::kOk, m_usb->set_configuration(1));
  EXPECT_EQ(UsbStatus::kOk, m_usb->control_in(capabilities, data));
}

// Holds nest: the first stops dispatching, only the last release starts it.
TEST_F(UsbPlugin, DispatchingHoldsNest) {
  CUsbPhysicalInterface* pi = Create();
  Open(pi);
  CUsbController* controller = m_manager->GetDeviceManager()->GetController();
  EXPECT_TRUE(controller->IsEventDispatchingEnabled());
  uint32_t status = 0;
  for (int i = 0; i < 3; ++i) {
    pi->DisableEventDispatching(&status);
    ASSERT_EQ(0u, status);
    EXPECT_FALSE(controller->IsEventDispatchingEnabled());
  }
  EXPECT_EQ(3u, pi->GetHoldCount());
  for (int i = 0; i < 2; ++i) {
    pi->EnableEventDispatching(&status);
    EXPECT_FALSE(controller->IsEventDispatchingEnabled());
  }
  pi->EnableEventDispatching(&status);
  EXPECT_TRUE(controller->IsEventDispatchingEnabled());
  // An enable without a hold changes nothing.
  pi->EnableEventDispatching(&status);
  EXPECT_EQ(0u, m_manager->GetDeviceManager()->GetDispatchHoldCount());
  // Closing ends the holds still outstanding.
  pi->DisableEventDispatching(&status);
  pi->DisableEventDispatching(&status);
  pi->Close(&status);
  EXPECT_EQ(0u, m_manager->GetDeviceManager()->GetDispatchHoldCount());
}

TEST_F(UsbPlugin, NoClassIsAddedToAnEnabledDevice) {
  CUsbPhysicalInterface* pi = Create();
  Open(pi);
  CUsbDeviceManager* dm = m_manager->GetDeviceManager();
  uint32_t status = 0;
  CUsbInterfaceClassIoManager* io =
      dm->AddInterfaceClass(Settings(), pi->GetInterfaceClass()->GetInterfaceAttributes(), &status);
  EXPECT_EQ(0x54311u, status);
  EXPECT_EQ(nullptr, io);
  status = 0;
  dm->EnableDevice(Settings(), &status);
  EXPECT_EQ(0x54311u, status);
}

// A configuration or alternate setting the controller failed to apply (the
// status it hands on is set) deactivates the class and activates none.
TEST_F(UsbPlugin, AFailedChangeActivatesNoClass) {
  CUsbPhysicalInterface* pi = Create();
  Open(pi);
  CUsbDeviceManager* dm = m_manager->GetDeviceManager();
  CUsbInterfaceClassIoManager* io = pi->GetIoManager();
  ASSERT_NE(nullptr, io);
  uint32_t status = 0;
  pi->DisableEventDispatching(&status);  // no pass runs meanwhile
  ASSERT_EQ(0u, status);
  status = kMxDriverFault;
  dm->OnConfigurationChanged(io->GetConfigurationValue(), &status);
  EXPECT_FALSE(io->IsActive()) << "a failed configuration";
  status = 0;
  dm->OnConfigurationChanged(io->GetConfigurationValue(), &status);
  EXPECT_TRUE(io->IsActive()) << "the same configuration applied";
  status = kMxDriverFault;
  dm->OnInterfaceChanged(io->GetConfigurationValue(), io->GetInterfaceNumber(), 0, &status);
  EXPECT_FALSE(io->IsActive()) << "a failed alternate setting";
  status = 0;
  pi->EnableEventDispatching(&status);
  EXPECT_EQ(0u, status);
}

// The stack's exceptions walk the interfaces from the handler thread while
// the engine's threads add and release interfaces (the walk and the queue
// share a lock; run under ThreadSanitizer).
TEST_F(UsbPlugin, ExceptionWalkRacesCreateAndRelease) {
  CUsbPhysicalInterface* keeper = Create();
  COSUsbDevice* osDevice = m_manager->GetDeviceManager()->GetController()->GetOsDevice();
  std::atomic<bool> stop{false};
  std::thread walker([&] {
    while (!stop.load()) {
      for (uint32_t code : {0x54303u, 0x543FFu}) {
        uint32_t status = code;
        m_manager->OnUsbException(osDevice, &status);
        EXPECT_EQ(code, status);  // the status word is left as it was
      }
    }
  });
  for (int i = 0; i < 200; ++i) {
    CUsbPhysicalInterface* pi = Create();
    uint32_t status = 0;
    m_manager->ReleaseInterface(pi, &status);
    EXPECT_EQ(0u, status);
  }
  stop.store(true);
  walker.join();
  EXPECT_EQ(1u, m_manager->GetInterfaceCount());
  uint32_t status = 0;
  m_manager->ReleaseInterface(keeper, &status);
}

// An engine thread aborted by the platform's thread release while it waits
// for a lock of the stack gets kMxDriverFault and leaves nothing behind; its next
// call works.
TEST_F(UsbPlugin, ThreadReleaseAbortsALockWait) {
  const SMxPluginDescriptor d = Descriptor();
  uint32_t status = 0;
  plat::thread_release(plat::thread_self());
  EXPECT_EQ(nullptr, m_manager->CreateInterface(&d, 0, &status));
  EXPECT_EQ(0x543FFu, status);
  EXPECT_EQ(nullptr, m_manager->GetDeviceManager());

  CUsbPhysicalInterface* pi = Create();
  Open(pi);
  plat::thread_release(plat::thread_self());
  status = 0;
  pi->DisableEventDispatching(&status);
  EXPECT_EQ(0x543FFu, status);
  EXPECT_EQ(0u, pi->GetHoldCount());
  EXPECT_TRUE(m_manager->GetDeviceManager()->GetController()->IsEventDispatchingEnabled());
  status = 0;
  m_manager->ReleaseInterface(pi, &status);
  EXPECT_EQ(0u, status);
}

std::string g_console;
void CaptureConsole(const char* text) { g_console += text; }

// A manager without a controller fails the first check of the release of a
// hold: the console names it by its fixed line number, and the release is
// refused.
TEST(UsbDeviceManagerChecks, MissingControllerIsReportedAsLine429) {
  uint32_t status = kMxDriverFault;  // the construction stops before the controller is used
  CUsbDeviceManager manager(nullptr, &status);
  g_console.clear();
  UsbSetLogSink(CaptureConsole);
  status = 0;
  manager.EnableAsynchronousEventDispatching(&status);
  UsbSetLogSink(nullptr);
  EXPECT_EQ(0x543FFu, status);
  EXPECT_EQ(0u, g_console.find("CUsbDeviceManager::EnableAsynchronousEventDispatching ()\n"
                               "  Test failed at line 429\n"))
      << g_console;
}

}  // namespace
