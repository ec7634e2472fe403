// CMxDevice.h - the engine's device object: one per enabled public device,
// reached through a numeric handle (CMxDeviceTable).
//
// It stands between the application side (the handle functions, called from
// application threads and from the event observer) and the bus side (the
// physical interface's bus-side operations, called from the transport's
// threads). It owns the event queue, the input and output message buffers and
// the Message Exchange Protocol block; it decides from the protocol what each
// side may do, starts and cancels transfers at the physical interface and
// turns protocol conditions into events for the application.
//
// Flow control: the device holds the transport's bus side (physical
// interface DisableEventDispatching) during every application operation, and
// keeps one "flow hold" while its queue holds half its capacity or more: one
// disable when the queue reaches half, one enable when it drops below. Every
// disable is matched by exactly one enable, and at most two holds (the running
// operation's and the flow hold) are outstanding, so a transport that counts
// holds is released exactly when the engine lets go. The flow hold is
// decided only while some hold keeps the bus side out (an application
// operation ends its own hold last), so a bus thread that runs the moment the
// last hold ends and takes a new flow hold keeps it.
//
// Lifetime: a device is always owned by shared references (Create); its
// physical interface holds a weak one, through which bus events 48 and 52
// keep the device alive while they wait for its mutex and run, even when the
// application drops the last other reference meanwhile.
//
// Context: application operations under the device mutex (a thread release
// that breaks the wait for it fails the operation with kMxDriverFault); bus
// operations in the transport's threads while the transport excludes the
// application side (dispatching enabled). Bus events 48 and 52 (the
// interface goes away) and ForgetInterface always take the device mutex (a
// release is handed on) and must be posted outside a bus-side call.
// Depends on: CEventQueue, CMessageBuffer, CMessageExchangeProtocol,
// CPhysicalInterface, COSMutex, MxDeviceStatus, MxDeviceOptions (queue capacity).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/MxDeviceOptions.h"
#include "engine/core/CEventQueue.h"
#include "engine/core/CMessageBuffer.h"
#include "engine/core/CMessageExchangeProtocol.h"
#include "engine/os/COSMutex.h"

class CPhysicalInterface;

// Event categories of the callback table.
enum eMxEventCategory : uint32_t {
  kMxCategoryInput = 0,
  kMxCategoryOutput = 1,
  kMxCategoryResponseRequested = 2,
  kMxCategoryTrigger = 3,
  kMxCategoryDeviceClear = 4,
  kMxCategoryRemoteLocal = 5,
  kMxCategoryBusEvents = 6,
  kMxCategoryStatusByte = 7,
  kMxCategoryControllerEnded = 8,
};
inline constexpr uint32_t kMxCategoryCount = 16;

// Event codes the device posts.
enum eMxEventCode : uint32_t {
  kMxEventInputEnd = 0,
  kMxEventInputFull = 1,
  kMxEventInputTrigger = 2,
  kMxEventInputUnterminated = 3,
  kMxEventOutputSent = 8,
  kMxEventOutputInterrupted = 9,
  kMxEventOutputCleared = 10,
  kMxEventResponseRequested = 16,
  kMxEventTrigger = 24,
  kMxEventDeviceClear = 32,
  kMxEventStatusByte = 36,
  kMxEventRemoteLocalBase = 40,
  // A controller of the interface has gone; the count is its origin.
  kMxEventControllerEnded = 56,
  // A controller lost its unfinished message to the transport's time limit
  // (the message is dropped, never executed); the count is its origin.
  kMxEventControllerTimedOut = 57,
};

class CMxDevice {
 public:
  static constexpr uint32_t kQueueCapacity = kMxOptEventQueueCapacity;
  enum eDirection : uint32_t { kDirectionNone = 0, kDirectionRead = 1, kDirectionWrite = 2 };

  // Builds a device (queue, message buffers, mutex) and attaches it to the
  // interface; null with the status when that fails (kMxNoMemory, the queue's
  // own status, kMxNoInterface, kMxDeviceAlreadyAttached when the interface is taken).
  static std::shared_ptr<CMxDevice> Create(CPhysicalInterface* physicalInterface, uint32_t* status);
  ~CMxDevice();
  CMxDevice(const CMxDevice&) = delete;
  CMxDevice& operator=(const CMxDevice&) = delete;

  bool IsValid() const { return m_valid != 0; }
  uint32_t GetConstructionStatus() const { return m_constructionStatus; }
  void SetInTable(bool inTable) { m_inTable = inTable ? 1 : 0; }

  // ---- application side ----
  void Open(const void* settings, uint32_t* status);
  void Close(uint32_t* status);
  void RegisterEventCallback(uint32_t category, MxDeviceEventCallback callback, void* context,
                             uint32_t* status);
  void UnregisterEventCallback(uint32_t category, uint32_t* status);
  void WaitForEvent(bool wait, SMxDeviceEvent* record, uint32_t* status);
  void AbortWaitForEvent(uint32_t* status);
  void AcknowledgeEvent(uint32_t code, uint32_t callbackResult, uint32_t* status);
  void SetInputBuffer(void* data, uint32_t size, uint32_t* status);
  void ReleaseInputBuffer(uint32_t* status);
  void QueueResponse(const void* data, uint32_t length, bool end, uint32_t* status);
  void ReleaseResponse(uint32_t* status);
  void QueryDetected(uint32_t* status);
  void AcknowledgeOperation(uint32_t* status);
  void ContinueMessage(uint32_t* status);
  void SignalDeadlock(uint32_t* status);
  void AbortResponse(uint32_t* status);
  void SetStatusByte(uint8_t statusByte, uint32_t* status);
  void RequestService(uint32_t* status);
  void ClearServiceRequest(uint32_t* status);
  void RequestLocalControl(uint32_t* status);
  void EnableRelaxedMode(uint32_t* status);
  void DisableRelaxedMode(uint32_t* status);
  // The device still has its physical interface and it is open.
  bool IsInterfaceAvailable(uint32_t* status);
  // Detaches the physical interface once no application operation or bus
  // call runs on it; returns it (null when there was none) and its plug-in
  // identifier. Later operations report kMxNoInterface.
  CPhysicalInterface* ForgetInterface(uint32_t* pluginId);

  // ---- bus side (the physical interface, in the transport's threads) ----
  void InputReceived(CMessageBuffer* input);
  void OutputSent(CMessageBuffer* output);
  void InputStarted();
  void InputRequested();
  void OutputRequested();
  void DeviceTrigger();
  void DeviceClear();
  void ControllerEnded(uint32_t origin);
  // `timedOut`: the controller is still there but lost its unfinished
  // message to the transport's time limit (event 57 instead of 56).
  void AbandonExchange(uint32_t origin, bool timedOut = false);
  // The controller withdrew the message it was sending (event 56 when
  // something of it had arrived).
  void WithdrawMessage(uint32_t origin);
  void GiveUpResponse();
  void StatusByteRequested();
  void RemoteLocalChanged(uint32_t kind);
  void BusEvent(uint32_t code);

  // Gives the wakes of the events posted while the transport deferred them.
  void WakeDeferredEvents();
  // Events posted whose dispatcher wake is still held back.
  uint32_t GetDeferredEventWakes();

  // ---- inspection (tests) ----
  // Copies the protocol block under the device mutex.
  CMessageExchangeProtocol GetProtocolSnapshot();
  uint32_t GetQueuedEventCount() const { return m_events ? m_events->GetCount() : 0; }
  uint32_t GetQueueHighWater() const { return m_events ? m_events->GetHighWater() : 0; }
  // The flow hold is in place (the queue reached half its capacity).
  bool IsDispatchingHeld() const { return m_flowHold.load(); }
  CPhysicalInterface* GetPhysicalInterface() const { return m_interface.load(); }

 private:
  // Builds the parts; Create attaches the interface.
  CMxDevice();
  // Tells the transport whether the controller's exchange is finished.
  void ReportExchange(CPhysicalInterface* pi);
  bool HasPartialInput() const;
  // A message has begun and its END has not come.
  bool HasUnfinishedMessage() const;
  // Drops that message's input so far and starts the protocol afresh; the
  // application learns it through `code` (56 or 57) for `origin`.
  void DropUnfinishedMessage(CPhysicalInterface* pi, uint32_t code, uint32_t origin);
  // Drops the response of an abandoned message once it is finished.
  void DropAbandonedResponse(CPhysicalInterface* pi);
  // A processed message that left no answer returns the protocol to IDLE.
  void SettleAnswerless();

  struct SCallbackEntry {
    uint8_t enabled = 0;
    MxDeviceEventCallback callback = nullptr;
    void* context = nullptr;
  };

  // Runs an application operation inside the frame: device mutex, interface
  // present and open, bus side held, then released when the queue is below half.
  template <typename Op>
  void ApplicationOperation(uint32_t* status, Op op);
  // As above for operations that also run while the interface is not open.
  template <typename Op>
  void ApplicationOperationAnyState(uint32_t* status, Op op);
  template <typename Op>
  void RunApplicationOperation(uint32_t* status, bool needsOpen, Op op);

  // Holds the bus side for one application operation (one disable).
  void HoldDispatching(CPhysicalInterface* pi, uint32_t* status);
  // Ends the operation's hold (one enable), or keeps it as the flow hold when
  // the queue holds half its capacity; below half also ends the flow hold.
  // Adopts the result only when the operation succeeded.
  void ReleaseDispatchingIfBelowHalf(CPhysicalInterface* pi, uint32_t* status);
  // After a bus-side post: one disable when the queue reached half and no flow hold exists.
  void HoldIfQueueHalfFull();

  // Queues an event of the code (its category, callback and acknowledge flag follow).
  void Post(uint32_t code, uint32_t count, CMessageBuffer* buffer);
  static uint32_t CategoryOf(uint32_t code);
  bool HasCallback(uint32_t category) const { return m_callbacks[category].enabled != 0; }

  void Service(CPhysicalInterface* pi, uint32_t* status);
  void ReportInterrupted(CPhysicalInterface* pi);
  void ReportTrigger();
  void ReportUnterminated(CPhysicalInterface* pi);
  bool PresentBuffer(CPhysicalInterface* pi, CMessageBuffer* buffer, void* data, uint32_t size,
                     bool end, std::atomic<CMessageBuffer*>* inTransfer, uint32_t* status);
  void WithdrawBuffer(CMessageBuffer* buffer, std::atomic<CMessageBuffer*>* inTransfer);
  void StartReceive(CPhysicalInterface* pi, uint32_t* status);
  // Starts the output in transfer when the protocol allows it and the
  // interface does not send it already.
  void StartOutputIfAllowed(CPhysicalInterface* pi, uint32_t* status);
  // Checks after a processed message or consumed END, shared by
  // AcknowledgeOperation and ContinueMessage.
  void AfterMessageStep(CPhysicalInterface* pi, uint32_t* status);
  // Cancels a running receive; feeds the protocol when bytes arrived.
  void CancelRunningReceive(CPhysicalInterface* pi);
  // Cancels a running send of the output in transfer.
  void CancelRunningSend(CPhysicalInterface* pi);
  // Forgets references of queued records to the message buffers.
  void ForgetQueuedBuffers();
  // Releases the input/output in transfer and forgets it.
  void ReleaseInput();
  void ReleaseOutput();
  // Forgets the interface and drops the transfers (the caller holds the mutex).
  static void DropInTransfer(std::atomic<CMessageBuffer*>& slot);
  CPhysicalInterface* ForgetInterfaceLocked(bool dropBuffers);

  uint8_t m_valid = 0;
  uint8_t m_inTable = 0;
  uint32_t m_constructionStatus = 0;
  COSMutex m_mutex;
  std::atomic<CPhysicalInterface*> m_interface{nullptr};
  uint32_t m_direction = kDirectionNone;
  SCallbackEntry m_callbacks[kMxCategoryCount];
  std::unique_ptr<CEventQueue> m_events;
  std::unique_ptr<CMessageBuffer> m_input;
  // The buffers in transfer are also dropped by a failing bus (events 49, 53)
  // from the bus thread while the application forgets the interface.
  std::atomic<CMessageBuffer*> m_inputInTransfer{nullptr};
  CMessageBuffer* m_heldInput = nullptr;
  // The controller of the executing message has gone: its response is
  // dropped when the message is finished.
  bool m_dropResponse = false;
  // ... and reported as interrupted (given up), not as cleared.
  bool m_dropAsInterrupted = false;
  std::unique_ptr<CMessageBuffer> m_output;
  std::atomic<CMessageBuffer*> m_outputInTransfer{nullptr};
  CMessageExchangeProtocol m_mep;
  std::atomic<bool> m_flowHold{false};
};
