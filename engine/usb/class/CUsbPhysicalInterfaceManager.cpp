// CUsbPhysicalInterfaceManager.cpp - bring-up and teardown of the USB device
// stack, one USBTMC-USB488 class and physical interface per request, and
// the stack's exceptions as engine bus events.
//
// Context: see the header.
#include "engine/usb/class/CUsbPhysicalInterfaceManager.h"

#include <new>

#include "engine/core/MxDeviceStatus.h"
#include "engine/os/OSStatus.h"
#include "engine/usb/class/CUsb488Class.h"
#include "engine/usb/class/CUsbDeviceManager.h"
#include "engine/usb/class/CUsbPhysicalInterface.h"
#include "engine/usb/stack/CS3C2410Controller.h"

namespace {

using QueueHold = plat::ScopedHold<plat::Mutex>;

// The exception statuses that mean the connection is lost (engine event 49):
// the hardware group's first six codes.
constexpr uint32_t kConnectionFirst = kMxNoInterface;
// Both bounds are inclusive in OnUsbException: this code is still reported as kMxBusError, and the
// next one up as kMxBusOtherFailure.
constexpr uint32_t kConnectionLast = kMxStatusBase + 0x05;

}  // namespace

// Prepares only the lock; the device stack is built by the first CreateInterface and taken down
// with the last interface. Two locks share the work: m_lock covers creating, releasing and
// removing as a whole, and m_queueLock covers short accesses to the interface list, so exceptions
// can be posted without m_lock. A caller must check the status, since a constructor cannot return
// a failure.
CUsbPhysicalInterfaceManager::CUsbPhysicalInterfaceManager(uint32_t* status) {
  if (InitializationFailed()) {
    *status = kMxDriverFault;
    return;
  }
  m_lock.Initialize();
  if (m_lock.InitializationFailed()) *status = kMxNoMemory;
}

CUsbPhysicalInterfaceManager::~CUsbPhysicalInterfaceManager() {
  if (m_deviceManager.load() != nullptr) {
    // Each interface gets its event while it still exists. All of them go before the stack,
    // because their destructors call the device manager.
    for (CUsbPhysicalInterface* pi = PopInterface(); pi != nullptr; pi = PopInterface()) {
      pi->PostEvent(kMxBusPluginGone);
      DeleteInterface(pi);
    }
    TearDownStack();
  }
  m_lock.Destroy();
}

// Counts by walking the list under the queue lock, so the number is a snapshot that may change
// once the lock is dropped.
uint32_t CUsbPhysicalInterfaceManager::GetInterfaceCount() const {
  QueueHold hold(m_queueLock);
  uint32_t n = 0;
  CPointerQueue<CUsbPhysicalInterface>::Iterator it;
  m_interfaces.Begin(&it);
  for (CUsbPhysicalInterface* pi = nullptr; m_interfaces.Next(&it, &pi);) ++n;
  return n;
}

// Holds the queue lock only for the unlinking. The caller then closes or deletes the interface
// without it, and OnUsbException can no longer reach that interface through the list.
CUsbPhysicalInterface* CUsbPhysicalInterfaceManager::PopInterface() {
  QueueHold hold(m_queueLock);
  CUsbPhysicalInterface* pi = nullptr;
  return m_interfaces.PopFront(&pi) ? pi : nullptr;
}

void CUsbPhysicalInterfaceManager::DeleteInterface(CUsbPhysicalInterface* pi) {
  // Read before the delete, since the interface is the only link to its class object. The
  // interface goes first because its destructor may close it, which calls the class.
  CUsbInterfaceClass* classObject = pi->GetInterfaceClass();
  delete pi;
  delete classObject;
}

CPhysicalInterface* CUsbPhysicalInterfaceManager::CreateInterface(
    const SMxPluginDescriptor* descriptor, uint32_t interfaceNumber, uint32_t* status) {
  if (descriptor == nullptr || descriptor->pluginId != kMxPluginUsb) {
    *status = kMxDriverFault;
    return nullptr;
  }
  if (interfaceNumber != 0) {
    *status = kMxNoInterface;
    return nullptr;
  }
  // Only the part above the low eight bits must match: 0x0102 and 0x0100 both give 1 and are
  // compatible, 0x0200 gives 2 and is refused.
  if ((descriptor->version >> 8) != (kMxDescriptorVersion >> 8)) {
    *status = kMxPluginIncompatible;
    return nullptr;
  }
  *status = 0;
  COSMutexBreakableHold hold(m_lock);
  if (!hold.Locked()) {
    *status = kMxDriverFault;
    return nullptr;
  }
  // The stack is shared: the first request builds it and later ones reuse it. m_lock keeps two
  // requests from building it at once.
  if (m_deviceManager.load() == nullptr) {
    CreateDeviceStack(interfaceNumber, status);
    if (*status != 0) return nullptr;
  }
  CUsbPhysicalInterface* pi =
      CreateUsb488Interface(interfaceNumber, m_deviceManager.load(), descriptor, status);
  if (pi != nullptr) {
    QueueHold queue(m_queueLock);
    // The interface becomes visible to OnUsbException here, after it is fully built and linked to
    // its class.
    if (!m_interfaces.PushBack(pi)) *status = kMxNoMemory;
  }
  if (*status != 0) {
    if (pi != nullptr) DeleteInterface(pi);
    pi = nullptr;
    // A failed request takes the stack down only if no other interface uses it. With one interface
    // already queued the list is not empty and the stack stays.
    bool empty = false;
    {
      QueueHold queue(m_queueLock);
      empty = m_interfaces.IsEmpty();
    }
    if (empty) TearDownStack();
  }
  return pi;
}

void CUsbPhysicalInterfaceManager::CreateDeviceStack(uint32_t interfaceNumber, uint32_t* status) {
  CUsbController* controller = CreateOsDevice(interfaceNumber, status);
  if (controller == nullptr) return;
  auto* deviceManager = new (std::nothrow) CUsbDeviceManager(controller, status);
  if (deviceManager == nullptr) *status = kMxNoMemory;
  if (*status != 0) {
    // Fetched before the controller is deleted, because the OS device is reached through it.
    // Deletion runs opposite to creation, and deleting a null device manager does nothing.
    COSUsbDevice* osDevice = controller->GetOsDevice();
    delete deviceManager;
    delete controller;
    DestroyDevice(osDevice);
    return;
  }
  // Published only when complete, so OnUsbException finds either no device manager or a fully
  // constructed one.
  m_deviceManager.store(deviceManager);
}

// Expects a zero status on entry, as CreateInterface sets it: result 0 leaves the status alone,
// and any nonzero value after the switch counts as failure.
CUsbController* CUsbPhysicalInterfaceManager::CreateOsDevice(uint32_t interfaceNumber,
                                                             uint32_t* status) {
  uint32_t result = kOSStatusFailed;
  COSUsbDevice* osDevice = CreateDevice(interfaceNumber, &result);
  switch (result) {
    case 0:
      break;
    case 1:
      *status = kMxNoInterface;
      break;
    case 2:
      *status = kMxHardwareInUse;
      break;
    case 4:
      *status = kMxOutOfResources;
      break;
    // Takes every result not listed, so 3 becomes kMxHardwareError.
    default:
      *status = kMxHardwareError;
      break;
  }
  if (*status != 0) {
    // A device may have been handed out along with a failure result, so it is destroyed here
    // rather than lost.
    if (osDevice != nullptr) DestroyDevice(osDevice);
    return nullptr;
  }
  (void)osDevice->GetControllerId();
  auto* controller = new (std::nothrow) CS3C2410Controller(osDevice, this, status);
  if (controller == nullptr) *status = kMxNoMemory;
  if (*status != 0) {
    delete controller;
    DestroyDevice(osDevice);
    return nullptr;
  }
  return controller;
}

CUsbPhysicalInterface* CUsbPhysicalInterfaceManager::CreateUsb488Interface(
    uint32_t interfaceNumber, CUsbDeviceManager* deviceManager,
    const SMxPluginDescriptor* descriptor, uint32_t* status) {
  auto* classObject = new (std::nothrow) CUsb488Class(deviceManager->GetMaxTransferSize(), status);
  if (classObject == nullptr || *status != 0) {
    // Whatever status the class constructor left, the answer is kMxNoMemory.
    delete classObject;
    *status = kMxNoMemory;
    return nullptr;
  }
  auto* pi = new (std::nothrow) CUsbPhysicalInterface(
      deviceManager, classObject, this, interfaceNumber, descriptor->pluginId, status);
  if (pi == nullptr) {
    delete classObject;
    *status = kMxNoMemory;
    return nullptr;
  }
  if (*status != 0) {
    // The interface does not own the class object, so both are deleted, the interface first as in
    // DeleteInterface.
    delete pi;
    delete classObject;
    return nullptr;
  }
  // Closes the link in the other direction, which has to wait until both objects exist. From here
  // the pair is deleted together by DeleteInterface.
  classObject->SetPhysicalInterface(pi);
  return pi;
}

void CUsbPhysicalInterfaceManager::TearDownStack() {
  // Cleared before anything is deleted, so later loads find null, and a second call returns
  // without doing anything. No interface may be left by now, since each one keeps a pointer to
  // this device manager.
  CUsbDeviceManager* deviceManager = m_deviceManager.exchange(nullptr);
  if (deviceManager == nullptr) return;
  CUsbController* controller = deviceManager->GetController();
  delete deviceManager;
  COSUsbDevice* osDevice = controller->GetOsDevice();
  delete controller;
  DestroyDevice(osDevice);
}

void CUsbPhysicalInterfaceManager::ReleaseInterface(CPhysicalInterface* physicalInterface,
                                                    uint32_t* status) {
  if (physicalInterface == nullptr || physicalInterface->GetInterfaceNumber() != 0 ||
      physicalInterface->GetPluginId() != kMxPluginUsb) {
    *status = kMxDriverFault;
    return;
  }
  *status = 0;
  COSMutexBreakableHold hold(m_lock);
  if (!hold.Locked()) {
    *status = kMxDriverFault;
    return;
  }
  bool found = false;
  bool empty = false;
  {
    QueueHold queue(m_queueLock);
    // Only an interface of this plug-in still queued (a removal may have
    // deleted it already).
    found = m_interfaces.Remove(static_cast<CUsbPhysicalInterface*>(physicalInterface));
    // Read in the same locked step as the removal, so it tells whether this was the last
    // interface.
    empty = m_interfaces.IsEmpty();
  }
  // An interface no longer in the list is not an error: the status stays 0 and nothing is deleted
  // a second time.
  if (!found) return;
  DeleteInterface(static_cast<CUsbPhysicalInterface*>(physicalInterface));
  if (empty) TearDownStack();
}

// Here the status is an input, the exception's code, and it is left unchanged. Exceptions of a
// device other than the current stack's are ignored.
void CUsbPhysicalInterfaceManager::OnUsbException(COSUsbDevice* device, uint32_t* status) {
  CUsbDeviceManager* deviceManager = m_deviceManager.load();
  if (deviceManager == nullptr || deviceManager->GetController()->GetOsDevice() != device) return;
  const uint32_t code =
      *status >= kConnectionFirst && *status <= kConnectionLast ? kMxBusError : kMxBusOtherFailure;
  // Held through the whole walk: an interface must be unlinked under this lock before it is
  // deleted, so each one reached here still exists while its event is posted.
  QueueHold queue(m_queueLock);
  CPointerQueue<CUsbPhysicalInterface>::Iterator it;
  m_interfaces.Begin(&it);
  for (CUsbPhysicalInterface* pi = nullptr; m_interfaces.Next(&it, &pi);) pi->PostEvent(code);
}

void CUsbPhysicalInterfaceManager::OnDeviceRemoved(COSUsbDevice* device) {
  COSMutexBreakableHold hold(m_lock);
  CUsbDeviceManager* deviceManager = m_deviceManager.load();
  if (deviceManager == nullptr || deviceManager->GetController()->GetOsDevice() != device) {
    return;
  }
  for (CUsbPhysicalInterface* pi = PopInterface(); pi != nullptr; pi = PopInterface()) {
    // Closed before the event is posted, so the class is already detached when the engine is told
    // of the removal. The local status is dropped because the removal goes on whether or not the
    // close succeeded.
    if (pi->IsOpen()) {
      uint32_t local = 0;
      pi->Close(&local);
    }
    pi->PostEvent(kMxBusInterfaceRemoved);
    DeleteInterface(pi);
  }
  // The list has been drained, so nothing refers to the device manager any more; a later
  // CreateInterface builds a new stack.
  TearDownStack();
}
