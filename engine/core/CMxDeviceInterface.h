// CMxDeviceInterface.h - the interface object through which a public device
// reaches its engine device (abstract; CFunctionCallInterface implements it).
//
// Context: the public device's application threads and its event observer.
// Depends on: CEventQueue (event record).
#pragma once

#include <cstdint>

#include "engine/core/CEventQueue.h"

class CMxDeviceInterface {
 public:
  virtual ~CMxDeviceInterface() = default;

  // Whether the object was opened (its device exists); writes the construction status.
  virtual bool IsOpen(uint32_t* status) = 0;
  virtual void Open(const void* settings, uint32_t* status) = 0;
  virtual void Close(uint32_t* status) = 0;
  virtual void EnableAsynchronousEventDispatching(uint32_t* status) = 0;
  virtual void RegisterEventCallback(uint32_t category, MxDeviceEventCallback callback,
                                     void* context, uint32_t* status) = 0;
  virtual void UnregisterEventCallback(uint32_t category, uint32_t* status) = 0;
  virtual void WaitForEvent(bool wait, SMxDeviceEvent* record, uint32_t* status) = 0;
  virtual void AbortWaitForEvent(uint32_t* status) = 0;
  virtual void DispatchEvent(SMxDeviceEvent* record, uint32_t* status) = 0;
  virtual void SetInputBuffer(void* data, uint32_t size, uint32_t* status) = 0;
  virtual void ReleaseInputBuffer(uint32_t* status) = 0;
  virtual void QueueResponse(const void* data, uint32_t length, bool end, uint32_t* status) = 0;
  virtual void ReleaseResponse(uint32_t* status) = 0;
  virtual void QueryDetected(uint32_t* status) = 0;
  virtual void AcknowledgeOperation(uint32_t* status) = 0;
  virtual void ContinueMessage(uint32_t* status) = 0;
  virtual void SignalDeadlock(uint32_t* status) = 0;
  virtual void AbortResponse(uint32_t* status) = 0;
  virtual void SetStatusByte(uint8_t statusByte, uint32_t* status) = 0;
  virtual void RequestService(uint32_t* status) = 0;
  virtual void ClearServiceRequest(uint32_t* status) = 0;
  virtual void RequestLocalControl(uint32_t* status) = 0;
  virtual void EnableRelaxedMode(uint32_t* status) = 0;
  virtual void DisableRelaxedMode(uint32_t* status) = 0;
  // The engine device still exists and its bus interface is open (false once
  // the plug-in or the engine went away).
  virtual bool IsInterfaceAvailable(uint32_t* status) = 0;
};
