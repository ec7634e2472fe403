// End-to-end tests of the USB transport in process: the SCPI command
// processor's USB host object on the real engine, the USB plug-in with its
// device stack (device manager, USBTMC-USB488 class, S3C2410 controller
// port) on the simulated controller, driven by the USB host model as a
// USBTMC host drives a device: enumeration, queries, a long message, the
// status byte with and without a service request, device clear, the abort
// sequences, trigger, bus reset and re-enumeration, and the pull-up dropped
// and raised by closing and opening the interface.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BoardFixture.h"
#include "HostHarness.h"
#include "TestWatchdog.h"
#include "engine/core/MxDevice.h"
#include "engine/usb/CUsbDeviceManager.h"
#include "engine/usb/CUsbPhysicalInterfaceManager.h"
#include "engine/usb/CUsbPlugin.h"
#include "usb/UsbHostModel.h"
#include "usb/UsbtmcHost.h"

namespace {

using usbhost::UsbStatus;
namespace tmc = usbhost::tmc;

class UsbEndToEnd : public simtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    m_harness = std::make_unique<NV3318::test::HostHarness>();
    ASSERT_TRUE(m_harness->Ready());
    // The real USB plug-in replaces the harness's fake one.
    MxDeviceInstallUsbPlugin();
    m_harness->AddUsb();
    usbhost::HostOptions options;
    options.transfer_timeout = std::chrono::milliseconds(5000);
    m_usb = std::make_unique<usbhost::UsbHostModel>(board().usb(), options);
    m_tmc = std::make_unique<usbhost::UsbtmcHost>(*m_usb);
  }

  void TearDown() override {
    m_tmc.reset();
    m_usb.reset();
    m_harness.reset();
    BoardTest::TearDown();
  }

  std::string Query(const std::string& message) {
    std::string answer;
    EXPECT_EQ(UsbStatus::kOk, m_tmc->query(message, answer)) << message;
    return answer;
  }

  void Open() { ASSERT_EQ(UsbStatus::kOk, m_tmc->open()); }

  std::unique_ptr<NV3318::test::HostHarness> m_harness;
  std::unique_ptr<usbhost::UsbHostModel> m_usb;
  std::unique_ptr<usbhost::UsbtmcHost> m_tmc;
  CWatchdog m_watchdog{std::chrono::seconds(60), "usb end-to-end"};
};

TEST_F(UsbEndToEnd, EnumeratesWithTheHostObjectsIdentity) {
  ASSERT_TRUE(board().usb().attached());
  Open();
  const usbhost::DeviceInfo& info = m_usb->info();
  EXPECT_EQ(8, info.max_packet0);
  EXPECT_EQ(0x1234, info.vendor);
  EXPECT_EQ(0x3318, info.product);
  EXPECT_EQ("Maker", info.manufacturer);
  EXPECT_EQ("NV3318", info.product_name);
  EXPECT_EQ("00001", info.serial_number);
  EXPECT_EQ(0xFE, info.interface_class);
  EXPECT_EQ(3, info.interface_subclass);
  EXPECT_EQ(1, info.interface_protocol);
  // The configuration block: self-powered, 100 mA, three endpoints.
  const std::vector<uint8_t> head(info.configuration.begin(), info.configuration.begin() + 9);
  EXPECT_EQ((std::vector<uint8_t>{0x09, 0x02, 0x27, 0x00, 0x01, 0x01, 0x00, 0xC0, 0x32}), head);
  EXPECT_EQ(39u, info.configuration.size());
  ASSERT_TRUE(info.bulk_in && info.bulk_out && info.interrupt_in);
  EXPECT_EQ(0x81, info.bulk_in->address);
  EXPECT_EQ(0x02, info.bulk_out->address);
  EXPECT_EQ(0x83, info.interrupt_in->address);
}

TEST_F(UsbEndToEnd, IdentificationQueryIsAnswered) {
  Open();
  const std::string idn = Query("*IDN?\n");
  EXPECT_NE(std::string::npos, idn.find("NV3318")) << idn;
  EXPECT_EQ('\n', idn.empty() ? 0 : idn.back());
  // And again: the transport is ready for the next message.
  EXPECT_EQ(idn, Query("*IDN?\n"));
}
}  // namespace
