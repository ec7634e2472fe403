// CUsbInterfaceClassIoManager.h - one interface class's view of the device
// stack: its endpoints by kind (0 its shared default endpoint, 1 bulk-IN, 2
// bulk-OUT, 3 interrupt-IN), the events of those endpoints forwarded to the
// class, and its activation state.
//
// The device manager creates one per interface class it adds, fills its
// slots and routes the class's SETUP packets to it; the class attaches
// itself as observer and works on its endpoints through the operations by
// kind.
//
// Context: the "USB Interrupt Handler" thread (events, and the class's
// endpoint work inside them), and the engine's threads while they hold the
// USB event dispatching (the class's endpoint work for the engine, attach,
// detach). Depends on: CUsbEndpoint, CUsbInterfaceClassEventObserver.
// Limits: an operation on an empty slot answers kMxDriverFault.
#pragma once

#include <cstdint>

#include "engine/usb/class/CUsbInterfaceClassEventObserver.h"
#include "engine/usb/stack/CUsbEndpoint.h"

class CMessageChunk;

// The owner of the device's indicator (the device manager, which asks the
// controller).
class CUsbIndicatorControl {
 public:
  virtual bool IsIndicatorPulseSupported() = 0;
  virtual void PulseIndicator(uint16_t milliseconds, uint32_t* status) = 0;

 protected:
  ~CUsbIndicatorControl() = default;
};

class CUsbInterfaceClassIoManager : public CUsbEndpointEventObserver {
 public:
  static constexpr uint32_t kSlots = 4;

  // Slots empty, not active, no observer. `deviceManager` may be null (no
  // indicator to pulse).
  CUsbInterfaceClassIoManager(CUsbIndicatorControl* deviceManager, uint8_t configuration,
                              uint8_t interfaceNumber, uint8_t alternate, uint32_t* status);
  ~CUsbInterfaceClassIoManager() override = default;
  CUsbInterfaceClassIoManager(const CUsbInterfaceClassIoManager&) = delete;
  CUsbInterfaceClassIoManager& operator=(const CUsbInterfaceClassIoManager&) = delete;

  void SetObserver(CUsbInterfaceClassEventObserver* observer, uint32_t* status);
  void ClearObserver() { m_observer = nullptr; }
  CUsbInterfaceClassEventObserver* GetObserver() const { return m_observer; }

  uint8_t GetConfigurationValue() const { return m_configuration; }
  uint8_t GetInterfaceNumber() const { return m_interface; }
  uint8_t GetAlternateSetting() const { return m_alternate; }
  bool IsActive() const { return m_active != 0; }

  // Slot [endpoint kind] := endpoint (kMxDriverFault for a kind beyond the slots).
  void AddEndpoint(CUsbEndpoint* endpoint, uint32_t* status);
  CUsbEndpoint* GetEndpoint(uint32_t kind) const { return kind < kSlots ? m_slots[kind] : nullptr; }
  // The occupied slots from 0, then from the cursor; null after slot 3.
  CUsbEndpoint* FirstEndpoint();
  CUsbEndpoint* NextEndpoint();
  // Empties and answers the first occupied slot; null when all are empty.
  CUsbEndpoint* TakeEndpoint();
  // An endpoint of this class carries the address.
  bool HasEndpointAddress(uint8_t address) const;

  // Activation as the host configures the device.
  void Activate(uint32_t* status);
  void Deactivate(uint32_t* status);
  void OnSuspend(uint32_t* status);

  bool IsIndicatorPulseSupported();
  void PulseIndicator(uint16_t milliseconds, uint32_t* status);

  // The endpoint operations by kind (the slot must be occupied).
  void RegisterReceiveBuffer(uint32_t kind, CMessageChunk* chain, uint32_t* status);
  void StartReceive(uint32_t kind, CMessageChunk* chain, uint32_t* status);
  void RegisterTransmitBuffer(uint32_t kind, CMessageChunk* chain, uint32_t* status);
  void StartTransmit(uint32_t kind, CMessageChunk* chain, uint32_t* status);
  void AbortTransfer(uint32_t kind, uint32_t* count, uint32_t* status);
  bool IsFifoEmpty(uint32_t kind);
  void FlushFifo(uint32_t kind, uint32_t* status);
  void Halt(uint32_t kind, uint32_t* status);
  void ClearHalt(uint32_t kind, uint32_t* status);
  void CompleteStatusStage(uint32_t* status);

  // ---- the endpoints' events, forwarded to the class ----
  void OnSetup(const SUsbSetupPacket& setup, uint32_t* status) override;
  void OnReceiveComplete(uint32_t kind, uint32_t result, uint32_t count, uint32_t* status) override;
  void OnTransmitComplete(uint32_t kind, uint32_t result, uint32_t count,
                          uint32_t* status) override;

 private:
  // The endpoint of a kind, or null with kMxDriverFault.
  CUsbEndpoint* Slot(uint32_t kind, uint32_t* status) const;

  CUsbIndicatorControl* m_deviceManager;
  uint8_t m_configuration;
  uint8_t m_interface;
  uint8_t m_alternate;
  CUsbEndpoint* m_slots[kSlots] = {};
  uint32_t m_cursor = 0;
  CUsbInterfaceClassEventObserver* m_observer = nullptr;
  uint8_t m_active = 0;
};
