// CUsbDeviceDescriptor.h - the device descriptor (USB 2.0 §9.6.1) with the
// configuration descriptors it owns, ascending by bConfigurationValue (a new
// one after its equals); bNumConfigurations grows with each.
//
// Context: see CUsbDescriptor. Depends on: CUsbConfigurationDescriptor.
#pragma once

#include <cstdint>

#include "engine/usb/stack/CUsbConfigurationDescriptor.h"

class CUsbDeviceDescriptor : public CUsbDescriptor {
 public:
  explicit CUsbDeviceDescriptor(uint32_t* status);
  ~CUsbDeviceDescriptor() override;

  void SetClass(uint8_t deviceClass, uint8_t subclass, uint8_t protocol, uint8_t maxPacketSize0);
  void SetVendor(uint16_t vendor, uint8_t manufacturerIndex);
  void SetProduct(uint16_t product, uint16_t release, uint8_t productIndex, uint8_t serialIndex);
  void AddConfiguration(uint8_t value, bool selfPowered, bool remoteWakeup, uint8_t maxPower,
                        uint8_t stringIndex, uint32_t* status);
  // The configuration must exist (else kMxUsbDescriptorAbsent).
  void AddInterface(uint8_t configuration, uint8_t number, uint8_t alternate,
                    uint8_t interfaceClass, uint8_t subclass, uint8_t protocol, uint8_t stringIndex,
                    uint32_t* status);
  void AddEndpoint(uint8_t configuration, uint8_t interfaceNumber, uint8_t alternate, uint32_t kind,
                   uint8_t number, uint16_t maxPacketSize, uint8_t interval, uint32_t* status);
  bool HasConfiguration(uint8_t value) const;
  // The largest wTotalLength (0 without configurations).
  uint16_t GetMaxTotalLength() const;
  // The configuration at list position `index` (0 first); none: kMxUsbDescriptorAbsent.
  uint32_t CopyConfiguration(uint32_t index, CMessageChunk* chunk, uint32_t* status) const;
  void Validate(uint32_t* status) const;
  // GET_STATUS (device) byte of the first configuration (0 without one).
  uint8_t GetDeviceStatus(uint16_t wIndex) const;

 private:
  CUsbConfigurationDescriptor* Find(uint8_t value) const;
  CPointerList<CUsbConfigurationDescriptor> m_configurations;
};
