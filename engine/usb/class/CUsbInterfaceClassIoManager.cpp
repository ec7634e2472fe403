// CUsbInterfaceClassIoManager.cpp - an interface class's endpoints and events.
//
// Context: see the header.
#include "engine/usb/class/CUsbInterfaceClassIoManager.h"

#include "engine/core/MxDeviceStatus.h"

// Keeps one interface class's endpoints in a table indexed by endpoint kind and relays in both
// directions: operations named by kind go down to the endpoint in that slot, and endpoint events
// go up to the one registered observer. Slots must be filled through AddEndpoint before the class
// works on them. Status is threaded through the calls: most operations do nothing when it is
// already nonzero, while AbortTransfer and Deactivate run regardless so that cleanup still happens
// after a failure. With no observer set, events and activation changes pass without an error.
CUsbInterfaceClassIoManager::CUsbInterfaceClassIoManager(CUsbIndicatorControl* deviceManager,
                                                         uint8_t configuration,
                                                         uint8_t interfaceNumber, uint8_t alternate,
                                                         uint32_t*)
    : m_deviceManager(deviceManager),
      m_configuration(configuration),
      m_interface(interfaceNumber),
      m_alternate(alternate) {}

// Holds one observer: a second successful call replaces the first. A nonzero status on entry
// leaves the earlier observer in place.
void CUsbInterfaceClassIoManager::SetObserver(CUsbInterfaceClassEventObserver* observer,
                                              uint32_t* status) {
  if (*status == 0) m_observer = observer;
}

void CUsbInterfaceClassIoManager::AddEndpoint(CUsbEndpoint* endpoint, uint32_t* status) {
  if (*status != 0) return;
  // The kind is used as an array index, so 0 to 3 pass and 4 is refused before it could write past
  // the table.
  if (endpoint == nullptr || endpoint->GetKind() >= kSlots) {
    *status = kMxDriverFault;
    return;
  }
  // One endpoint per kind: a later add of the same kind replaces the pointer in the slot.
  m_slots[endpoint->GetKind()] = endpoint;
}

// Restarts the walk that NextEndpoint continues. The cursor is a member, so there is one walk at a
// time: a nested walk would move the outer one's position.
CUsbEndpoint* CUsbInterfaceClassIoManager::FirstEndpoint() {
  m_cursor = 0;
  return NextEndpoint();
}

CUsbEndpoint* CUsbInterfaceClassIoManager::NextEndpoint() {
  while (m_cursor < kSlots) {
    // The cursor moves on before the test, so the next call resumes behind the slot just answered.
    // With slots 0 and 2 occupied, the calls answer slot 0 (cursor 1), slot 2 (cursor 3), then
    // null (cursor 4), and null again until FirstEndpoint.
    CUsbEndpoint* endpoint = m_slots[m_cursor++];
    if (endpoint != nullptr) return endpoint;
  }
  return nullptr;
}

CUsbEndpoint* CUsbInterfaceClassIoManager::TakeEndpoint() {
  // Iterates by reference, so that writing null empties the table's own slot and not a copy.
  // Calling until null drains the table. Nothing here deletes an endpoint; the caller is left with
  // the pointer.
  for (CUsbEndpoint*& slot : m_slots) {
    if (slot != nullptr) {
      CUsbEndpoint* endpoint = slot;
      slot = nullptr;
      return endpoint;
    }
  }
  return nullptr;
}

bool CUsbInterfaceClassIoManager::HasEndpointAddress(uint8_t address) const {
  // Starts at 1 because slot 0 holds the default endpoint, which is shared and so cannot tell one
  // class from another.
  for (uint32_t kind = 1; kind < kSlots; ++kind) {
    if (m_slots[kind] != nullptr && m_slots[kind]->GetAddress() == address) return true;
  }
  return false;
}

// Active, then the class's OnActivate; inactive again when that failed.
void CUsbInterfaceClassIoManager::Activate(uint32_t* status) {
  if (*status != 0) return;
  // Set before the callback, so that an observer asking IsActive inside OnActivate already gets
  // true.
  m_active = 1;
  if (m_observer != nullptr) m_observer->OnActivate(status);
  if (*status != 0) m_active = 0;
}

// The class's OnDeactivate with a status of its own; inactive in any case.
void CUsbInterfaceClassIoManager::Deactivate(uint32_t* status) {
  // A separate status lets the observer run even when the caller arrives with an error. That
  // earlier error also wins at the end: the local result is copied only into a status that is
  // still 0.
  uint32_t local = 0;
  if (m_observer != nullptr) m_observer->OnDeactivate(&local);
  m_active = 0;
  if (*status == 0) *status = local;
}

// Only passes the event on; m_active keeps its value through a suspend.
void CUsbInterfaceClassIoManager::OnSuspend(uint32_t* status) {
  if (*status != 0) return;
  if (m_observer != nullptr) m_observer->OnSuspend(status);
}

bool CUsbInterfaceClassIoManager::IsIndicatorPulseSupported() {
  return m_deviceManager != nullptr && m_deviceManager->IsIndicatorPulseSupported();
}

void CUsbInterfaceClassIoManager::PulseIndicator(uint16_t milliseconds, uint32_t* status) {
  if (*status != 0) return;
  if (m_deviceManager == nullptr) {
    *status = kMxDriverFault;
    return;
  }
  m_deviceManager->PulseIndicator(milliseconds, status);
}

// Reports an empty slot without overwriting an earlier error, and answers an occupied slot
// whatever the status is. AbortTransfer relies on the second point.
CUsbEndpoint* CUsbInterfaceClassIoManager::Slot(uint32_t kind, uint32_t* status) const {
  CUsbEndpoint* endpoint = GetEndpoint(kind);
  if (endpoint == nullptr && *status == 0) *status = kMxDriverFault;
  return endpoint;
}

void CUsbInterfaceClassIoManager::RegisterReceiveBuffer(uint32_t kind, CMessageChunk* chain,
                                                        uint32_t* status) {
  if (*status != 0) return;
  // The endpoint is called only when Slot found one; otherwise the status already carries the
  // fault. The other operations by kind follow the same pattern.
  if (CUsbEndpoint* endpoint = Slot(kind, status)) endpoint->RegisterReceiveBuffer(chain, status);
}

void CUsbInterfaceClassIoManager::StartReceive(uint32_t kind, CMessageChunk* chain,
                                               uint32_t* status) {
  if (*status != 0) return;
  if (CUsbEndpoint* endpoint = Slot(kind, status)) endpoint->StartReceive(chain, status);
}

void CUsbInterfaceClassIoManager::RegisterTransmitBuffer(uint32_t kind, CMessageChunk* chain,
                                                         uint32_t* status) {
  if (*status != 0) return;
  if (CUsbEndpoint* endpoint = Slot(kind, status)) endpoint->RegisterTransmitBuffer(chain, status);
}

void CUsbInterfaceClassIoManager::StartTransmit(uint32_t kind, CMessageChunk* chain,
                                                uint32_t* status) {
  if (*status != 0) return;
  if (CUsbEndpoint* endpoint = Slot(kind, status)) endpoint->StartTransmit(chain, status);
}

// No early return on a nonzero status, so a transfer can still be aborted while an earlier error
// is being handled.
void CUsbInterfaceClassIoManager::AbortTransfer(uint32_t kind, uint32_t* count, uint32_t* status) {
  if (CUsbEndpoint* endpoint = Slot(kind, status)) endpoint->AbortTransfer(count, status);
}

bool CUsbInterfaceClassIoManager::IsFifoEmpty(uint32_t kind) {
  CUsbEndpoint* endpoint = GetEndpoint(kind);
  // There is no status to report through, so an empty slot counts as an empty FIFO.
  return endpoint == nullptr || endpoint->IsFifoEmpty();
}

void CUsbInterfaceClassIoManager::FlushFifo(uint32_t kind, uint32_t* status) {
  if (*status != 0) return;
  if (CUsbEndpoint* endpoint = Slot(kind, status)) endpoint->FlushFifo(status);
}

void CUsbInterfaceClassIoManager::Halt(uint32_t kind, uint32_t* status) {
  if (*status != 0) return;
  if (CUsbEndpoint* endpoint = Slot(kind, status)) endpoint->Halt(status);
}

void CUsbInterfaceClassIoManager::ClearHalt(uint32_t kind, uint32_t* status) {
  if (*status != 0) return;
  if (CUsbEndpoint* endpoint = Slot(kind, status)) endpoint->ClearHalt(status);
}

void CUsbInterfaceClassIoManager::CompleteStatusStage(uint32_t* status) {
  if (*status != 0) return;
  // The status stage belongs to control transfers, so the kind is fixed and the caller passes
  // none.
  if (CUsbEndpoint* endpoint = Slot(kUsbEndpointControl, status))
    endpoint->CompleteStatusStage(status);
}

void CUsbInterfaceClassIoManager::OnSetup(const SUsbSetupPacket& setup, uint32_t* status) {
  if (*status == 0 && m_observer != nullptr) m_observer->OnSetup(setup, status);
}

void CUsbInterfaceClassIoManager::OnReceiveComplete(uint32_t kind, uint32_t result, uint32_t count,
                                                    uint32_t* status) {
  // An event that arrives with an error already in the status is not forwarded, so the observer
  // sees completions only with a zero status.
  if (*status == 0 && m_observer != nullptr) {
    m_observer->OnReceiveComplete(kind, result, count, status);
  }
}

void CUsbInterfaceClassIoManager::OnTransmitComplete(uint32_t kind, uint32_t result, uint32_t count,
                                                     uint32_t* status) {
  if (*status == 0 && m_observer != nullptr) {
    m_observer->OnTransmitComplete(kind, result, count, status);
  }
}
