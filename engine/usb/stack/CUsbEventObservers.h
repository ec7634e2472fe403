// CUsbEventObservers.h - the three interfaces through which the generic USB
// controller and its endpoints report upward: bus and configuration events
// to the device manager, SETUP packets and transfer completions of an
// endpoint to its observer, and failures of a service pass to the exception
// observer (the USB plug-in).
//
// Events go up through these, calls go down through CUsbController and
// CUsbEndpoint. Every operation takes the engine status word last and does
// nothing when it is already set.
//
// Context: called in the "USB Interrupt Handler" thread, or in an engine
// thread that has stopped event dispatching. Depends on: UsbSetupPacket.
#pragma once

#include <cstdint>

#include "engine/usb/stack/UsbSetupPacket.h"

class COSUsbDevice;

class CUsbDeviceEventObserver {
 public:
  virtual void OnConfigurationChanged(uint8_t configuration, uint32_t* status) = 0;
  virtual void OnInterfaceChanged(uint8_t configuration, uint8_t interfaceNumber, uint8_t alternate,
                                  uint32_t* status) = 0;
  virtual void OnDisconnect(uint32_t* status) = 0;
  virtual void OnBusReset(uint32_t* status) = 0;
  virtual void OnSuspend(uint32_t* status) = 0;
  virtual ~CUsbDeviceEventObserver() = default;
};

class CUsbEndpointEventObserver {
 public:
  // A SETUP packet arrived on endpoint 0.
  virtual void OnSetup(const SUsbSetupPacket& setup, uint32_t* status) = 0;
  // A transfer ended: endpoint kind, result code (1 completed, 2 short
  // packet, 3 aborted or endpoint disabled, 4 cut short by a new SETUP
  // packet) and the bytes moved.
  virtual void OnReceiveComplete(uint32_t kind, uint32_t result, uint32_t count,
                                 uint32_t* status) = 0;
  virtual void OnTransmitComplete(uint32_t kind, uint32_t result, uint32_t count,
                                  uint32_t* status) = 0;
  virtual ~CUsbEndpointEventObserver() = default;
};

class CUsbExceptionEventObserver {
 public:
  // A service pass of the controller on `device` ended with `*status` set.
  virtual void OnUsbException(COSUsbDevice* device, uint32_t* status) = 0;
  virtual ~CUsbExceptionEventObserver() = default;
};
