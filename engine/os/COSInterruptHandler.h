// COSInterruptHandler.h - a handler that the OS USB device calls on an interrupt.
//
// The interrupt-level handler runs inside the interrupt service routine (it
// may only acknowledge and mask the controller's sources) and answers 1 when
// the deferred work must run; the thread-level handler runs in the
// "USB Interrupt Handler" thread and does the work.
//
// Context: ISR (interrupt-level handler) or the USB interrupt thread.
// Depends on: nothing.
#pragma once

#include <cstdint>

class COSUsbDevice;

class COSInterruptHandler {
 public:
  virtual ~COSInterruptHandler() = default;
  // Handles the interrupt of the device; the interrupt-level handler answers
  // 1 to have the thread-level handler run.
  virtual uint32_t Handle(COSUsbDevice* device) = 0;
};
