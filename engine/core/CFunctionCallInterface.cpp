// CFunctionCallInterface.cpp - argument checks and forwarding of the
// interface object to the handle functions.
//
// Context: application threads and the observer thread. Depends on:
// CEventObserver, MxDevice (handle functions), MxDeviceStatus.
#include "engine/core/CFunctionCallInterface.h"

#include <new>
#include <utility>

#include "engine/core/CEventObserver.h"
#include "engine/core/MxDevice.h"
#include "engine/core/MxDeviceStatus.h"

// Checks the internal version and creates the engine device.
CFunctionCallInterface::CFunctionCallInterface(const SMxPluginDescriptor* descriptor,
                                               uint32_t interfaceNumber)
    : m_constructionStatus(0) {
  uint32_t status = 0;
  MxDeviceCheckInternalVersion(kMxInternalVersion, &status);
  // -1 is the value the rest of the class reads as "no device", so a creation that yields no
  // handle leaves nothing to destroy later.
  int32_t handle = -1;
  MxDeviceCreateDevice(&handle, descriptor, interfaceNumber, &status);
  m_handle.store(handle);
  m_constructionStatus = status;
  m_opened = status == 0 ? 1 : 0;
}

// Stops the observer, then destroys the engine device.
CFunctionCallInterface::~CFunctionCallInterface() {
  // The observer must end before the handle goes: its loop waits and dispatches through this
  // object, and stopping it aborts that wait through m_handle.
  StopObserver();
  delete m_observer.exchange(nullptr);
  const int32_t handle = m_handle.exchange(-1);
  if (handle != -1) {
    uint32_t status = 0;
    MxDeviceDestroyDevice(handle, &status);
  }
}

void CFunctionCallInterface::StopObserver() {
  CEventObserver* observer = m_observer.load();
  if (observer != nullptr) observer->Stop();
}

// Does the destructor's teardown but leaves the object alive. The handle becomes -1 here, so the
// destructor that runs later does not destroy the device a second time.
void CFunctionCallInterface::Orphan() {
  StopObserver();
  CEventObserver* observer = m_observer.load();
  // On the observer's own thread the stop could not join, and deleting would destroy the thread
  // object under its running Body. The pointer then stays in m_observer for the destructor to
  // delete.
  if (observer == nullptr || !observer->IsOwnThread()) delete m_observer.exchange(nullptr);
  const int32_t handle = m_handle.exchange(-1);
  if (handle != -1) {
    uint32_t status = 0;
    MxDeviceDestroyDevice(handle, &status);
  }
  m_orphaned.store(true);
}

// The first test catches an application thread that called DispatchEvent itself; the second
// catches the observer thread even between two callbacks.
bool CFunctionCallInterface::IsDispatchingThread() const {
  const plat::thread_handle self = plat::thread_self();
  if (m_dispatchingThread.load() == self) return true;
  CEventObserver* observer = m_observer.load();
  return observer != nullptr && observer->IsOwnThread();
}

void CFunctionCallInterface::Retire() {
  // Set before the stop, so that DispatchEvent sees it once the running callback returns and skips
  // the acknowledge.
  m_retired.store(true);
  StopObserver();
}

// Needs both conditions: no thread is still inside DispatchEvent, which writes a member after the
// callback, and the observer's thread has finished, not merely been told to stop. It does not test
// m_retired itself.
bool CFunctionCallInterface::CanBeDeleted() const {
  if (m_dispatchingThread.load() != 0) return false;
  CEventObserver* observer = m_observer.load();
  return observer == nullptr || plat::thread_finished(observer->GetThreadHandle());
}

// ------------------------------------------------------------ operations ---

bool CFunctionCallInterface::IsOpen(uint32_t* status) {
  *status = m_constructionStatus;
  // Answers from the constructor's result: Open and Close do not change m_opened. The status is
  // overwritten, not checked first.
  return m_opened != 0;
}

void CFunctionCallInterface::Open(const void* settings, uint32_t* status) {
  // A status that is already nonzero is left as it is, so a chain of calls sharing one status
  // keeps its first error.
  if (*status != 0) return;
  if (settings == nullptr) {
    *status = kMxNullArgument;
    return;
  }
  MxDeviceOpen(m_handle.load(), settings, status);
}

void CFunctionCallInterface::Close(uint32_t* status) { MxDeviceClose(m_handle.load(), status); }

// Starts the observer thread that runs the callbacks.
void CFunctionCallInterface::EnableAsynchronousEventDispatching(uint32_t* status) {
  if (*status != 0) return;
  if (m_observer.load() != nullptr) {
    *status = kMxDispatchingEnabled;
    return;
  }
  if (m_handle.load() == -1) {
    *status = kMxNoDevice;
    return;
  }
  CEventObserver* observer = new (std::nothrow) CEventObserver(this);
  if (observer == nullptr) {
    *status = kMxNoMemory;
    return;
  }
  if (observer->InitializationFailed()) {
    delete observer;
    *status = kMxDriverFault;
    return;
  }
  // Published before the thread starts, so that a callback run at once by the new thread already
  // finds its observer in IsDispatchingThread and StopObserver.
  m_observer.store(observer);
  observer->StartDispatching(status);
  // After a failed start m_started is still false, so the observer's destructor does not call
  // Stop. Clearing the pointer lets a later call try again.
  if (*status != 0) delete m_observer.exchange(nullptr);
}

void CFunctionCallInterface::RegisterEventCallback(uint32_t category,
                                                   MxDeviceEventCallback callback, void* context,
                                                   uint32_t* status) {
  if (*status != 0) return;
  // Categories run from 0 to 15; 16 is the first one refused.
  if (category > 15) {
    *status = kMxBadEvent;
  } else if (callback == nullptr) {
    *status = kMxNullArgument;
  } else {
    MxDeviceRegisterEventCallback(m_handle.load(), category, callback, context, status);
  }
}

void CFunctionCallInterface::UnregisterEventCallback(uint32_t category, uint32_t* status) {
  if (*status != 0) return;
  if (category > 15) {
    *status = kMxBadEvent;
    return;
  }
  MxDeviceUnregisterEventCallback(m_handle.load(), category, status);
}

void CFunctionCallInterface::WaitForEvent(bool wait, SMxDeviceEvent* record, uint32_t* status) {
  if (*status != 0) return;
  if (record == nullptr) {
    *status = kMxNullArgument;
    return;
  }
  MxDeviceWaitForEvent(m_handle.load(), wait, record, status);
  // A failed wait leaves no stale callback or buffer behind: the code is back to kMxEventNone,
  // which DispatchEvent refuses.
  if (*status != 0) *record = SMxDeviceEvent{};
}

void CFunctionCallInterface::AbortWaitForEvent(uint32_t* status) {
  MxDeviceAbortWaitForEvent(m_handle.load(), status);
}

namespace {
// One value per thread, so callbacks running on different threads each see the origin of their own
// event. It is 0 outside a callback.
thread_local uint32_t t_deliveredOrigin = 0;
}  // namespace

uint32_t MxDeviceDeliveredEventOrigin() { return t_deliveredOrigin; }

// Runs the record's callback and acknowledges the event when it asks for it.
void CFunctionCallInterface::DispatchEvent(SMxDeviceEvent* record, uint32_t* status) {
  if (*status != 0) return;
  if (record == nullptr) {
    *status = kMxNullArgument;
    return;
  }
  if (record->code == kMxEventNone) {
    *status = kMxBadEvent;
    return;
  }
  const int32_t handle = m_handle.load();
  const plat::thread_handle self = plat::thread_self();
  // The previous value is kept for nesting: if a callback on thread 7 dispatches another event,
  // the inner call puts back 7 and the outer one 0.
  const plat::thread_handle outer = m_dispatchingThread.exchange(self);
  uint32_t result = 0;
  if (record->callback != nullptr) {
    // The origin is saved and restored in the same way, so an outer callback reads its own origin
    // again after a nested dispatch.
    const uint32_t outerOrigin = std::exchange(t_deliveredOrigin, record->origin);
    result = record->callback(record->code, record->count, record->context, record->buffer);
    t_deliveredOrigin = outerOrigin;
  }
  // A callback may have disabled its own device: the object is then retired
  // (still alive) and its device gone; nothing more is owed to the engine.
  const bool retired = m_retired.load() || m_orphaned.load();
  // An event without a callback is still acknowledged, with result 0.
  if (record->acknowledge != 0 && !retired) {
    MxDeviceAcknowledgeEvent(handle, record->code, result, status);
  }
  // This write comes after the callback, so the object must outlive it. That is why a callback
  // that disables its own device leads to Retire and not to a delete.
  m_dispatchingThread.store(outer);
}

// Applies the size rule of C4882DeviceBuffer: 1, 4 and 8 pass, 2 and 6 are refused. The pointer is
// tested first, so misaligned data with a bad size reports kMxBufferNotAligned.
void CFunctionCallInterface::SetInputBuffer(void* data, uint32_t size, uint32_t* status) {
  if (*status != 0) return;
  if (data == nullptr) {
    *status = kMxBufferInvalid;
  } else if ((reinterpret_cast<uintptr_t>(data) & 3) != 0) {
    *status = kMxBufferNotAligned;
  } else if (size == 0 || (size != 1 && (size % 4) != 0)) {
    *status = kMxBufferSizeInvalid;
  } else {
    MxDeviceSetInputBuffer(m_handle.load(), data, size, status);
  }
}

// Adds no check of its own: the incoming status and the current handle, -1 after Orphan, go to the
// handle function as they are.
void CFunctionCallInterface::ReleaseInputBuffer(uint32_t* status) {
  MxDeviceReleaseInputBuffer(m_handle.load(), status);
}

// Unlike an input buffer, a response may have any nonzero length, such as 5; only its start must
// be 4-byte aligned.
void CFunctionCallInterface::QueueResponse(const void* data, uint32_t length, bool end,
                                           uint32_t* status) {
  if (*status != 0) return;
  if (data == nullptr) {
    *status = kMxBufferInvalid;
  } else if ((reinterpret_cast<uintptr_t>(data) & 3) != 0) {
    *status = kMxBufferNotAligned;
  } else if (length == 0) {
    *status = kMxBufferSizeInvalid;
  } else {
    MxDeviceQueueResponse(m_handle.load(), data, length, end, status);
  }
}

void CFunctionCallInterface::ReleaseResponse(uint32_t* status) {
  MxDeviceReleaseResponse(m_handle.load(), status);
}

void CFunctionCallInterface::QueryDetected(uint32_t* status) {
  MxDeviceQueryDetected(m_handle.load(), status);
}

void CFunctionCallInterface::AcknowledgeOperation(uint32_t* status) {
  MxDeviceAcknowledgeOperation(m_handle.load(), status);
}

void CFunctionCallInterface::ContinueMessage(uint32_t* status) {
  MxDeviceContinueMessage(m_handle.load(), status);
}

void CFunctionCallInterface::SignalDeadlock(uint32_t* status) {
  MxDeviceSignalDeadlock(m_handle.load(), status);
}

void CFunctionCallInterface::AbortResponse(uint32_t* status) {
  MxDeviceAbortResponse(m_handle.load(), status);
}

void CFunctionCallInterface::SetStatusByte(uint8_t statusByte, uint32_t* status) {
  MxDeviceSetStatusByte(m_handle.load(), statusByte, status);
}

void CFunctionCallInterface::RequestService(uint32_t* status) {
  MxDeviceRequestService(m_handle.load(), status);
}

void CFunctionCallInterface::ClearServiceRequest(uint32_t* status) {
  MxDeviceClearServiceRequest(m_handle.load(), status);
}

void CFunctionCallInterface::RequestLocalControl(uint32_t* status) {
  MxDeviceRequestLocalControl(m_handle.load(), status);
}

void CFunctionCallInterface::EnableRelaxedMode(uint32_t* status) {
  MxDeviceEnableRelaxedMode(m_handle.load(), status);
}

void CFunctionCallInterface::DisableRelaxedMode(uint32_t* status) {
  MxDeviceDisableRelaxedMode(m_handle.load(), status);
}

bool CFunctionCallInterface::IsInterfaceAvailable(uint32_t* status) {
  if (*status != 0) return false;
  // A missing device is a plain "no" and leaves the status at 0. The handle test also covers a
  // failed creation, where m_orphaned was never set, and the moment in Orphan between clearing the
  // handle and setting the flag.
  if (m_orphaned.load() || m_handle.load() == -1) return false;
  return MxDeviceIsInterfaceAvailable(m_handle.load(), status);
}
