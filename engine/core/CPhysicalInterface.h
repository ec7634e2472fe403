// CPhysicalInterface.h - base of the bus end of one device (the VXI-11 and
// USBTMC transports derive from it).
//
// Towards the transport it declares the operations with which the device
// object hands over receive targets and response pieces, holds and releases
// the transport's bus side, and raises service requests. Towards the device it
// offers the bus-side operations that the transport calls from its own threads
// when the controller writes, reads, polls, clears, triggers or changes the
// remote/local state; these move the transfer forward (chunk windows,
// term-character search, END) and call the device. It owns the status-byte
// and service-request machines.
//
// Context: engine-facing operations are called by the device object (under
// its mutex from the application side, without it from the bus side);
// bus-side operations by the transport's threads, never while the engine has
// the transport's event dispatching disabled (except from the thread that is
// itself inside such a call) and never while the interface is closed (Close
// ends every hold, so the engine could not hold them off: a bus event 49 or
// 53 for a closed interface is not delivered). PostEvent is also called
// outside any bus-side operation (48 and 52, the interface goes away): it
// reaches the device through a reference that keeps the device alive until
// the event has left it, however the application releases the device
// meanwhile.
// Depends on: CMessageBuffer, CStatusByteStateMachine,
// CServiceRequestStateMachine, MxDeviceStatus.
// Limits: one message buffer in transfer at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/core/CMessageBuffer.h"
#include "engine/core/CServiceRequestStateMachine.h"
#include "engine/core/CStatusByteStateMachine.h"
#include "engine/os/COSMutex.h"

class CMxDevice;
class CPhysicalInterfaceFactory;

// Remote/local changes reported by a transport.
enum eMxRemoteLocal : uint32_t {
  kMxLocal = 1,
  kMxRemote = 2,
  kMxLocalWithLockout = 3,
  kMxRemoteWithLockout = 4,
};

// Bus events a transport posts to its device.
enum eMxBusEvent : uint32_t {
  kMxBusInterfaceRemoved = 48,
  kMxBusError = 49,
  kMxBusPluginGone = 52,
  kMxBusOtherFailure = 53,
};

class CPhysicalInterface : public CStatusByteStateMachineEventObserver,
                           public CServiceRequestStateMachineEventObserver {
 public:
  CPhysicalInterface(CPhysicalInterfaceFactory* manager, uint32_t interfaceNumber,
                     uint32_t pluginId, uint32_t* status);
  ~CPhysicalInterface() override;
  CPhysicalInterface(const CPhysicalInterface&) = delete;
  CPhysicalInterface& operator=(const CPhysicalInterface&) = delete;

  // ---- the transport's contract ----
  // The status-byte machine wants the application's byte: posts event 36.
  void StatusByteRequested(uint32_t* status) override;
  virtual bool IsOpen() = 0;
  // Starts serving the bus with the bus settings record.
  virtual void Open(const void* settings, uint32_t* status) = 0;
  virtual void Close(uint32_t* status) = 0;
  // Ends one hold of the bus side; the bus side may call the device again
  // once every hold has ended.
  virtual void EnableEventDispatching(uint32_t* status) = 0;
  // Adds one hold of the bus side: on return no transport thread other than
  // the caller's is inside a bus-side operation or will enter one until every
  // hold has ended. Called from inside a bus-side operation's own thread it
  // holds at once (the operation may finish). The engine matches every
  // disable with exactly one enable and has at most two holds outstanding
  // (an application operation's and the flow hold); an opened transport
  // starts with one hold, which the engine's first enable ends, and Close
  // ends every hold. A transport must therefore count holds.
  virtual void DisableEventDispatching(uint32_t* status) = 0;
  // True when the caller runs a bus-side operation that keeps the event
  // dispatching out: the device then defers the wake of an event it posts,
  // since the dispatcher could not take it before the operation ends anyway;
  // the transport calls WakeDeferredEvents once it lets the dispatching in.
  virtual bool DefersEventWakes() { return false; }
  virtual void EnableTrigger(uint32_t* status) = 0;
  virtual void DisableTrigger(uint32_t* status) = 0;
  virtual void EnableRemoteLocal(uint32_t* status) = 0;
  virtual void DisableRemoteLocal(uint32_t* status) = 0;
  // Report InputStarted before the next received data.
  virtual void RequestNewMessage(uint32_t* status) = 0;
  // A device clear is finished; the bus may deliver input again.
  virtual void ReadyForInput(uint32_t* status) = 0;
  // The application asks for local control (IEEE 488.1 rtl).
  virtual void RequestLocalControl(uint32_t* status) = 0;
  virtual uint32_t GetInputChunkSize() { return 0; }
  virtual void SetInputChunk(CMessageChunk* chunk, uint32_t* status);
  // Receives into the chunk's window; completion comes through InputReceived.
  virtual void ReceiveInput(CMessageChunk* chunk, uint32_t* status) = 0;
  // Stops a receive; reports the bytes received and whether END came.
  virtual void CancelInput(uint32_t* count, bool* end, uint32_t* status) = 0;
  virtual uint32_t GetOutputChunkSize() { return 0; }
  virtual void SetOutputChunk(CMessageChunk* chunk, uint32_t* status);
  // Sends the chunk's window; completion through OutputSent.
  virtual void SendOutput(CMessageChunk* chunk, bool endsWithTermChar, bool end,
                          uint32_t* status) = 0;
  // Stops a send; reports the bytes sent.
  virtual void CancelOutput(uint32_t* count, uint32_t* status) = 0;
  virtual bool IsWriteActive() = 0;
  virtual bool IsReadActive() = 0;
  // Shortens the chunk's window to what the current transfer allows.
  virtual void LimitTransfer(CMessageChunk* chunk) = 0;
  virtual bool IsTermCharEnabled() { return false; }
  virtual uint8_t GetTermChar() { return 10; }
  virtual uint32_t GetSecondaryFlag() = 0;
  // Which of the transport's controllers (a VXI-11 link) is handing over
  // input now: stamped on each input buffer it completes, so that the
  // application can tell the controllers of one device apart. 0 where the
  // transport has one controller.
  virtual uint32_t InputOrigin() { return 0; }
  // Where the controller's exchange stands in the device, told after each
  // of the device's steps: idle (finished: no program message in progress or
  // executing and no response waiting; a transport with several controllers
  // lets the next one in then), busy (a message in progress or executing,
  // nothing to read) or answering (a response waits to be read). Called
  // inside the device's steps: it must not call the device or wait.
  enum class eExchange : uint8_t { kIdle, kBusy, kAnswering };
  virtual void ExchangeReport(eExchange state) { (void)state; }
  // AssertServiceRequest, ClearServiceRequest and SetStatusByteResponse come
  // from CServiceRequestStateMachineEventObserver and stay pure.

  // ---- engine-facing operations ----
  // Attaches the device (kMxDeviceAlreadyAttached when one is attached); the interface keeps
  // a weak reference to it for the events that end the interface's life.
  void AttachDevice(const std::shared_ptr<CMxDevice>& device, uint32_t* status);
  // Detaches the device when it is the one attached.
  void DetachDevice(const CMxDevice* device);
  CMxDevice* GetDevice() const { return m_device.load(); }
  // Gives the wakes of the events posted while DefersEventWakes held.
  void WakeDeferredEvents();
  // Gives the buffer an owned chunk of the transport's preferred size.
  void PrepareChunk(CMessageBuffer* buffer, uint32_t* status);
  // Tells the transport which chunk the buffer's transfers use now.
  void PresentChunk(CMessageBuffer* buffer, uint32_t* status);
  void StartReceive(CMessageBuffer* input, uint32_t* status);
  void StartOutput(CMessageBuffer* output, uint32_t* status);
  void CancelReceive(uint32_t* status);
  void CancelSend(uint32_t* status);
  // The buffer is the one in transfer.
  bool IsTransferring(const CMessageBuffer* buffer) const { return m_inTransfer == buffer; }
  // A receive or send is handed to the transport and not completed or cancelled.
  bool IsArmed() const { return m_armed; }
  void SetStatusByte(uint8_t statusByte, uint32_t* status);
  void RequestService(uint32_t* status);
  void WithdrawServiceRequest(uint32_t* status);
  void EnableApplicationStatusByte(uint32_t* status);
  void DisableApplicationStatusByte(uint32_t* status);

  // ---- bus-side operations (the transport's threads) ----
  void InputStarted();
  // The controller starts a write.
  void InputRequested();
  void InputReceived(uint32_t count, bool end);
  // The controller starts a read.
  void OutputRequested();
  void OutputSent(uint32_t count);
  void SerialPollBegin();
  void SerialPollEnd();
  void DeviceClear();
  void DeviceTrigger();
  void RemoteLocalChanged(uint32_t kind);
  // A controller that InputOrigin named has gone for good (event 56).
  void ControllerEnded(uint32_t origin);
  // The controller `origin` left its exchange for good: its partial message
  // and its unread response are dropped without an error (the response of a
  // message still executing is dropped when it comes). `timedOut`: the
  // controller is still there, its unfinished message timed out (event 57).
  void AbandonExchange(uint32_t origin, bool timedOut = false);
  // The controller withdrew the message it was sending (a USBTMC Bulk-OUT
  // abort): the part of it received so far is dropped, never executed (event
  // 56 for origin InputOrigin()); a message already whole and a response stay.
  void WithdrawMessage();
  // The controller's unread response (or the one its executing message will
  // give) is dropped as interrupted: another controller goes ahead.
  void GiveUpResponse();
  // Bus events 48, 49, 52, 53 (48 and 52 outside a bus-side operation).
  void PostEvent(uint32_t code);

  uint32_t GetInterfaceNumber() const { return m_interfaceNumber; }
  uint32_t GetPluginId() const { return m_pluginId; }
  CPhysicalInterfaceFactory* GetManager() const { return m_manager; }
  CMessageBuffer* GetBufferInTransfer() const { return m_inTransfer; }
  CStatusByteStateMachine* GetStatusByteMachine() const { return m_statusByteMachine.get(); }
  CServiceRequestStateMachine* GetServiceRequestMachine() const { return m_serviceRequest.get(); }

 private:
  // Sets the window of the next piece; for output finds the term character and END.
  void PreparePiece(CMessageBuffer* buffer, bool* termFound, bool* end);
  // Prepares and arms the next piece of the buffer in transfer (bus event 49 on failure).
  void ContinueTransfer();

  // The attached device, kept alive for the duration of a PostEvent.
  std::shared_ptr<CMxDevice> KeepDevice();

  uint32_t m_interfaceNumber;
  uint32_t m_pluginId;
  // The attached device: the raw pointer for the bus-side operations (the
  // device holds them off before it detaches), the weak reference for PostEvent.
  std::atomic<CMxDevice*> m_device{nullptr};
  COSMutex m_deviceLock;  // guards m_deviceReference and attach/detach
  std::weak_ptr<CMxDevice> m_deviceReference;
  CMessageBuffer* m_inTransfer = nullptr;
  bool m_armed = false;
  CPhysicalInterfaceFactory* m_manager;
  CMessageChunk* m_presentedInput = nullptr;
  CMessageChunk* m_presentedOutput = nullptr;
  std::unique_ptr<CStatusByteStateMachine> m_statusByteMachine;
  std::unique_ptr<CServiceRequestStateMachine> m_serviceRequest;
};
