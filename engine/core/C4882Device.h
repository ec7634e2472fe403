// C4882Device.h - the public IEEE 488.2 device class of the engine: the base
// of CTcpIpDevice (VXI-11) and CUsbDevice (USBTMC-USB488).
//
// It holds the engine-side interface object, turns engine events into calls
// of the application's virtual operations, and offers the operations the
// application needs to exchange messages. After an UNTERMINATED input event
// the device drops the pending response itself (AbortResponse), so the next
// program message is always receivable whatever the application does.
//
// Context: operations from any application thread (the engine serialises them
// per device); the virtual operations run in the thread that dispatches
// engine events (the event observer when asynchronous). The device's own
// record fields are guarded by a small lock that is never held while an
// application operation or an engine call runs.
// Depends on: CMxDeviceInterface, MxDevice, C4882DeviceBuffer, MxDeviceStatus.
// Limits: a derived class must call Disable in its own destructor (the
// callbacks are virtual).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "engine/core/C4882DeviceBuffer.h"
#include "engine/core/MxDevicePlugin.h"
#include "engine/os/COSMutex.h"

class CMxDeviceInterface;

// Kind handed to the virtual operations for each engine event code (index
// code AND 0x7F; -1 for codes that have none).
extern const std::array<int32_t, 128> MxDeviceEventKindMap;

class C4882Device {
 public:
  C4882Device();
  virtual ~C4882Device();
  C4882Device(const C4882Device&) = delete;
  C4882Device& operator=(const C4882Device&) = delete;

  // Creates the engine device, registers the callbacks and opens the bus
  // interface with the settings record; returns 0 or a public code.
  uint32_t Enable(const SMxPluginDescriptor* descriptor, uint32_t interfaceNumber,
                  const void* settings, bool asynchronous);
  // Closes and releases the engine side; kMxDeviceNotEnabled when not enabled.
  uint32_t Disable();
  bool IsEnabled() const { return m_interface.load() != nullptr; }
  // The engine device still has its open bus interface (false once the
  // plug-in or the whole engine went away while this device was enabled).
  bool IsInterfaceAvailable();

  uint32_t SetInputBuffer(C4882DeviceBuffer* record);
  uint32_t QueueResponse(C4882DeviceBuffer* record, bool end);
  uint32_t AbortResponse();
  uint32_t AcknowledgeOperation();
  uint32_t QueryDetected();
  uint32_t SetStatusByte(uint8_t statusByte);
  uint32_t RequestService();
  uint32_t EnableReadStatusByteEvent();
  uint32_t EnableTriggerEvent();
  uint32_t EnableRemoteLocalEvent(uint32_t lockoutReporting);

  C4882DeviceBuffer* GetQueuedResponse();

 protected:
  // Kinds: 0 complete with END, 1 buffer full, 2 UNTERMINATED, 3 trigger in the input.
  virtual void InputEvent(int32_t kind, C4882DeviceBuffer* record) = 0;
  // Kinds: 0 sent, 1 response requested, 2 INTERRUPTED, 3 discarded by a device clear.
  virtual void OutputEvent(int32_t kind, C4882DeviceBuffer* record) = 0;
  virtual void StatusByteRequest(uint32_t word) { (void)word; }
  virtual void DeviceClear(uint32_t word) = 0;
  virtual void DeviceTrigger(uint32_t word) { (void)word; }
  // Kinds: 0 local, 1 remote, 2 local with lock-out, 3 remote with lock-out.
  virtual void RemoteLocalChanged(int32_t kind) { (void)kind; }
  // Kinds: 0 interface removed, 1 bus error, 2 other failures.
  virtual void BusEvent(int32_t kind) { (void)kind; }
  // A controller whose input carried `origin` (C4882DeviceBuffer::GetOrigin)
  // has gone for good (a VXI-11 link was destroyed).
  virtual void ControllerEnded(uint32_t origin) { (void)origin; }
  // The controller `origin` is still there but its unfinished message was
  // dropped by the transport's time limit; by default as ControllerEnded.
  virtual void ControllerTimedOut(uint32_t origin) { ControllerEnded(origin); }

  CMxDeviceInterface* GetInterfaceObject() const { return m_interface.load(); }

 private:
  enum eOption {
    kOptionResponseRequested,
    kOptionStatusByte,
    kOptionTrigger,
    kOptionRemoteLocal,
    kOptionBusEvents,
    kOptionRelaxed,
    kOptionCount
  };

  static uint32_t InputCallback(uint32_t code, uint32_t count, void* context, void* buffer);
  static uint32_t OutputCallback(uint32_t code, uint32_t count, void* context, void* buffer);
  static uint32_t StatusByteCallback(uint32_t code, uint32_t count, void* context, void* buffer);
  static uint32_t DeviceClearCallback(uint32_t code, uint32_t count, void* context, void* buffer);
  static uint32_t TriggerCallback(uint32_t code, uint32_t count, void* context, void* buffer);
  static uint32_t RemoteLocalCallback(uint32_t code, uint32_t count, void* context, void* buffer);
  static uint32_t BusEventCallback(uint32_t code, uint32_t count, void* context, void* buffer);
  static uint32_t ControllerEndedCallback(uint32_t code, uint32_t count, void* context,
                                          void* buffer);

  // Closes and releases the interface object; the status of the first failure.
  uint32_t CloseAndRelease();
  // Takes a record field out under the record lock.
  C4882DeviceBuffer* Take(C4882DeviceBuffer** field);
  uint32_t EnableOption(eOption option, uint32_t category);

  std::atomic<CMxDeviceInterface*> m_interface{nullptr};
  std::atomic<uint8_t> m_asynchronous{0};
  COSMutex m_recordLock;
  C4882DeviceBuffer* m_input = nullptr;
  C4882DeviceBuffer* m_response = nullptr;
  std::atomic<uint8_t> m_options[kOptionCount] = {};
  std::atomic<uint32_t> m_lockoutReporting{0};
  std::atomic<int32_t> m_lastRemoteLocal{0};
};
