// C4882Device.cpp - the public IEEE 488.2 device: enabling, operations and
// the translation of engine events into the application's virtual operations.
//
// Context: application threads and the event-dispatching thread. Depends on:
// CMxDeviceInterface, MxDevice, MxDeviceStatus.
#include "engine/core/C4882Device.h"

#include <array>

#include "engine/core/CMxDevice.h"
#include "engine/core/CMxDeviceInterface.h"
#include "engine/core/MxDevice.h"
#include "engine/core/MxDeviceStatus.h"

namespace {

// Gives each engine event code the small kind number that the virtual operations receive. Kinds
// are numbered afresh for each group of codes, so a kind means something only together with the
// callback that looked it up: codes 0, 8, 40 and 48 all yield 0, yet reach InputEvent,
// OutputEvent, RemoteLocalChanged and BusEvent.
constexpr std::array<int32_t, 128> BuildKindMap() {
  std::array<int32_t, 128> map{};
  // Zero is a valid kind, so the zero-filled array must be overwritten with -1 first; otherwise an
  // unassigned code would pass for a normal completion.
  for (int32_t& kind : map) kind = -1;
  map[0] = 0;   // input complete with END
  map[1] = 1;   // input buffer full
  map[3] = 2;   // UNTERMINATED
  map[2] = 3;   // trigger within the input
  map[8] = 0;   // response sent
  map[16] = 1;  // response requested
  map[9] = 2;   // INTERRUPTED
  map[10] = 3;  // response discarded by a device clear
  map[40] = 0;
  map[41] = 1;
  map[42] = 2;
  map[43] = 3;
  map[48] = 0;  // interface removed
  map[49] = 1;  // bus error
  for (int code = 50; code <= 53; ++code) map[code] = 2;
  return map;
}

}  // namespace

// constinit has the table built at compile time, so it is ready before any constructor of a static
// object runs. The callbacks index it with code & 0x7F, which stays within 0 to 127 and so within
// the array.
constinit const std::array<int32_t, 128> MxDeviceEventKindMap = BuildKindMap();

C4882Device::C4882Device() { m_recordLock.Initialize(); }

C4882Device::~C4882Device() {
  // Disable goes through CloseAndRelease, which takes the record lock, so the lock may be
  // destroyed only afterwards.
  if (IsEnabled()) Disable();
  m_recordLock.Destroy();
}

// Reads and clears the field under one hold of the lock, so when an event and an application call
// race for the same record, one gets it and the other gets null.
C4882DeviceBuffer* C4882Device::Take(C4882DeviceBuffer** field) {
  COSMutexHold hold(m_recordLock);
  C4882DeviceBuffer* record = *field;
  *field = nullptr;
  return record;
}

// The answer is a snapshot: an event may take the record back as soon as the lock is released.
C4882DeviceBuffer* C4882Device::GetQueuedResponse() {
  COSMutexHold hold(m_recordLock);
  return m_response;
}

// ----------------------------------------------------------- enabling -----

uint32_t C4882Device::Enable(const SMxPluginDescriptor* descriptor, uint32_t interfaceNumber,
                             const void* settings, bool asynchronous) {
  if (IsEnabled()) return kMxDeviceAlreadyEnabled;
  uint32_t status = 0;
  CMxDeviceInterface* object =
      MxDeviceCreateInterface(kMxApplicationVersion, descriptor, interfaceNumber, &status);
  // Success without an object counts as a failure too and is reported as kMxDriverFault. The
  // options are cleared as well, so event enables made beforehand must be repeated before the next
  // attempt.
  if (status != 0 || object == nullptr) {
    for (auto& option : m_options) option.store(0);
    return MxDeviceTranslateStatus(status != 0 ? status : kMxDriverFault);
  }
  // Published before any callback is registered, because an application operation called from an
  // event loads this pointer and would otherwise answer kMxDeviceNotEnabled.
  m_interface.store(object);
  if (asynchronous) {
    object->EnableAsynchronousEventDispatching(&status);
    if (status == 0) m_asynchronous.store(1);
  }
  // The callbacks are registered before Open, so that an event arriving as soon as the bus
  // interface opens finds its receiver. Each gets this object as its context, which the static
  // callbacks cast back.
  object->RegisterEventCallback(kMxCategoryInput, &C4882Device::InputCallback, this, &status);
  object->RegisterEventCallback(kMxCategoryOutput, &C4882Device::OutputCallback, this, &status);
  object->RegisterEventCallback(kMxCategoryDeviceClear, &C4882Device::DeviceClearCallback, this,
                                &status);
  object->RegisterEventCallback(kMxCategoryControllerEnded, &C4882Device::ControllerEndedCallback,
                                this, &status);
  if (m_options[kOptionResponseRequested].load() != 0) {
    object->RegisterEventCallback(kMxCategoryResponseRequested, &C4882Device::OutputCallback, this,
                                  &status);
  }
  // Options noted by EnableOption while the device was not yet enabled take effect here.
  if (m_options[kOptionStatusByte].load() != 0) {
    object->RegisterEventCallback(kMxCategoryStatusByte, &C4882Device::StatusByteCallback, this,
                                  &status);
  }
  if (m_options[kOptionTrigger].load() != 0) {
    object->RegisterEventCallback(kMxCategoryTrigger, &C4882Device::TriggerCallback, this, &status);
  }
  if (m_options[kOptionRemoteLocal].load() != 0) {
    object->RegisterEventCallback(kMxCategoryRemoteLocal, &C4882Device::RemoteLocalCallback, this,
                                  &status);
  }
  if (m_options[kOptionBusEvents].load() != 0) {
    object->RegisterEventCallback(kMxCategoryBusEvents, &C4882Device::BusEventCallback, this,
                                  &status);
  }
  if (m_options[kOptionRelaxed].load() != 0) object->EnableRelaxedMode(&status);
  object->Open(settings, &status);
  if (status != 0) {
    // The result of the clean-up is ignored so that the caller learns the earlier failure.
    // Afterwards the interface pointer is null again and Enable may be retried.
    CloseAndRelease();
    for (auto& option : m_options) option.store(0);
    return MxDeviceTranslateStatus(status);
  }
  return 0;
}

// Needs a non-null interface object; both callers make sure of that. The object is released even
// when Close fails, and the release status is used only if Close succeeded.
uint32_t C4882Device::CloseAndRelease() {
  CMxDeviceInterface* object = m_interface.load();
  uint32_t status = 0;
  object->Close(&status);
  uint32_t releaseStatus = 0;
  MxDeviceReleaseInterface(object, &releaseStatus);
  if (status == 0) status = releaseStatus;
  // The object is gone (or was never the engine's): never use it again.
  m_interface.store(nullptr);
  m_asynchronous.store(0);
  // Taken only after the engine calls have returned, since the lock must not be held across them.
  // The records are forgotten, not deleted: they belong to the application, and no event is raised
  // here for them.
  COSMutexHold hold(m_recordLock);
  m_input = nullptr;
  m_response = nullptr;
  return status;
}

uint32_t C4882Device::Disable() {
  if (!IsEnabled()) return kMxDeviceNotEnabled;
  uint32_t status = CloseAndRelease();
  // Options do not survive a Disable; the application must enable its optional events again for
  // the next session.
  for (auto& option : m_options) option.store(0);
  // Closing a device whose interface is already gone is no failure.
  if (status == kMxInterfaceNotOpen || status == kMxNoDevice || status == kMxNoInterface) {
    status = 0;
  }
  return MxDeviceTranslateStatus(status);
}

bool C4882Device::IsInterfaceAvailable() {
  CMxDeviceInterface* object = m_interface.load();
  if (object == nullptr) return false;
  uint32_t status = 0;
  return object->IsInterfaceAvailable(&status) && status == 0;
}

// ---------------------------------------------------------- operations ----

uint32_t C4882Device::SetInputBuffer(C4882DeviceBuffer* record) {
  CMxDeviceInterface* object = m_interface.load();
  if (object == nullptr) return kMxDeviceNotEnabled;
  if (record == nullptr || record->GetData() == nullptr || record->GetSize() == 0) {
    return kMxBufferInvalid;
  }
  {
    // The record is entered before the engine learns of the buffer, because the input event may
    // run on the dispatching thread before the engine call below returns, and InputCallback must
    // find the record. The block ends the hold before that call.
    COSMutexHold hold(m_recordLock);
    if (m_input != nullptr) return kMxInputAlreadyInstalled;
    m_input = record;
  }
  uint32_t status = 0;
  object->SetInputBuffer(record->GetData(), record->GetSize(), &status);
  if (status != 0) {
    COSMutexHold hold(m_recordLock);
    // Undo only our own entry: while the engine call ran, an event may have taken this record and
    // the application may have installed another.
    if (m_input == record) m_input = nullptr;
  }
  return MxDeviceTranslateStatus(status);
}

uint32_t C4882Device::QueueResponse(C4882DeviceBuffer* record, bool end) {
  CMxDeviceInterface* object = m_interface.load();
  if (object == nullptr) return kMxDeviceNotEnabled;
  // A response is sent by its length, not its capacity, so an empty one is refused, as is a length
  // beyond the buffer: 65 bytes in a 64-byte record gives kMxBufferInvalid.
  if (record == nullptr || record->GetData() == nullptr || record->GetLength() == 0 ||
      record->GetLength() > record->GetSize()) {
    return kMxBufferInvalid;
  }
  {
    COSMutexHold hold(m_recordLock);
    if (m_response != nullptr) return kMxResponseAlreadyQueued;
    // Entered before the engine call for the same reason as the input record: the sent event may
    // come before QueueResponse returns.
    m_response = record;
  }
  uint32_t status = 0;
  object->QueueResponse(record->GetData(), record->GetLength(), end, &status);
  if (status != 0) {
    COSMutexHold hold(m_recordLock);
    if (m_response == record) m_response = nullptr;
  }
  return MxDeviceTranslateStatus(status);
}

uint32_t C4882Device::AbortResponse() {
  CMxDeviceInterface* object = m_interface.load();
  if (object == nullptr) return kMxDeviceNotEnabled;
  uint32_t status = 0;
  object->AbortResponse(&status);
  // The record is let go only once the engine has dropped the response. After a failure it stays
  // entered, and QueueResponse keeps answering kMxResponseAlreadyQueued.
  if (status == 0) Take(&m_response);
  return MxDeviceTranslateStatus(status);
}

uint32_t C4882Device::AcknowledgeOperation() {
  CMxDeviceInterface* object = m_interface.load();
  if (object == nullptr) return kMxDeviceNotEnabled;
  uint32_t status = 0;
  object->AcknowledgeOperation(&status);
  return MxDeviceTranslateStatus(status);
}

uint32_t C4882Device::QueryDetected() {
  CMxDeviceInterface* object = m_interface.load();
  if (object == nullptr) return kMxDeviceNotEnabled;
  uint32_t status = 0;
  object->QueryDetected(&status);
  return MxDeviceTranslateStatus(status);
}

uint32_t C4882Device::SetStatusByte(uint8_t statusByte) {
  CMxDeviceInterface* object = m_interface.load();
  if (object == nullptr) return kMxDeviceNotEnabled;
  uint32_t status = 0;
  object->SetStatusByte(statusByte, &status);
  return MxDeviceTranslateStatus(status);
}

uint32_t C4882Device::RequestService() {
  CMxDeviceInterface* object = m_interface.load();
  if (object == nullptr) return kMxDeviceNotEnabled;
  uint32_t status = 0;
  object->RequestService(&status);
  return MxDeviceTranslateStatus(status);
}

// Works in two ways: without an interface object it only notes the option for Enable to register
// later; with one it registers the callback at once.
uint32_t C4882Device::EnableOption(eOption option, uint32_t category) {
  CMxDeviceInterface* object = m_interface.load();
  if (object == nullptr) {
    // exchange tests and sets in one step, so of two simultaneous calls just one gets 0 and the
    // other kMxEventAlreadyEnabled.
    if (m_options[option].exchange(1) != 0) return kMxEventAlreadyEnabled;
    return 0;
  }
  MxDeviceEventCallback callback = nullptr;
  switch (option) {
    case kOptionStatusByte:
      callback = &C4882Device::StatusByteCallback;
      break;
    case kOptionTrigger:
      callback = &C4882Device::TriggerCallback;
      break;
    case kOptionRemoteLocal:
      callback = &C4882Device::RemoteLocalCallback;
      break;
    default:
      return kMxEventAlreadyEnabled;
  }
  uint32_t status = 0;
  object->RegisterEventCallback(category, callback, this, &status);
  if (status == 0) m_options[option].store(1);
  return MxDeviceTranslateStatus(status);
}

uint32_t C4882Device::EnableReadStatusByteEvent() {
  return EnableOption(kOptionStatusByte, kMxCategoryStatusByte);
}

uint32_t C4882Device::EnableTriggerEvent() {
  return EnableOption(kOptionTrigger, kMxCategoryTrigger);
}

uint32_t C4882Device::EnableRemoteLocalEvent(uint32_t lockoutReporting) {
  // Stored before the registration so that the first event already sees the chosen mode. It also
  // takes effect when the event was enabled before and the call returns an error.
  m_lockoutReporting.store(lockoutReporting);
  return EnableOption(kOptionRemoteLocal, kMxCategoryRemoteLocal);
}

// ------------------------------------------------------------ callbacks ---

// Input events: the installed record comes back with its received count.
uint32_t C4882Device::InputCallback(uint32_t code, uint32_t count, void* context, void* buffer) {
  C4882Device* self = static_cast<C4882Device*>(context);
  const int32_t kind = MxDeviceEventKindMap[code & 0x7F];
  C4882DeviceBuffer* record = nullptr;
  // An event without a buffer hands nothing back: the installed record stays in place and the
  // application receives null.
  if (buffer != nullptr) {
    record = self->Take(&self->m_input);
    // Taken out before InputEvent runs, so the application can install its next buffer from within
    // that operation without getting kMxInputAlreadyInstalled.
    if (record != nullptr) {
      record->SetLength(count);
      record->SetOrigin(MxDeviceDeliveredEventOrigin());
    }
  }
  if (kind == 2) self->Take(&self->m_response);
  self->InputEvent(kind, record);
  if (kind == 2) {
    // UNTERMINATED: the engine refuses new input until the pending response
    // is dropped; do it whether or not the application did.
    CMxDeviceInterface* object = self->m_interface.load();
    // Loaded afresh because InputEvent may have disabled the device, which leaves this null. The
    // abort's status is not examined, as the application may already have dropped the response
    // itself.
    if (object != nullptr) {
      uint32_t status = 0;
      object->AbortResponse(&status);
    }
  }
  return 0;
}

// Output events: the queued record comes back with its sent count.
uint32_t C4882Device::OutputCallback(uint32_t code, uint32_t count, void* context, void* buffer) {
  C4882Device* self = static_cast<C4882Device*>(context);
  const int32_t kind = MxDeviceEventKindMap[code & 0x7F];
  C4882DeviceBuffer* record = nullptr;
  if (buffer != nullptr) {
    record = self->Take(&self->m_response);
    // The sent count replaces the length the application had set. If a 100-byte response comes
    // back with a count of 40, its length is now 40 and must be set again before the record is
    // queued anew.
    if (record != nullptr) record->SetLength(count);
  }
  self->OutputEvent(kind, record);
  return 0;
}

uint32_t C4882Device::StatusByteCallback(uint32_t, uint32_t count, void* context, void*) {
  static_cast<C4882Device*>(context)->StatusByteRequest(count);
  return 0;
}

// For this category the count carries the controller's origin, which the application can compare
// with the origin InputCallback stored in a record.
uint32_t C4882Device::ControllerEndedCallback(uint32_t code, uint32_t count, void* context, void*) {
  C4882Device* const device = static_cast<C4882Device*>(context);
  if (code == kMxEventControllerTimedOut) {
    device->ControllerTimedOut(count);
  } else {
    device->ControllerEnded(count);
  }
  return 0;
}

uint32_t C4882Device::DeviceClearCallback(uint32_t, uint32_t count, void* context, void*) {
  static_cast<C4882Device*>(context)->DeviceClear(count);
  return 0;
}

uint32_t C4882Device::TriggerCallback(uint32_t, uint32_t count, void* context, void*) {
  static_cast<C4882Device*>(context)->DeviceTrigger(count);
  return 0;
}

// Remote/local changes; without lock-out reporting the lock-out kinds fold
// into local and remote and a repeated kind is not reported.
uint32_t C4882Device::RemoteLocalCallback(uint32_t code, uint32_t, void* context, void*) {
  C4882Device* self = static_cast<C4882Device*>(context);
  int32_t kind = MxDeviceEventKindMap[code & 0x7F];
  // Folding comes before the comparison, so lock-out changes alone stay silent: after local (code
  // 40, kind 0), code 42 gives kind 2, folds to 0 and is dropped. As the last kind starts at 0, a
  // first change to local is not reported either.
  if (self->m_lockoutReporting.load() == 0) {
    if (kind == 2) kind = 0;
    if (kind == 3) kind = 1;
    if (kind == self->m_lastRemoteLocal.load()) return 0;
  }
  self->m_lastRemoteLocal.store(kind);
  self->RemoteLocalChanged(kind);
  return 0;
}

uint32_t C4882Device::BusEventCallback(uint32_t code, uint32_t, void* context, void*) {
  // Codes 50 to 53 all arrive as kind 2, and a code without a kind is passed on as -1, so an
  // override should expect that value.
  static_cast<C4882Device*>(context)->BusEvent(MxDeviceEventKindMap[code & 0x7F]);
  return 0;
}
