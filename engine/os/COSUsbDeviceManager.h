// COSUsbDeviceManager.h - creates and destroys the OS USB device; a base of
// the USB plug-in's physical-interface factory.
//
// Context: the USB plug-in's thread. Depends on: COSUsbDevice.
#pragma once

#include <cstdint>

#include "engine/os/COSUsbDevice.h"

class COSUsbDeviceManager {
 public:
  virtual ~COSUsbDeviceManager() = default;

  // Allocates and constructs the OS device: status kOSStatusNoResources (and
  // null) when it cannot be allocated, kOSStatusFailed when it reports init
  // failure (the device is still returned), else 0.
  COSUsbDevice* CreateDevice(uint32_t controllerId, uint32_t* status);
  // Deletes the device (nothing for null).
  void DestroyDevice(COSUsbDevice* device);
  bool InitializationFailed() const { return false; }
};
