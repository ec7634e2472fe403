// UsbDescriptorBuild.h - the descriptor set of the instrument's USBTMC-USB488
// interface as the device manager builds it: configuration 1 for both
// speeds, interface 0 (class 0xFE, subclass 3, protocol 1) with bulk-IN
// 0x81, bulk-OUT 0x02 and interrupt-IN 0x83 (2-byte packets, interval 1),
// then the product, serial-number and manufacturer strings.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/usb/stack/CUsbDescriptorSet.h"
#include "engine/usb/stack/CUsbEndpoint.h"

namespace usbtest {

struct SDescriptorSettings {
  bool selfPowered = true;
  uint8_t maxPower = 50;
  const char* configurationText = "";
  const char* interfaceText = "USBTMC";
  uint16_t vendor = 0x1A2B;
  uint16_t product = 0x3318;
  uint16_t release = 0x0102;
  const char* productText = "Product";
  const char* serialText = "Serial";
  const char* manufacturerText = "Maker";
};

struct SEndpointSpec {
  uint32_t kind;
  uint8_t number;
  uint16_t maxPacket;
  uint8_t interval;
};

inline const std::vector<SEndpointSpec>& UsbtmcEndpoints() {
  static const std::vector<SEndpointSpec> endpoints = {
      {kUsbEndpointBulkIn, 1, 64, 0},
      {kUsbEndpointBulkOut, 2, 64, 0},
      {kUsbEndpointInterruptIn, 3, 2, 1},
  };
  return endpoints;
}

// The interface class's part (before the device is enabled).
inline void BuildInterface(CUsbDescriptorSet& set, const SDescriptorSettings& s, uint32_t* status) {
  CUsbDescriptorSet::CheckMaxPower(s.selfPowered, s.maxPower, status);
  for (uint32_t speed : {kUsbFullSpeed, kUsbHighSpeed}) {
    set.AddConfiguration(speed, 1, s.selfPowered, false, s.maxPower, s.configurationText, status);
  }
  for (uint32_t speed : {kUsbFullSpeed, kUsbHighSpeed}) {
    set.AddInterface(speed, 1, 0, 0, 0xFE, 3, 1, s.interfaceText, status);
  }
  for (const SEndpointSpec& e : UsbtmcEndpoints()) {
    for (uint32_t speed : {kUsbFullSpeed, kUsbHighSpeed}) {
      set.AddEndpoint(speed, 1, 0, 0, e.kind, e.number, e.maxPacket, e.interval, status);
    }
  }
}

// The device's part (when the device is enabled).
inline void BuildDevice(CUsbDescriptorSet& set, const SDescriptorSettings& s, uint32_t* status) {
  set.SetProductInfo(s.product, s.release, s.productText, s.serialText, status);
  set.SetVendorInfo(s.vendor, s.manufacturerText, status);
  for (uint32_t speed : {kUsbFullSpeed, kUsbHighSpeed}) {
    set.SetDeviceClass(speed, 0, 0, 0, 8, status);
  }
  set.Validate(status);
}

// USB 2.0 §9.6.3 and §9.4.3: the configuration block of the USBTMC
// interface, self-powered, 100 mA, no configuration text, interface text 1.
inline const std::vector<uint8_t>& GoldenConfiguration() {
  static const std::vector<uint8_t> bytes = {
      0x09, 0x02, 0x27, 0x00,                    // configuration, wTotalLength 39
      0x01, 0x01, 0x00,                          // one interface, value 1, no text
      0xC0, 0x32,                                // self-powered, 50 x 2 mA
      0x09, 0x04, 0x00, 0x00,                    // interface 0, alternate 0
      0x03, 0xFE, 0x03, 0x01,                    // three endpoints, USBTMC-USB488
      0x01,                                      // iInterface 1
      0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00,  // bulk-IN 1, 64 bytes
      0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00,  // bulk-OUT 2, 64 bytes
      0x07, 0x05, 0x83, 0x03, 0x02, 0x00, 0x01,  // interrupt-IN 3, 2 bytes, every frame
  };
  return bytes;
}

// USB 2.0 §9.6.1: bcdUSB 2.00, class at interface level, bMaxPacketSize0 8,
// strings 5 (manufacturer), 3 (product), 4 (serial), one configuration.
inline const std::vector<uint8_t>& GoldenDevice() {
  static const std::vector<uint8_t> bytes = {
      0x12, 0x01, 0x00, 0x02,  // device, USB 2.00
      0x00, 0x00, 0x00, 0x08,  // class by interface, EP0 8 bytes
      0x2B, 0x1A, 0x18, 0x33,  // idVendor 0x1A2B, idProduct 0x3318
      0x02, 0x01,              // bcdDevice 1.02
      0x05, 0x03, 0x04, 0x01,  // iManufacturer 5, iProduct 3, iSerialNumber 4, 1 configuration
  };
  return bytes;
}

}  // namespace usbtest
