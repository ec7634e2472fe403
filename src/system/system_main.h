// system_main.h - the firmware's main thread: start-up in its fixed order,
// the wait for one shut-down request, and the shut-down it asks for.
//
// Start-up: log the main thread, start the keep-alive thread (the watchdog
// is reloaded from here on), read and log the boot conditions, mount
// "/romfs" and "/yaffs" (system_files.h), remove the last-power-off settings
// when the boot conditions ask for the factory settings, load the start-up
// settings and bind the handles, start the peripherals, start the power-down
// monitor, start the acquisition and wait for the DSP and the acquisition,
// create the SCPI parser (stored in "host_if/scpi_parser/object"), bring up
// the message-exchange engine with the VXI-11 and USB plug-ins' makers
// installed, start the USB SCPI module by its node, clear "ethernet_active"
// and "nbns_active", subscribe the module routines, start the network
// thread, then hand over (platform/process.h: a stop that SIGINT or SIGTERM
// asked for during the start-up begins here, and its bound counts from
// here; the start-up has a bound of its own, scaled with the tick's length,
// which cuts it only while such a stop waits) and wait. A start-up that
// cannot go on (no usable settings file, an acquisition that does not
// start) ends in the panic routine (system_power.h).
//
// Shut-down by reason (system_shutdown.h): as soon as the request arrives
// the module routines start nothing more and every wait of the network
// thread, the DHCP lease thread, the NetBIOS start and the link-local claim
// ends (SetModulesShuttingDown); the last-power-off settings are saved (0,
// 2, 5) or removed (1, 4) or left (3, process end); the file systems are
// unmounted; the network thread is stopped (with the DHCP lease thread and
// the link-local monitor), waiting for it at most 300 ms, and the USB and
// TCP/IP SCPI modules and the NetBIOS name server are switched off through
// "comm_parms/usbtmc/enabled" and "ethernet_active" (not when the network
// thread is still running: it may hold a module's lock); then the power action
// (system_power.h): 0 and 1 power off, 2 to 4 reset, 5 upgrade mode, each of
// which ends the process with its exit code (platform/bootloader.h); the
// panic routine follows a power action that returned or an unknown reason.
// The host process's end (SIGINT, SIGTERM) also takes the parser, the
// engine, the acquisition, the power-down monitor and the keep-alive down
// and returns 0; with the network thread still running it logs so and ends
// the process with _exit(0) instead of tearing down under that thread.
//
// Context: the process's main thread, after the power unit's start-up
// (InitializePowerUnit). Depends on: every module it starts (system_files,
// system_modules, system_network, system_power, system_settings,
// system_shutdown, the peripherals, the acquisition, the parser, the engine),
// platform (boot loader, process).
#pragma once

#include <cstdint>
#include <string>

namespace NV3318 {
class CNV3318PeripheralServices;
}  // namespace NV3318

struct sStartupOptions {
  // The instance directory, already made and set as the file layer's
  // instance (plat::fs::set_instance).
  std::string instance;
};

// Runs the firmware until a shut-down request; returns 0 after the host
// process's end, and does not return after a power action or a panic
// (only when their suspended thread is released).
int RunInstrument(const sStartupOptions& options);

// The measurement side of the start-up, also for a host that runs the
// firmware's subsystems without the rest of main (a fuzz harness):
// StartPeripherals installs the controller's link, starts the peripherals
// (controller reset, topology monitor, topology, probe parameter file) and
// returns their services to the command processor (one object for the whole
// run). StartAcquisition creates and starts the acquisition thread with
// `shutdownRequest` as the request its flows post when an exception ends
// them, then waits for the DSP program's start (reported through the
// start-up status set) and for the trigger system; false when the latter
// did not start within its budget (main panics). StopMeasurement takes the
// acquisition down, then the peripherals.
NV3318::CNV3318PeripheralServices& StartPeripherals();
bool StartAcquisition(void (*shutdownRequest)(uint32_t reason));
void StopMeasurement();
