// system_main.cpp - start-up, the wait for a shut-down request, shut-down.
//
// Context: the main thread. The services given to the parser live here for
// the whole run: the acquisition's, the peripherals' and the system's own.
// Depends on: see the header.
#include "system/system_main.h"

#include <cstdint>
#include <new>

#include "Host/CNV3318HostParser.h"
#include "Host/acquisition/CNV3318AcquisitionServices.h"
#include "Host/acquisition/CNV3318HostAcquisition.h"
#include "engine/core/MxDevice.h"
#include "engine/usb/CUsbPlugin.h"
#include "engine/vxi11/CVxi11Plugin.h"
#include "parameters/BoundParameterNodes.h"
#include "platform/bootloader.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/process.h"
#include "peripherals/CNV3318Peripheral.h"
#include "peripherals/CNV3318PeripheralServices.h"
#include "peripherals/CPeripheralLinkRequests.h"
#include "system/CNV3318SystemServices.h"
#include "system/system_log.h"
#include "system/system_modules.h"
#include "system/system_network.h"
#include "system/system_settings.h"
#include "system/system_shutdown.h"

namespace {

// Start-up budgets: the DSP program's start, then the trigger system's.
constexpr uint16_t kDspStartBudgetMs = 10000;
constexpr uint16_t kAcqStartBudgetMs = 500;
// OPERation:BIT12 bit 0, device-wide: the DSP did not start.
constexpr uint32_t kDspStartEvent = 64;

// The boot-conditions word as the boot loader's service entry gives it
// (request 3); 0 (power-on) when the boot loader has no service entry.
uint32_t GetBootConditions() {
  const auto entry = reinterpret_cast<plat::boot_service_fn>(
      plat::virtual_vector_read(plat::virtual_vector_address(plat::kSlotServiceEntry)));
  uint32_t word = plat::kBootPowerOn;
  if (entry != nullptr) entry(plat::kBootRequestConditions, reinterpret_cast<uintptr_t>(&word));
  return word;
}

const char* BootConditionsText(uint32_t word) {
  switch (word) {
    case plat::kBootPowerOn: return "power-on";
    case plat::kBootAfterReset: return "reset";
    case plat::kBootAfterWatchdog: return "watchdog reset";
    case plat::kBootFactorySettings: return "start from factory settings";
    default: return "unknown";
  }
}

void OnTerminationSignal(int /*signal*/) { RequestShutdown(kShutdownProcessEnd); }

}  // namespace

int RunInstrument(const sStartupOptions& /*options*/) {
  // A signal during start-up is carried out once start-up is complete.
  plat::process::watch_termination_signals(&OnTerminationSignal);

  // 1.
  SystemLog("Starting main thread; id = %d\n", static_cast<int>(plat::thread_self()));
  // 2. The keep-alive thread comes with the power subsystem.
  // 3.
  const uint32_t bootConditions = GetBootConditions();
  SystemLog("Boot conditions: %s\n", BootConditionsText(bootConditions));
  // 4.
  if (plat::fs::mount("", "/romfs", "romfs") != 0 ||
      plat::fs::mount("onboard/0", "/yaffs", "yaffs") != 0) {
    SystemLog("The file systems cannot be mounted\n");
    plat::process::stop_watching_termination_signals();
    return 1;
  }
  // 5.
  if (bootConditions == plat::kBootFactorySettings) RemoveLastPowerOffSettings();
  // 6. Neither settings file usable: the board would end in its panic
  // routine; here the process ends.
  if (LoadStartupSettings() != 0) {
    SystemLog("No usable settings file: %s is missing or unfit\n", kFactorySettingsPath);
    plat::fs::umount("/yaffs");
    plat::fs::umount("/romfs");
    plat::process::stop_watching_termination_signals();
    return 1;
  }
  // 7. The peripherals: the device objects talk through the controller's
  // link requests; the start-up resets the controller, starts the topology
  // monitor, reads the topology and loads the probe parameter file. Its
  // result is not examined.
  NV3318::InstallPeripheralDeviceLink(&NV3318::PeripheralDeviceLinkOverI2c());
  NV3318::CNV3318Peripheral::InitCNV3318Peripheral();
  static NV3318::CNV3318PeripheralServices peripherals;
  // 8. The power-down monitor comes with the power subsystem.
  // 9. An exception that ends the acquisition's flows asks for a restart.
  NV3318::CNV3318HostAcquisition::Create();
  NV3318::CNV3318HostAcquisition::SetShutdownRequest(&RequestShutdown);
  SystemLog("Starting the Acquisition module.\n");
  NV3318::CNV3318HostAcquisition::Start();
  // 10. A DSP that did not start, or whose program or logic version was not
  // accepted, is reported through the start-up status set.
  uint8_t dspVersionAccepted = 0;
  uint8_t cpldVersionAccepted = 0;
  const bool dspStarted = NV3318::CNV3318HostAcquisition::WaitForDspStarted(
      kDspStartBudgetMs, dspVersionAccepted, cpldVersionAccepted);
  NV3318::CSCPIStatus::SetCondition(NV3318::StartupStatusSet(),
      kDspStartEvent, !(dspStarted && dspVersionAccepted != 0 && cpldVersionAccepted != 0), false);
  // 11. The board ends in its panic routine when the trigger system is not
  // served in time; here the process ends.
  if (!NV3318::CNV3318HostAcquisition::WaitForAcqStarted(kAcqStartBudgetMs)) {
    SystemLog("The acquisition did not start within %u ms; the log:\n", kAcqStartBudgetMs);
    DumpLogToConsole();
    NV3318::CNV3318HostAcquisition::Destroy();
    plat::fs::umount("/yaffs");
    plat::fs::umount("/romfs");
    plat::process::stop_watching_termination_signals();
    return 1;
  }
  static NV3318::CNV3318AcquisitionServices acquisition;
  static NV3318::CNV3318SystemServices system;
  SetModuleAcquisitionServices(&acquisition);

  // 12.
  SystemLog("Starting the SCPI parser.\n");
  auto* parser = new NV3318::CNV3318HostParser(acquisition, peripherals, system);
  parser->StartThread();
  HostIfScpiParserObjectNode->SetAttribute(Value, static_cast<void*>(parser));
  SystemLog("SCPI parser started.\n");
  // 13. The plug-in makers are installed before any plug-in is created.
  SystemLog("Starting the MX-Device Engine.\n");
  MxDeviceInstallVxi11Plugin();
  MxDeviceInstallUsbPlugin();
  MxDeviceInitializeEngine();
  // 14.
  UpdateUsbScpiModule(CommParmsUsbtmcEnabledNode, 0, nullptr);
  // 15.
  HostIfCommunicationEthernetActiveNode->SetAttribute(Value, false);
  HostIfCommunicationNbnsActiveNode->SetAttribute(Value, false);
  // 16. Subscriptions in their order.
  CommParmsEthernetEnabledNode->Subscribe(&OnEthernetEnabledChanged, nullptr);
  HostIfCommunicationEthernetActiveNode->Subscribe(&OnEthernetActiveChanged, nullptr);
  CommParmsUsbtmcEnabledNode->Subscribe(&UpdateUsbScpiModule, nullptr);
  CommParmsVxi11EnabledNode->Subscribe(&UpdateTcpIpScpiModule, nullptr);
  CommParmsNbnsEnabledNode->Subscribe(&UpdateNbns, nullptr);
  CommParmsEthernetIdNode->Subscribe(&UpdateNbns, nullptr);
  CommParmsEthernetDomainNode->Subscribe(&UpdateNbns, nullptr);
  // 17.
  StartNetworkThread();
  // 18.
  const uint32_t reason = WaitForShutdownRequest();

  // Shut-down. 1. The settings file.
  if (reason == 0 || reason == 2 || reason == 5) {
    SaveLastPowerOffSettings();
  } else if (reason == 1 || reason == 4) {
    RemoveLastPowerOffSettings();
  }
  // The network thread must not bring the interface back up.
  StopNetworkThread();
  // 3.
  CommParmsUsbtmcEnabledNode->SetAttribute(Value, false);
  // 4.
  HostIfCommunicationEthernetActiveNode->SetAttribute(Value, false);
  // The parser and the engine are taken down before the file systems, so
  // that no command finds them gone.
  HostIfScpiParserObjectNode->SetAttribute(Value, static_cast<void*>(nullptr));
  delete parser;
  MxDeviceShutdownEngine();
  SetModuleAcquisitionServices(nullptr);
  NV3318::CNV3318HostAcquisition::Destroy();
  // 2.
  plat::fs::umount("/yaffs");
  plat::fs::umount("/romfs");
  plat::process::stop_watching_termination_signals();

  // 5. Power action.
  switch (reason) {
    case 0:
    case 1:
      plat::power_action(plat::PowerAction::kPowerOff);
      break;
    case 2:
    case 3:
    case 4:
      plat::power_action(plat::PowerAction::kReset);
      break;
    case 5:
      plat::power_action(plat::PowerAction::kUpgradeMode);
      break;
    case kShutdownProcessEnd:
      SystemLog("Stopped.\n");
      return 0;
    default:
      break;
  }
  // 6. A power action that returned, or an unknown reason.
  SystemLog("Shut-down reason %u has no power action\n", reason);
  return 1;
}
