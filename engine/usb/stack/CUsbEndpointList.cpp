// CUsbEndpointList.cpp - the controller's endpoint registry.
//
// Context: see the header. Depends on: CPointerList.
#include "engine/usb/stack/CUsbEndpointList.h"

// Keeps endpoints sorted and lets callers walk those that match a configuration or an interface
// setting. The order compares configuration, then interface, then alternate setting, and the first
// difference decides: (1,0,1) comes before (1,1,0). The address is not compared, so endpoints of
// one setting are equal and stay in insertion order. A FindFirst call rewinds the shared cursor
// and the matching FindNext calls move it on, so starting a second search ends the first.
int CUsbEndpointList::Compare(const CUsbEndpoint& a, const CUsbEndpoint& b) {
  if (a.GetConfigurationValue() != b.GetConfigurationValue()) {
    return a.GetConfigurationValue() < b.GetConfigurationValue() ? -1 : 1;
  }
  if (a.GetInterfaceNumber() != b.GetInterfaceNumber()) {
    return a.GetInterfaceNumber() < b.GetInterfaceNumber() ? -1 : 1;
  }
  if (a.GetAlternateSetting() != b.GetAlternateSetting()) {
    return a.GetAlternateSetting() < b.GetAlternateSetting() ? -1 : 1;
  }
  return 0;
}

void CUsbEndpointList::Insert(CUsbControllerEndpoint* endpoint, uint32_t* status) {
  if (*status != 0) return;
  // Only a strictly later entry counts as "after", which places a new endpoint behind its equals.
  const bool inserted = m_list.InsertOrdered(
      endpoint, [](const CUsbControllerEndpoint& existing, const CUsbControllerEndpoint& added) {
        return Compare(existing, added) > 0;
      });
  if (!inserted) *status = kMxNoMemory;
}

// The cursor may stand on the node that goes: it is put back to the end.
bool CUsbEndpointList::Remove(CUsbControllerEndpoint* endpoint) {
  // This must precede the list removal, because it reads the node through the cursor. A search
  // standing on that node is over: FindNext answers null until a FindFirst restarts it.
  if (m_cursor != nullptr && m_cursor->element == endpoint) {
    m_cursor = nullptr;
    m_cursorAtEnd = true;
  }
  return m_list.Remove(endpoint);
}

CUsbControllerEndpoint* CUsbEndpointList::FindControlEndpoint() const {
  // A local iterator leaves a search in progress on m_cursor undisturbed.
  CPointerList<CUsbControllerEndpoint>::Iterator it;
  m_list.Begin(&it);
  CUsbControllerEndpoint* endpoint = nullptr;
  while (m_list.Next(&it, &endpoint)) {
    if (endpoint->GetKind() == kUsbEndpointControl) return endpoint;
  }
  return nullptr;
}

template <typename Match>
CUsbControllerEndpoint* CUsbEndpointList::Continue(Match match) {
  // Once a search has run out, the flag answers null without using the cursor again.
  if (m_cursorAtEnd) return nullptr;
  CUsbControllerEndpoint* endpoint = nullptr;
  while (m_list.Next(&m_cursor, &endpoint)) {
    if (match(*endpoint)) return endpoint;
  }
  m_cursorAtEnd = true;
  return nullptr;
}

CUsbControllerEndpoint* CUsbEndpointList::FindFirstByConfiguration(uint8_t configuration) {
  m_list.Begin(&m_cursor);
  m_cursorAtEnd = false;
  return FindNextByConfiguration(configuration);
}

CUsbControllerEndpoint* CUsbEndpointList::FindNextByConfiguration(uint8_t configuration) {
  // The criteria are not remembered between calls, so the caller repeats the same values in each
  // FindNext.
  return Continue([configuration](const CUsbControllerEndpoint& e) {
    return e.GetConfigurationValue() == configuration;
  });
}

CUsbControllerEndpoint* CUsbEndpointList::FindFirstByInterface(uint8_t configuration,
                                                               uint8_t interfaceNumber,
                                                               uint8_t alternate) {
  m_list.Begin(&m_cursor);
  m_cursorAtEnd = false;
  return FindNextByInterface(configuration, interfaceNumber, alternate);
}

CUsbControllerEndpoint* CUsbEndpointList::FindNextByInterface(uint8_t configuration,
                                                              uint8_t interfaceNumber,
                                                              uint8_t alternate) {
  return Continue([=](const CUsbControllerEndpoint& e) {
    return e.GetConfigurationValue() == configuration &&
           e.GetInterfaceNumber() == interfaceNumber && e.GetAlternateSetting() == alternate;
  });
}
