// COSDevice.h - abstract OS device of the engine (the USB device controller's OS side).
//
// Fourteen operations: the interrupt path (InitializationFailed,
// GetControllerId, EnableInterrupts, DisableInterrupts) and ten register,
// memory and bus operations that a bus-mastering device would offer; the USB
// device controller supports none of the latter.
//
// Context: see the implementing class. Depends on: COSInterruptHandler.
#pragma once

#include <cstdint>

class COSInterruptHandler;

class COSDevice {
 public:
  virtual ~COSDevice() = default;

  virtual bool InitializationFailed() const = 0;
  virtual uint32_t GetControllerId() const = 0;
  // Installs the interrupt-level and thread-level handlers and attaches the interrupts.
  virtual void EnableInterrupts(uint32_t unused, COSInterruptHandler* interruptHandler,
                                COSInterruptHandler* threadHandler, uint32_t* status) = 0;
  // Detaches the interrupts, then forgets both handlers.
  virtual void DisableInterrupts(uint32_t* status) = 0;

  virtual uint32_t ReadRegister(uint32_t offset, uint32_t* status) = 0;
  virtual void WriteRegister(uint32_t offset, uint32_t value) = 0;
  virtual void* MapMemory(uint32_t address, uint32_t length, uint32_t flags, uint32_t cache,
                          uint32_t* status) = 0;
  virtual void UnmapMemory(void* mapping) = 0;
  virtual uint32_t GetBusNumber() const = 0;
  virtual uint32_t GetSlotNumber() const = 0;
  virtual uint32_t GetInterruptLine() const = 0;
  virtual void EnableBusMaster() = 0;
  virtual void DisableBusMaster() = 0;
  virtual void ResetDevice() = 0;
};
