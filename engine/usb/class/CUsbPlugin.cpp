// CUsbPlugin.cpp - bring-up and teardown of the USB transport.
//
// Context: see the header.
#include "engine/usb/class/CUsbPlugin.h"

#include <new>

#include "engine/core/MxDevice.h"
#include "engine/os/OSStatus.h"
#include "engine/usb/class/CUsbPhysicalInterfaceManager.h"

// Ties the interface manager's life to its registration: m_registered is set only once
// registration has succeeded, so Destroy can follow a Create that stopped at any step, or run
// twice, without undoing what was never done.
CUsbPlugin::~CUsbPlugin() { Destroy(); }

void CUsbPlugin::Create(uint32_t* status) {
  if (m_interfaces != nullptr) {
    *status = kOSStatusFailed;
    return;
  }
  uint32_t partStatus = 0;
  m_interfaces = new (std::nothrow) CUsbPhysicalInterfaceManager(&partStatus);
  if (m_interfaces == nullptr) {
    *status = kOSStatusNoResources;
    return;
  }
  // The failed manager stays in m_interfaces, so another Create is refused until Destroy has
  // deleted it.
  if (partStatus != 0) {
    *status = kOSStatusFailed;
    return;
  }
  MxDeviceRegisterPlugin(kMxPluginUsb, kMxInternalVersion, m_interfaces, &partStatus);
  if (partStatus != 0) {
    *status = kOSStatusFailed;
    return;
  }
  m_registered = true;
  *status = kOSStatusSuccess;
}

void CUsbPlugin::Destroy() {
  // The registration was given the manager's pointer, so it ends before the delete.
  if (m_registered) MxDeviceUnregisterPlugin(kMxPluginUsb);
  m_registered = false;
  delete m_interfaces;
  m_interfaces = nullptr;
}

CMxDevicePlugin* MxDeviceMakeUsbPlugin() { return new (std::nothrow) CUsbPlugin; }

void MxDeviceInstallUsbPlugin() { MxDeviceSetPluginMaker(kMxPluginUsb, &MxDeviceMakeUsbPlugin); }
