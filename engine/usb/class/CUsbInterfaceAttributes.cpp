// CUsbInterfaceAttributes.cpp - an interface class's description.
//
// Context: see the header.
#include "engine/usb/class/CUsbInterfaceAttributes.h"

#include <cstring>
#include <new>

#include "engine/core/MxDeviceStatus.h"

// Holds an interface class's codes, string, endpoint kinds and interrupt parameters, set and read
// back by selector. The setters do nothing once *status is non-zero, so a chain of calls keeps its
// first error. Endpoint kinds are appended, and the order of those calls gives the index that
// GetEndpointKind takes. The getters report no error: an unknown selector reads as 0, just like a
// value never set.
void CUsbInterfaceAttributes::SetAttribute(uint32_t selector, uint32_t value, uint32_t* status) {
  if (*status != 0) return;
  switch (selector) {
    case kClass:
      m_class = static_cast<uint8_t>(value);
      return;
    case kSubclass:
      m_subclass = static_cast<uint8_t>(value);
      return;
    case kProtocol:
      m_protocol = static_cast<uint8_t>(value);
      return;
    case kAddEndpoint:
      // With three kinds stored the count is 3, so a fourth is refused and the list stays as it
      // was.
      if (m_endpointCount < kMaxEndpoints) {
        m_kinds[m_endpointCount++] = value;
        return;
      }
      break;
    // kString and kEndpointCount end here too: text goes through SetString, and the count grows
    // only by appending.
    default:
      break;
  }
  *status = kMxSettingsFieldRefused;
}

void CUsbInterfaceAttributes::SetString(const char* text, uint32_t* status) {
  if (*status != 0) return;
  // Null is stored as an empty string, so GetString returns non-null after any successful call.
  const size_t length = text != nullptr ? std::strlen(text) : 0;
  std::unique_ptr<char[]> copy(new (std::nothrow) char[length + 1]);
  // The earlier string is still in place on this path, since m_string is replaced only at the end.
  if (!copy) {
    *status = kMxNoMemory;
    return;
  }
  if (length != 0) std::memcpy(copy.get(), text, length);
  copy[length] = '\0';
  m_string = std::move(copy);
}

uint32_t CUsbInterfaceAttributes::GetAttribute(uint32_t selector) const {
  switch (selector) {
    case kClass:
      return m_class;
    case kSubclass:
      return m_subclass;
    case kProtocol:
      return m_protocol;
    case kEndpointCount:
      return m_endpointCount;
    default:
      return 0;
  }
}

uint32_t CUsbInterfaceAttributes::GetEndpointKind(uint32_t index) const {
  // Unfilled slots hold 0, so the check against the count keeps them from passing for kind 0.
  return index < m_endpointCount ? m_kinds[index] : 0xFFFFFFFFu;
}

void CUsbInterfaceAttributes::SetInterruptParameter(uint32_t selector, uint32_t value,
                                                    uint32_t* status) {
  if (*status != 0) return;
  switch (selector) {
    case kHighSpeedInterval:
      m_highSpeedInterval = static_cast<uint8_t>(value);
      return;
    case kFullSpeedInterval:
      m_fullSpeedInterval = static_cast<uint8_t>(value);
      return;
    case kMaxPacketSize:
      m_maxPacketSize = static_cast<uint16_t>(value);
      return;
    default:
      *status = kMxSettingsFieldRefused;
  }
}

uint32_t CUsbInterfaceAttributes::GetInterruptParameter(uint32_t selector) const {
  switch (selector) {
    case kHighSpeedInterval:
      return m_highSpeedInterval;
    case kFullSpeedInterval:
      return m_fullSpeedInterval;
    case kMaxPacketSize:
      return m_maxPacketSize;
    default:
      return 0;
  }
}
