// CUsbPlugin.h - the USB plug-in (identifier 2): brings the USB transport up
// and down for the engine's start-up entry points (MxDeviceCreateUsbPlugin,
// MxDeviceDestroyUsbPlugin).
//
// Create builds the physical-interface manager (the engine's factory of USB
// interfaces; the device stack comes up with its first interface) and
// registers it as the factory of plug-in 2. Destroy unregisters it and
// deletes it: the devices on its interfaces receive bus event 52 and the
// interfaces, their classes and the stack are deleted.
//
// MxDeviceInstallUsbPlugin installs the maker with MxDeviceSetPluginMaker;
// start-up calls it once before the USB module creates the plug-in.
//
// Context: start-up and the module routines. Depends on:
// CUsbPhysicalInterfaceManager, MxDevicePlugin.
#pragma once

#include <cstdint>

#include "engine/core/MxDevicePlugin.h"

class CUsbPhysicalInterfaceManager;

class CUsbPlugin : public CMxDevicePlugin {
 public:
  CUsbPlugin() = default;
  ~CUsbPlugin() override;
  CUsbPlugin(const CUsbPlugin&) = delete;
  CUsbPlugin& operator=(const CUsbPlugin&) = delete;

  // Status in the OS layer's values: 0; 5 when the manager cannot be
  // allocated; 8 when it exists already, fails to construct, or the
  // registration fails. The engine calls Destroy after a failure.
  void Create(uint32_t* status) override;
  void Destroy() override;

  CUsbPhysicalInterfaceManager* GetInterfaceManager() const { return m_interfaces; }

 private:
  CUsbPhysicalInterfaceManager* m_interfaces = nullptr;
  bool m_registered = false;
};

// The maker of the USB plug-in (MxDevicePluginMaker).
CMxDevicePlugin* MxDeviceMakeUsbPlugin();

// Installs MxDeviceMakeUsbPlugin as the maker of plug-in 2.
void MxDeviceInstallUsbPlugin();
