// HostHarness.h - test support: the SCPI command processor in process, as it
// runs in the instrument: the parser thread, the host objects on the real
// message-exchange engine with the fake bus, the factory parameter tree, and
// fakes of the acquisition, peripherals and system.
//
// The Ethernet host is created at once (the fake VXI-11 plug-in, interface
// 0); AddUsb adds the USB host on the fake USB plug-in. A test acts as the
// bus controller of each: Send writes a program message (waiting for the
// device to take it), Read reads one response (waiting for it), Exchange
// does both. Every wait is bounded (kWaitMs); a wait that runs out leaves an
// incomplete result for the test to see.
//
// Context: test thread; the parser and the engine's observer threads run
// behind it. Depends on: CNV3318HostParser, CNV3318HostEthernet,
// CNV3318HostUsb, the engine fakes, the Host fakes, ScopedFactoryTree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CFakeAcquisitionServices.h"
#include "CFakePeripheralServices.h"
#include "CFakePhysicalInterface.h"
#include "CFakeSystemServices.h"
#include "Host/CNV3318HostEthernet.h"
#include "Host/CNV3318HostParser.h"
#include "Host/CNV3318HostUsb.h"
#include "ScopedFactoryTree.h"

namespace NV3318::test {

class HostHarness {
 public:
  static constexpr uint32_t kWaitMs = 10000;

  HostHarness();
  ~HostHarness();
  HostHarness(const HostHarness&) = delete;
  HostHarness& operator=(const HostHarness&) = delete;

  // Everything came up (tree, engine, parser, Ethernet host).
  bool Ready() const { return m_ready; }

  CNV3318HostParser& Parser() { return *m_parser; }
  CNV3318HostEthernet& Ethernet() { return *m_ethernet; }
  CFakePhysicalInterface& EthernetBus();
  // Creates the USB host (once) and returns its bus.
  CNV3318HostUsb& AddUsb();
  CFakePhysicalInterface& UsbBus();
  // Destroys the Ethernet host (the module switched off); null afterwards.
  void RemoveEthernet();
  CNV3318HostEthernet* EthernetOrNull() { return m_ethernet.get(); }

  // A program message with END; true when the device took all of it.
  bool Send(CFakePhysicalInterface& bus, const std::string& message);
  // One whole response (up to END); empty when none came in time.
  std::string Read(CFakePhysicalInterface& bus, uint32_t maxBytes = 1u << 20);
  std::string Exchange(CFakePhysicalInterface& bus, const std::string& message);
  // Waits until `count` program messages in all have ended (the host's
  // CompleteMessage done).
  bool WaitForMessagesEnded(size_t count);
  size_t MessagesEnded() const;
  // The codes of every error queued for the host, oldest first (the queue
  // is emptied).
  std::vector<int16_t> TakeErrors(CNV3318CommandHost& host);

  CFakeAcquisitionServices acquisition;
  CFakePeripheralServices peripherals;
  CFakeSystemServices system;

 private:
  ScopedFactoryTree m_tree;
  std::unique_ptr<CNV3318HostParser> m_parser;
  std::unique_ptr<CNV3318HostEthernet> m_ethernet;
  std::unique_ptr<CNV3318HostUsb> m_usb;
  bool m_ready = false;
  bool m_usbPlugin = false;
};

}  // namespace NV3318::test
