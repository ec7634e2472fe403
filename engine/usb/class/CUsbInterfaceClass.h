// CUsbInterfaceClass.h - the operations through which the USB physical
// interface drives its interface class for the engine: attach to and detach
// from the device stack, the engine's switches (trigger, remote/local, new
// message), transfers of the engine's chunks, and status-byte service.
//
// Context: the engine's threads while they hold the USB event dispatching.
// Depends on: CMessageChunk, CUsbInterfaceAttributes,
// CUsbInterfaceClassIoManager.
#pragma once

#include <cstdint>

class CMessageChunk;
class CUsbInterfaceAttributes;
class CUsbInterfaceClassIoManager;

class CUsbInterfaceClass {
 public:
  virtual ~CUsbInterfaceClass() = default;
  virtual CUsbInterfaceAttributes* GetInterfaceAttributes() = 0;
  virtual void Attach(CUsbInterfaceClassIoManager* io, uint32_t* status) = 0;
  virtual void Detach() = 0;
  virtual void EnableTrigger(uint32_t* status) = 0;
  virtual void DisableTrigger() = 0;
  virtual void EnableRemoteLocal(uint32_t* status) = 0;
  virtual void DisableRemoteLocal() = 0;
  virtual void RequestNewMessage() = 0;
  virtual void ReadyForInput() = 0;
  virtual void RegisterInputChunk(CMessageChunk* chunk, uint32_t* status) = 0;
  virtual void ReceiveInput(CMessageChunk* chunk, uint32_t* status) = 0;
  virtual void CancelInput(uint32_t* count, bool* end, uint32_t* status) = 0;
  virtual void RegisterOutputChunk(CMessageChunk* chunk, uint32_t* status) = 0;
  virtual void SendOutput(CMessageChunk* chunk, uint8_t endsWithTermChar, uint8_t end,
                          uint32_t* status) = 0;
  virtual void CancelOutput(uint32_t* count, uint32_t* status) = 0;
  virtual bool IsWriteActive() = 0;
  virtual bool IsReadActive() = 0;
  virtual void LimitTransfer(CMessageChunk* chunk) = 0;
  virtual bool IsTermCharEnabled() = 0;
  virtual uint8_t GetTermChar() = 0;
  virtual void SetStatusByteResponse(uint8_t statusByte, uint32_t* status) = 0;
  virtual void AssertServiceRequest(uint32_t* status) = 0;
  virtual void ClearServiceRequest(uint32_t* status) = 0;
  virtual void RequestLocalControl(uint32_t* status) = 0;
  // Work the class could not do inside an engine call (a service request's
  // poll): done when the engine ends an operation, before it lets the bus
  // side go.
  virtual void RunDeferredWork() = 0;
};
