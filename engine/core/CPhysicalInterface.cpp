// CPhysicalInterface.cpp - the physical interface base: transfer pieces,
// bus-side operations and the two service-request machines.
//
// Context: see the header. Depends on: CMxDevice, CMessageBuffer,
// CStatusByteStateMachine, CServiceRequestStateMachine, MxDeviceStatus.
#include "engine/core/CPhysicalInterface.h"

#include <new>

#include "engine/core/CMxDevice.h"
#include "engine/core/MxDeviceStatus.h"

// Stores the identity and creates both machines.
CPhysicalInterface::CPhysicalInterface(CPhysicalInterfaceFactory* manager, uint32_t interfaceNumber,
                                       uint32_t pluginId, uint32_t* status)
    : m_interfaceNumber(interfaceNumber), m_pluginId(pluginId), m_manager(manager) {
  // An earlier failure leaves both machines null and the lock uninitialized.
  if (*status != 0) return;
  m_deviceLock.Initialize();
  if (m_deviceLock.InitializationFailed()) {
    *status = kMxDriverFault;
    return;
  }
  // This machine must exist first, because the service-request machine is given a pointer to it.
  m_statusByteMachine.reset(new (std::nothrow) CStatusByteStateMachine(this));
  if (!m_statusByteMachine) {
    *status = kMxDriverFault;
    return;
  }
  m_serviceRequest.reset(new (std::nothrow)
                             CServiceRequestStateMachine(this, m_statusByteMachine.get(), status));
  // A machine that was allocated but failed to set itself up is dropped again. Either failure is
  // reported as kMxDriverFault, replacing the status the machine gave.
  if (!m_serviceRequest || *status != 0) {
    m_serviceRequest.reset();
    *status = kMxDriverFault;
  }
}

// Destroys the service-request machine, then the status-byte machine.
CPhysicalInterface::~CPhysicalInterface() {
  // Reverse order of creation: the service-request machine was handed a pointer to the status-byte
  // machine, so it must not outlive it.
  m_serviceRequest.reset();
  m_statusByteMachine.reset();
  m_deviceLock.Destroy();
}

// The application must supply the status byte: event 36 through the device.
void CPhysicalInterface::StatusByteRequested(uint32_t* status) {
  if (*status != 0) return;
  // Loading the pointer once makes the null test and the call use the same value, even if a detach
  // stores null in between.
  CMxDevice* device = m_device.load();
  if (device != nullptr) device->StatusByteRequested();
}

void CPhysicalInterface::SetInputChunk(CMessageChunk*, uint32_t*) {}

void CPhysicalInterface::SetOutputChunk(CMessageChunk*, uint32_t*) {}

// ----------------------------------------------------- engine-facing ------

void CPhysicalInterface::AttachDevice(const std::shared_ptr<CMxDevice>& device, uint32_t* status) {
  if (*status != 0) return;
  COSMutexHold hold(m_deviceLock);
  // One device at a time: a second attach is refused and leaves the first in place, even when it
  // is the same device.
  if (m_device.load() != nullptr) {
    *status = kMxDeviceAlreadyAttached;
  } else {
    m_deviceReference = device;
    m_device.store(device.get());
  }
}

void CPhysicalInterface::DetachDevice(const CMxDevice* device) {
  COSMutexHold hold(m_deviceLock);
  // A device that is not the attached one changes nothing, so a late detach cannot disconnect its
  // successor.
  if (m_device.load() != device) return;
  m_device.store(nullptr);
  m_deviceReference.reset();
  // The transfer is only forgotten here, not cancelled in the transport; stopping an armed piece
  // is the job of CancelReceive or CancelSend beforehand.
  m_inTransfer = nullptr;
  m_armed = false;
}

std::shared_ptr<CMxDevice> CPhysicalInterface::KeepDevice() {
  COSMutexHold hold(m_deviceLock);
  // Gives null when no device is attached or its last owner has already let go. The lock ends on
  // return, so the caller runs the device without holding it.
  return m_deviceReference.lock();
}

// Gives the buffer its owned chunk of the transport's preferred size.
void CPhysicalInterface::PrepareChunk(CMessageBuffer* buffer, uint32_t* status) {
  if (*status != 0) return;
  const bool input = buffer->GetKind() == CMessageBuffer::kInput;
  const uint32_t size = input ? GetInputChunkSize() : GetOutputChunkSize();
  // Size 0, the default of the base class, means that the transport has no preference: the buffer
  // gets no chunk here and nothing is presented.
  if (size == 0) return;
  buffer->AllocateChunk(size, status);
  if (*status != 0) return;
  CMessageChunk* chunk = buffer->GetOwnedChunk();
  if (input) {
    SetInputChunk(chunk, status);
    // Remembered so that PresentChunk need not announce the same owned chunk again.
    m_presentedInput = chunk;
  } else {
    SetOutputChunk(chunk, status);
    m_presentedOutput = chunk;
  }
}

// Tells the transport the chunk the buffer's transfers use from now on.
void CPhysicalInterface::PresentChunk(CMessageBuffer* buffer, uint32_t* status) {
  if (*status != 0) return;
  CMessageChunk* chunk = buffer->GetCurrentChunk();
  if (chunk == nullptr) return;
  if (buffer->GetKind() == CMessageBuffer::kInput) {
    // The same address alone is not enough to skip: a chunk that the buffer does not own is
    // announced on every call.
    if (chunk == m_presentedInput && chunk == buffer->GetOwnedChunk()) return;
    SetInputChunk(chunk, status);
    m_presentedInput = chunk;
  } else {
    if (chunk == m_presentedOutput && chunk == buffer->GetOwnedChunk()) return;
    SetOutputChunk(chunk, status);
    m_presentedOutput = chunk;
  }
}

// Window of the next piece; for output, cut after the term character and tell END.
void CPhysicalInterface::PreparePiece(CMessageBuffer* buffer, bool* termFound, bool* end) {
  CMessageChunk* chunk = buffer->GetCurrentChunk();
  // The window runs from the first byte not yet transferred to the end of the message, so each
  // piece continues where the last one stopped. With 40 of 100 bytes done it is 40 to 100, before
  // the transport's limit shortens it.
  chunk->SetWindow(buffer->GetTransferred(), buffer->GetTotalLength());
  LimitTransfer(chunk);
  *termFound = false;
  *end = false;
  if (buffer->GetKind() != CMessageBuffer::kOutput) return;
  // The search comes after LimitTransfer and so covers only bytes that this piece can carry.
  if (IsTermCharEnabled()) {
    uint32_t offset = 0;
    if (chunk->FindByte(GetTermChar(), chunk->GetWindowStart(), chunk->GetWindowLength(),
                        &offset)) {
      // The offset counts from the window start, and the +1 keeps the term character inside the
      // piece. In a window of 40 to 64 with a match at offset 5, the piece becomes 40 to 46. END
      // then stays false for a 100-byte message, since it goes only with the piece that reaches
      // the total length.
      chunk->SetWindow(chunk->GetWindowStart(), chunk->GetWindowStart() + offset + 1);
      *termFound = true;
    }
  }
  *end = buffer->HasEnd() && chunk->GetWindowEnd() == buffer->GetTotalLength();
}

// Remembers the input and receives its next piece while the controller writes.
void CPhysicalInterface::StartReceive(CMessageBuffer* input, uint32_t* status) {
  if (*status != 0) return;
  // Stored before the test below, so that a buffer given while no write is active waits here until
  // InputRequested arms it.
  m_inTransfer = input;
  if (!IsWriteActive() || m_armed) return;
  bool termFound = false;
  bool end = false;
  PreparePiece(input, &termFound, &end);
  ReceiveInput(input->GetCurrentChunk(), status);
  // On failure the buffer stays in transfer but unarmed, and the caller gets the status.
  if (*status == 0) m_armed = true;
}

// Remembers the output and sends its next piece while the controller reads.
void CPhysicalInterface::StartOutput(CMessageBuffer* output, uint32_t* status) {
  if (*status != 0) return;
  // As with input, the buffer waits here when no read is active, and OutputRequested sends its
  // first piece later.
  m_inTransfer = output;
  if (!IsReadActive() || m_armed) return;
  bool termFound = false;
  bool end = false;
  PreparePiece(output, &termFound, &end);
  SendOutput(output->GetCurrentChunk(), termFound, end, status);
  if (*status == 0) m_armed = true;
}

// Stops a receive; what arrived counts.
void CPhysicalInterface::CancelReceive(uint32_t* status) {
  if (*status != 0) return;
  // Nothing is with the transport, so there is no count to collect and forgetting the buffer is
  // enough.
  if (!m_armed) {
    m_inTransfer = nullptr;
    return;
  }
  uint32_t count = 0;
  bool end = false;
  CancelInput(&count, &end, status);
  // A failed cancel leaves the buffer and the armed flag as they were, so the piece still counts
  // as handed over.
  if (*status != 0) return;
  if (m_inTransfer != nullptr) {
    // The partial count and END are recorded in the buffer, but unlike InputReceived this does not
    // report to the device; the caller reads them from the buffer.
    m_inTransfer->AddTransferred(count);
    if (end) m_inTransfer->SetEnd(true);
  }
  m_armed = false;
  m_inTransfer = nullptr;
}

// Stops a send; what went out counts.
void CPhysicalInterface::CancelSend(uint32_t* status) {
  if (*status != 0) return;
  if (!m_armed) {
    m_inTransfer = nullptr;
    return;
  }
  uint32_t count = 0;
  CancelOutput(&count, status);
  if (*status != 0) return;
  // If 200 bytes of a 512-byte piece went out, the buffer advances by 200, not by the size of the
  // window.
  if (m_inTransfer != nullptr) m_inTransfer->AddTransferred(count);
  m_armed = false;
  m_inTransfer = nullptr;
}

void CPhysicalInterface::SetStatusByte(uint8_t statusByte, uint32_t* status) {
  m_statusByteMachine->SetStatusByte(statusByte, status);
}

void CPhysicalInterface::RequestService(uint32_t* status) {
  if (*status != 0) return;
  m_serviceRequest->RequestService(status);
}

void CPhysicalInterface::WithdrawServiceRequest(uint32_t* status) {
  if (*status != 0) return;
  m_serviceRequest->ClearRequest(status);
}

void CPhysicalInterface::EnableApplicationStatusByte(uint32_t* status) {
  m_statusByteMachine->EnableApplicationResponse(status);
}

void CPhysicalInterface::DisableApplicationStatusByte(uint32_t* status) {
  m_statusByteMachine->DisableApplicationResponse(status);
}

// ------------------------------------------------------------- bus side ---

// Arms the next piece of the buffer in transfer; a failure is bus event 49.
void CPhysicalInterface::ContinueTransfer() {
  CMessageBuffer* buffer = m_inTransfer;
  // One piece at a time: while one is armed, its completion decides what follows.
  if (buffer == nullptr || m_armed) return;
  bool termFound = false;
  bool end = false;
  PreparePiece(buffer, &termFound, &end);
  // The bus side has no caller to return a status to, so a failure is kept local and reaches the
  // device as an event. The buffer stays in transfer, unarmed.
  uint32_t status = 0;
  if (buffer->GetKind() == CMessageBuffer::kInput) {
    ReceiveInput(buffer->GetCurrentChunk(), &status);
  } else {
    SendOutput(buffer->GetCurrentChunk(), termFound, end, &status);
  }
  if (status == 0) {
    m_armed = true;
    return;
  }
  CMxDevice* device = m_device.load();
  if (device != nullptr) device->BusEvent(kMxBusError);
}

void CPhysicalInterface::WakeDeferredEvents() {
  CMxDevice* device = m_device.load();
  if (device != nullptr) device->WakeDeferredEvents();
}

void CPhysicalInterface::InputStarted() {
  CMxDevice* device = m_device.load();
  if (device != nullptr) device->InputStarted();
}

// The controller starts a write.
void CPhysicalInterface::InputRequested() {
  CMxDevice* device = m_device.load();
  if (device == nullptr) return;
  // Without an input buffer in transfer there is nowhere to put the data, so the device is told
  // instead. An output buffer in transfer counts as none.
  if (m_inTransfer == nullptr || m_inTransfer->GetKind() != CMessageBuffer::kInput) {
    device->InputRequested();
    return;
  }
  ContinueTransfer();
}

// A receive completed with `count` bytes.
void CPhysicalInterface::InputReceived(uint32_t count, bool end) {
  CMxDevice* device = m_device.load();
  if (device == nullptr) return;
  // Cleared before anything else: the piece is finished whatever the buffer is, and
  // ContinueTransfer would return at once if the flag were still set.
  m_armed = false;
  CMessageBuffer* buffer = m_inTransfer;
  if (buffer == nullptr || buffer->GetKind() != CMessageBuffer::kInput) return;
  buffer->AddTransferred(count);
  if (end) buffer->SetEnd(true);
  buffer->SetOrigin(InputOrigin());
  // Input ends at END or when the buffer is complete, whichever comes first.
  if (end || buffer->IsComplete()) {
    // Cleared before the device is called, because the device may start its next buffer from
    // inside that call, and clearing afterwards would lose it.
    m_inTransfer = nullptr;
    device->InputReceived(buffer);
    return;
  }
  // If the controller's write is over, the unfinished buffer stays in transfer and the next
  // InputRequested resumes it.
  if (IsWriteActive()) ContinueTransfer();
}

// The controller starts a read.
void CPhysicalInterface::OutputRequested() {
  CMxDevice* device = m_device.load();
  if (device == nullptr) return;
  // Mirror of InputRequested: only an output buffer already in transfer is continued; otherwise
  // the device is told that the controller wants to read.
  if (m_inTransfer == nullptr || m_inTransfer->GetKind() != CMessageBuffer::kOutput) {
    device->OutputRequested();
    return;
  }
  ContinueTransfer();
}

// A send completed with `count` bytes.
void CPhysicalInterface::OutputSent(uint32_t count) {
  CMxDevice* device = m_device.load();
  if (device == nullptr) return;
  m_armed = false;
  CMessageBuffer* buffer = m_inTransfer;
  if (buffer == nullptr || buffer->GetKind() != CMessageBuffer::kOutput) return;
  buffer->AddTransferred(count);
  // Only the byte count ends an output. A 1000-byte response limited to 512 bytes per piece takes
  // two rounds, 512 and then 488, and the device hears of it after the second.
  if (buffer->IsComplete()) {
    m_inTransfer = nullptr;
    device->OutputSent(buffer);
    return;
  }
  // When the read ended early, the rest waits in the buffer for the next OutputRequested.
  if (IsReadActive()) ContinueTransfer();
}

void CPhysicalInterface::SerialPollBegin() {
  CMxDevice* device = m_device.load();
  if (device == nullptr) return;
  uint32_t status = 0;
  // The machine is stepped only while a device is attached; a failure in it becomes event 53, as
  // the transport's call returns no status.
  m_serviceRequest->SerialPollBegin(&status);
  if (status != 0) device->BusEvent(kMxBusOtherFailure);
}

void CPhysicalInterface::SerialPollEnd() {
  CMxDevice* device = m_device.load();
  if (device == nullptr) return;
  uint32_t status = 0;
  m_serviceRequest->SerialPollEnd(&status);
  if (status != 0) device->BusEvent(kMxBusOtherFailure);
}

void CPhysicalInterface::DeviceClear() {
  CMxDevice* device = m_device.load();
  if (device != nullptr) device->DeviceClear();
}

void CPhysicalInterface::DeviceTrigger() {
  CMxDevice* device = m_device.load();
  if (device != nullptr) device->DeviceTrigger();
}

void CPhysicalInterface::ControllerEnded(uint32_t origin) {
  // Uses the counted reference instead of the raw pointer, so the device lives until this call
  // returns even if its other owners let go meanwhile.
  std::shared_ptr<CMxDevice> device = KeepDevice();
  if (device != nullptr) device->ControllerEnded(origin);
}

void CPhysicalInterface::AbandonExchange(uint32_t origin, bool timedOut) {
  CMxDevice* device = m_device.load();
  if (device != nullptr) device->AbandonExchange(origin, timedOut);
}

void CPhysicalInterface::WithdrawMessage() {
  CMxDevice* device = m_device.load();
  // The origin is read at the moment of the call, so the transport must still name the withdrawing
  // controller in InputOrigin.
  if (device != nullptr) device->WithdrawMessage(InputOrigin());
}

void CPhysicalInterface::GiveUpResponse() {
  CMxDevice* device = m_device.load();
  if (device != nullptr) device->GiveUpResponse();
}

void CPhysicalInterface::RemoteLocalChanged(uint32_t kind) {
  CMxDevice* device = m_device.load();
  if (device != nullptr) device->RemoteLocalChanged(kind);
}

// The device stays alive until the event has left it, even when the
// application releases it meanwhile (48 and 52 wait for the device mutex).
void CPhysicalInterface::PostEvent(uint32_t code) {
  // With no device left to keep, the event is dropped silently.
  std::shared_ptr<CMxDevice> device = KeepDevice();
  if (device) device->BusEvent(code);
}
