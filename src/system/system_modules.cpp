// system_modules.cpp - the TCP/IP SCPI module routine and the subscriber of
// the interface's active flag.
//
// Context and locks: see the header.
// Depends on: BoundParameterNodes, CNV3318HostParser, CNV3318HostEthernet,
// engine/core/MxDevice.h, system_log.
#include "system/system_modules.h"

#include <atomic>
#include <cstdio>
#include <new>
#include <string>

#include "Host/CNV3318HostEthernet.h"
#include "Host/CNV3318HostParser.h"
#include "Host/CNV3318HostUsb.h"
#include "Host/CSCPIStatus.h"
#include "engine/core/MxDevice.h"
#include "netnames/nbns.h"
#include "parameters/BoundParameterNodes.h"
#include "platform/kernel.h"
#include "platform/lock_hold.h"
#include "platform/netif.h"
#include "system/system_log.h"
#include "system/system_network.h"

namespace {

std::atomic<NV3318::CAcquisitionServices*> g_acquisition{nullptr};
// Set once shut-down has begun; read by the routines under their mutex.
std::atomic<bool> g_shuttingDown{false};

plat::Mutex& ModuleMutex() {
  static plat::Mutex mutex;
  return mutex;
}

void* ReadPointer(CParameterNode* node) {
  void* value = nullptr;
  if (node == nullptr || node->GetAttribute(Value, value) != 0) return nullptr;
  return value;
}

plat::Mutex& UsbModuleMutex() {
  static plat::Mutex mutex;
  return mutex;
}

plat::Mutex& NbnsModuleMutex() {
  static plat::Mutex mutex;
  return mutex;
}

constexpr const char* kNbnsComment = "Varnholt NV3318";
// A server started by UpdateNbns exists (running, or ended on its own);
// under NbnsModuleMutex().
bool g_nbnsStarted = false;

NV3318::CNV3318HostParser* Parser() {
  return static_cast<NV3318::CNV3318HostParser*>(ReadPointer(HostIfScpiParserObjectNode));
}

}  // namespace

void SetModuleAcquisitionServices(NV3318::CAcquisitionServices* acquisition) {
  g_acquisition.store(acquisition);
}

void UpdateTcpIpScpiModule(CParameterNode* node, int32_t event, void* /*context*/) {
  if (event != 0 || node == nullptr || node != CommParmsVxi11EnabledNode) return;

  // A command of a message being executed: the module may hold the host of
  // that very message, so the decision waits for the message's end.
  NV3318::CNV3318HostParser* parser = Parser();
  if (parser != nullptr &&
      parser->DeferToMessageEnd([node] { UpdateTcpIpScpiModule(node, 0, nullptr); })) {
    return;
  }

  plat::ScopedHold<plat::Mutex> hold(ModuleMutex());
  const bool wanted =
      BoundBool(HostIfCommunicationEthernetActiveNode) && BoundBool(CommParmsVxi11EnabledNode);
  auto* current =
      static_cast<NV3318::CNV3318HostEthernet*>(ReadPointer(HostIfCommunicationVxi11ObjectNode));
  NV3318::CNV3318HostEthernet* next = current;

  if (!wanted && current != nullptr) {
    SystemLog("Stopping TCP/IP SCPI module.\n");
    delete current;
    // The node names no host from here on, before the plug-in goes.
    HostIfCommunicationVxi11ObjectNode->SetAttribute(Value, static_cast<void*>(nullptr));
    MxDeviceDestroyVxi11Plugin();
    next = nullptr;
  } else if (wanted && current == nullptr && !g_shuttingDown.load()) {
    NV3318::CAcquisitionServices* acquisition = g_acquisition.load();
    if (parser != nullptr && acquisition != nullptr) {
      SystemLog("Starting the TCP/IP SCPI module\n");
      MxDeviceCreateVxi11Plugin();
      // A host object whose engine set-up failed is kept all the same: its
      // own state records the failure.
      next = new (std::nothrow)
          NV3318::CNV3318HostEthernet(*parser, &NV3318::StartupStatusSet(), *acquisition);
      if (next == nullptr) MxDeviceDestroyVxi11Plugin();
      if (next != nullptr && next->IsValid()) {
        // The line a user copies the VISA resource string from.
        char address[16];
        ServingAddress(address);
        SystemLog("Serving VXI-11 on %s (TCPIP::%s::INSTR)\n", address, address);
      }
    }
  }
  HostIfCommunicationVxi11ObjectNode->SetAttribute(Value, static_cast<void*>(next));
}

void UpdateUsbScpiModule(CParameterNode* node, int32_t event, void* /*context*/) {
  if (event != 0 || node == nullptr || node != CommParmsUsbtmcEnabledNode) return;

  // "SYST:COMM:USBT OFF" sent over USB would delete the host of the very
  // message that runs: the decision waits for the message's end.
  NV3318::CNV3318HostParser* parser = Parser();
  if (parser != nullptr &&
      parser->DeferToMessageEnd([node] { UpdateUsbScpiModule(node, 0, nullptr); })) {
    return;
  }

  plat::ScopedHold<plat::Mutex> hold(UsbModuleMutex());
  const bool wanted = BoundBool(CommParmsUsbtmcEnabledNode);
  auto* current =
      static_cast<NV3318::CNV3318HostUsb*>(ReadPointer(HostIfCommunicationUsbtmcObjectNode));
  NV3318::CNV3318HostUsb* next = current;

  if (!wanted && current != nullptr) {
    SystemLog("Stopping USB SCPI module.\n");
    delete current;
    // The node names no host from here on, before the plug-in goes.
    HostIfCommunicationUsbtmcObjectNode->SetAttribute(Value, static_cast<void*>(nullptr));
    MxDeviceDestroyUsbPlugin();
    next = nullptr;
  } else if (wanted && current == nullptr && !g_shuttingDown.load()) {
    NV3318::CAcquisitionServices* acquisition = g_acquisition.load();
    if (parser != nullptr && acquisition != nullptr) {
      SystemLog("Starting the USB SCPI module\n");
      MxDeviceCreateUsbPlugin();
      char serial[16];
      std::snprintf(serial, sizeof serial, "%07d", static_cast<int>(BoundInt(SystemSerialNoNode)));
      NV3318::sUsbIdentity identity;
      identity.vendorId = static_cast<uint16_t>(BoundInt(SystemUsbVendorIdNode) & 0xFFFF);
      identity.productId = static_cast<uint16_t>(BoundInt(SystemUsbProductIdNode) & 0xFFFF);
      identity.release = static_cast<uint16_t>(BoundInt(SystemUsbVersionBcdNode) & 0xFFFF);
      identity.manufacturer = BoundString(SystemManufacturerNode);
      identity.product = BoundString(SystemModelNode);
      identity.serialNumber = serial;
      identity.maxPower = 50;
      identity.selfPowered = true;
      // A host object whose engine set-up failed is kept all the same.
      next = new (std::nothrow)
          NV3318::CNV3318HostUsb(*parser, &NV3318::StartupStatusSet(), *acquisition, identity);
      if (next == nullptr) MxDeviceDestroyUsbPlugin();
    }
  }
  HostIfCommunicationUsbtmcObjectNode->SetAttribute(Value, static_cast<void*>(next));
}

void OnEthernetActiveChanged(CParameterNode* node, int32_t event, void* /*context*/) {
  if (event != 0 || node == nullptr || node != HostIfCommunicationEthernetActiveNode) return;
  UpdateTcpIpScpiModule(CommParmsVxi11EnabledNode, 0, nullptr);
  UpdateNbns(CommParmsEthernetDomainNode, 0, nullptr);
}

void UpdateNbns(CParameterNode* /*node*/, int32_t /*event*/, void* /*context*/) {
  plat::ScopedHold<plat::Mutex> hold(NbnsModuleMutex());
  // After a refused name the server runs with "nbns_active" false: it is
  // stopped all the same.
  if (g_nbnsStarted) {
    SystemLog("Stopping NBNS...\n");
    nbns_stop();
    g_nbnsStarted = false;
    HostIfCommunicationNbnsActiveNode->SetAttribute(Value, false);
  }
  if (g_shuttingDown.load() || !BoundBool(HostIfCommunicationEthernetActiveNode) ||
      !BoundBool(CommParmsNbnsEnabledNode)) {
    return;
  }
  const std::string host = BoundString(CommParmsEthernetIdNode);
  const std::string domain = BoundString(CommParmsEthernetDomainNode);
  SystemLog("Starting NBNS: host = %s, domain = %s, comment = %s\n", host.c_str(), domain.c_str(),
            kNbnsComment);
  // In eth0 mode the server takes its address and mask from the
  // interface's record; in loopback mode it serves the loopback address.
  nbns_config config;
  if (plat::netif::mode() == plat::netif::Mode::kEth0) {
    config.read_interface_record = [](uint8_t* record, size_t size) {
      return CopyInterfaceRecord(record, size);
    };
  }
  nbns_configure(config);
  const uint8_t result = nbns_start(host.c_str(), domain.c_str(), kNbnsComment);
  g_nbnsStarted = true;
  HostIfCommunicationNbnsActiveNode->SetAttribute(Value, result == 0);
}

void SetModulesShuttingDown(bool shuttingDown) {
  g_shuttingDown.store(shuttingDown);
  nbns_skip_start_wait(shuttingDown);
  if (shuttingDown) BeginNetworkStop();
}

void OnEthernetEnabledChanged(CParameterNode* node, int32_t event, void* /*context*/) {
  if (event != 0 || node == nullptr || node != CommParmsEthernetEnabledNode) return;
  StartNetworkThread();
}
