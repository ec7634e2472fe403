// CUsbPhysicalInterface.cpp - the USB transport's physical interface.
//
// Context: see the header.
#include "engine/usb/class/CUsbPhysicalInterface.h"

#include "engine/core/MxDeviceStatus.h"

// Ties one interface class to the device manager and passes the engine's calls on to it, clearing
// the status first so that the answer belongs to that call alone. Open adds the class, attaches it
// and may enable the device; Close disables the device, detaches the class and returns the holds,
// but keeps m_io, which the next Open or the destructor gives back. m_holds counts what this
// object still owes the device manager, and is atomic like m_open. Both the device manager and the
// class object must outlive this object, since its destructor can call them.
CUsbPhysicalInterface::CUsbPhysicalInterface(CUsbDeviceManager* deviceManager,
                                             CUsbInterfaceClass* classObject,
                                             CPhysicalInterfaceFactory* owner,
                                             uint32_t interfaceNumber, uint32_t pluginId,
                                             uint32_t* status)
    : CPhysicalInterface(owner, interfaceNumber, pluginId, status),
      m_deviceManager(deviceManager),
      m_class(classObject) {}

CUsbPhysicalInterface::~CUsbPhysicalInterface() {
  // Closing comes first, so the class is detached while its I/O manager still exists; only then is
  // that manager given back. The statuses are local because a destructor has no caller to report
  // to.
  if (m_open.load()) {
    uint32_t status = 0;
    Close(&status);
  }
  if (m_io != nullptr) {
    uint32_t status = 0;
    m_deviceManager->RemoveInterfaceClass(m_io, &status);
    m_io = nullptr;
  }
}

void CUsbPhysicalInterface::Open(const void* settingsRecord, uint32_t* status) {
  *status = 0;
  if (m_open.load()) {
    *status = kMxInterfaceAlreadyOpen;
    return;
  }
  if (settingsRecord == nullptr) {
    *status = kMxDriverFault;
    return;
  }
  // The untyped pointer must refer to a CUsbDeviceManager::SSettings; the null test above is the
  // only check made on it.
  const auto& settings = *static_cast<const CUsbDeviceManager::SSettings*>(settingsRecord);
  // Left from an earlier open, successful or not. It is given back before the class is added
  // again, so one interface never has two I/O managers.
  if (m_io != nullptr) {
    m_deviceManager->RemoveInterfaceClass(m_io, status);
    m_io = nullptr;
  }
  if (*status != 0) return;
  m_io = m_deviceManager->AddInterfaceClass(settings, m_class->GetInterfaceAttributes(), status);
  if (*status != 0) return;
  // The device manager counted the addition as a hold: the engine's first
  // enable after the open ends it.
  m_holds.store(1);
  // The hold is already counted at this point, so if attaching or enabling fails, EndHolds below
  // returns it.
  m_class->Attach(m_io, status);
  // With enableAtOpen 0 the open can succeed without enabling the device here.
  if (settings.enableAtOpen != 0) m_deviceManager->EnableDevice(settings, status);
  if (*status == 0) {
    // Set last: until then DisableEventDispatching answers kMxInterfaceNotOpen.
    m_open.store(true);
  } else {
    // Undoes the attach and the hold, but m_io stays set for the next Open or the destructor to
    // remove.
    m_class->Detach();
    EndHolds();
  }
}

void CUsbPhysicalInterface::Close(uint32_t* status) {
  *status = 0;
  // The device may not be enabled, for example after an open with enableAtOpen 0; then only the
  // detach and the holds remain to be done.
  if (m_deviceManager->IsDeviceEnabled()) m_deviceManager->DisableDevice(status);
  m_class->Detach();
  // Closing ends every hold (the engine asks for no enable after it).
  EndHolds();
  // If disabling failed, the interface still counts as open, and a new Open answers
  // kMxInterfaceAlreadyOpen.
  if (*status == 0) m_open.store(false);
}

void CUsbPhysicalInterface::EndHolds() {
  // The exchange takes the whole count in one step, so a concurrent EnableEventDispatching finds 0
  // and cannot release the same hold twice. A count of 3 gives three enables; a failure in one
  // does not stop the rest.
  for (uint32_t n = m_holds.exchange(0); n != 0; --n) {
    uint32_t local = 0;
    m_deviceManager->EnableAsynchronousEventDispatching(&local);
  }
}

void CUsbPhysicalInterface::EnableEventDispatching(uint32_t* status) {
  *status = 0;
  // Takes one hold off without going below 0. When another thread changes the count first, the
  // failed exchange reloads held and the zero test runs again: 2 becomes 1, while 0 returns with
  // status 0 instead of wrapping round.
  uint32_t held = m_holds.load();
  do {
    if (held == 0) return;  // closed: every hold has ended
  } while (!m_holds.compare_exchange_weak(held, held - 1));
  // The last hold of the device: the class's deferred work runs while the
  // bus side is still held off.
  if (m_deviceManager->GetDispatchHoldCount() == 1) m_class->RunDeferredWork();
  m_deviceManager->EnableAsynchronousEventDispatching(status);
  // The device manager did not release the hold, so it is counted again and a later enable or
  // Close can still return it.
  if (*status != 0) m_holds.fetch_add(1);
}

void CUsbPhysicalInterface::DisableEventDispatching(uint32_t* status) {
  *status = 0;
  if (!m_open.load()) {
    *status = kMxInterfaceNotOpen;
    return;
  }
  // Counted only after the device manager granted the hold, so EndHolds never returns one that was
  // refused.
  m_deviceManager->DisableAsynchronousEventDispatching(status);
  if (*status == 0) m_holds.fetch_add(1);
}

void CUsbPhysicalInterface::EnableTrigger(uint32_t* status) {
  *status = 0;
  m_class->EnableTrigger(status);
}

// The class operation takes no status, so the zero written here is the answer. The same holds for
// DisableRemoteLocal, RequestNewMessage and ReadyForInput.
void CUsbPhysicalInterface::DisableTrigger(uint32_t* status) {
  *status = 0;
  m_class->DisableTrigger();
}

void CUsbPhysicalInterface::EnableRemoteLocal(uint32_t* status) {
  *status = 0;
  m_class->EnableRemoteLocal(status);
}

void CUsbPhysicalInterface::DisableRemoteLocal(uint32_t* status) {
  *status = 0;
  m_class->DisableRemoteLocal();
}

void CUsbPhysicalInterface::RequestNewMessage(uint32_t* status) {
  *status = 0;
  m_class->RequestNewMessage();
}

void CUsbPhysicalInterface::ReadyForInput(uint32_t* status) {
  *status = 0;
  m_class->ReadyForInput();
}

void CUsbPhysicalInterface::RequestLocalControl(uint32_t* status) {
  *status = 0;
  m_class->RequestLocalControl(status);
}

void CUsbPhysicalInterface::SetInputChunk(CMessageChunk* chunk, uint32_t* status) {
  *status = 0;
  m_class->RegisterInputChunk(chunk, status);
}

void CUsbPhysicalInterface::ReceiveInput(CMessageChunk* chunk, uint32_t* status) {
  *status = 0;
  m_class->ReceiveInput(chunk, status);
}

void CUsbPhysicalInterface::CancelInput(uint32_t* count, bool* end, uint32_t* status) {
  *status = 0;
  m_class->CancelInput(count, end, status);
}

void CUsbPhysicalInterface::SetOutputChunk(CMessageChunk* chunk, uint32_t* status) {
  *status = 0;
  m_class->RegisterOutputChunk(chunk, status);
}

void CUsbPhysicalInterface::SendOutput(CMessageChunk* chunk, bool endsWithTermChar, bool end,
                                       uint32_t* status) {
  *status = 0;
  // The class takes these flags as bytes, so each bool is passed as exactly 1 or 0.
  m_class->SendOutput(chunk, endsWithTermChar ? 1 : 0, end ? 1 : 0, status);
}

void CUsbPhysicalInterface::CancelOutput(uint32_t* count, uint32_t* status) {
  *status = 0;
  m_class->CancelOutput(count, status);
}

void CUsbPhysicalInterface::AssertServiceRequest(uint32_t* status) {
  *status = 0;
  m_class->AssertServiceRequest(status);
}

void CUsbPhysicalInterface::ClearServiceRequest(uint32_t* status) {
  *status = 0;
  m_class->ClearServiceRequest(status);
}

void CUsbPhysicalInterface::SetStatusByteResponse(uint8_t statusByte, uint32_t* status) {
  *status = 0;
  m_class->SetStatusByteResponse(statusByte, status);
}
