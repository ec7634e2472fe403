// CUsbDeviceDescriptor.cpp - the device descriptor and its configurations.
//
// Context: see the header. Depends on: CUsbConfigurationDescriptor.
#include "engine/usb/stack/CUsbDeviceDescriptor.h"

#include <new>

// Keeps the 18-byte device descriptor as a byte image and owns the configurations below it in an
// ordered list. The setters write values at fixed offsets of the image, while interfaces and
// endpoints are passed down to the configuration found by its value, so a configuration must be
// added before its parts. Status is passed along the whole way and the first error stops later
// additions. Copying a configuration goes by list position, not by value.
CUsbDeviceDescriptor::CUsbDeviceDescriptor(uint32_t* status)
    : CUsbDescriptor(18, kUsbDescriptorDevice, status) {
  if (*status != 0) return;
  SetWord(2, 0x0200);
}

CUsbDeviceDescriptor::~CUsbDeviceDescriptor() {
  // The list stores bare pointers, so the configurations are deleted here one by one.
  CUsbConfigurationDescriptor* c = nullptr;
  while (m_configurations.PopFront(&c)) delete c;
}

void CUsbDeviceDescriptor::SetClass(uint8_t deviceClass, uint8_t subclass, uint8_t protocol,
                                    uint8_t maxPacketSize0) {
  Set(4, deviceClass);
  Set(5, subclass);
  Set(6, protocol);
  Set(7, maxPacketSize0);
}

void CUsbDeviceDescriptor::SetVendor(uint16_t vendor, uint8_t manufacturerIndex) {
  // SetWord fills two bytes, here 8 and 9; the string index sits apart at 14, after the product
  // and release words that SetProduct writes at 10 and 12.
  SetWord(8, vendor);
  Set(14, manufacturerIndex);
}

void CUsbDeviceDescriptor::SetProduct(uint16_t product, uint16_t release, uint8_t productIndex,
                                      uint8_t serialIndex) {
  SetWord(10, product);
  SetWord(12, release);
  Set(15, productIndex);
  Set(16, serialIndex);
}

void CUsbDeviceDescriptor::AddConfiguration(uint8_t value, bool selfPowered, bool remoteWakeup,
                                            uint8_t maxPower, uint8_t stringIndex,
                                            uint32_t* status) {
  if (*status != 0) return;
  auto* c = new (std::nothrow)
      CUsbConfigurationDescriptor(value, selfPowered, remoteWakeup, maxPower, stringIndex, status);
  if (c == nullptr) *status = kMxNoMemory;
  // A configuration goes before the first one with a higher value: adding 2 to 1, 3 gives 1, 2, 3.
  // The status test comes first so that a null pointer is never inserted.
  if (*status == 0 &&
      !m_configurations.InsertOrdered(
          c, [](const CUsbConfigurationDescriptor& existing,
                const CUsbConfigurationDescriptor& added) { return existing.IsAfter(added); })) {
    *status = kMxNoMemory;
  }
  // This covers failed allocation, construction and insertion alike; the list does not hold c in
  // any of them, so it is deleted here.
  if (*status != 0) {
    delete c;
    return;
  }
  // Byte 17 is raised only after the insertion succeeded, which keeps the count sent to the host
  // in step with the list.
  Set(17, static_cast<uint8_t>(GetByte(17) + 1));
}

CUsbConfigurationDescriptor* CUsbDeviceDescriptor::Find(uint8_t value) const {
  CPointerList<CUsbConfigurationDescriptor>::Iterator it;
  m_configurations.Begin(&it);
  CUsbConfigurationDescriptor* c = nullptr;
  while (m_configurations.Next(&it, &c)) {
    // Values are not checked for duplicates when added, so the first match wins, which is the
    // older of two equals.
    if (c->GetValue() == value) return c;
  }
  return nullptr;
}

void CUsbDeviceDescriptor::AddInterface(uint8_t configuration, uint8_t number, uint8_t alternate,
                                        uint8_t interfaceClass, uint8_t subclass, uint8_t protocol,
                                        uint8_t stringIndex, uint32_t* status) {
  if (*status != 0) return;
  CUsbConfigurationDescriptor* c = Find(configuration);
  if (c == nullptr) {
    *status = kMxUsbDescriptorAbsent;
    return;
  }
  c->AddInterface(number, alternate, interfaceClass, subclass, protocol, stringIndex, status);
}

void CUsbDeviceDescriptor::AddEndpoint(uint8_t configuration, uint8_t interfaceNumber,
                                       uint8_t alternate, uint32_t kind, uint8_t number,
                                       uint16_t maxPacketSize, uint8_t interval, uint32_t* status) {
  if (*status != 0) return;
  CUsbConfigurationDescriptor* c = Find(configuration);
  if (c == nullptr) {
    *status = kMxUsbDescriptorAbsent;
    return;
  }
  c->AddEndpoint(interfaceNumber, alternate, kind, number, maxPacketSize, interval, status);
}

bool CUsbDeviceDescriptor::HasConfiguration(uint8_t value) const { return Find(value) != nullptr; }

uint16_t CUsbDeviceDescriptor::GetMaxTotalLength() const {
  // Starting from 0 gives the answer for an empty list without a special case.
  uint16_t longest = 0;
  CPointerList<CUsbConfigurationDescriptor>::Iterator it;
  m_configurations.Begin(&it);
  CUsbConfigurationDescriptor* c = nullptr;
  while (m_configurations.Next(&it, &c)) {
    if (c->GetTotalLength() > longest) longest = c->GetTotalLength();
  }
  return longest;
}

uint32_t CUsbDeviceDescriptor::CopyConfiguration(uint32_t index, CMessageChunk* chunk,
                                                 uint32_t* status) const {
  if (*status != 0) return 0;
  CPointerList<CUsbConfigurationDescriptor>::Iterator it;
  m_configurations.Begin(&it);
  CUsbConfigurationDescriptor* c = nullptr;
  // The index counts places in ascending order of value: with configurations 1 and 5, index 1
  // copies the one with value 5. An index past the end falls out of the loop and is reported as
  // absent.
  for (uint32_t i = 0; m_configurations.Next(&it, &c); ++i) {
    if (i == index) return c->CopyTo(chunk);
  }
  *status = kMxUsbDescriptorAbsent;
  return 0;
}

void CUsbDeviceDescriptor::Validate(uint32_t* status) const {
  CPointerList<CUsbConfigurationDescriptor>::Iterator it;
  m_configurations.Begin(&it);
  CUsbConfigurationDescriptor* c = nullptr;
  while (*status == 0 && m_configurations.Next(&it, &c)) c->Validate(status);
}

uint8_t CUsbDeviceDescriptor::GetDeviceStatus(uint16_t wIndex) const {
  // Head() is read only when the list has an element. The order of the list makes this the
  // configuration with the lowest value, whichever one the host has selected.
  CUsbConfigurationDescriptor* c =
      m_configurations.IsEmpty() ? nullptr : m_configurations.Head()->element;
  return c != nullptr ? c->GetDeviceStatus(wIndex) : 0;
}
