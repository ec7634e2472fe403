// CS3C2410Controller.h - the generic USB device controller on the S3C2410's
// full-speed USB device controller: its registers, its interrupt (vector
// 25) and its re-arming, the bus-event checks, connect and disconnect
// through the board's D+ pull-up (GPE9), and its four endpoint objects
// (control, bulk-IN 0x81, bulk-OUT 0x02, interrupt-IN 0x83).
//
// Re-arming: a starting transfer that finds data already waiting (no
// interrupt will announce it) sets the endpoint's pending flag; whenever the
// interrupts are re-armed with a pending flag set, the "USB Interrupt
// Handler" thread is woken once more. The pass that serves the endpoint
// clears its flag, so these wakes end when the waiting data has been taken.
//
// The register dump of a fatal error is a plain function over a saved
// processor frame, printed on the diagnostic console; no signal handler is
// installed.
//
// Context: created and destroyed by the USB plug-in's thread; see
// CUsbController for the rest. Depends on: CUsbController,
// CS3C2410Registers, the four S3C2410 endpoint classes, COSUsbDevice.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/usb/stack/CS3C2410Registers.h"
#include "engine/usb/stack/CUsbController.h"

class CS3C2410ControlEndpoint;
class CS3C2410BulkInEndpoint;
class CS3C2410BulkOutEndpoint;
class CS3C2410InterruptInEndpoint;

class CS3C2410Controller : public CUsbController {
 public:
  static constexpr uint32_t kEndpointCapacity = 4;
  // Words of the saved processor frame: r0-r10, fp, ip, sp, lr, pc, psr.
  static constexpr uint32_t kFrameWords = 17;

  // Builds the register object and creates the OS device's interrupt for
  // vector 25 (no kernel interrupt object: kMxNoMemory).
  CS3C2410Controller(COSUsbDevice* osDevice, CUsbExceptionEventObserver* exceptionObserver,
                     uint32_t* status);
  ~CS3C2410Controller() override;

  uint32_t GetSpeed() override { return kUsbFullSpeed; }
  void SetAddress(uint16_t address) override;
  void ResetHardware(uint32_t* status) override;
  void Connect(uint32_t* status) override;
  void Disconnect(uint32_t* status) override;
  void EnableInterrupts(uint32_t* status) override;
  void DisableInterrupts() override;
  bool IsInterruptPending() override { return true; }
  bool CheckSuspend() override;
  bool CheckReset() override;
  bool CheckDisconnect() override { return false; }
  void ApplyConfiguration(uint32_t*) override {}
  void ConfigurationApplied(uint32_t*) override {}
  void ConfigurationCleared(uint32_t*) override {}
  CUsbControllerEndpoint* NewControlEndpoint(CUsbEndpointEventObserver* observer,
                                             uint32_t* status) override;
  CUsbControllerEndpoint* NewBulkInEndpoint(uint8_t configuration, uint8_t interfaceNumber,
                                            uint8_t alternate, CUsbEndpointEventObserver* observer,
                                            uint32_t* status) override;
  CUsbControllerEndpoint* NewBulkOutEndpoint(uint8_t configuration, uint8_t interfaceNumber,
                                             uint8_t alternate, CUsbEndpointEventObserver* observer,
                                             uint32_t* status) override;
  CUsbControllerEndpoint* NewInterruptInEndpoint(uint8_t configuration, uint8_t interfaceNumber,
                                                 uint8_t alternate,
                                                 CUsbEndpointEventObserver* observer,
                                                 uint32_t* status) override;
  void DeleteEndpoint(CUsbControllerEndpoint* endpoint) override;

  CS3C2410Registers* GetRegisters() const { return m_registers.get(); }

  // Prints the fatal-error dump of a saved processor frame (null: zeros) on
  // the diagnostic console.
  static void DumpRegisters(const uint32_t* frame);

 private:
  template <typename T>
  T* Create(T*& slot, T* endpoint, uint32_t* status);

  std::unique_ptr<CS3C2410Registers> m_registers;
  CS3C2410ControlEndpoint* m_control = nullptr;
  CS3C2410BulkInEndpoint* m_bulkIn = nullptr;
  CS3C2410BulkOutEndpoint* m_bulkOut = nullptr;
  CS3C2410InterruptInEndpoint* m_interruptIn = nullptr;
};
