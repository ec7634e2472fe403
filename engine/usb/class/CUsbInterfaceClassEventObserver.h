// CUsbInterfaceClassEventObserver.h - what an interface class receives from
// the device stack through its I/O manager: the class requests addressed to
// it, its transfer completions by endpoint kind, and its activation,
// deactivation and suspend as the host configures the device.
//
// Context: the "USB Interrupt Handler" thread, or an engine thread that has
// stopped the USB event dispatching (deactivation by DisableDevice).
// Depends on: CUsbEndpoint (SETUP record).
#pragma once

#include <cstdint>

#include "engine/usb/stack/CUsbEndpoint.h"

class CUsbInterfaceClassEventObserver {
 public:
  virtual void OnSetup(const SUsbSetupPacket& setup, uint32_t* status) = 0;
  virtual void OnReceiveComplete(uint32_t kind, uint32_t result, uint32_t count,
                                 uint32_t* status) = 0;
  virtual void OnTransmitComplete(uint32_t kind, uint32_t result, uint32_t count,
                                  uint32_t* status) = 0;
  virtual void OnActivate(uint32_t* status) = 0;
  virtual void OnDeactivate(uint32_t* status) = 0;
  virtual void OnSuspend(uint32_t* status) = 0;
  virtual ~CUsbInterfaceClassEventObserver() = default;
};
