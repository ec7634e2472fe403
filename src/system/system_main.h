// system_main.h - the firmware's main thread: start-up in its fixed order,
// the wait for one shut-down request, and the shut-down it asks for.
//
// Start-up (the steps whose subsystems are not built yet are marked in the
// source and skipped): log the main thread, read the boot conditions, mount
// "/romfs" and "/yaffs", remove the last-power-off settings when the boot
// conditions ask for the factory settings, load the start-up settings and
// bind the handles, create the SCPI parser (stored in
// "host_if/scpi_parser/object"), bring up the message-exchange engine with
// the VXI-11 plug-in's maker installed, clear "ethernet_active" and
// "nbns_active", subscribe the module routines, start the network thread,
// then wait.
//
// Shut-down by reason (system_shutdown.h): the last-power-off settings are
// saved (0, 2, 5) or removed (1, 4) or left (3, process end); the network
// thread is stopped (with the DHCP lease thread and the link-local monitor)
// and "ethernet_active" cleared, which stops the TCP/IP SCPI module and the
// NetBIOS name server; the parser is deleted and the engine shut down; the file
// systems are unmounted; then the power action: 0 and 1 power off, 2 to 4
// reset, 5 upgrade mode (each ends the process with its exit code,
// platform/bootloader.h). The host process's end (SIGINT, SIGTERM) returns
// 0 instead.
//
// Context: the process's main thread. Depends on: every module it starts
// (system_modules, system_network, system_settings, system_shutdown, the
// parser, the engine), platform (files, boot loader, process).
#pragma once

#include <string>

struct sStartupOptions {
  // The instance directory, already made and set as the file layer's
  // instance (plat::fs::set_instance).
  std::string instance;
};

// Runs the firmware until a shut-down request; returns the process's exit
// status for the host process's end and for start-up failures (1), and
// does not return after a power action.
int RunInstrument(const sStartupOptions& options);
