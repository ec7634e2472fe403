// COSUsbDeviceManager.cpp - creation and destruction of the OS USB device.
//
// Context: the USB plug-in's thread. Depends on: COSUsbDevice.
#include "engine/os/COSUsbDeviceManager.h"

#include <new>

#include "engine/os/OSStatus.h"

// Allocates and constructs the OS USB device.
COSUsbDevice* COSUsbDeviceManager::CreateDevice(uint32_t controllerId, uint32_t* status) {
  COSUsbDevice* device = new (std::nothrow) COSUsbDevice(controllerId);
  if (device == nullptr) {
    *status = kOSStatusNoResources;
    return nullptr;
  }
  *status = device->InitializationFailed() ? kOSStatusFailed : kOSStatusSuccess;
  return device;
}

// Deletes the device.
void COSUsbDeviceManager::DestroyDevice(COSUsbDevice* device) { delete device; }
