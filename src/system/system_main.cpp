// system_main.cpp - start-up, the wait for a shut-down request, shut-down.
//
// Context: the main thread. The services given to the parser live here for
// the whole run: the acquisition's, the peripherals' and the system's own.
// Depends on: see the header.
#include "system/system_main.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <new>

#include "Host/CNV3318HostParser.h"
#include "Host/acquisition/CNV3318AcquisitionServices.h"
#include "Host/acquisition/CNV3318HostAcquisition.h"
#include "engine/core/MxDevice.h"
#include "engine/usb/class/CUsbPlugin.h"
#include "engine/vxi11/network/CVxi11Plugin.h"
#include "parameters/BoundParameterNodes.h"
#include "peripherals/CNV3318Peripheral.h"
#include "peripherals/CNV3318PeripheralServices.h"
#include "peripherals/CPeripheralLinkRequests.h"
#include "platform/bootloader.h"
#include "platform/kernel.h"
#include "platform/process.h"
#include "system/CNV3318SystemServices.h"
#include "system/SystemOptions.h"
#include "system/system_files.h"
#include "system/system_log.h"
#include "system/system_modules.h"
#include "system/system_network.h"
#include "system/system_power.h"
#include "system/system_settings.h"
#include "system/system_shutdown.h"

namespace {

// Start-up budgets: the DSP program's start, then the trigger system's.
constexpr uint16_t kDspStartBudgetMs = 10000;
constexpr uint16_t kAcqStartBudgetMs = NV_SYSTEM_ACQ_START_BUDGET_MS;
// OPERation:BIT12 bit 0, device-wide: the DSP did not start.
constexpr uint32_t kDspStartEvent = 64;
// Shut-down waits this long for the network thread (whose waits all end on
// the stop) before going on without it.
constexpr unsigned kNetworkStopBoundMs = 300;
constexpr plat::tick_t kNetworkStopBoundTicks = plat::ms_to_ticks(kNetworkStopBoundMs);

const char* BootConditionsText(uint32_t word) {
  switch (word) {
    case plat::kBootPowerOn:
      return "power-on";
    case plat::kBootAfterReset:
      return "reset";
    case plat::kBootAfterWatchdog:
      return "watchdog reset";
    case plat::kBootFactorySettings:
      return "start from factory settings";
    default:
      return "unknown";
  }
}

void OnTerminationSignal(int /*signal*/) { RequestShutdown(kShutdownProcessEnd); }

}  // namespace

NV3318::CNV3318PeripheralServices& StartPeripherals() {
  // The device objects talk through the controller's link requests; the
  // start-up resets the controller, starts the topology monitor, reads the
  // topology and loads the probe parameter file. Its result is not examined.
  NV3318::InstallPeripheralDeviceLink(&NV3318::PeripheralDeviceLinkOverI2c());
  NV3318::CNV3318Peripheral::InitCNV3318Peripheral();
  static NV3318::CNV3318PeripheralServices peripherals;
  return peripherals;
}

bool StartAcquisition(void (*shutdownRequest)(uint32_t reason)) {
  // 9.
  NV3318::CNV3318HostAcquisition::Create();
  NV3318::CNV3318HostAcquisition::SetShutdownRequest(shutdownRequest);
  SystemLog("Starting the Acquisition module.\n");
  NV3318::CNV3318HostAcquisition::Start();
  // 10. A DSP that did not start, or whose program or logic version was not
  // accepted, is reported through the start-up status set.
  uint8_t dspVersionAccepted = 0;
  uint8_t cpldVersionAccepted = 0;
  const bool dspStarted = NV3318::CNV3318HostAcquisition::WaitForDspStarted(
      kDspStartBudgetMs, dspVersionAccepted, cpldVersionAccepted);
  NV3318::CSCPIStatus::SetCondition(
      NV3318::StartupStatusSet(), kDspStartEvent,
      !(dspStarted && dspVersionAccepted != 0 && cpldVersionAccepted != 0), false);
  // 11.
  if (!NV3318::CNV3318HostAcquisition::WaitForAcqStarted(kAcqStartBudgetMs)) {
    SystemLog("The acquisition did not start within %u ms\n", kAcqStartBudgetMs);
    return false;
  }
  return true;
}

void StopMeasurement() {
  NV3318::CNV3318HostAcquisition::Destroy();
  // The topology monitor reads the path-state converter.
  NV3318::CNV3318Peripheral::ShutdownCNV3318Peripheral();
}

namespace {

// What the start-up made that the stop takes down.
struct sRunning {
  NV3318::CNV3318HostParser* parser = nullptr;
};

// Start-up, steps 1 to 6: the main thread, the keep-alive, the boot
// conditions, the file systems and the start-up settings.
void StartSystem() {
  // 1.
  SystemLog("Starting main thread; id = %d\n", static_cast<int>(plat::thread_self()));
  // 2. From here on the watchdog is reloaded.
  KeepAliveThread().Start();
  // 3.
  const uint32_t bootConditions = GetBootConditions();
  SystemLog("Boot conditions: %s\n", BootConditionsText(bootConditions));
  // 4. A failed mount panics; an unreadable flash is rebuilt empty.
  MountFileSystems();
  // 5.
  if (bootConditions == plat::kBootFactorySettings) RemoveLastPowerOffSettings();
  // 6. Neither settings file usable, or no usable identity: the settings
  // store ends the start-up itself.
  NV3318LoadStartupSettings();
}

// Start-up, steps 12 to 17: the SCPI parser on the measurement's services,
// the message-exchange engine, the modules' nodes and subscriptions, the
// network thread.
NV3318::CNV3318HostParser* StartHost(NV3318::CNV3318PeripheralServices& peripherals) {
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
  return parser;
}

// Start-up: steps 1 to 17. False when the acquisition did not start in time
// (the caller panics).
bool StartUp(sRunning* running) {
  StartSystem();
  // 7.
  NV3318::CNV3318PeripheralServices& peripherals = StartPeripherals();
  // 8. The power button and the temperature are watched from here on.
  _StartPowerDownMonitor();
  // 9 to 11. An exception that ends the acquisition's flows asks for a
  // restart; an acquisition that does not start in time ends the start-up.
  if (!StartAcquisition(&RequestShutdown)) return false;
  running->parser = StartHost(peripherals);
  return true;
}

// Serving: hands over (18: a stop asked for during the start-up can begin
// from here on) and waits for one shut-down request; from its arrival on no
// module starts, and every wait of the network ends.
uint32_t Serve() {
  plat::process::startup_handed_over();
  const uint32_t reason = WaitForShutdownRequest();
  SetModulesShuttingDown(true);
  return reason;
}

// Shut-down, steps 1 to 4: the settings file, the file systems, the network
// thread and the modules it served. False when the network thread did not
// end within its bound.
bool StopServing(uint32_t reason) {
  // 1. The settings file.
  if (reason == NV3318::kShutdownPowerOff || reason == NV3318::kShutdownRestart ||
      reason == NV3318::kShutdownUpgrade) {
    NV3318SaveSettings(kLastPowerOffSettingsPath);
  } else if (reason == NV3318::kShutdownPowerOffRemove ||
             reason == NV3318::kShutdownRestartRemove) {
    RemoveLastPowerOffSettings();
  }
  // 2.
  UnmountFileSystems();
  // The network thread ends at once by now; the bound is a fallback. A
  // thread that is still running may hold a module's lock: the modules are
  // then left to the process's end.
  if (!StopNetworkThread(kNetworkStopBoundTicks)) {
    SystemLog("The network thread did not end within %u ms\n", kNetworkStopBoundMs);
    return false;
  }
  // 3.
  CommParmsUsbtmcEnabledNode->SetAttribute(Value, false);
  // 4.
  HostIfCommunicationEthernetActiveNode->SetAttribute(Value, false);
  return true;
}

// The host process's end: every thread that touches the board is stopped
// before the board goes away. With the network thread still running the
// teardown would pull the parser and the engine from under it: the process
// ends here instead.
int EndProcessRun(const sRunning& running, bool networkEnded) {
  if (!networkEnded) {
    SystemLog("Stopped without the teardown.\n");
    std::fflush(nullptr);
    _exit(0);
  }
  HostIfScpiParserObjectNode->SetAttribute(Value, static_cast<void*>(nullptr));
  delete running.parser;
  MxDeviceShutdownEngine();
  SetModuleAcquisitionServices(nullptr);
  StopMeasurement();
  PowerDownMonitor().Stop();
  KeepAliveThread().Stop();
  plat::process::stop_watching_termination_signals();
  SystemLog("Stopped.\n");
  return 0;
}

// Shut-down, step 5: power off, reset or upgrade mode; 6: the panic
// routine after a power action that returned, or an unknown reason.
void PerformPowerActionFor(uint32_t reason) {
  switch (reason) {
    case NV3318::kShutdownPowerOff:
    case NV3318::kShutdownPowerOffRemove:
      PerformPowerAction(kPowerActionOff);
      break;
    case NV3318::kShutdownRestart:
    case NV3318::kShutdownReset:
    case NV3318::kShutdownRestartRemove:
      PerformPowerAction(kPowerActionReset);
      break;
    case NV3318::kShutdownUpgrade:
      PerformPowerAction(kPowerActionUpgradeMode);
      break;
    default:
      SystemLog("Shut-down reason %u has no power action\n", reason);
      break;
  }
  NV3318::CNV3318Power::Panic();
}

}  // namespace

int RunInstrument(const sStartupOptions& /*options*/) {
  // A signal during start-up is carried out once start-up is complete: the
  // stop's bound counts from the hand-over (Serve), the start-up has a
  // bound of its own, scaled with the tick's length.
  plat::process::watch_termination_signals(
      &OnTerminationSignal, plat::process::kStopBoundMs,
      plat::process::startup_bound_ms_for_tick(plat::tick_microseconds()));
  sRunning running;
  if (!StartUp(&running)) {
    NV3318::CNV3318Power::Panic();
    return 0;
  }
  const uint32_t reason = Serve();
  const bool networkEnded = StopServing(reason);
  if (reason == kShutdownProcessEnd) return EndProcessRun(running, networkEnded);
  PerformPowerActionFor(reason);
  return 0;
}
