// COSUsbDevice.h - OS side of the USB device controller: interrupt attachment,
// the interrupt service and deferred service routines, and the
// "USB Interrupt Handler" thread.
//
// The ISR stores the vector and asks the interrupt-level handler (which masks
// the controller's sources); when that answers 1 the DSR posts the wake
// semaphore, and the thread (priority 7 by the engine's options) runs the thread-level handler,
// where all USB work happens. Interrupts are created by AttachInterrupts (not attached), attached
// and unmasked by EnableInterrupts, and masked and detached by DisableInterrupts before the
// handlers are forgotten, so no routine can run with a cleared handler.
//
// Context: created and destroyed by the USB plug-in's thread; Isr in
// interrupt context, Dsr in deferred-service context, InterruptThread in its
// own thread. Depends on: platform/kernel.h (threads, interrupts), COSDevice,
// COSInterruptHandler, COSInterruptList, MxDeviceOptions (priorities, stack).
// Limits: the platform owns the thread's stack (max(the option's 4,096 bytes,
// 256 KiB)).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/MxDeviceOptions.h"
#include "engine/os/COSDevice.h"
#include "engine/os/COSInterruptHandler.h"
#include "engine/os/COSInterruptList.h"
#include "platform/kernel.h"

class COSUsbDevice : public COSDevice {
 public:
  static constexpr int kThreadPriority = kMxOptUsbThreadPriority;
  static constexpr size_t kStackBytes = kMxOptUsbThreadStackBytes;
  static constexpr int kInterruptPriority = kMxOptUsbInterruptPriority;

  explicit COSUsbDevice(uint32_t controllerId);
  ~COSUsbDevice() override;
  COSUsbDevice(const COSUsbDevice&) = delete;
  COSUsbDevice& operator=(const COSUsbDevice&) = delete;

  bool InitializationFailed() const override { return m_initFailed != 0; }
  uint32_t GetControllerId() const override { return m_controllerId; }
  void EnableInterrupts(uint32_t unused, COSInterruptHandler* interruptHandler,
                        COSInterruptHandler* threadHandler, uint32_t* status) override;
  void DisableInterrupts(uint32_t* status) override;

  uint32_t ReadRegister(uint32_t offset, uint32_t* status) override;
  void WriteRegister(uint32_t offset, uint32_t value) override;
  void* MapMemory(uint32_t address, uint32_t length, uint32_t flags, uint32_t cache,
                  uint32_t* status) override;
  void UnmapMemory(void* mapping) override;
  uint32_t GetBusNumber() const override { return 0; }
  uint32_t GetSlotNumber() const override { return 0; }
  uint32_t GetInterruptLine() const override { return 0; }
  void EnableBusMaster() override {}
  void DisableBusMaster() override {}
  void ResetDevice() override {}

  // Creates one kernel interrupt per vector of the zero-terminated list (not
  // attached); on failure every one created is deleted again and the status is
  // kOSStatusNoResources.
  void AttachInterrupts(const uint32_t* vectors, uint32_t* status);

  // Wakes the interrupt thread for one more run of the thread-level handler
  // without an interrupt (a controller that knows of work no interrupt will
  // announce).
  void Wake() { m_wake->post(); }

  // Vector of the last interrupt taken.
  uint32_t GetLastVector() const { return m_lastVector.load(); }
  plat::thread_handle GetThreadHandle() const { return m_thread; }

 private:
  static uint32_t Isr(uint32_t vector, uintptr_t data);
  static void Dsr(uint32_t vector, uint32_t count, uintptr_t data);
  static void InterruptThread(uintptr_t data);
  // Pops, detaches and deletes every listed interrupt.
  void DeleteInterrupts();

  uint8_t m_initFailed = 1;
  COSInterruptList m_interrupts;
  uint32_t m_controllerId;
  std::atomic<COSInterruptHandler*> m_interruptHandler{nullptr};
  std::atomic<COSInterruptHandler*> m_threadHandler{nullptr};
  plat::thread_handle m_thread = 0;
  std::unique_ptr<plat::Semaphore> m_wake;
  std::unique_ptr<plat::Semaphore> m_exited;
  std::atomic<bool> m_stopping{false};
  std::atomic<uint32_t> m_lastVector{0};
  // Held by the thread while it runs the thread-level handler.
  plat::Mutex m_handlerRun;
};
