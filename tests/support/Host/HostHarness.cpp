// HostHarness.cpp - the SCPI command processor in process on the fake bus.
//
// Context: test thread. Depends on the engine (fake plug-ins), the parser,
// the host objects and the fakes.
#include "HostHarness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "CFakePhysicalInterfaceFactory.h"
#include "engine/core/MxDevice.h"

namespace NV3318::test {

HostHarness::HostHarness() {
  if (!m_tree.Loaded()) return;
  InstallFakePlugins();
  if (MxDeviceInitializeEngine() != 0 || MxDeviceCreateVxi11Plugin() != 0) return;
  m_parser = std::make_unique<CNV3318HostParser>(acquisition, peripherals, system);
  if (!m_parser->StartThread()) return;
  m_ethernet = std::make_unique<CNV3318HostEthernet>(*m_parser, &StartupStatusSet(), acquisition);
  m_ready = m_ethernet->IsValid();
}

HostHarness::~HostHarness() {
  m_usb.reset();
  m_ethernet.reset();
  if (m_usbPlugin) MxDeviceDestroyUsbPlugin();
  m_parser.reset();
  MxDeviceShutdownEngine();
}

CFakePhysicalInterface& HostHarness::EthernetBus() {
  return *CFakePlugin::Factory(kMxPluginVxi11)->Interface(CNV3318HostEthernet::kInterfaceNumber);
}

CNV3318HostUsb& HostHarness::AddUsb() {
  if (!m_usb) {
    EXPECT_EQ(0, MxDeviceCreateUsbPlugin());
    m_usbPlugin = true;
    sUsbIdentity identity;
    identity.vendorId = 0x1234;
    identity.productId = 0x3318;
    identity.manufacturer = "Maker";
    identity.product = "NV3318";
    identity.serialNumber = "00001";
    m_usb = std::make_unique<CNV3318HostUsb>(*m_parser, &StartupStatusSet(), acquisition, identity);
    EXPECT_TRUE(m_usb->IsValid());
  }
  return *m_usb;
}

CFakePhysicalInterface& HostHarness::UsbBus() {
  return *CFakePlugin::Factory(kMxPluginUsb)->Interface(CNV3318HostUsb::kInterfaceNumber);
}

void HostHarness::RemoveEthernet() { m_ethernet.reset(); }

bool HostHarness::Send(CFakePhysicalInterface& bus, const std::string& message) {
  // The bound stops a hang; a message of several MiB goes through the
  // engine's 4 KiB input buffer in a thousand hand-offs (under a second for
  // 4 MiB in the TSan build): ample room at 10 s per MiB.
  const uint32_t bound = kWaitMs + 10000u * static_cast<uint32_t>(message.size() / (1u << 20));
  return bus.WriteWaiting(message, true, bound) == message.size();
}

std::string HostHarness::Read(CFakePhysicalInterface& bus, uint32_t maxBytes) {
  const CFakePhysicalInterface::SRead read = bus.ReadWaiting(maxBytes, kWaitMs);
  if (!read.complete) bus.AbandonRead();
  return read.bytes;
}

std::string HostHarness::Exchange(CFakePhysicalInterface& bus, const std::string& message) {
  if (!Send(bus, message)) return "<not taken>";
  return Read(bus);
}

bool HostHarness::WaitForMessagesEnded(size_t count) {
  // The parser counts a message once the host's CompleteMessage is done;
  // nothing signals it, so the wait looks at the count (bounded).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (MessagesEnded() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

size_t HostHarness::MessagesEnded() const {
  return m_parser ? static_cast<size_t>(m_parser->MessagesCompleted()) : 0;
}

std::vector<int16_t> HostHarness::TakeErrors(CNV3318CommandHost& host) {
  std::vector<int16_t> codes;
  for (;;) {
    const eSCPIErrorEvent error = CSCPIStatus::PopError(host.GetStatusRecord());
    if (error == 0) break;
    codes.push_back(SCPIErrorTable[error].code);
  }
  return codes;
}

}  // namespace NV3318::test
