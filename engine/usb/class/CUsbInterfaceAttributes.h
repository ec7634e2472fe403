// CUsbInterfaceAttributes.h - what an interface class tells the device
// manager about itself: its class, subclass and protocol codes and string
// (USB 2.0 §9.6.5), its endpoints by kind in order, and the parameters of
// its interrupt-IN endpoint.
//
// Context: written by the class at construction, read by the device manager
// when it adds the class. Depends on: MxDeviceStatus.
// Limits: at most kMaxEndpoints endpoints; the string is copied.
#pragma once

#include <cstdint>
#include <memory>

class CUsbInterfaceAttributes {
 public:
  static constexpr uint32_t kMaxEndpoints = 3;
  enum eSelector : uint32_t {
    kClass = 1,
    kSubclass = 2,
    kProtocol = 3,
    kString = 4,
    kAddEndpoint = 5,
    kEndpointCount = 6,
  };
  enum eInterruptSelector : uint32_t {
    kHighSpeedInterval = 1,
    kFullSpeedInterval = 2,
    kMaxPacketSize = 3,
  };

  // Selectors 1-3 set the codes, 5 appends an endpoint kind; others kMxSettingsFieldRefused.
  void SetAttribute(uint32_t selector, uint32_t value, uint32_t* status);
  // Selector 4: a copy of the text (kMxNoMemory without memory).
  void SetString(const char* text, uint32_t* status);
  // Selectors 1-3 and 6.
  uint32_t GetAttribute(uint32_t selector) const;
  const char* GetString() const { return m_string.get(); }
  // The kind of the endpoint at `index` (0xFFFFFFFF beyond the count).
  uint32_t GetEndpointKind(uint32_t index) const;
  void SetInterruptParameter(uint32_t selector, uint32_t value, uint32_t* status);
  uint32_t GetInterruptParameter(uint32_t selector) const;

 private:
  uint8_t m_class = 0;
  uint8_t m_subclass = 0;
  uint8_t m_protocol = 0;
  std::unique_ptr<char[]> m_string;
  uint32_t m_kinds[kMaxEndpoints] = {};
  uint32_t m_endpointCount = 0;
  uint8_t m_highSpeedInterval = 0;
  uint8_t m_fullSpeedInterval = 0;
  uint16_t m_maxPacketSize = 0;
};
