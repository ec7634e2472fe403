// system_modules_test.cpp - the TCP/IP SCPI module routine on the engine's
// fake bus: the module runs exactly while the interface is active and
// VXI-11 is enabled (plug-in and host object together), a restarted module
// answers, "SYST:COMM:VXI11 OFF" sent to the module's own host stops it after
// that message without touching the freed host, and two threads switching
// the enable node never leave two modules or a stale one; the USB SCPI
// module follows "comm_parms/usbtmc/enabled" alone.
#include "system/system_modules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <thread>

#include "CFakeAcquisitionServices.h"
#include "CFakePeripheralServices.h"
#include "CFakePhysicalInterfaceFactory.h"
#include "CFakeSystemServices.h"
#include "Host/CNV3318HostEthernet.h"
#include "Host/CNV3318HostParser.h"
#include "Host/CNV3318HostUsb.h"
#include "ScopedFactoryTree.h"
#include "TestWatchdog.h"
#include "engine/core/MxDevice.h"
#include "parameters/BoundParameterNodes.h"

namespace NV3318::test {
namespace {

constexpr uint32_t kWaitMs = 10000;

void* Vxi11Object() {
  void* value = nullptr;
  HostIfCommunicationVxi11ObjectNode->GetAttribute(Value, value);
  return value;
}

bool PluginUp() { return CFakePlugin::Factory(kMxPluginVxi11) != nullptr; }

class ModuleRoutines : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_tree.Loaded());
    InstallFakePlugins();
    ASSERT_EQ(0, MxDeviceInitializeEngine());
    m_parser = std::make_unique<CNV3318HostParser>(m_acquisition, m_peripherals, m_system);
    ASSERT_TRUE(m_parser->StartThread());
    HostIfScpiParserObjectNode->SetAttribute(Value, static_cast<void*>(m_parser.get()));
    SetModuleAcquisitionServices(&m_acquisition);
    HostIfCommunicationEthernetActiveNode->SetAttribute(Value, false);
    // The NetBIOS name server is not part of these cases.
    CommParmsNbnsEnabledNode->SetAttribute(Value, false);
    HostIfCommunicationEthernetActiveNode->Subscribe(&OnEthernetActiveChanged, nullptr);
    CommParmsVxi11EnabledNode->Subscribe(&UpdateTcpIpScpiModule, nullptr);
  }

  void TearDown() override {
    if (HostIfCommunicationEthernetActiveNode != nullptr) {
      HostIfCommunicationEthernetActiveNode->SetAttribute(Value, false);
      EXPECT_EQ(nullptr, Vxi11Object());
      EXPECT_FALSE(PluginUp());
      HostIfScpiParserObjectNode->SetAttribute(Value, static_cast<void*>(nullptr));
    }
    SetModuleAcquisitionServices(nullptr);
    m_parser.reset();
    MxDeviceShutdownEngine();
  }

  static void SetActive(bool value) {
    HostIfCommunicationEthernetActiveNode->SetAttribute(Value, value);
  }
  static void SetEnabled(bool value) { CommParmsVxi11EnabledNode->SetAttribute(Value, value); }

  // One query through the running module's bus; empty when none answered.
  static std::string Exchange(const std::string& message) {
    CFakePhysicalInterfaceFactory* factory = CFakePlugin::Factory(kMxPluginVxi11);
    if (factory == nullptr) return "";
    CFakePhysicalInterface* bus = factory->Interface(CNV3318HostEthernet::kInterfaceNumber);
    if (bus == nullptr || bus->WriteWaiting(message, true, kWaitMs) != message.size()) return "";
    const CFakePhysicalInterface::SRead read = bus->ReadWaiting(1u << 16, kWaitMs);
    if (!read.complete) bus->AbandonRead();
    return read.bytes;
  }

  ScopedFactoryTree m_tree;
  CFakeAcquisitionServices m_acquisition;
  CFakePeripheralServices m_peripherals;
  CFakeSystemServices m_system;
  std::unique_ptr<CNV3318HostParser> m_parser;
};

struct sModuleCase {
  const char* name;
  bool active;
  bool enabled;
  bool activeFirst;  // which node is written first
};

void PrintTo(const sModuleCase& row, std::ostream* out) { *out << row.name; }

class ModuleTable : public ModuleRoutines, public ::testing::WithParamInterface<sModuleCase> {};

TEST_P(ModuleTable, ModuleRunsExactlyWhileActiveAndEnabled) {
  const sModuleCase& row = GetParam();
  SetEnabled(false);
  if (row.activeFirst) {
    SetActive(row.active);
    SetEnabled(row.enabled);
  } else {
    SetEnabled(row.enabled);
    SetActive(row.active);
  }
  const bool wanted = row.active && row.enabled;
  EXPECT_EQ(wanted, Vxi11Object() != nullptr);
  EXPECT_EQ(wanted, PluginUp());
  if (wanted) {
    const std::string idn = Exchange("*IDN?");
    ASSERT_FALSE(idn.empty());
    EXPECT_EQ('\n', idn.back());
    // Either node going false stops it.
    if (row.activeFirst) {
      SetEnabled(false);
    } else {
      SetActive(false);
    }
    EXPECT_EQ(nullptr, Vxi11Object());
    EXPECT_FALSE(PluginUp());
  }
}

INSTANTIATE_TEST_SUITE_P(EnableNodes, ModuleTable,
                         ::testing::Values(sModuleCase{"InactiveEnabled", false, true, true},
                                           sModuleCase{"ActiveDisabled", true, false, true},
                                           sModuleCase{"ActiveThenEnabled", true, true, true},
                                           sModuleCase{"EnabledThenActive", true, true, false}),
                         [](const ::testing::TestParamInfo<sModuleCase>& info) {
                           return info.param.name;
                         });

TEST_F(ModuleRoutines, ARestartedModuleAnswersOnItsNewHost) {
  SetEnabled(true);
  SetActive(true);
  void* first = Vxi11Object();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ("0,\"No error\"\n", Exchange("SYST:ERR?"));
  SetEnabled(false);
  SetEnabled(true);
  ASSERT_NE(nullptr, Vxi11Object());
  EXPECT_EQ("0,\"No error\"\n", Exchange("SYST:ERR?"));
}

// The command deletes the host whose message carries it: the stop must wait
// for the end of that message (before, the host was freed under the parser).
TEST_F(ModuleRoutines, SwitchedOffByACommandOfItsOwnHostStopsAfterTheMessage) {
  CWatchdog watchdog(std::chrono::seconds(60), "SwitchedOffByItsOwnHost");
  SetEnabled(true);
  SetActive(true);
  ASSERT_NE(nullptr, Vxi11Object());
  const uint64_t before = m_parser->MessagesCompleted();
  CFakePhysicalInterface* bus =
      CFakePlugin::Factory(kMxPluginVxi11)->Interface(CNV3318HostEthernet::kInterfaceNumber);
  const std::string off = "SYST:COMM:VXI11 OFF";
  ASSERT_EQ(off.size(), bus->WriteWaiting(off, true, kWaitMs));
  // The routine runs in the parser thread after the message: wait for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (Vxi11Object() != nullptr && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(nullptr, Vxi11Object());
  EXPECT_FALSE(PluginUp());
  EXPECT_EQ(before + 1, m_parser->MessagesCompleted());
  bool enabled = true;
  CommParmsVxi11EnabledNode->GetAttribute(Value, enabled);
  EXPECT_FALSE(enabled);
  // The parser serves on: switched on again from outside, the module answers.
  SetEnabled(true);
  EXPECT_EQ("0,\"No error\"\n", Exchange("SYST:ERR?"));
}

TEST_F(ModuleRoutines, TwoThreadsSwitchingTheModuleLeaveOneOrNone) {
  CWatchdog watchdog(std::chrono::seconds(120), "TwoThreadsSwitchingTheModule");
  SetActive(true);
  std::atomic<bool> go{false};
  auto toggler = [&go](int rounds) {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < rounds; ++i) {
      SetEnabled(true);
      SetEnabled(false);
    }
  };
  std::thread a(toggler, 100);
  std::thread b(toggler, 100);
  std::thread c([&go] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 50; ++i) {
      SetActive(false);
      SetActive(true);
    }
  });
  go.store(true);
  a.join();
  b.join();
  c.join();
  // The nodes' last values decide; the module matches them.
  SetEnabled(true);
  SetActive(true);
  ASSERT_NE(nullptr, Vxi11Object());
  EXPECT_TRUE(PluginUp());
  EXPECT_EQ("0,\"No error\"\n", Exchange("SYST:ERR?"));
  SetEnabled(false);
  EXPECT_EQ(nullptr, Vxi11Object());
  EXPECT_FALSE(PluginUp());
}

// ------------------------------------------------------ USB SCPI module --

void* UsbObject() {
  void* value = nullptr;
  HostIfCommunicationUsbtmcObjectNode->GetAttribute(Value, value);
  return value;
}

bool UsbPluginUp() { return CFakePlugin::Factory(kMxPluginUsb) != nullptr; }

class UsbModuleRoutine : public ModuleRoutines {
 protected:
  void SetUp() override {
    ModuleRoutines::SetUp();
    CommParmsUsbtmcEnabledNode->SetAttribute(Value, false);
    CommParmsUsbtmcEnabledNode->Subscribe(&UpdateUsbScpiModule, nullptr);
  }
  void TearDown() override {
    if (CommParmsUsbtmcEnabledNode != nullptr) {
      SetUsb(false);
      EXPECT_EQ(nullptr, UsbObject());
      EXPECT_FALSE(UsbPluginUp());
    }
    ModuleRoutines::TearDown();
  }
  static void SetUsb(bool value) { CommParmsUsbtmcEnabledNode->SetAttribute(Value, value); }
  static std::string UsbExchange(const std::string& message) {
    CFakePhysicalInterfaceFactory* factory = CFakePlugin::Factory(kMxPluginUsb);
    if (factory == nullptr) return "";
    CFakePhysicalInterface* bus = factory->Interface(CNV3318HostUsb::kInterfaceNumber);
    if (bus == nullptr || bus->WriteWaiting(message, true, kWaitMs) != message.size()) return "";
    const CFakePhysicalInterface::SRead read = bus->ReadWaiting(1u << 16, kWaitMs);
    if (!read.complete) bus->AbandonRead();
    return read.bytes;
  }
};

// Ethernet plays no part; the plug-in and the host object come and go
// together, and a module started again answers on its new host.
TEST_F(UsbModuleRoutine, RunsExactlyWhileEnabledWhateverTheEthernet) {
  SetActive(false);
  SetUsb(true);
  void* first = UsbObject();
  ASSERT_NE(nullptr, first);
  EXPECT_TRUE(UsbPluginUp());
  EXPECT_EQ("0,\"No error\"\n", UsbExchange("SYST:ERR?"));
  SetUsb(false);
  EXPECT_EQ(nullptr, UsbObject());
  EXPECT_FALSE(UsbPluginUp());
  SetUsb(true);
  ASSERT_NE(nullptr, UsbObject());
  EXPECT_TRUE(UsbPluginUp());
  EXPECT_EQ("0,\"No error\"\n", UsbExchange("SYST:ERR?"));
}

// Written true twice (no second notification) or called directly while it
// runs (as start-up does): the one module stays.
TEST_F(UsbModuleRoutine, ASecondStartKeepsTheRunningModule) {
  SetUsb(true);
  void* first = UsbObject();
  ASSERT_NE(nullptr, first);
  SetUsb(true);
  UpdateUsbScpiModule(CommParmsUsbtmcEnabledNode, 0, nullptr);
  EXPECT_EQ(first, UsbObject());
  // Other nodes and other events are not acted on.
  UpdateUsbScpiModule(CommParmsVxi11EnabledNode, 0, nullptr);
  UpdateUsbScpiModule(CommParmsUsbtmcEnabledNode, 1, nullptr);
  EXPECT_EQ(first, UsbObject());
}

}  // namespace
}  // namespace NV3318::test
