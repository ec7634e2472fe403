// CUsbDeviceManager.cpp - SETUP routing, interface-class activation, the
// shared default endpoint and the counted event-dispatching holds.
//
// Context: see the header.
#include "engine/usb/class/CUsbDeviceManager.h"

#include <new>
#include <optional>

#include "engine/core/MxDeviceStatus.h"
#include "engine/usb/stack/CS3C2410Controller.h"
#include "engine/usb/stack/UsbLog.h"

namespace {

using CountHold = plat::ScopedHold<plat::Mutex>;

// The interface classes in (configuration, interface, alternate) order.
bool IsAfter(const CUsbInterfaceClassIoManager& existing,
             const CUsbInterfaceClassIoManager& added) {
  // The first differing key decides, and equal triples give false. An existing class at (1, 1, 0)
  // is after an added one at (1, 0, 1), because the interface number is compared before the
  // alternate setting.
  if (existing.GetConfigurationValue() != added.GetConfigurationValue()) {
    return existing.GetConfigurationValue() > added.GetConfigurationValue();
  }
  if (existing.GetInterfaceNumber() != added.GetInterfaceNumber()) {
    return existing.GetInterfaceNumber() > added.GetInterfaceNumber();
  }
  return existing.GetAlternateSetting() > added.GetAlternateSetting();
}

// A string of the settings record when it was given, else `fallback`.
const char* GivenOr(const CUsbDevice::SDeviceSettings& settings, uint32_t field, const char* text,
                    const char* fallback) {
  // The flag in the settings record decides, not the text.
  return settings.given[field] != 0 ? text : fallback;
}

// The line numbers the console prints for the checks of
// EnableAsynchronousEventDispatching: the controller exists, and the call
// does not come from the handler thread.
constexpr int kCheckControllerLine = 429;
constexpr int kCheckOutsideHandlerLine = 434;

// The first failure of a step collected into the caller's clear status.
void Keep(uint32_t* status, uint32_t local) {
  // Teardown steps run on a local status and are merged here, so an error the caller already holds
  // neither stops them nor gets overwritten.
  if (*status == 0) *status = local;
}

}  // namespace

// ------------------------------------------------- shared default endpoint

CUsbSharedDefaultEndpoint::CUsbSharedDefaultEndpoint(CUsbDeviceManager* deviceManager,
                                                     CUsbEndpointEventObserver* observer,
                                                     uint32_t* status)
    : CUsbEndpoint(0, 0, 0, 0, kUsbEndpointControl, observer, status),
      m_deviceManager(deviceManager) {}

// Borrows the controller's endpoint 0 for a single operation and gives it back whatever status the
// operation left. It does not suit transfers: StartReceive and StartTransmit must keep the
// endpoint until their completion.
template <typename Op>
void CUsbSharedDefaultEndpoint::WithControl(uint32_t* status, Op op) {
  if (*status != 0) return;
  CUsbControllerEndpoint* control = m_deviceManager->AcquireDefaultEndpoint(this, status);
  if (control == nullptr) return;
  op(control);
  m_deviceManager->ReleaseDefaultEndpoint();
}

void CUsbSharedDefaultEndpoint::RegisterReceiveBuffer(CMessageChunk* chain, uint32_t* status) {
  WithControl(status, [&](CUsbControllerEndpoint* c) { c->RegisterReceiveBuffer(chain, status); });
}

void CUsbSharedDefaultEndpoint::RegisterTransmitBuffer(CMessageChunk* chain, uint32_t* status) {
  WithControl(status, [&](CUsbControllerEndpoint* c) { c->RegisterTransmitBuffer(chain, status); });
}

void CUsbSharedDefaultEndpoint::CompleteStatusStage(uint32_t* status) {
  WithControl(status, [&](CUsbControllerEndpoint* c) { c->CompleteStatusStage(status); });
}

void CUsbSharedDefaultEndpoint::Halt(uint32_t* status) {
  WithControl(status, [&](CUsbControllerEndpoint* c) { c->Halt(status); });
}

void CUsbSharedDefaultEndpoint::ClearHalt(uint32_t* status) {
  WithControl(status, [&](CUsbControllerEndpoint* c) { c->ClearHalt(status); });
}

// Endpoint 0 stays acquired until the completion (or an abandon).
void CUsbSharedDefaultEndpoint::StartReceive(CMessageChunk* chain, uint32_t* status) {
  if (*status != 0) return;
  CUsbControllerEndpoint* control = m_deviceManager->AcquireDefaultEndpoint(this, status);
  if (control == nullptr) return;
  // The pointer and the state are set before the controller starts, so that a completion or an
  // abandon arriving early finds them in place.
  m_control.store(control);
  SetState(kUsbStateActive | kUsbStateReceive);
  control->StartReceive(chain, status);
  // A transfer that did not start gets no completion, so what was set above is undone here and the
  // endpoint released.
  if (*status != 0) {
    SetState(0);
    m_control.store(nullptr);
    m_deviceManager->ReleaseDefaultEndpoint();
  }
}

void CUsbSharedDefaultEndpoint::StartTransmit(CMessageChunk* chain, uint32_t* status) {
  if (*status != 0) return;
  CUsbControllerEndpoint* control = m_deviceManager->AcquireDefaultEndpoint(this, status);
  if (control == nullptr) return;
  m_control.store(control);
  // Abandon reads the direction from this state to choose which completion to report.
  SetState(kUsbStateActive | kUsbStateTransmit);
  control->StartTransmit(chain, status);
  if (*status != 0) {
    SetState(0);
    m_control.store(nullptr);
    m_deviceManager->ReleaseDefaultEndpoint();
  }
}

void CUsbSharedDefaultEndpoint::AbortTransfer(uint32_t* count, uint32_t* status) {
  // The exchange hands the pointer to one caller only, so the endpoint is not released twice. The
  // observer is not told; the caller receives the count directly. Abandon is the variant that
  // informs the observer.
  CUsbControllerEndpoint* control = m_control.exchange(nullptr);
  if (control == nullptr) return;
  control->AbortTransfer(count, status);
  m_deviceManager->ReleaseDefaultEndpoint();
  SetState(0);
}

void CUsbSharedDefaultEndpoint::OnReceiveComplete(uint32_t result, uint32_t count,
                                                  uint32_t* status) {
  // The endpoint is released and the state cleared before the observer is called, because it may
  // start the next transfer from its callback. Clearing m_control afterwards would erase that new
  // transfer.
  m_deviceManager->ReleaseDefaultEndpoint();
  SetState(0);
  m_control.store(nullptr);
  if (GetObserver() != nullptr) GetObserver()->OnReceiveComplete(0, result, count, status);
}

void CUsbSharedDefaultEndpoint::OnTransmitComplete(uint32_t result, uint32_t count,
                                                   uint32_t* status) {
  // Same order as for receiving: the observer may want to complete the status stage from here,
  // which acquires endpoint 0 again.
  m_deviceManager->ReleaseDefaultEndpoint();
  SetState(0);
  m_control.store(nullptr);
  if (GetObserver() != nullptr) GetObserver()->OnTransmitComplete(0, result, count, status);
}

// Does nothing when no transfer is running, so the manager can call it on the recorded owner
// without asking first.
void CUsbSharedDefaultEndpoint::Abandon(uint32_t* status) {
  CUsbControllerEndpoint* control = m_control.exchange(nullptr);
  if (control == nullptr) return;
  uint32_t count = 0;
  uint32_t local = 0;
  control->AbortTransfer(&count, &local);
  m_deviceManager->ReleaseDefaultEndpoint();
  // The direction has to be read before the state is cleared.
  const bool receiving = (GetState() & kUsbStateReceive) != 0;
  SetState(0);
  CUsbEndpointEventObserver* observer = GetObserver();
  if (observer != nullptr) {
    // The observer gets an ordinary completion with an aborted result and the bytes moved so far,
    // so it can end its own bookkeeping.
    if (receiving) {
      observer->OnReceiveComplete(0, kUsbResultAborted, count, &local);
    } else {
      observer->OnTransmitComplete(0, kUsbResultAborted, count, &local);
    }
  }
  Keep(status, local);
}

// ---------------------------------------------------------- device manager

CUsbDeviceManager::CUsbDeviceManager(CUsbController* controller, uint32_t* status)
    : m_controller(controller) {
  if (*status != 0) return;
  m_lock.Initialize();
  if (m_lock.InitializationFailed()) {
    *status = kMxNoMemory;
    return;
  }
  m_descriptors.reset(new (std::nothrow) CUsbDescriptorSet(status));
  // Two failures are possible: no memory gives a null pointer, while a constructor that failed
  // reports through status. Both are tested before going on.
  if (m_descriptors == nullptr) {
    *status = kMxNoMemory;
    return;
  }
  if (*status != 0) return;
  m_control = m_controller->CreateControlEndpoint(this, status);
  if (m_control == nullptr) {
    // A missing endpoint must not pass for success, so a status left clear is turned into an
    // out-of-memory error.
    if (*status == 0) *status = kMxNoMemory;
    return;
  }
  m_requests.reset(new (std::nothrow) CUsbStandardRequestManager(m_controller, m_control, status));
  if (m_requests == nullptr) *status = kMxNoMemory;
}

CUsbDeviceManager::~CUsbDeviceManager() {
  uint32_t status = 0;
  // The device goes off first, so that no event pass walks the classes while they are deleted
  // below.
  if (m_enabled.load()) DisableDevice(&status);
  // Classes its owners did not remove go with the manager.
  CUsbInterfaceClassIoManager* io = nullptr;
  while (m_classes.PopFront(&io)) {
    DestroyInterfaceClassEndpoints(io);
    delete io;
  }
  SClassRecord* record = nullptr;
  while (m_records.PopFront(&record)) delete record;
  // The request manager was given the control endpoint and must go before it.
  m_requests.reset();
  // Null when the constructor stopped early.
  if (m_control != nullptr) m_controller->DestroyEndpoint(m_control);
  m_descriptors.reset();
  m_lock.Destroy();
}

// ---- interface classes ----

CUsbInterfaceClassIoManager* CUsbDeviceManager::AddInterfaceClass(
    const SSettings& settings, CUsbInterfaceAttributes* attributes, uint32_t* status) {
  if (*status != 0) return nullptr;
  COSMutexBreakableHold hold(m_lock);
  if (!hold.Locked()) {
    *status = kMxDriverFault;
    return nullptr;
  }
  // The descriptors are extended below, and an enabled device has already presented them to the
  // host.
  if (m_enabled.load()) {
    *status = kMxDeviceAlreadyAttached;
    return nullptr;
  }
  // Each class is created with alternate setting 0. OnConfigurationChanged relies on this when it
  // activates by configuration value alone.
  auto* io = new (std::nothrow) CUsbInterfaceClassIoManager(this, settings.configurationValue,
                                                            settings.interfaceNumber, 0, status);
  if (io == nullptr) {
    *status = kMxNoMemory;
    return nullptr;
  }
  auto* record = new (std::nothrow) SClassRecord;
  // No early return: the error makes the next two calls do nothing, and the common exit below
  // frees whatever exists.
  if (record == nullptr) *status = kMxNoMemory;
  CreateInterfaceClassEndpoints(io, attributes, status);
  BuildInterfaceClassDescriptors(settings, io, attributes, status);
  if (*status == 0) {
    record->io = io;
    record->settings = settings;
    record->attributes = attributes;
    if (!m_classes.InsertOrdered(io, IsAfter)) {
      *status = kMxNoMemory;
    } else if (!m_records.PushBack(record)) {
      // The class must leave the ordered list again, since it is about to be deleted.
      m_classes.Remove(io);
      *status = kMxNoMemory;
    }
  }
  if (*status != 0) {
    // Endpoints are taken back before the class object that lists them is deleted.
    DestroyInterfaceClassEndpoints(io);
    delete io;
    delete record;
    return nullptr;
  }
  {
    CountHold count(m_countLock);
    // A new class starts with one dispatch hold, released through
    // EnableAsynchronousEventDispatching. With two classes added, EnableDevice starts no
    // dispatching until both holds are gone.
    ++m_holds;
  }
  return io;
}

void CUsbDeviceManager::RemoveInterfaceClass(CUsbInterfaceClassIoManager* io, uint32_t* status) {
  COSMutexBreakableHold hold(m_lock);
  if (!hold.Locked()) {
    if (*status == 0) *status = kMxDriverFault;
    return;
  }
  // A null pointer or a class not in the list is ignored without an error. Nothing has been paused
  // yet at this point.
  if (io == nullptr || !m_classes.Remove(io)) return;
  // The handler thread walks the classes: none runs while one goes.
  const bool enabled = m_enabled.load();
  if (enabled) PauseDispatching();
  SClassRecord* found = nullptr;
  CPointerList<SClassRecord>::Iterator it;
  m_records.Begin(&it);
  for (SClassRecord* r = nullptr; m_records.Next(&it, &r);) {
    // The record is only noted here and removed after the walk, so the iterator does not stand on
    // an element being deleted.
    if (r->io == io) found = r;
  }
  if (found != nullptr) {
    m_records.Remove(found);
    delete found;
  }
  if (m_owner.load() != nullptr) {
    // A transfer of the class on endpoint 0 ends with the class.
    for (CUsbEndpoint* e = io->FirstEndpoint(); e != nullptr; e = io->NextEndpoint()) {
      // Only shared default endpoints are ever stored as owner, which makes the cast valid once
      // the pointers match.
      if (e == m_owner.load()) {
        uint32_t local = 0;
        static_cast<CUsbSharedDefaultEndpoint*>(e)->Abandon(&local);
      }
    }
  }
  // Comes after the abandon, so that the aborted completion can still be passed on, and before the
  // endpoints are destroyed.
  io->ClearObserver();
  DestroyInterfaceClassEndpoints(io);
  delete io;
  // An enabled device keeps what the host enumerated; a disabled one
  // presents the remaining classes alone at its next enable.
  uint32_t local = 0;
  // Rebuilding replaces the whole descriptor set, so it is confined to a disabled device.
  if (!enabled) RebuildDescriptors(&local);
  if (enabled) ResumeDispatching(&local);
  Keep(status, local);
}

void CUsbDeviceManager::CreateInterfaceClassEndpoints(CUsbInterfaceClassIoManager* io,
                                                      CUsbInterfaceAttributes* attributes,
                                                      uint32_t* status) {
  if (*status != 0) return;
  auto* shared = new (std::nothrow) CUsbSharedDefaultEndpoint(this, io, status);
  if (shared == nullptr) {
    *status = kMxNoMemory;
    return;
  }
  io->AddEndpoint(shared, status);
  if (*status != 0) {
    // The class object did not accept the endpoint, so it is still owned here. Once added, it is
    // freed by DestroyInterfaceClassEndpoints.
    delete shared;
    return;
  }
  const uint32_t count = attributes->GetAttribute(CUsbInterfaceAttributes::kEndpointCount);
  // Stops at the first error. Endpoints already added stay with the class object for the caller's
  // cleanup.
  for (uint32_t i = 0; i < count && *status == 0; ++i) {
    const uint32_t kind = attributes->GetEndpointKind(i);
    CUsbControllerEndpoint* e =
        m_controller->CreateEndpoint(io->GetConfigurationValue(), io->GetInterfaceNumber(),
                                     io->GetAlternateSetting(), kind, io, status);
    if (e == nullptr) {
      if (*status == 0) *status = kMxNoMemory;
      return;
    }
    // Only the interrupt endpoint takes its packet size and polling intervals from the attributes.
    // The size is the same at both speeds, while each speed has its own interval.
    if (kind == kUsbEndpointInterruptIn) {
      const auto size = static_cast<uint16_t>(
          attributes->GetInterruptParameter(CUsbInterfaceAttributes::kMaxPacketSize));
      e->SetMaxPacketSize(size, kUsbFullSpeed, status);
      e->SetMaxPacketSize(size, kUsbHighSpeed, status);
      e->SetInterval(static_cast<uint8_t>(attributes->GetInterruptParameter(
                         CUsbInterfaceAttributes::kFullSpeedInterval)),
                     kUsbFullSpeed, status);
      e->SetInterval(static_cast<uint8_t>(attributes->GetInterruptParameter(
                         CUsbInterfaceAttributes::kHighSpeedInterval)),
                     kUsbHighSpeed, status);
    }
    if (*status == 0) io->AddEndpoint(e, status);
    // Covers a failed setting as well as a failed add. In both cases the endpoint is not in the
    // class object's list, and nobody else would free it.
    if (*status != 0) m_controller->DestroyEndpoint(e);
  }
}

void CUsbDeviceManager::DestroyInterfaceClassEndpoints(CUsbInterfaceClassIoManager* io) {
  for (CUsbEndpoint* e = io->TakeEndpoint(); e != nullptr; e = io->TakeEndpoint()) {
    // Each endpoint goes back to where it came from: the shared default endpoint was allocated by
    // this manager, the others by the controller.
    if (e->GetKind() == kUsbEndpointControl) {
      delete e;
    } else {
      m_controller->DestroyEndpoint(static_cast<CUsbControllerEndpoint*>(e));
    }
  }
}

// ---- descriptors ----

void CUsbDeviceManager::BuildInterfaceClassDescriptors(const SSettings& settings,
                                                       CUsbInterfaceClassIoManager* io,
                                                       CUsbInterfaceAttributes* attributes,
                                                       uint32_t* status) {
  if (*status != 0) return;
  // A configuration is added once. A second class with the same value contributes only its
  // interface and endpoints, so the power settings and the string of the first one stand.
  if (!m_descriptors->HasConfiguration(settings.configurationValue)) {
    AddConfigurationDescriptors(settings, status);
  }
  AddInterfaceDescriptors(settings, io, attributes, status);
  for (CUsbEndpoint* e = io->FirstEndpoint(); e != nullptr; e = io->NextEndpoint()) {
    // Endpoint 0 has no endpoint descriptor in USB; its packet size is part of the device
    // descriptor.
    if (e->GetKind() != kUsbEndpointControl) AddEndpointDescriptors(e, status);
  }
}

void CUsbDeviceManager::AddConfigurationDescriptors(const SSettings& settings, uint32_t* status) {
  if (*status != 0) return;
  const bool selfPowered = settings.selfPowered != 0;
  CUsbDescriptorSet::CheckMaxPower(selfPowered, settings.maxPower, status);
  // Full and high speed have separate descriptor sets, so each entry is made twice.
  for (uint32_t speed : {kUsbFullSpeed, kUsbHighSpeed}) {
    m_descriptors->AddConfiguration(speed, settings.configurationValue, selfPowered, false,
                                    settings.maxPower, settings.configuration, status);
  }
}

void CUsbDeviceManager::AddInterfaceDescriptors(const SSettings& settings,
                                                CUsbInterfaceClassIoManager* io,
                                                CUsbInterfaceAttributes* attributes,
                                                uint32_t* status) {
  if (*status != 0) return;
  const char* text = GivenOr(settings, SSettings::kInterfaceString, settings.interfaceString,
                             attributes->GetString());
  for (uint32_t speed : {kUsbFullSpeed, kUsbHighSpeed}) {
    m_descriptors->AddInterface(
        speed, io->GetConfigurationValue(), io->GetInterfaceNumber(), io->GetAlternateSetting(),
        static_cast<uint8_t>(attributes->GetAttribute(CUsbInterfaceAttributes::kClass)),
        static_cast<uint8_t>(attributes->GetAttribute(CUsbInterfaceAttributes::kSubclass)),
        static_cast<uint8_t>(attributes->GetAttribute(CUsbInterfaceAttributes::kProtocol)), text,
        status);
  }
}

void CUsbDeviceManager::AddEndpointDescriptors(CUsbEndpoint* e, uint32_t* status) {
  for (uint32_t speed : {kUsbFullSpeed, kUsbHighSpeed}) {
    // Only the endpoint number is taken from the address, without the direction bit: 0x83 gives 3.
    // The direction follows from the kind passed beside it.
    m_descriptors->AddEndpoint(speed, e->GetConfigurationValue(), e->GetInterfaceNumber(),
                               e->GetAlternateSetting(), e->GetKind(),
                               static_cast<uint8_t>(e->GetAddress() & 0x0F),
                               e->GetMaxPacketSize(speed), e->GetInterval(speed), status);
  }
}

void CUsbDeviceManager::BuildDeviceDescriptors(const SSettings& settings, uint32_t* status) {
  m_descriptors->SetProductInfo(settings.productId, settings.deviceRelease, settings.product,
                                settings.serialNumber, status);
  m_descriptors->SetVendorInfo(settings.vendorId, settings.manufacturer, status);
  for (uint32_t speed : {kUsbFullSpeed, kUsbHighSpeed}) {
    // Class, subclass and protocol 0 in the device descriptor mean that the interfaces state their
    // own. The packet size of endpoint 0 is cut to the one byte its field has.
    m_descriptors->SetDeviceClass(
        speed, 0, 0, 0, static_cast<uint8_t>(m_control->GetMaxPacketSize(speed) & 0xFF), status);
  }
}

void CUsbDeviceManager::RebuildDescriptors(uint32_t* status) {
  // The new set is created before the old one is given up, so a failure here leaves the existing
  // descriptors in place.
  std::unique_ptr<CUsbDescriptorSet> fresh(new (std::nothrow) CUsbDescriptorSet(status));
  if (fresh == nullptr) {
    Keep(status, kMxNoMemory);
    return;
  }
  if (*status != 0) return;
  m_descriptors = std::move(fresh);
  CPointerList<SClassRecord>::Iterator it;
  m_records.Begin(&it);
  // This is what the records are kept for: they hold the settings and attributes each class was
  // added with. Device-level entries are not made here, because EnableDevice writes them each
  // time.
  for (SClassRecord* r = nullptr; m_records.Next(&it, &r);) {
    BuildInterfaceClassDescriptors(r->settings, r->io, r->attributes, status);
  }
}

// ---- the device ----

void CUsbDeviceManager::EnableDevice(const SSettings& settings, uint32_t* status) {
  if (*status != 0) return;
  COSMutexBreakableHold hold(m_lock);
  if (!hold.Locked()) {
    *status = kMxDriverFault;
    return;
  }
  if (m_enabled.load()) {
    *status = kMxDeviceAlreadyAttached;
    return;
  }
  BuildDeviceDescriptors(settings, status);
  m_descriptors->Validate(status);
  // Hands over the current set at each enable, which matters because RebuildDescriptors may have
  // replaced it since the last one.
  m_requests->Initialize(m_descriptors.get(), status);
  m_requests->SetPowerSource(settings.selfPowered != 0 ? kUsbSelfPowered : kUsbBusPowered, status);
  m_controller->Enable(this, status);
  // One status runs through all the steps above and is read once here, so the device counts as
  // enabled only if each of them left it clear.
  if (*status != 0) return;
  // Must precede ResumeDispatching, which does nothing while the device is not marked enabled.
  m_enabled.store(true);
  // Dispatching starts now unless a hold is outstanding.
  ResumeDispatching(status);
}

void CUsbDeviceManager::DisableDevice(uint32_t* status) {
  std::optional<COSMutexBreakableHold> hold;
  // The handler thread skips the lock: an engine thread could hold it while waiting for the
  // handler's current pass to end, and the two would block each other.
  if (!m_controller->IsHandlerThread()) {
    hold.emplace(m_lock);
    if (!hold->Locked()) {
      Keep(status, kMxDriverFault);
      return;
    }
  }
  uint32_t local = 0;
  // Events stop before anything is taken apart. The transfer on endpoint 0 is abandoned before the
  // classes are deactivated, so its owner gets the aborted completion while still active.
  m_controller->DisableEventDispatching(&local);
  m_enabled.store(false);
  m_controller->Disable(&local);
  AbandonDefaultEndpoint(&local);
  DeactivateAll(&local);
  m_requests->Release();
  Keep(status, local);
}

// ---- dispatching ----

void CUsbDeviceManager::PauseDispatching() {
  // Leaves the hold count alone. ResumeDispatching consults that count, so a pause cannot end a
  // hold taken by someone else.
  uint32_t local = 0;
  m_controller->DisableEventDispatching(&local);
}

void CUsbDeviceManager::ResumeDispatching(uint32_t* status) {
  // Kept locked while switching on, so that no new hold can slip in between the test and the call.
  CountHold count(m_countLock);
  if (m_holds == 0 && m_enabled.load()) m_controller->EnableEventDispatching(status);
}

void CUsbDeviceManager::DisableAsynchronousEventDispatching(uint32_t* status) {
  if (*status != 0) return;
  const bool inHandler = m_controller->IsHandlerThread();
  // The engine's threads switch one at a time; the handler thread never
  // waits for them.
  std::optional<COSMutexBreakableHold> hold;
  if (!inHandler) {
    hold.emplace(m_lock);
    if (!hold->Locked()) {
      *status = kMxDriverFault;
      return;
    }
  }
  bool switchOff = false;
  {
    // This lock is given up before dispatching is switched off. That call may wait for a running
    // pass, and the handler thread inside the pass may need the same lock to count a hold of its
    // own.
    CountHold count(m_countLock);
    // Evaluated before the count rises, so only the first hold switches off: going from 0 to 1
    // does, from 1 to 2 does not.
    switchOff = m_holds == 0 && m_enabled.load();
    ++m_holds;
  }
  if (inHandler) {
    // Inside a pass: dispatching stops at its end; nothing to wait for.
    if (switchOff) m_controller->DisableEventDispatching(status);
    return;
  }
  // Another thread waits until no pass runs, also when dispatching was off
  // already: a pass that held it from inside may still be finishing.
  if (m_enabled.load() || switchOff) m_controller->DisableEventDispatching(status);
}

void CUsbDeviceManager::EnableAsynchronousEventDispatching(uint32_t* status) {
  if (*status != 0) return;
  // The console names each check by its fixed number, whatever the source
  // layout.
  if (m_controller == nullptr) {
    ConsistencyFailed(kCheckControllerLine, status);
    return;
  }
  // Refused there because the lock taken below is one the handler thread must not wait for.
  if (m_controller->IsHandlerThread()) {
    ConsistencyFailed(kCheckOutsideHandlerLine, status);
    return;
  }
  COSMutexBreakableHold hold(m_lock);
  if (!hold.Locked()) {
    *status = kMxDriverFault;
    return;
  }
  CountHold count(m_countLock);
  if (m_holds == 0) {
    // Every hold was released already: an unmatched enable changes nothing.
    return;
  }
  // Going from 2 to 1 changes nothing else; going from 1 to 0 starts dispatching if the device is
  // enabled. If it is not, EnableDevice later finds the count at 0 and starts it.
  --m_holds;
  if (m_holds == 0 && m_enabled.load()) {
    m_controller->EnableEventDispatching(status);
    // The hold is put back when dispatching could not be started, so the count matches the real
    // state and the caller can try again.
    if (*status != 0) ++m_holds;
  }
}

uint32_t CUsbDeviceManager::GetDispatchHoldCount() {
  CountHold count(m_countLock);
  return m_holds;
}

// Logs the failed check and refuses the operation. The message names one fixed method, so the
// helper suits only that method's checks. The atomic counter gives zero to a single caller, even
// when two threads fail together.
void CUsbDeviceManager::ConsistencyFailed(int line, uint32_t* status) {
  UsbLog("CUsbDeviceManager::EnableAsynchronousEventDispatching ()\n  Test failed at line %d\n",
         line);
  // The register dump runs for the first failure only, as the fatal-error
  // handler does before it is reset; the operation is refused rather than
  // the program ended.
  if (m_consistencyFailures.fetch_add(1) == 0) CS3C2410Controller::DumpRegisters(nullptr);
  *status = kMxDriverFault;
}

// ---- indicator and endpoint 0 ----

bool CUsbDeviceManager::IsIndicatorPulseSupported() {
  return m_controller->IsIndicatorPulseSupported();
}

void CUsbDeviceManager::PulseIndicator(uint16_t milliseconds, uint32_t* status) {
  if (*status != 0) return;
  // Class requests reach this on the handler thread, which must not wait for the manager's lock;
  // other threads take it.
  if (m_controller->IsHandlerThread()) {
    m_controller->PulseIndicator(milliseconds, status);
    return;
  }
  COSMutexBreakableHold hold(m_lock);
  if (!hold.Locked()) {
    *status = kMxDriverFault;
    return;
  }
  m_controller->PulseIndicator(milliseconds, status);
}

CUsbControllerEndpoint* CUsbDeviceManager::AcquireDefaultEndpoint(CUsbSharedDefaultEndpoint* owner,
                                                                  uint32_t* status) {
  if (*status != 0) return nullptr;
  // The handler thread records the owner without the lock, as it must not wait for engine threads.
  if (m_controller->IsHandlerThread()) {
    m_owner.store(owner);
    return m_control;
  }
  COSMutexBreakableHold hold(m_lock);
  if (!hold.Locked()) {
    *status = kMxDriverFault;
    return nullptr;
  }
  // Completions that do not belong to a standard request go to the owner stored here. The lock
  // covers the store only and is gone on return, so it does not protect the transfer that follows.
  m_owner.store(owner);
  return m_control;
}

void CUsbDeviceManager::OnSetup(const SUsbSetupPacket& setup, uint32_t* status) {
  if (*status != 0) return;
  const uint8_t type = setup.bmRequestType & kUsbRequestTypeMask;
  // Type 0 is a standard request, 0x20 a class request. Other types, such as vendor requests, find
  // no class and end in the halt below.
  if (type == 0) {
    m_requests->HandleRequest(setup, status);
    return;
  }
  CUsbInterfaceClassIoManager* io = nullptr;
  if (type == 0x20) {
    // The recipient tells how to read wIndex. For 0xA1 it is 1 and wIndex holds an interface
    // number; for 0xA2 it is 2 and wIndex holds an endpoint address.
    const uint8_t recipient = setup.bmRequestType & 0x1F;
    if (recipient == 1) {
      io = FindActiveByInterface(static_cast<uint8_t>(setup.wIndex & 0x0F));
    } else if (recipient == 2) {
      // The mask keeps the direction bit beside the number, because 0x02 and 0x82 are different
      // endpoints.
      io = FindActiveByEndpoint(static_cast<uint8_t>(setup.wIndex & 0x8F));
    }
  }
  if (io != nullptr) {
    io->OnSetup(setup, status);
    return;
  }
  // Nobody owns the request: a request error (USB 2.0 §9.2.7).
  uint32_t local = 0;
  // The halt is the answer to the host, so its own result is not reported as an error of the
  // event.
  m_control->Halt(&local);
}

void CUsbDeviceManager::OnReceiveComplete(uint32_t, uint32_t result, uint32_t count,
                                          uint32_t* status) {
  if (*status != 0) return;
  // Standard requests and class transfers share one physical endpoint. While a standard request is
  // in progress the completion belongs to it, even if an owner is recorded.
  if (m_requests->IsRequestInProgress()) {
    m_requests->OnReceiveComplete(result, count, status);
  } else if (CUsbSharedDefaultEndpoint* owner = m_owner.load()) {
    owner->OnReceiveComplete(result, count, status);
  }
}

void CUsbDeviceManager::OnTransmitComplete(uint32_t, uint32_t result, uint32_t count,
                                           uint32_t* status) {
  if (*status != 0) return;
  if (m_requests->IsRequestInProgress()) {
    m_requests->OnTransmitComplete(result, count, status);
  } else if (CUsbSharedDefaultEndpoint* owner = m_owner.load()) {
    owner->OnTransmitComplete(result, count, status);
  }
}

// ---- bus events ----

void CUsbDeviceManager::AbandonDefaultEndpoint(uint32_t* status) {
  if (CUsbSharedDefaultEndpoint* owner = m_owner.load()) owner->Abandon(status);
}

void CUsbDeviceManager::DeactivateAll(uint32_t* status) {
  CPointerList<CUsbInterfaceClassIoManager>::Iterator it;
  m_classes.Begin(&it);
  for (CUsbInterfaceClassIoManager* io = nullptr; m_classes.Next(&it, &io);) {
    // Classes that are already inactive are passed over, so a reset after a disconnect does not
    // deactivate them twice.
    if (io->IsActive()) io->Deactivate(status);
  }
}

void CUsbDeviceManager::OnBusReset(uint32_t* status) {
  // A local status lets both steps run even if the caller arrives with an error.
  uint32_t local = 0;
  AbandonDefaultEndpoint(&local);
  DeactivateAll(&local);
  Keep(status, local);
}

// m_enabled is left set, so the device can be enumerated again without another EnableDevice.
void CUsbDeviceManager::OnDisconnect(uint32_t* status) { OnBusReset(status); }

void CUsbDeviceManager::OnSuspend(uint32_t* status) {
  uint32_t local = 0;
  CPointerList<CUsbInterfaceClassIoManager>::Iterator it;
  m_classes.Begin(&it);
  for (CUsbInterfaceClassIoManager* io = nullptr; m_classes.Next(&it, &io);) {
    // Suspend is only passed on to the active classes. This method neither abandons the transfer
    // on endpoint 0 nor deactivates anything.
    if (io->IsActive()) io->OnSuspend(&local);
  }
  Keep(status, local);
}

void CUsbDeviceManager::OnConfigurationChanged(uint8_t configuration, uint32_t* status) {
  uint32_t local = 0;
  // The old configuration is taken down completely before any class of the new one starts, even
  // when the value is unchanged. A value that no class carries leaves all of them inactive.
  AbandonDefaultEndpoint(&local);
  DeactivateAll(&local);
  // A change the controller failed to make activates no class.
  if (local == 0 && *status == 0) {
    CPointerList<CUsbInterfaceClassIoManager>::Iterator it;
    m_classes.Begin(&it);
    for (CUsbInterfaceClassIoManager* io = nullptr; m_classes.Next(&it, &io);) {
      if (io->GetConfigurationValue() == configuration) io->Activate(&local);
    }
  }
  Keep(status, local);
}

void CUsbDeviceManager::OnInterfaceChanged(uint8_t configuration, uint8_t interfaceNumber,
                                           uint8_t alternate, uint32_t* status) {
  uint32_t local = 0;
  DeactivateInterface(interfaceNumber, &local);
  // A failed deactivation, or an error brought in by the caller, prevents the activation.
  if (local == 0 && *status == 0) {
    CUsbInterfaceClassIoManager* found = nullptr;
    CPointerList<CUsbInterfaceClassIoManager>::Iterator it;
    m_classes.Begin(&it);
    for (CUsbInterfaceClassIoManager* io = nullptr; m_classes.Next(&it, &io);) {
      // The first match is kept and the walk simply runs to its end.
      if (found == nullptr && io->GetConfigurationValue() == configuration &&
          io->GetInterfaceNumber() == interfaceNumber && io->GetAlternateSetting() == alternate) {
        found = io;
      }
    }
    if (found != nullptr) {
      found->Activate(&local);
    } else {
      // By now the old setting is already inactive, so a request for an unknown combination leaves
      // the interface without a class and reports the fault.
      local = kMxDriverFault;
    }
  }
  Keep(status, local);
}

void CUsbDeviceManager::DeactivateInterface(uint8_t interfaceNumber, uint32_t* status) {
  CUsbSharedDefaultEndpoint* owner = m_owner.load();
  if (owner != nullptr && owner->GetInterfaceNumber() == interfaceNumber) owner->Abandon(status);
  CUsbInterfaceClassIoManager* io = FindActiveByInterface(interfaceNumber);
  if (io == nullptr) {
    // An interface without an active class is an error, which also makes OnInterfaceChanged skip
    // its activation.
    Keep(status, kMxDriverFault);
    return;
  }
  io->Deactivate(status);
}

CUsbInterfaceClassIoManager* CUsbDeviceManager::FindActiveByInterface(uint8_t interfaceNumber) {
  CPointerList<CUsbInterfaceClassIoManager>::Iterator it;
  m_classes.Begin(&it);
  for (CUsbInterfaceClassIoManager* io = nullptr; m_classes.Next(&it, &io);) {
    // The same interface number may occur in several configurations; the active test picks the
    // class now in use. Before a configuration is set nothing is found, and OnSetup halts the
    // request.
    if (io->IsActive() && io->GetInterfaceNumber() == interfaceNumber) return io;
  }
  return nullptr;
}

CUsbInterfaceClassIoManager* CUsbDeviceManager::FindActiveByEndpoint(uint8_t address) {
  CPointerList<CUsbInterfaceClassIoManager>::Iterator it;
  m_classes.Begin(&it);
  for (CUsbInterfaceClassIoManager* io = nullptr; m_classes.Next(&it, &io);) {
    // The address includes the direction bit that OnSetup kept, and inactive classes are skipped
    // here too.
    if (io->IsActive() && io->HasEndpointAddress(address)) return io;
  }
  return nullptr;
}
