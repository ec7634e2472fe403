// CUsbConfigurationDescriptor.h - the configuration descriptor (USB 2.0
// §9.6.3) with the interface descriptors (§9.6.5) it owns, each with its
// endpoint descriptors; copied as the configuration block of §9.4.3
// (configuration, then each interface followed by its endpoints).
//
// Interfaces are kept ascending by (number, alternate setting), endpoints by
// endpoint number; a new element goes after those it equals.
// wTotalLength, bNumInterfaces and bNumEndpoints grow with every addition.
//
// Context: see CUsbDescriptor. Depends on: CUsbDescriptor, CPointerList.
#pragma once

#include <cstdint>

#include "engine/usb/stack/CPointerList.h"
#include "engine/usb/stack/CUsbDescriptor.h"

class CUsbInterfaceDescriptor : public CUsbDescriptor {
 public:
  CUsbInterfaceDescriptor(uint8_t number, uint8_t alternate, uint8_t interfaceClass,
                          uint8_t subclass, uint8_t protocol, uint8_t stringIndex,
                          uint32_t* status);
  ~CUsbInterfaceDescriptor() override;

  uint8_t GetInterfaceNumber() const { return GetByte(2); }
  uint8_t GetAlternateSetting() const { return GetByte(3); }
  bool IsAfter(const CUsbInterfaceDescriptor& other) const;
  // Adds an endpoint descriptor; answers its bLength (0 and kMxNoMemory on
  // failure).
  uint8_t AddEndpoint(uint32_t kind, uint8_t number, uint16_t maxPacketSize, uint8_t interval,
                      uint32_t* status);
  // The interface, then its endpoints; answers the bytes written.
  uint32_t CopyTo(CMessageChunk* chunk) const;

 private:
  CPointerList<CUsbEndpointDescriptor> m_endpoints;
};

class CUsbConfigurationDescriptor : public CUsbDescriptor {
 public:
  CUsbConfigurationDescriptor(uint8_t value, bool selfPowered, bool remoteWakeup, uint8_t maxPower,
                              uint8_t stringIndex, uint32_t* status);
  ~CUsbConfigurationDescriptor() override;

  uint8_t GetValue() const { return GetByte(5); }
  uint16_t GetTotalLength() const { return GetWord(2); }
  bool IsAfter(const CUsbConfigurationDescriptor& other) const {
    return GetValue() > other.GetValue();
  }
  void AddInterface(uint8_t number, uint8_t alternate, uint8_t interfaceClass, uint8_t subclass,
                    uint8_t protocol, uint8_t stringIndex, uint32_t* status);
  // The interface must exist (else kMxUsbDescriptorAbsent).
  void AddEndpoint(uint8_t interfaceNumber, uint8_t alternate, uint32_t kind, uint8_t number,
                   uint16_t maxPacketSize, uint8_t interval, uint32_t* status);
  // Interfaces numbered from 0 without gaps, alternate settings from 0
  // without gaps or duplicates (else kMxUsbDescriptorAbsent).
  void Validate(uint32_t* status) const;
  uint32_t CopyTo(CMessageChunk* chunk) const;
  // The first byte of GET_STATUS (device): bit 0 self-powered; remote
  // wakeup is never enabled by the host.
  uint8_t GetDeviceStatus(uint16_t wIndex) const;

 private:
  CPointerList<CUsbInterfaceDescriptor> m_interfaces;
};
