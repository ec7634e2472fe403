// CUsbController.cpp - the generic USB device controller.
//
// Context: see the header. Depends on: COSUsbDevice, CUsbEndpointList,
// CPriorityArray, OSStatus.
#include "engine/usb/stack/CUsbController.h"

#include <new>

#include "engine/os/OSStatus.h"
#include "platform/lock_hold.h"

// Binds the OS device's interrupt to the controller.
struct CUsbController::SInterruptBinding {
  // Kept so that teardown disables interrupts on the same OS device they were enabled on.
  COSUsbDevice* device = nullptr;
  CUsbController* controller = nullptr;
  // The resolvers are owned here but point back at this struct, so it has to stay at one heap
  // address for as long as they exist.
  std::unique_ptr<COSInterruptHandler> primary;
  std::unique_ptr<COSInterruptHandler> secondary;
  // Set once the OS device has accepted both resolvers. It stays false for a null device, so
  // teardown does not dereference `device` then.
  bool enabled = false;
};

// Interrupt level: asks the controller to mask its interrupt.
class CUsbController::CPrimaryInterruptResolver : public COSInterruptHandler {
 public:
  explicit CPrimaryInterruptResolver(SInterruptBinding* binding) : m_binding(binding) {}
  uint32_t Handle(COSUsbDevice*) override {
    // 1 means the port had an interrupt pending and it is now masked; 0 means there was nothing
    // for this controller.
    return m_binding->controller->HandleInterruptRequest() ? 1 : 0;
  }

 private:
  SInterruptBinding* m_binding;
};

// Thread level: runs a service pass.
class CUsbController::CSecondaryInterruptResolver : public COSInterruptHandler {
 public:
  explicit CSecondaryInterruptResolver(SInterruptBinding* binding) : m_binding(binding) {}
  uint32_t Handle(COSUsbDevice*) override {
    m_binding->controller->HandleBusEvent();
    return 1;
  }

 private:
  SInterruptBinding* m_binding;
};

CUsbController::CUsbController(COSUsbDevice* osDevice,
                               CUsbExceptionEventObserver* exceptionObserver, uint32_t capacity,
                               uint32_t* status)
    : m_osDevice(osDevice), m_active(capacity, status), m_exceptionObserver(exceptionObserver) {}

// The derived port is already gone when this runs, so no pure port operation may be called from
// here. The teardown touches just the OS device and the binding.
CUsbController::~CUsbController() { DestroyInterruptResolvers(); }

void CUsbController::SetPowerSource(uint32_t, uint32_t*) {}
bool CUsbController::IsIndicatorPulseSupported() { return false; }
void CUsbController::PulseIndicator(uint16_t, uint32_t* status) {
  // The base has no indicator to pulse, so the call fails, but an error already in the status is
  // kept.
  if (*status == 0) *status = kMxDriverFault;
}
// All ones, the largest 32-bit value: the base sets no limit of its own.
uint32_t CUsbController::GetMaxTransferSize() { return 0xFFFFFFFFu; }
void CUsbController::SetAddress(uint16_t) {}

// The order matters to HandleBusEvent: control gets the highest number, so it sorts behind the
// data endpoints and the service loop can stop at it. An unknown kind gets 0 and would sort ahead
// of bulk-OUT.
uint32_t CUsbController::KindPriority(uint32_t kind) {
  switch (kind) {
    case kUsbEndpointBulkOut:
      return 1;
    case kUsbEndpointBulkIn:
      return 2;
    case kUsbEndpointInterruptIn:
      return 3;
    case kUsbEndpointControl:
      return 4;
    default:
      return 0;
  }
}

// A null device or a zero thread handle answers false, so the caller is then treated as being
// outside the handler thread.
bool CUsbController::IsHandlerThread() const {
  return m_osDevice != nullptr && m_osDevice->GetThreadHandle() != 0 &&
         plat::thread_self() == m_osDevice->GetThreadHandle();
}

// Takes over the new endpoint. If the status is set after the insert, the endpoint is deleted
// through the port, so callers get either a registered endpoint or null. A null endpoint passes
// straight through with whatever status the port's factory left.
CUsbControllerEndpoint* CUsbController::Register(CUsbControllerEndpoint* endpoint,
                                                 uint32_t* status) {
  if (endpoint == nullptr) return nullptr;
  m_registry.Insert(endpoint, status);
  if (*status != 0) {
    DeleteEndpoint(endpoint);
    return nullptr;
  }
  return endpoint;
}

CUsbControllerEndpoint* CUsbController::CreateControlEndpoint(CUsbEndpointEventObserver* observer,
                                                              uint32_t* status) {
  if (*status != 0) return nullptr;
  return Register(NewControlEndpoint(observer, status), status);
}

CUsbControllerEndpoint* CUsbController::CreateEndpoint(uint8_t configuration,
                                                       uint8_t interfaceNumber, uint8_t alternate,
                                                       uint32_t kind,
                                                       CUsbEndpointEventObserver* observer,
                                                       uint32_t* status) {
  if (*status != 0) return nullptr;
  CUsbControllerEndpoint* endpoint = nullptr;
  switch (kind) {
    case kUsbEndpointBulkIn:
      endpoint = NewBulkInEndpoint(configuration, interfaceNumber, alternate, observer, status);
      break;
    case kUsbEndpointBulkOut:
      endpoint = NewBulkOutEndpoint(configuration, interfaceNumber, alternate, observer, status);
      break;
    case kUsbEndpointInterruptIn:
      endpoint =
          NewInterruptInEndpoint(configuration, interfaceNumber, alternate, observer, status);
      break;
    default:
      *status = kMxDriverFault;
      // The control kind ends here too; it has to go through CreateControlEndpoint.
      return nullptr;
  }
  return Register(endpoint, status);
}

// The endpoint leaves the active list and the registry before it is deleted, because both hold
// plain pointers that later walks dereference.
void CUsbController::DestroyEndpoint(CUsbControllerEndpoint* endpoint) {
  if (endpoint == nullptr) return;
  for (uint32_t i = 0; i < m_active.GetCount(); ++i) {
    if (m_active.At(i)->element == endpoint) {
      m_active.RemoveAt(i);
      break;
    }
  }
  m_registry.Remove(endpoint);
  DeleteEndpoint(endpoint);
}

bool CUsbController::IsConfigurationValid(uint8_t configuration) {
  return m_registry.FindFirstByConfiguration(configuration) != nullptr;
}

bool CUsbController::IsInterfaceValid(uint8_t configuration, uint8_t interfaceNumber,
                                      uint8_t alternate) {
  return m_registry.FindFirstByInterface(configuration, interfaceNumber, alternate) != nullptr;
}

// The first match is enough: SetConfiguration enables alternate 0 alone, and SetInterface removes
// an interface's old endpoints before adding new ones. The control endpoint is skipped because it
// belongs to no interface.
uint8_t CUsbController::GetAlternateSetting(uint8_t interfaceNumber) {
  for (uint32_t i = 0; i < m_active.GetCount(); ++i) {
    CUsbControllerEndpoint* e = m_active.At(i)->element;
    if (e->GetKind() != kUsbEndpointControl && e->GetInterfaceNumber() == interfaceNumber) {
      return e->GetAlternateSetting();
    }
  }
  return 0xFF;
}

bool CUsbController::IsInterfaceActive(uint8_t interfaceNumber) {
  return GetAlternateSetting(interfaceNumber) != 0xFF;
}

// Looks through active endpoints only, so one that is registered for an unselected alternate
// setting is not found by its address.
CUsbControllerEndpoint* CUsbController::FindActive(uint8_t address) {
  for (uint32_t i = 0; i < m_active.GetCount(); ++i) {
    CUsbControllerEndpoint* e = m_active.At(i)->element;
    if (e->GetAddress() == address) return e;
  }
  return nullptr;
}

bool CUsbController::IsEndpointStalled(uint8_t address, uint32_t* status) {
  if (*status != 0) return false;
  CUsbControllerEndpoint* e = FindActive(address);
  if (e == nullptr) {
    *status = kMxUsbEndpointNotFound;
    return false;
  }
  return e->IsStalled(status);
}

void CUsbController::StallEndpoint(uint8_t address, uint32_t* status) {
  if (*status != 0) return;
  CUsbControllerEndpoint* e = FindActive(address);
  if (e == nullptr) {
    *status = kMxUsbEndpointNotFound;
    return;
  }
  e->SetStall(status);
}

void CUsbController::ClearEndpointStall(uint8_t address, uint32_t* status) {
  if (*status != 0) return;
  CUsbControllerEndpoint* e = FindActive(address);
  if (e == nullptr) {
    *status = kMxUsbEndpointNotFound;
    return;
  }
  e->ClearStall(status);
}

void CUsbController::Enable(CUsbDeviceEventObserver* deviceObserver, uint32_t* status) {
  if (*status != 0) return;
  ResetHardware(status);
  CUsbControllerEndpoint* control = m_registry.FindControlEndpoint();
  if (*status == 0 && control != nullptr) {
    control->Enable(status);
    m_active.Insert(control, KindPriority(kUsbEndpointControl), status);
  }
  // The binding survives Disable, so a later Enable reuses it instead of registering with the OS
  // device again.
  if (!m_binding && *status == 0) CreateInterruptResolvers(m_osDevice, this, status);
  Connect(status);
  // Published last and only on success, so after a failed Enable the service pass is not handed
  // this observer.
  if (*status == 0) m_deviceObserver.store(deviceObserver);
}

// Each step gets its own cleared status, so one failure does not stop the rest of the shutdown,
// and the first nonzero result wins. If Disconnect gives 0, an endpoint gives 5 and ResetHardware
// gives 7, the caller sees 5, unless its status already held an error, which is kept.
void CUsbController::Disable(uint32_t* status) {
  uint32_t first = 0;
  uint32_t local = 0;
  Disconnect(&local);
  if (first == 0) first = local;
  for (uint32_t i = 0; i < m_active.GetCount(); ++i) {
    local = 0;
    m_active.At(i)->element->Disable(&local);
    if (first == 0) first = local;
  }
  m_active.Clear();
  local = 0;
  ResetHardware(&local);
  if (first == 0) first = local;
  m_configuration.store(0);
  m_deviceObserver.store(nullptr);
  local = 0;
  ConfigurationCleared(&local);
  if (first == 0) first = local;
  if (*status == 0) *status = first;
}

// The control endpoint is set aside during the walk, the whole list is cleared, and control is put
// back without being disabled. Clearing once after the loop avoids removing entries while indexing
// them.
void CUsbController::Deconfigure(uint32_t* status) {
  CUsbControllerEndpoint* control = nullptr;
  for (uint32_t i = 0; i < m_active.GetCount(); ++i) {
    CUsbControllerEndpoint* e = m_active.At(i)->element;
    if (e->GetKind() == kUsbEndpointControl) {
      control = e;
    } else {
      e->Disable(status);
    }
  }
  m_active.Clear();
  if (control != nullptr) {
    // A separate status, so a failure to disable a data endpoint does not carry over into putting
    // the control endpoint back.
    uint32_t local = 0;
    m_active.Insert(control, KindPriority(kUsbEndpointControl), &local);
  }
  m_configuration.store(0);
  ConfigurationCleared(status);
}

// The old configuration is left first, even when the same number is selected again. Configuration
// 0 stops there, which returns the device to the unconfigured state.
void CUsbController::SetConfiguration(uint8_t configuration, uint32_t* status) {
  if (*status != 0) return;
  if (m_configuration.load() != 0) Deconfigure(status);
  if (configuration != 0 && *status == 0) {
    for (CUsbControllerEndpoint* e = m_registry.FindFirstByConfiguration(configuration);
         e != nullptr; e = m_registry.FindNextByConfiguration(configuration)) {
      // An interface starts in alternate setting 0, so just those endpoints go live; the others
      // are prepared for a later SetInterface.
      if (e->GetAlternateSetting() == 0) {
        // Continues rather than breaks, so the registry walk runs to its end, although no further
        // endpoint is enabled after a failure.
        if (*status != 0) continue;
        e->Enable(status);
        m_active.Insert(e, KindPriority(e->GetKind()), status);
      } else {
        e->PrepareAlternate(status);
      }
    }
    ApplyConfiguration(status);
    ConfigurationApplied(status);
    // Stored only once every step has succeeded. Deconfigure has already written 0 for an old
    // configuration, so after a failure GetConfiguration answers 0.
    if (*status == 0) m_configuration.store(configuration);
  }
  // The observer is told of failed changes as well and can read the outcome from the status.
  CUsbDeviceEventObserver* observer = m_deviceObserver.load();
  if (observer != nullptr) observer->OnConfigurationChanged(configuration, status);
}

// Swaps one interface's endpoints and leaves other interfaces and control running. The stored
// configuration is neither checked nor changed, so the caller must pass the one in force.
void CUsbController::SetInterface(uint8_t configuration, uint8_t interfaceNumber, uint8_t alternate,
                                  uint32_t* status) {
  if (*status != 0) return;
  CUsbDeviceEventObserver* observer = m_deviceObserver.load();
  uint32_t i = 0;
  while (i < m_active.GetCount()) {
    CUsbControllerEndpoint* e = m_active.At(i)->element;
    if (e->GetKind() != kUsbEndpointControl && e->GetInterfaceNumber() == interfaceNumber) {
      e->Disable(status);
      // The index stays put because the next entry moves into this slot. With bulk-OUT at 0 and
      // bulk-IN at 1, removing 0 brings bulk-IN to 0, and advancing would skip it.
      m_active.RemoveAt(i);
    } else {
      ++i;
    }
  }
  // If an old endpoint failed to disable, the new setting is not enabled, but the observer still
  // hears of the attempt.
  if (*status != 0) {
    if (observer != nullptr) {
      observer->OnInterfaceChanged(configuration, interfaceNumber, alternate, status);
    }
    return;
  }
  for (CUsbControllerEndpoint* e =
           m_registry.FindFirstByInterface(configuration, interfaceNumber, alternate);
       e != nullptr;
       e = m_registry.FindNextByInterface(configuration, interfaceNumber, alternate)) {
    if (*status != 0) continue;
    e->Enable(status);
    m_active.Insert(e, KindPriority(e->GetKind()), status);
  }
  if (observer != nullptr) {
    observer->OnInterfaceChanged(configuration, interfaceNumber, alternate, status);
  }
}

void CUsbController::EnableEventDispatching(uint32_t* status) {
  if (*status != 0) return;
  // Set before the interrupts are armed. An interrupt arriving in between would be masked by
  // HandleInterruptRequest, and its pass would return at the dispatching check without re-arming.
  m_dispatching.store(true);
  EnableInterrupts(status);
}

void CUsbController::DisableEventDispatching(uint32_t*) {
  // Cleared before masking, so a running pass that has not yet reached its re-arm check leaves the
  // interrupt masked.
  m_dispatching.store(false);
  DisableInterrupts();
  // A call made from inside a pass already holds m_passLock through HandleBusEvent, so waiting for
  // it here would never end.
  if (IsHandlerThread()) return;
  // Wait for a pass that started before the switch; it saw dispatching on
  // and may have re-armed the interrupt at its end, so mask it again.
  plat::lock_retrying(m_passLock);
  m_passLock.unlock();
  DisableInterrupts();
}

// The mask set here lasts until a service pass or EnableEventDispatching re-arms the port, so the
// interrupt does not fire again while the handler thread is working.
bool CUsbController::HandleInterruptRequest() {
  if (!IsInterruptPending()) return false;
  DisableInterrupts();
  return true;
}

// After Deconfigure the list holds at most the control endpoint. It is restarted in place, so its
// list entry does not change.
void CUsbController::ResetToDefault(uint32_t* status) {
  Deconfigure(status);
  for (uint32_t i = 0; i < m_active.GetCount(); ++i) {
    CUsbControllerEndpoint* e = m_active.At(i)->element;
    if (e->GetKind() != kUsbEndpointControl) continue;
    // Whatever endpoint 0 was doing ended with the reset.
    e->Disable(status);
    e->Enable(status);
  }
}

void CUsbController::HandleBusEvent() {
  plat::lock_retrying(m_passLock);
  // Tested under the lock: once DisableEventDispatching has cleared the flag and taken the lock, a
  // pass that starts later turns back here.
  if (!m_dispatching.load()) {
    m_passLock.unlock();
    return;
  }
  m_busy.store(true);
  uint32_t status = 0;
  // Bus events first: a reset signalled before the packets the endpoints
  // hold must not end the transfers those packets start.
  CUsbDeviceEventObserver* observer = m_deviceObserver.load();
  // CheckSuspend stands first so that the port is polled even when there is no observer.
  if (CheckSuspend() && observer != nullptr) observer->OnSuspend(&status);
  if (CheckReset()) {
    // The device leaves its configuration whatever failed before.
    uint32_t local = 0;
    ResetToDefault(&local);
    if (status == 0) status = local;
    // Told after the reset to default, so the observer already finds configuration 0 and no active
    // data endpoints.
    if (observer != nullptr) observer->OnBusReset(&status);
  }
  if (CheckDisconnect()) {
    uint32_t local = 0;
    Deconfigure(&local);
    if (status == 0) status = local;
    if (observer != nullptr) observer->OnDisconnect(&status);
  }
  for (uint32_t i = 0; i < m_active.GetCount(); ++i) {
    CUsbControllerEndpoint* e = m_active.At(i)->element;
    if (e->HasPendingInterrupt()) e->ServiceInterrupt(&status);
    // Control sorts last, so stopping here skips nothing. If servicing it switched the
    // configuration, the list was rebuilt and the index no longer refers to the same entries.
    if (e->GetKind() == kUsbEndpointControl) break;
  }
  // Re-armed whatever failed in the pass: the failure is reported below, and
  // a controller left masked would never serve the bus again.
  if (m_dispatching.load()) {
    uint32_t local = 0;
    EnableInterrupts(&local);
    if (status == 0) status = local;
  }
  // Reported before the lock is released, so DisableEventDispatching in another thread also waits
  // for this call to finish.
  if (status != 0 && m_exceptionObserver != nullptr) {
    m_exceptionObserver->OnUsbException(m_osDevice, &status);
  }
  m_busy.store(false);
  m_passLock.unlock();
}

// The binding is built in a local pointer and moved to m_binding only after the OS device accepts
// it, so an early return frees everything. With a null device it still succeeds, but nothing is
// registered.
void CUsbController::CreateInterruptResolvers(COSUsbDevice* osDevice, CUsbController* controller,
                                              uint32_t* status) {
  if (*status != 0) return;
  std::unique_ptr<SInterruptBinding> binding(new (std::nothrow) SInterruptBinding);
  if (!binding) {
    *status = kMxNoMemory;
    return;
  }
  binding->device = osDevice;
  binding->controller = controller;
  binding->primary.reset(new (std::nothrow) CPrimaryInterruptResolver(binding.get()));
  binding->secondary.reset(new (std::nothrow) CSecondaryInterruptResolver(binding.get()));
  if (!binding->primary || !binding->secondary) {
    *status = kMxNoMemory;
    return;
  }
  uint32_t result = kOSStatusSuccess;
  if (osDevice != nullptr) {
    osDevice->EnableInterrupts(0, binding->primary.get(), binding->secondary.get(), &result);
  }
  // The OS layer has its own status values, so a failure there is translated to the engine's
  // driver fault.
  if (result != kOSStatusSuccess) {
    *status = kMxDriverFault;
    return;
  }
  binding->enabled = osDevice != nullptr;
  m_binding = std::move(binding);
}

void CUsbController::DestroyInterruptResolvers() {
  if (!m_binding) return;
  if (m_binding->enabled) {
    uint32_t result = 0;
    // Must come before the reset below: the OS device was given plain pointers to the resolvers
    // that the binding owns.
    m_binding->device->DisableInterrupts(&result);
  }
  m_binding.reset();
}
