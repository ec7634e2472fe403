// CUsb488Class.h - the instrument's USB interface: USBTMC with the USB488
// subclass protocol (class 0xFE, subclass 3, protocol 1), with a bulk-OUT,
// a bulk-IN and an interrupt-IN endpoint.
//
// It sits between the device stack, whose events arrive through its I/O
// manager (CUsbInterfaceClassEventObserver), and the engine, which drives it
// through the USB physical interface (CUsbInterfaceClass) and which it
// reaches through that interface's bus-side operations. It owns the class
// requests, the bulk transfers, the remote/local state machine, its
// attribute record and its GET_CAPABILITIES block.
//
// Context: the "USB Interrupt Handler" thread (events), the engine's threads
// while they hold the USB event dispatching (everything else); the hold
// keeps the two apart. Depends on: CUsb488ClassRequests,
// CUsb488BulkTransferManager, CRemoteLocalStateMachine,
// CUsbInterfaceAttributes, CUsb488Capabilities, CPhysicalInterface.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/usb/class/CRemoteLocalStateMachine.h"
#include "engine/usb/class/CUsbInterfaceClass.h"
#include "engine/usb/class/CUsbInterfaceClassEventObserver.h"

class CPhysicalInterface;
class CUsb488BulkTransferManager;
class CUsb488Capabilities;
class CUsb488ClassRequests;
class CUsbInterfaceAttributes;

class CUsb488Class : private CUsbInterfaceClassEventObserver,
                     public CRemoteLocalStateMachineObserver,
                     public CUsbInterfaceClass {
 public:
  // `maxTransferSize` is the controller's limit of one transfer; kMxNoMemory
  // when a part cannot be made.
  CUsb488Class(uint32_t maxTransferSize, uint32_t* status);
  ~CUsb488Class() override;
  CUsb488Class(const CUsb488Class&) = delete;
  CUsb488Class& operator=(const CUsb488Class&) = delete;

  // The engine's side (set by the physical interface's constructor).
  void SetPhysicalInterface(CPhysicalInterface* physicalInterface) {
    m_physicalInterface = physicalInterface;
  }
  CPhysicalInterface* GetPhysicalInterface() const { return m_physicalInterface; }

  // ---- CRemoteLocalStateMachineObserver ----
  void RemoteLocalChanged(uint32_t stateId) override;

  // ---- CUsbInterfaceClass ----
  CUsbInterfaceAttributes* GetInterfaceAttributes() override { return m_attributes.get(); }
  void Attach(CUsbInterfaceClassIoManager* io, uint32_t* status) override;
  void Detach() override;
  void EnableTrigger(uint32_t* status) override;
  void DisableTrigger() override;
  void EnableRemoteLocal(uint32_t* status) override;
  void DisableRemoteLocal() override;
  void RequestNewMessage() override { m_newMessageRequested = true; }
  void ReadyForInput() override;
  void RegisterInputChunk(CMessageChunk* chunk, uint32_t* status) override;
  void ReceiveInput(CMessageChunk* chunk, uint32_t* status) override;
  void CancelInput(uint32_t* count, bool* end, uint32_t* status) override;
  void RegisterOutputChunk(CMessageChunk* chunk, uint32_t* status) override;
  void SendOutput(CMessageChunk* chunk, uint8_t endsWithTermChar, uint8_t end,
                  uint32_t* status) override;
  void CancelOutput(uint32_t* count, uint32_t* status) override;
  bool IsWriteActive() override;
  bool IsReadActive() override;
  void LimitTransfer(CMessageChunk* chunk) override;
  bool IsTermCharEnabled() override;
  uint8_t GetTermChar() override;
  void SetStatusByteResponse(uint8_t statusByte, uint32_t* status) override;
  void AssertServiceRequest(uint32_t* status) override;
  void ClearServiceRequest(uint32_t* status) override;
  void RequestLocalControl(uint32_t* status) override;
  void RunDeferredWork() override;

  // The observer through which the I/O manager reaches the class.
  CUsbInterfaceClassEventObserver* AsEventObserver() { return this; }

  // ---- the parts (their own use and tests) ----
  CUsb488ClassRequests* GetRequests() const { return m_requests.get(); }
  CUsb488BulkTransferManager* GetBulkTransfers() const { return m_bulk.get(); }
  CRemoteLocalStateMachine* GetRemoteLocal() const { return m_remoteLocal.get(); }
  CUsb488Capabilities* GetCapabilities() const { return m_capabilities.get(); }
  CUsbInterfaceClassIoManager* GetIoManager() const { return m_io; }
  bool IsTriggerEnabled() const { return m_triggerEnabled; }
  bool IsRemoteLocalEnabled() const { return m_remoteLocalEnabled; }
  // Reads and clears the new-message request.
  bool TakeNewMessageRequested();

 private:
  // ---- CUsbInterfaceClassEventObserver ----
  void OnSetup(const SUsbSetupPacket& setup, uint32_t* status) override;
  void OnReceiveComplete(uint32_t kind, uint32_t result, uint32_t count, uint32_t* status) override;
  void OnTransmitComplete(uint32_t kind, uint32_t result, uint32_t count,
                          uint32_t* status) override;
  void OnActivate(uint32_t* status) override;
  void OnDeactivate(uint32_t* status) override;
  void OnSuspend(uint32_t* status) override;

  CPhysicalInterface* m_physicalInterface = nullptr;
  CUsbInterfaceClassIoManager* m_io = nullptr;
  std::unique_ptr<CUsb488ClassRequests> m_requests;
  std::unique_ptr<CUsb488BulkTransferManager> m_bulk;
  std::unique_ptr<CRemoteLocalStateMachine> m_remoteLocal;
  std::unique_ptr<CUsbInterfaceAttributes> m_attributes;
  std::unique_ptr<CUsb488Capabilities> m_capabilities;
  bool m_triggerEnabled = false;
  bool m_remoteLocalEnabled = false;
  bool m_newMessageRequested = false;
};
