// CVxi11Plugin.h - the VXI-11 plug-in (identifier 1): brings the transport up
// and down for the engine's start-up entry points (MxDeviceCreateVxi11Plugin,
// MxDeviceDestroyVxi11Plugin).
//
// Create builds, in this order, the link table (CVxi11LinkManager), the
// interface manager (CVxi11PhysicalInterfaceManager, the engine's factory
// of VXI-11 interfaces and the device-name directory) and the server
// manager (CInstrumentServerManager: listener, portmapper entry,
// connections), then registers the interface manager as the factory of
// plug-in 1. Destroy unregisters it and deletes them in the opposite order:
// the servers first (no connection calls the link table any more), then
// the interfaces (their devices receive bus event 52), then the link table.
//
// When the listener fails for good, the server manager's hook posts engine
// event 53 to every interface directly through the interface manager (not
// through MxDeviceBroadcastVxi11Event, whose bring-up lock a plug-in teardown
// may hold while it waits for that very thread).
//
// MxDeviceInstallVxi11Plugin installs the maker with MxDeviceSetPluginMaker;
// start-up calls it once before the TCP/IP module creates the plug-in.
//
// Context: start-up and the module routines (Create, Destroy); the engine
// (BroadcastEvent); the accept thread (the hook). Depends on:
// CVxi11LinkManager, CVxi11PhysicalInterfaceManager,
// CInstrumentServerManager, MxDevicePlugin.
#pragma once

#include <cstdint>

#include "engine/core/MxDevicePlugin.h"
#include "engine/vxi11/network/PortMapper.h"

class CInstrumentServerManager;
class CVxi11LinkManager;
class CVxi11PhysicalInterfaceManager;

class CVxi11Plugin : public CMxDevicePlugin {
 public:
  // The server registers with (or serves) the portmapper on
  // `portMapperPort` (111; 0: the built-in one on a port of the stack's
  // choice, for tests).
  explicit CVxi11Plugin(uint16_t portMapperPort = kPmapPort) : m_portMapperPort(portMapperPort) {}
  ~CVxi11Plugin() override;
  CVxi11Plugin(const CVxi11Plugin&) = delete;
  CVxi11Plugin& operator=(const CVxi11Plugin&) = delete;

  // Status in the OS layer's values: 0; 5 when a part cannot be allocated;
  // 8 when a part exists already, reports a failed construction, or the
  // registration fails. The engine calls Destroy after a failure.
  void Create(uint32_t* status) override;
  // Does nothing for parts that do not exist.
  void Destroy() override;
  // Posts an engine bus event to every VXI-11 interface.
  void BroadcastEvent(uint32_t code) override;

 private:
  // The server manager's hook: engine event 53 when the listener ended.
  static void OnListenerEvent(void* context, uint32_t code);

  uint16_t m_portMapperPort;
  CVxi11LinkManager* m_links = nullptr;
  CVxi11PhysicalInterfaceManager* m_interfaces = nullptr;
  CInstrumentServerManager* m_servers = nullptr;
  bool m_registered = false;
};

// The maker of the VXI-11 plug-in (MxDevicePluginMaker).
CMxDevicePlugin* MxDeviceMakeVxi11Plugin();

// Installs MxDeviceMakeVxi11Plugin as the maker of plug-in 1, its plug-ins
// using the portmapper on `portMapperPort`.
void MxDeviceInstallVxi11Plugin(uint16_t portMapperPort = kPmapPort);
