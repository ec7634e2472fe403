// CMxDevice.cpp - the engine's device object: application operations, bus
// operations, reporting and flow control.
//
// Context: application operations under the device mutex; bus operations in
// the transport's threads (see the header). Depends on: CEventQueue,
// CMessageBuffer, CMessageExchangeProtocol, CPhysicalInterface, MxDeviceStatus.
#include "engine/core/CMxDevice.h"

#include <new>

#include "engine/core/CPhysicalInterface.h"
#include "engine/core/MxDeviceStatus.h"

// ------------------------------------------------------------ lifecycle ---

// Builds the queue and both message buffers.
CMxDevice::CMxDevice() {
  m_constructionStatus = kMxDriverFault;
  m_mutex.Initialize();
  if (m_mutex.InitializationFailed()) return;
  m_events.reset(new (std::nothrow) CEventQueue(kQueueCapacity));
  if (!m_events) {
    m_constructionStatus = kMxNoMemory;
    return;
  }
  if (!m_events->IsValid()) {
    m_constructionStatus = m_events->GetConstructionStatus();
    return;
  }
  m_input.reset(new (std::nothrow) CMessageBuffer(CMessageBuffer::kInput));
  m_output.reset(new (std::nothrow) CMessageBuffer(CMessageBuffer::kOutput));
  if (!m_input || !m_output || m_input->InitializationFailed() ||
      m_output->InitializationFailed()) {
    m_constructionStatus = kMxNoMemory;
    return;
  }
  m_constructionStatus = 0;
}

// Builds a device under shared ownership and attaches it to the interface.
std::shared_ptr<CMxDevice> CMxDevice::Create(CPhysicalInterface* physicalInterface,
                                             uint32_t* status) {
  if (*status != 0) return nullptr;
  std::shared_ptr<CMxDevice> device;
  try {
    device.reset(new CMxDevice);
  } catch (const std::bad_alloc&) {
    *status = kMxNoMemory;
    return nullptr;
  }
  if (device->m_constructionStatus != 0) {
    *status = device->m_constructionStatus;
    return nullptr;
  }
  if (physicalInterface == nullptr) {
    *status = kMxNoInterface;
    return nullptr;
  }
  // The interface is the device's before the transport can see the device:
  // a bus event 48 right after the attach finds it to forget.
  device->m_interface.store(physicalInterface);
  physicalInterface->AttachDevice(device, status);
  if (*status != 0) {
    device->m_interface.store(nullptr);
    return nullptr;
  }
  device->m_valid = 1;
  return device;
}

// Detaches from the interface when it is still attached (the table's owner
// gives the interface back).
CMxDevice::~CMxDevice() {
  CPhysicalInterface* pi = m_interface.exchange(nullptr);
  if (pi != nullptr) pi->DetachDevice(this);
  m_mutex.Destroy();
}

// ---------------------------------------------------------------- frame ---

template <typename Op>
void CMxDevice::RunApplicationOperation(uint32_t* status, bool needsOpen, Op op) {
  if (*status != 0) return;
  COSMutexBreakableHold hold(m_mutex);
  if (!hold.Locked()) {
    *status = kMxDriverFault;
    return;
  }
  CPhysicalInterface* pi = m_interface.load();
  if (pi == nullptr) {
    *status = kMxNoInterface;
  } else if (pi->IsOpen()) {
    HoldDispatching(pi, status);
    if (*status == 0) {
      op(pi, status);
      ReportExchange(pi);
      ReleaseDispatchingIfBelowHalf(pi, status);
    }
  } else if (needsOpen) {
    *status = kMxInterfaceNotOpen;
  } else {
    op(pi, status);  // a closed transport holds nothing
  }
}

template <typename Op>
void CMxDevice::ApplicationOperation(uint32_t* status, Op op) {
  RunApplicationOperation(status, true, op);
}

template <typename Op>
void CMxDevice::ApplicationOperationAnyState(uint32_t* status, Op op) {
  RunApplicationOperation(status, false, op);
}

// Holds the transport's bus side for one application operation.
void CMxDevice::HoldDispatching(CPhysicalInterface* pi, uint32_t* status) {
  if (*status != 0) return;
  pi->DisableEventDispatching(status);
}

// Ends an application operation's hold. At half the capacity or more the
// operation's hold becomes the flow hold (unless there is one already); below
// half the operation's hold and a flow hold are both released.
//
// Every decision (the count, the flow-hold flag) is taken while the
// operation's hold is still in place, and the enables come last: once the
// last hold ends a bus thread may run at once, post, and take a new flow hold
// of its own, which this operation must not touch any more.
void CMxDevice::ReleaseDispatchingIfBelowHalf(CPhysicalInterface* pi, uint32_t* status) {
  if (!pi->IsOpen()) return;  // a closed transport has ended every hold
  uint32_t enables = 1;       // the operation's own hold
  if (m_events->GetCount() >= m_events->GetCapacity() / 2) {
    if (!m_flowHold.load()) {
      m_flowHold.store(true);  // the operation's hold stays as the flow hold
      enables = 0;
    }
  } else if (m_flowHold.exchange(false)) {
    enables = 2;  // the flow hold ends too
  }
  uint32_t enableStatus = 0;
  for (; enables != 0; --enables) pi->EnableEventDispatching(&enableStatus);
  if (*status == 0) *status = enableStatus;
}

// After a bus-side post: the queue reached half, hold the bus side (once).
// The flag is claimed before the disable, so that two posts can never both
// add a flow hold.
void CMxDevice::HoldIfQueueHalfFull() {
  CPhysicalInterface* pi = m_interface.load();
  if (pi == nullptr || !pi->IsOpen()) return;
  if (m_events->GetCount() < m_events->GetCapacity() / 2) return;
  bool expected = false;
  if (!m_flowHold.compare_exchange_strong(expected, true)) return;  // held already
  uint32_t status = 0;
  pi->DisableEventDispatching(&status);
  if (status != 0) m_flowHold.store(false);
}

// --------------------------------------------------------------- events ---

uint32_t CMxDevice::CategoryOf(uint32_t code) {
  if (code <= kMxEventInputUnterminated) return kMxCategoryInput;
  if (code >= kMxEventOutputSent && code <= kMxEventOutputCleared) return kMxCategoryOutput;
  if (code == kMxEventResponseRequested) return kMxCategoryResponseRequested;
  if (code == kMxEventTrigger) return kMxCategoryTrigger;
  if (code == kMxEventDeviceClear) return kMxCategoryDeviceClear;
  if (code == kMxEventStatusByte) return kMxCategoryStatusByte;
  // One code per remote/local kind (1 to kMxRemoteWithLockout) from the base.
  if (code >= kMxEventRemoteLocalBase &&
      code - kMxEventRemoteLocalBase < static_cast<uint32_t>(kMxRemoteWithLockout)) {
    return kMxCategoryRemoteLocal;
  }
  if (code >= kMxBusInterfaceRemoved && code <= kMxBusOtherFailure) return kMxCategoryBusEvents;
  if (code == kMxEventControllerEnded || code == kMxEventControllerTimedOut) {
    return kMxCategoryControllerEnded;
  }
  return kMxCategoryCount;
}

// Queues an event. The queue keeps it beyond its nominal capacity; only a
// transport that ignored the hold until the queue's hard limit loses events
// (the post reports kMxEventQueueFull, which the bus side cannot act on).
void CMxDevice::Post(uint32_t code, uint32_t count, CMessageBuffer* buffer) {
  SMxDeviceEvent record;
  record.code = code;
  record.count = count;
  record.messageBuffer = buffer;
  record.origin = code == kMxEventControllerEnded || code == kMxEventControllerTimedOut ? count
                  : buffer != nullptr ? buffer->GetOrigin()
                                      : 0;
  record.acknowledge = (code == kMxEventInputTrigger || code == kMxEventOutputInterrupted ||
                        code == kMxEventResponseRequested || code == kMxEventDeviceClear)
                           ? 1
                           : 0;
  const uint32_t category = CategoryOf(code);
  if (category < kMxCategoryCount) {
    record.callback = m_callbacks[category].callback;
    record.context = m_callbacks[category].context;
  }
  // Posted from inside a bus-side operation that keeps the dispatcher out:
  // the dispatcher is woken when the operation lets it in, not to find the
  // transport held.
  CPhysicalInterface* pi = m_interface.load();
  const bool wake = pi == nullptr || !pi->DefersEventWakes();
  uint32_t status = 0;
  m_events->Post(record, &status, wake);
}

void CMxDevice::WakeDeferredEvents() {
  if (m_events) m_events->WakeDeferred();
}

uint32_t CMxDevice::GetDeferredEventWakes() { return m_events ? m_events->GetDeferredWakes() : 0; }

void CMxDevice::ForgetQueuedBuffers() {
  m_events->ForEach([](SMxDeviceEvent& record) { record.messageBuffer = nullptr; });
}

void CMxDevice::ReleaseInput() {
  if (m_inputInTransfer != nullptr) m_inputInTransfer.load()->Release();
  m_inputInTransfer = nullptr;
}

void CMxDevice::ReleaseOutput() {
  if (m_outputInTransfer != nullptr) m_outputInTransfer.load()->Release();
  m_outputInTransfer = nullptr;
}

// ------------------------------------------------------------ reporting ---

// INTERRUPTED: the response goes back to the application with event 9.
void CMxDevice::ReportInterrupted(CPhysicalInterface* pi) {
  CancelRunningSend(pi);
  CMessageBuffer* output = m_outputInTransfer;
  Post(kMxEventOutputInterrupted, output != nullptr ? output->GetTransferred() : 0, output);
  m_outputInTransfer = nullptr;
  m_mep.InterruptedReported();
}

// A delivered trigger: inside a message with the input so far (2), else alone (24).
void CMxDevice::ReportTrigger() {
  if (!m_mep.IsTriggerActive() || m_mep.IsTriggerReported()) return;
  if (m_mep.IsMessageActive()) {
    CPhysicalInterface* pi = m_interface.load();
    if (pi != nullptr && m_inputInTransfer != nullptr && pi->IsTransferring(m_inputInTransfer)) {
      uint32_t status = 0;
      pi->CancelReceive(&status);
    }
    CMessageBuffer* input = m_inputInTransfer != nullptr ? m_inputInTransfer.load() : m_heldInput;
    Post(kMxEventInputTrigger, input != nullptr ? input->GetTransferred() : 0, input);
    if (input == m_inputInTransfer) {
      m_inputInTransfer = nullptr;
    } else {
      m_heldInput = nullptr;
    }
  } else {
    Post(kMxEventTrigger, 0, nullptr);
  }
  m_mep.TriggerReported();
}

// UNTERMINATED: event 3 with the input received so far.
void CMxDevice::ReportUnterminated(CPhysicalInterface* pi) {
  if (!m_mep.IsUnterminatedDetected() || m_mep.IsUnterminatedReported()) return;
  if (pi != nullptr && m_inputInTransfer != nullptr && pi->IsTransferring(m_inputInTransfer)) {
    uint32_t status = 0;
    pi->CancelReceive(&status);
  }
  CMessageBuffer* input = m_inputInTransfer;
  Post(kMxEventInputUnterminated, input != nullptr ? input->GetTransferred() : 0, input);
  m_inputInTransfer = nullptr;
  m_mep.UnterminatedReported();
}

// Arms the input at the interface when the protocol lets input in.
void CMxDevice::StartReceive(CPhysicalInterface* pi, uint32_t* status) {
  if (*status != 0) return;
  const bool maySend = m_mep.MaySendResponse();
  if ((m_mep.IsEndReceived() || m_mep.IsTriggerActive()) && !maySend) return;
  if (m_mep.GetPendingTriggers() != 0 || m_mep.IsUnterminatedDetected() ||
      m_mep.IsDeviceClearActive()) {
    return;
  }
  if (m_direction != kDirectionWrite || m_inputInTransfer == nullptr) return;
  if (pi->IsTransferring(m_inputInTransfer)) return;
  if (maySend) pi->RequestNewMessage(status);
  pi->StartReceive(m_inputInTransfer, status);
}

void CMxDevice::StartOutputIfAllowed(CPhysicalInterface* pi, uint32_t* status) {
  if (*status != 0 || m_outputInTransfer == nullptr) return;
  if (!m_mep.MaySendResponse() || pi->IsTransferring(m_outputInTransfer)) return;
  pi->StartOutput(m_outputInTransfer, status);
}

void CMxDevice::CancelRunningReceive(CPhysicalInterface* pi) {
  if (m_inputInTransfer == nullptr || !pi->IsTransferring(m_inputInTransfer)) return;
  uint32_t status = 0;
  pi->CancelReceive(&status);
  if (m_inputInTransfer.load()->GetTransferred() != 0) m_mep.DataReceived();
}

void CMxDevice::CancelRunningSend(CPhysicalInterface* pi) {
  if (pi == nullptr || m_outputInTransfer == nullptr || !pi->IsTransferring(m_outputInTransfer)) {
    return;
  }
  uint32_t status = 0;
  pi->CancelSend(&status);
}

// What the device owes either side after an application step or a bus event.
void CMxDevice::Service(CPhysicalInterface* pi, uint32_t* status) {
  if (*status != 0) return;
  if (m_mep.IsInterruptedToReport()) {
    ReportInterrupted(pi);
  } else if (m_mep.IsTriggerActive()) {
    ReportTrigger();
  } else if (m_inputInTransfer != nullptr && m_direction == kDirectionWrite) {
    StartReceive(pi, status);
  } else if (m_outputInTransfer != nullptr && m_direction == kDirectionRead) {
    StartOutputIfAllowed(pi, status);
  } else if (m_mep.IsRequestToReport() && HasCallback(kMxCategoryResponseRequested)) {
    Post(kMxEventResponseRequested, 0, nullptr);
    m_mep.ResponseRequestReported();
  }
  if (m_mep.IsUnterminatedDetected()) ReportUnterminated(pi);
}

// ---------------------------------------------------- application side ---

// Opens the interface with the bus settings and prepares the chunks.
void CMxDevice::Open(const void* settings, uint32_t* status) {
  if (*status != 0) return;
  COSMutexBreakableHold hold(m_mutex);
  if (!hold.Locked()) {
    *status = kMxDriverFault;
    return;
  }
  CPhysicalInterface* pi = m_interface.load();
  if (pi == nullptr) {
    *status = kMxNoInterface;
  } else if (pi->IsOpen()) {
    *status = kMxInterfaceAlreadyOpen;
  } else {
    m_mep.Reset();
    m_direction = kDirectionNone;
    pi->Open(settings, status);
    if (*status == 0) {
      // An opened transport holds its bus side until the engine's first
      // enable: that hold ends like an operation's.
      m_flowHold.store(false);
      pi->PrepareChunk(m_input.get(), status);
      pi->PrepareChunk(m_output.get(), status);
      ReleaseDispatchingIfBelowHalf(pi, status);
    }
  }
}

// Closes the interface; transfers are cancelled and their buffers released.
void CMxDevice::Close(uint32_t* status) {
  if (*status != 0) return;
  COSMutexBreakableHold hold(m_mutex);
  if (!hold.Locked()) {
    *status = kMxDriverFault;
    return;
  }
  CPhysicalInterface* pi = m_interface.load();
  if (pi != nullptr && !pi->IsOpen()) {
    *status = kMxInterfaceNotOpen;
  } else if (pi != nullptr) {
    HoldDispatching(pi, status);
    uint32_t cancelStatus = 0;
    if (m_inputInTransfer != nullptr && pi->IsTransferring(m_inputInTransfer)) {
      pi->CancelReceive(&cancelStatus);
    }
    ReleaseInput();
    if (m_heldInput != nullptr) m_heldInput->Release();
    m_heldInput = nullptr;
    cancelStatus = 0;
    if (m_outputInTransfer != nullptr && pi->IsTransferring(m_outputInTransfer)) {
      pi->CancelSend(&cancelStatus);
    }
    ReleaseOutput();
    ForgetQueuedBuffers();
    pi->Close(status);
    if (m_mep.IsRelaxedMode()) m_mep.DisableRelaxedMode();
    m_flowHold.store(false);  // closing ended every hold
  }
}

void CMxDevice::RegisterEventCallback(uint32_t category, MxDeviceEventCallback callback,
                                      void* context, uint32_t* status) {
  if (*status == 0 && category >= kMxCategoryCount) *status = kMxBadEvent;
  ApplicationOperationAnyState(status, [&](CPhysicalInterface* pi, uint32_t* st) {
    if (m_callbacks[category].enabled != 0) {
      *st = kMxEventAlreadyEnabled;
      return;
    }
    if (category == kMxCategoryTrigger) pi->EnableTrigger(st);
    if (category == kMxCategoryStatusByte) pi->EnableApplicationStatusByte(st);
    if (category == kMxCategoryRemoteLocal) pi->EnableRemoteLocal(st);
    if (*st != 0) return;
    m_callbacks[category] = {1, callback, context};
  });
}

void CMxDevice::UnregisterEventCallback(uint32_t category, uint32_t* status) {
  if (*status == 0 && category >= kMxCategoryCount) *status = kMxBadEvent;
  ApplicationOperationAnyState(status, [&](CPhysicalInterface* pi, uint32_t* st) {
    if (category == kMxCategoryTrigger) pi->DisableTrigger(st);
    if (category == kMxCategoryStatusByte) pi->DisableApplicationStatusByte(st);
    if (category == kMxCategoryRemoteLocal) pi->DisableRemoteLocal(st);
    m_callbacks[category] = {};
  });
}

// Waits for the next event that the application registered for.
void CMxDevice::WaitForEvent(bool wait, SMxDeviceEvent* record, uint32_t* status) {
  for (;;) {
    if (*status != 0) return;
    m_events->Wait(wait, status);
    if (*status != 0) return;
    SMxDeviceEvent popped;
    bool deliver = false;
    {
      COSMutexBreakableHold hold(m_mutex);
      if (!hold.Locked()) {
        *status = kMxDriverFault;
        return;
      }
      CPhysicalInterface* pi = m_interface.load();
      const bool open = pi != nullptr && pi->IsOpen();
      if (open) HoldDispatching(pi, status);
      if (*status == 0) {
        m_events->Pop(&popped, status);
        if (*status == 0) {
          if (popped.messageBuffer != nullptr) {
            popped.buffer = popped.messageBuffer->GetApplicationData();
            popped.messageBuffer->Release();
            popped.messageBuffer = nullptr;
          }
          const bool input = popped.code <= 3;
          const bool output = popped.code >= 8 && popped.code <= 10;
          deliver = !(input && !HasCallback(kMxCategoryInput)) &&
                    !(output && !HasCallback(kMxCategoryOutput));
          const uint32_t category = CategoryOf(popped.code);
          if (category < kMxCategoryCount && HasCallback(category)) {
            popped.callback = m_callbacks[category].callback;
            popped.context = m_callbacks[category].context;
          }
        }
        if (open) ReleaseDispatchingIfBelowHalf(pi, status);
      }
    }
    if (*status != 0) return;
    if (deliver) {
      *record = popped;
      return;
    }
  }
}

// Makes a waiting WaitForEvent return kMxEventWaitAborted.
void CMxDevice::AbortWaitForEvent(uint32_t* status) {
  if (*status != 0) return;
  COSMutexBreakableHold hold(m_mutex);
  if (!hold.Locked()) {
    *status = kMxDriverFault;
    return;
  }
  m_events->AbortWait(status);
}

// The application handled an event that asked for an acknowledgement.
void CMxDevice::AcknowledgeEvent(uint32_t code, uint32_t, uint32_t* status) {
  ApplicationOperation(status, [&](CPhysicalInterface* pi, uint32_t* st) {
    if (code == kMxEventResponseRequested) m_mep.ClearRelaxedRequestReport();
    if (code == kMxEventInputTrigger) m_mep.TriggerDone();
    if (code == kMxEventDeviceClear) {
      pi->ReadyForInput(st);
      m_mep.DeviceClearDone();
    }
    Service(pi, st);
  });
}

// Installs an application area in one of the device's buffers, hands its
// first chunk to the transport and marks the buffer in transfer; false (the
// buffer dropped again) when the transport refuses it.
bool CMxDevice::PresentBuffer(CPhysicalInterface* pi, CMessageBuffer* buffer, void* data,
                              uint32_t size, bool end, std::atomic<CMessageBuffer*>* inTransfer,
                              uint32_t* status) {
  buffer->Install(data, size, end, status);
  pi->PresentChunk(buffer, status);
  if (*status != 0) {
    buffer->Drop();
    return false;
  }
  *inTransfer = buffer;
  return true;
}

// Undoes PresentBuffer after the transfer could not be started.
void CMxDevice::WithdrawBuffer(CMessageBuffer* buffer, std::atomic<CMessageBuffer*>* inTransfer) {
  buffer->Drop();
  *inTransfer = nullptr;
}

// Installs the application's input buffer and arms it when input may come.
void CMxDevice::SetInputBuffer(void* data, uint32_t size, uint32_t* status) {
  ApplicationOperation(status, [&](CPhysicalInterface* pi, uint32_t* st) {
    if (m_input->IsInstalled()) {
      *st = kMxInputAlreadyInstalled;
      return;
    }
    if (!PresentBuffer(pi, m_input.get(), data, size, false, &m_inputInTransfer, st)) return;
    StartReceive(pi, st);
    if (*st != 0) WithdrawBuffer(m_input.get(), &m_inputInTransfer);
  });
}

// Takes the input buffer back before it was filled.
void CMxDevice::ReleaseInputBuffer(uint32_t* status) {
  ApplicationOperation(status, [&](CPhysicalInterface* pi, uint32_t* st) {
    if (m_inputInTransfer == nullptr) {
      *st = kMxNoInputInstalled;
      return;
    }
    if (pi->IsTransferring(m_inputInTransfer)) pi->CancelReceive(st);
    ReleaseInput();
  });
}

// Queues the application's response and sends it when the controller reads.
void CMxDevice::QueueResponse(const void* data, uint32_t length, bool end, uint32_t* status) {
  ApplicationOperation(status, [&](CPhysicalInterface* pi, uint32_t* st) {
    if (!m_mep.MayQueueResponse()) {
      if (m_mep.GetState() == kMepDeadlock) {
        *st = kMxDeadlocked;
      } else if (m_mep.IsDeviceClearActive()) {
        *st = kMxDeviceClearActive;
      } else {
        *st = kMxQueryNotDetected;
      }
      return;
    }
    if (m_output->IsInstalled()) {
      *st = kMxResponseAlreadyQueued;
      return;
    }
    if (!PresentBuffer(pi, m_output.get(), const_cast<void*>(data), length, end,
                       &m_outputInTransfer, st)) {
      return;
    }
    m_mep.ResponseQueued();
    if (m_direction == kDirectionRead) {
      StartOutputIfAllowed(pi, st);
      if (*st != 0) WithdrawBuffer(m_output.get(), &m_outputInTransfer);
    }
  });
}

// Takes the queued response back.
void CMxDevice::ReleaseResponse(uint32_t* status) {
  ApplicationOperation(status, [&](CPhysicalInterface* pi, uint32_t* st) {
    if (m_outputInTransfer == nullptr) {
      *st = kMxNoResponseQueued;
      return;
    }
    if (pi->IsTransferring(m_outputInTransfer)) pi->CancelSend(st);
    ReleaseOutput();
  });
}

// The application's parser found a query in the current message.
void CMxDevice::QueryDetected(uint32_t* status) {
  ApplicationOperation(status, [&](CPhysicalInterface* pi, uint32_t* st) {
    // Refused before the protocol sees it: a query with no message or
    // trigger running would move the block to QUERY with nothing to answer.
    if (!m_mep.IsMessageActive() && !m_mep.IsTriggerActive()) {
      *st = m_mep.IsDeviceClearActive() ? kMxDeviceClearActive : kMxNewMessageNotReceived;
      return;
    }
    m_mep.QueryDetected();
    if (m_mep.GetState() == kMepDeadlock) {
      *st = kMxDeadlocked;
      return;
    }
    if (m_mep.IsRequestToReport() && HasCallback(kMxCategoryResponseRequested)) {
      Post(kMxEventResponseRequested, 0, nullptr);
      m_mep.ResponseRequestReported();
    }
    Service(pi, st);
  });
}

void CMxDevice::AfterMessageStep(CPhysicalInterface* pi, uint32_t* status) {
  if (m_mep.IsInterruptedToReport()) ReportInterrupted(pi);
  if (m_heldInput != nullptr) {
    CMessageBuffer* held = m_heldInput;
    m_heldInput = nullptr;
    Post(held->HasEnd() ? kMxEventInputEnd : kMxEventInputFull, held->GetTransferred(), held);
  }
  Service(pi, status);
}

// The application finished the message (or the delivered trigger).
void CMxDevice::AcknowledgeOperation(uint32_t* status) {
  ApplicationOperation(status, [&](CPhysicalInterface* pi, uint32_t* st) {
    if (!m_mep.IsEndReceived() && !(m_mep.IsTriggerActive() && !m_mep.IsMessageActive())) {
      *st = m_mep.IsDeviceClearActive() ? kMxDeviceClearActive : kMxEndNotReceived;
      return;
    }
    m_mep.MessageProcessed();
    AfterMessageStep(pi, st);
    DropAbandonedResponse(pi);
    SettleAnswerless();
  });
}

// The application consumed one END and goes on with the message.
void CMxDevice::ContinueMessage(uint32_t* status) {
  ApplicationOperation(status, [&](CPhysicalInterface* pi, uint32_t* st) {
    if (!m_mep.IsEndReceived()) {
      *st = m_mep.IsDeviceClearActive() ? kMxDeviceClearActive : kMxEndNotReceived;
      return;
    }
    m_mep.EndConsumed();
    AfterMessageStep(pi, st);
  });
}

// The application cannot go on: in DEADLOCK the response is discarded.
void CMxDevice::SignalDeadlock(uint32_t* status) {
  ApplicationOperation(status, [&](CPhysicalInterface* pi, uint32_t* st) {
    // Refused before the protocol sees it: a deadlock signalled with no
    // message or trigger running would leave the block in DEADLOCK and
    // discard the next message's response.
    if (!m_mep.IsMessageActive() && !m_mep.IsTriggerActive()) {
      *st = m_mep.IsDeviceClearActive() ? kMxDeviceClearActive : kMxNewMessageNotReceived;
      return;
    }
    m_mep.DeadlockSignalled();
    if (m_mep.GetState() == kMepDeadlock) {
      CancelRunningSend(pi);
      ReleaseOutput();
      return;
    }
    *st = m_mep.MayQueueResponse() ? kMxMessageRequested : kMxQueryNotDetected;
  });
}

// After UNTERMINATED: the response is dropped and the next message can come.
void CMxDevice::AbortResponse(uint32_t* status) {
  ApplicationOperation(status, [&](CPhysicalInterface* pi, uint32_t* st) {
    if (!m_mep.IsUnterminatedDetected()) {
      *st = m_mep.IsDeviceClearActive() ? kMxDeviceClearActive : kMxNotUnterminated;
      return;
    }
    CancelRunningSend(pi);
    ReleaseOutput();
    m_mep.UnterminatedHandled();
    Service(pi, st);
  });
}

void CMxDevice::SetStatusByte(uint8_t statusByte, uint32_t* status) {
  ApplicationOperation(
      status, [&](CPhysicalInterface* pi, uint32_t* st) { pi->SetStatusByte(statusByte, st); });
}

void CMxDevice::RequestService(uint32_t* status) {
  ApplicationOperation(status,
                       [&](CPhysicalInterface* pi, uint32_t* st) { pi->RequestService(st); });
}

void CMxDevice::ClearServiceRequest(uint32_t* status) {
  ApplicationOperation(
      status, [&](CPhysicalInterface* pi, uint32_t* st) { pi->WithdrawServiceRequest(st); });
}

void CMxDevice::RequestLocalControl(uint32_t* status) {
  ApplicationOperation(status,
                       [&](CPhysicalInterface* pi, uint32_t* st) { pi->RequestLocalControl(st); });
}

void CMxDevice::EnableRelaxedMode(uint32_t* status) {
  ApplicationOperationAnyState(status, [&](CPhysicalInterface*, uint32_t* st) {
    if (m_mep.IsRelaxedMode()) {
      *st = kMxRelaxedAlreadyEnabled;
      return;
    }
    m_mep.EnableRelaxedMode();
  });
}

void CMxDevice::DisableRelaxedMode(uint32_t* status) {
  ApplicationOperationAnyState(status, [&](CPhysicalInterface*, uint32_t* st) {
    if (!m_mep.IsRelaxedMode()) {
      *st = kMxRelaxedAlreadyDisabled;
      return;
    }
    m_mep.DisableRelaxedMode();
  });
}

// The device still has an open physical interface.
bool CMxDevice::IsInterfaceAvailable(uint32_t* status) {
  if (*status != 0) return false;
  COSMutexBreakableHold hold(m_mutex);
  if (!hold.Locked()) {
    *status = kMxDriverFault;
    return false;
  }
  CPhysicalInterface* pi = m_interface.load();
  return pi != nullptr && pi->IsOpen();
}

CMessageExchangeProtocol CMxDevice::GetProtocolSnapshot() {
  COSMutexHold hold(m_mutex);
  return m_mep;
}

// ------------------------------------------------------------- bus side ---

// Input completed (END or buffer full).
void CMxDevice::InputReceived(CMessageBuffer* input) {
  CPhysicalInterface* pi = m_interface.load();
  if (!m_mep.IsEndReceived() && !m_mep.IsTriggerActive()) {
    Post(input->HasEnd() ? kMxEventInputEnd : kMxEventInputFull, input->GetTransferred(), input);
  } else {
    m_heldInput = input;
  }
  if (m_inputInTransfer == input) m_inputInTransfer = nullptr;
  m_mep.DataReceived();
  if (input->HasEnd()) m_mep.EndReceived();
  // New input drops a waiting response (INTERRUPTED) even without InputStarted.
  if (m_mep.IsInterruptedToReport() && pi != nullptr) ReportInterrupted(pi);
  ReportExchange(m_interface.load());
  HoldIfQueueHalfFull();
}

// The response went out completely.
void CMxDevice::OutputSent(CMessageBuffer* output) {
  if (output->IsComplete() && output->HasEnd()) m_mep.ResponseSent();
  Post(kMxEventOutputSent, output->GetTransferred(), output);
  if (m_outputInTransfer == output) m_outputInTransfer = nullptr;
  ReportExchange(m_interface.load());
  HoldIfQueueHalfFull();
}

// New data arrived while a response may be sent (asked for by RequestNewMessage).
void CMxDevice::InputStarted() {
  CPhysicalInterface* pi = m_interface.load();
  m_mep.DataReceived();
  if (m_mep.IsInterruptedToReport() && pi != nullptr) ReportInterrupted(pi);
  ReportExchange(m_interface.load());
  HoldIfQueueHalfFull();
}

// The controller starts a write.
void CMxDevice::InputRequested() {
  CPhysicalInterface* pi = m_interface.load();
  if (pi == nullptr) return;
  m_direction = kDirectionWrite;
  CancelRunningSend(pi);
  uint32_t status = 0;
  if (m_inputInTransfer != nullptr) StartReceive(pi, &status);
  ReportExchange(m_interface.load());
  HoldIfQueueHalfFull();
}

// The controller starts a read.
void CMxDevice::OutputRequested() {
  CPhysicalInterface* pi = m_interface.load();
  if (pi == nullptr) return;
  m_direction = kDirectionRead;
  CancelRunningReceive(pi);
  m_mep.ResponseRequested();
  uint32_t status = 0;
  if (m_mep.IsInterruptedToReport()) {
    ReportInterrupted(pi);
  } else if (m_outputInTransfer == nullptr) {
    if (m_mep.IsRequestToReport() && HasCallback(kMxCategoryResponseRequested)) {
      Post(kMxEventResponseRequested, 0, nullptr);
      m_mep.ResponseRequestReported();
    }
  } else {
    StartOutputIfAllowed(pi, &status);
  }
  if (m_mep.IsUnterminatedDetected()) ReportUnterminated(pi);
  ReportExchange(m_interface.load());
  HoldIfQueueHalfFull();
}

// A group execute trigger from the bus.
void CMxDevice::DeviceTrigger() {
  CPhysicalInterface* pi = m_interface.load();
  if (pi == nullptr) return;
  CancelRunningReceive(pi);
  m_mep.TriggerReceived();
  if (m_mep.IsInterruptedToReport()) {
    ReportInterrupted(pi);
  } else if (m_mep.IsTriggerActive() && m_mep.GetPendingTriggers() == 0) {
    ReportTrigger();
  }
  ReportExchange(m_interface.load());
  HoldIfQueueHalfFull();
}

// A device clear from the bus (IEEE 488.2 §5.8).
void CMxDevice::DeviceClear() {
  CPhysicalInterface* pi = m_interface.load();
  if (pi == nullptr) return;
  m_mep.DeviceClear();
  m_dropResponse = false;
  m_dropAsInterrupted = false;
  uint32_t status = 0;
  if (m_inputInTransfer != nullptr && pi->IsTransferring(m_inputInTransfer)) {
    pi->CancelReceive(&status);
  }
  if (m_heldInput != nullptr) {
    m_inputInTransfer = m_heldInput;
    m_heldInput = nullptr;
  }
  if (m_inputInTransfer != nullptr) m_inputInTransfer.load()->Restart();
  CancelRunningSend(pi);
  if (m_outputInTransfer != nullptr) {
    // The output queue is cleared: the response goes back to the application.
    Post(kMxEventOutputCleared, m_outputInTransfer.load()->GetTransferred(),
         m_outputInTransfer.load());
    m_outputInTransfer = nullptr;
  }
  if (HasCallback(kMxCategoryDeviceClear)) {
    Post(kMxEventDeviceClear, 0, nullptr);
  } else {
    status = 0;
    pi->ReadyForInput(&status);
    m_mep.DeviceClearDone();
    status = 0;
    Service(pi, &status);
  }
  ReportExchange(m_interface.load());
  HoldIfQueueHalfFull();
}

// Posted from outside a bus-side operation, by a transport thread that may
// be waited for by one holding the device mutex: the queue's own lock is
// enough (the interface keeps the device alive meanwhile).
void CMxDevice::ControllerEnded(uint32_t origin) {
  if (HasCallback(kMxCategoryControllerEnded)) Post(kMxEventControllerEnded, origin, nullptr);
}

// Bytes of a message wait in the input buffer (the protocol learns of them
// when the buffer is full or END comes).
bool CMxDevice::HasPartialInput() const {
  CMessageBuffer* input = m_inputInTransfer.load();
  return input != nullptr && input->GetTransferred() != 0;
}

// The exchange is finished when no message is in progress or executing, no
// input waits to be delivered and no response waits to be read; it is
// answering while a response the controller may read waits (queued, or in
// transfer), else busy.
void CMxDevice::ReportExchange(CPhysicalInterface* pi) {
  if (pi == nullptr) return;
  using eExchange = CPhysicalInterface::eExchange;
  const eMepState state = m_mep.GetState();
  const bool idle = (state == kMepIdle || state == kMepDone) && !m_mep.IsMessageActive() &&
                    !m_mep.IsEndReceived() && !m_mep.IsResponseQueued() &&
                    !m_mep.IsMessageStartPending() && !m_mep.IsEndPending() &&
                    !m_mep.IsTriggerActive() && m_mep.GetPendingTriggers() == 0 &&
                    m_heldInput == nullptr && !m_dropResponse && !HasPartialInput();
  if (idle) {
    pi->ExchangeReport(eExchange::kIdle);
    return;
  }
  const bool answering =
      !m_dropResponse && (m_mep.IsResponseQueued() || m_outputInTransfer != nullptr);
  pi->ExchangeReport(answering ? eExchange::kAnswering : eExchange::kBusy);
}

// The response of a message whose controller has gone goes back to the
// application as a cleared one (no error); the protocol starts afresh unless
// another controller's input is already on its way.
void CMxDevice::DropAbandonedResponse(CPhysicalInterface* pi) {
  if (!m_dropResponse || m_mep.IsEndReceived()) return;
  m_dropResponse = false;
  if (m_mep.IsMessageActive() || m_mep.IsMessageStartPending()) return;
  CancelRunningSend(pi);
  if (m_outputInTransfer != nullptr) {
    CMessageBuffer* output = m_outputInTransfer;
    Post(m_dropAsInterrupted ? kMxEventOutputInterrupted : kMxEventOutputCleared,
         output->GetTransferred(), output);
    m_outputInTransfer = nullptr;
  }
  m_dropAsInterrupted = false;
  m_mep.Reset();
}

// A query refused or failed before its response (or a deadlock that
// discarded it) leaves the protocol in READ, QUERY, SEND, RESPONSE or
// DEADLOCK with nothing to send once its message is processed: the
// controller's exchange is over, so the protocol returns to IDLE. A read
// still waiting then has nothing to wait for, and the next message does not
// interrupt a response that never came. Nothing else may be pending: no
// message, END, trigger, input, output, nor a condition still to report or
// to be handled (UNTERMINATED leaves the protocol DONE once handled, so a
// second read does not raise it again).
void CMxDevice::SettleAnswerless() {
  const eMepState state = m_mep.GetState();
  if (state == kMepIdle || state == kMepDone) return;
  if (m_mep.IsMessageActive() || m_mep.IsEndReceived() || m_mep.IsResponseQueued() ||
      m_mep.IsMessageStartPending() || m_mep.IsEndPending() || m_mep.IsTriggerActive() ||
      m_mep.GetPendingTriggers() != 0 || m_mep.IsInterruptedToReport() ||
      m_mep.IsDeviceClearActive() || m_mep.IsUnterminatedDetected()) {
    return;
  }
  if (m_outputInTransfer != nullptr || m_heldInput != nullptr || HasPartialInput() ||
      m_dropResponse) {
    return;
  }
  m_mep.Reset();
}

// Bus side, inside the transport's operation: the controller left its
// response unread too long while another waited. The response is dropped
// as IEEE 488.2 INTERRUPTED (event 9); one still to come is dropped so when
// its message is finished.
void CMxDevice::GiveUpResponse() {
  CPhysicalInterface* pi = m_interface.load();
  if (pi == nullptr) return;
  if (m_mep.IsEndReceived() || m_heldInput != nullptr || m_outputInTransfer != nullptr ||
      m_mep.IsResponseQueued()) {
    m_dropResponse = true;
    m_dropAsInterrupted = true;
    DropAbandonedResponse(pi);
  }
  ReportExchange(pi);
  HoldIfQueueHalfFull();
}

// Bus side, inside the transport's operation. A partial message: the input
// so far is dropped (the application learns it through event 56 for that
// controller, or 57 when it timed out, before any later input); an unread
// response goes back as cleared; a message that executes has its response
// dropped when it is finished.
void CMxDevice::AbandonExchange(uint32_t origin, bool timedOut) {
  CPhysicalInterface* pi = m_interface.load();
  if (pi == nullptr) return;
  if (m_mep.IsEndReceived() || m_heldInput != nullptr) {
    m_dropResponse = true;
    m_dropAsInterrupted = false;
  } else if (HasUnfinishedMessage()) {
    DropUnfinishedMessage(pi, timedOut ? kMxEventControllerTimedOut : kMxEventControllerEnded,
                          origin);
  } else if (m_outputInTransfer != nullptr || m_mep.IsResponseQueued()) {
    m_dropResponse = true;
    m_dropAsInterrupted = false;
    DropAbandonedResponse(pi);
  }
  ReportExchange(pi);
  HoldIfQueueHalfFull();
}

// Bus side, inside the transport's operation: the controller withdrew the
// message it was sending. What of it arrived is dropped, never executed,
// and the application learns it through event 56 before any later input. A
// message already whole (END received, or input held) is not the withdrawn
// one, and it and any response stay.
void CMxDevice::WithdrawMessage(uint32_t origin) {
  CPhysicalInterface* pi = m_interface.load();
  if (pi == nullptr) return;
  if (!m_mep.IsEndReceived() && m_heldInput == nullptr && HasUnfinishedMessage()) {
    DropUnfinishedMessage(pi, kMxEventControllerEnded, origin);
  }
  ReportExchange(pi);
  HoldIfQueueHalfFull();
}

bool CMxDevice::HasUnfinishedMessage() const {
  return m_mep.IsMessageActive() || HasPartialInput();
}

void CMxDevice::DropUnfinishedMessage(CPhysicalInterface* pi, uint32_t code, uint32_t origin) {
  uint32_t status = 0;
  if (m_inputInTransfer != nullptr && pi->IsTransferring(m_inputInTransfer)) {
    pi->CancelReceive(&status);
  }
  if (m_inputInTransfer != nullptr) m_inputInTransfer.load()->Restart();
  m_mep.Reset();
  if (HasCallback(kMxCategoryControllerEnded)) Post(code, origin, nullptr);
  status = 0;
  Service(pi, &status);
}

void CMxDevice::StatusByteRequested() {
  if (HasCallback(kMxCategoryStatusByte)) Post(kMxEventStatusByte, 0, nullptr);
  HoldIfQueueHalfFull();
}

void CMxDevice::RemoteLocalChanged(uint32_t kind) {
  if (kind >= 1 && kind <= 4 && HasCallback(kMxCategoryRemoteLocal)) {
    Post(kMxEventRemoteLocalBase + kind - 1, 0, nullptr);
  }
  HoldIfQueueHalfFull();
}

// Drops a buffer in transfer once, whichever thread takes it first.
void CMxDevice::DropInTransfer(std::atomic<CMessageBuffer*>& slot) {
  if (CMessageBuffer* buffer = slot.exchange(nullptr)) buffer->Drop();
}

CPhysicalInterface* CMxDevice::ForgetInterfaceLocked(bool dropBuffers) {
  CPhysicalInterface* pi = m_interface.load();
  if (pi != nullptr && pi->IsOpen()) {
    // Wait until no bus-side call runs on the interface any more.
    uint32_t status = 0;
    HoldDispatching(pi, &status);
  }
  m_interface.store(nullptr);
  if (pi != nullptr) pi->DetachDevice(this);
  DropInTransfer(m_inputInTransfer);
  if (m_heldInput != nullptr) m_heldInput->Drop();
  m_heldInput = nullptr;
  DropInTransfer(m_outputInTransfer);
  if (dropBuffers) {
    m_input->Drop();
    m_output->Drop();
    ForgetQueuedBuffers();
  }
  m_flowHold.store(false);
  return pi;
}

// Forgets the interface once no application operation runs; the plug-in
// identifier is read while the interface is surely alive (attached).
CPhysicalInterface* CMxDevice::ForgetInterface(uint32_t* pluginId) {
  COSMutexHold hold(m_mutex);
  CPhysicalInterface* pi = m_interface.load();
  if (pi != nullptr) *pluginId = pi->GetPluginId();
  ForgetInterfaceLocked(true);
  return pi;
}

// A bus event: the interface failed (49, 53) or goes away (48, 52).
void CMxDevice::BusEvent(uint32_t code) {
  if (code == kMxBusInterfaceRemoved || code == kMxBusPluginGone) {
    // The interface object is about to disappear: wait for application
    // operations to end, then forget it for good.
    COSMutexHold hold(m_mutex);
    ForgetInterfaceLocked(code == kMxBusPluginGone);
    if (HasCallback(kMxCategoryBusEvents)) Post(code, 0, nullptr);
    return;
  }
  CPhysicalInterface* pi = m_interface.load();
  if (pi == nullptr) return;
  uint32_t status = 0;
  if (m_inputInTransfer != nullptr && pi->IsTransferring(m_inputInTransfer)) {
    pi->CancelReceive(&status);
  }
  status = 0;
  CancelRunningSend(pi);
  status = 0;
  if (pi->IsOpen()) pi->Close(&status);
  DropInTransfer(m_inputInTransfer);
  DropInTransfer(m_outputInTransfer);
  m_flowHold.store(false);
  if (HasCallback(kMxCategoryBusEvents)) Post(code, 0, nullptr);
}
