// CUsbPhysicalInterface.h - the USB transport's physical interface: the
// engine's device object calls it under its device mutex, and it hands
// almost every operation to its USBTMC-USB488 class. It binds the class to
// the device stack when the engine opens it (the class added to the device
// manager, attached, the device enabled: pull-up on) and unbinds it when
// the engine closes it (device disabled: pull-up off, class detached).
//
// Holds: the interface counts the dispatching holds it has asked of the
// device manager (the one an open leaves, the engine's application and flow
// holds). Close ends every hold it still has. Before the release that ends
// the device's last hold, the class does the work it could not do inside an
// engine call (a service request's poll), while the bus side is still held.
//
// Reopening: an interface closed and opened again gives its I/O manager
// back, which takes the class's descriptors out, and is added again; the
// host sees the pull-up drop at the close and rise at the open and
// enumerates the device anew.
//
// Context: the engine's threads under the device mutex; the flow hold's
// disable also from the "USB Interrupt Handler" thread inside a pass.
// Depends on: CPhysicalInterface, CUsbDeviceManager, CUsbInterfaceClass.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/core/CPhysicalInterface.h"
#include "engine/usb/class/CUsbDeviceManager.h"
#include "engine/usb/class/CUsbInterfaceClass.h"

class CUsbPhysicalInterface : public CPhysicalInterface {
 public:
  static constexpr uint32_t kChunkSize = 4096;

  // `classObject` is the class as the engine drives it (not owned; its
  // maker points it back at this interface for its reports).
  CUsbPhysicalInterface(CUsbDeviceManager* deviceManager, CUsbInterfaceClass* classObject,
                        CPhysicalInterfaceFactory* owner, uint32_t interfaceNumber,
                        uint32_t pluginId, uint32_t* status);
  ~CUsbPhysicalInterface() override;

  CUsbInterfaceClass* GetInterfaceClass() const { return m_class; }
  CUsbInterfaceClassIoManager* GetIoManager() const { return m_io; }
  // The holds this interface has outstanding (diagnostics, tests).
  uint32_t GetHoldCount() const { return m_holds.load(); }

  bool IsOpen() override { return m_open.load(); }
  void Open(const void* settings, uint32_t* status) override;
  void Close(uint32_t* status) override;
  void EnableEventDispatching(uint32_t* status) override;
  void DisableEventDispatching(uint32_t* status) override;
  void EnableTrigger(uint32_t* status) override;
  void DisableTrigger(uint32_t* status) override;
  void EnableRemoteLocal(uint32_t* status) override;
  void DisableRemoteLocal(uint32_t* status) override;
  void RequestNewMessage(uint32_t* status) override;
  void ReadyForInput(uint32_t* status) override;
  void RequestLocalControl(uint32_t* status) override;
  uint32_t GetInputChunkSize() override { return kChunkSize; }
  void SetInputChunk(CMessageChunk* chunk, uint32_t* status) override;
  void ReceiveInput(CMessageChunk* chunk, uint32_t* status) override;
  void CancelInput(uint32_t* count, bool* end, uint32_t* status) override;
  uint32_t GetOutputChunkSize() override { return kChunkSize; }
  void SetOutputChunk(CMessageChunk* chunk, uint32_t* status) override;
  void SendOutput(CMessageChunk* chunk, bool endsWithTermChar, bool end, uint32_t* status) override;
  void CancelOutput(uint32_t* count, uint32_t* status) override;
  bool IsWriteActive() override { return m_class->IsWriteActive(); }
  bool IsReadActive() override { return m_class->IsReadActive(); }
  void LimitTransfer(CMessageChunk* chunk) override { m_class->LimitTransfer(chunk); }
  bool IsTermCharEnabled() override { return m_class->IsTermCharEnabled(); }
  uint8_t GetTermChar() override { return m_class->GetTermChar(); }
  uint32_t GetSecondaryFlag() override { return 0; }
  void AssertServiceRequest(uint32_t* status) override;
  void ClearServiceRequest(uint32_t* status) override;
  void SetStatusByteResponse(uint8_t statusByte, uint32_t* status) override;

 private:
  // Gives every hold this interface still has back to the device manager.
  void EndHolds();

  CUsbDeviceManager* m_deviceManager;
  CUsbInterfaceClass* m_class;
  CUsbInterfaceClassIoManager* m_io = nullptr;
  std::atomic<bool> m_open{false};
  std::atomic<uint32_t> m_holds{0};
};
