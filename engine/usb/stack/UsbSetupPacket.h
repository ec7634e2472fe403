// UsbSetupPacket.h - the 8-byte SETUP packet of a control transfer
// (USB 2.0 §9.3) and its decoding from the bytes read out of the endpoint-0
// FIFO.
//
// The 16-bit fields are little-endian on the wire (USB 2.0 §8.1) and held
// here as host integers; `UsbSetupFromWire` and `UsbSetupToWire` are the one
// pair that converts.
//
// Context: any thread. Depends on: nothing.
#pragma once

#include <cstdint>

struct SUsbSetupPacket {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
};

inline constexpr uint32_t kUsbSetupPacketBytes = 8;

// bmRequestType fields (USB 2.0 Table 9-2).
inline constexpr uint8_t kUsbRequestDirectionIn = 0x80;
inline constexpr uint8_t kUsbRequestTypeMask = 0x60;
inline constexpr uint8_t kUsbRequestTypeStandard = 0x00;
inline constexpr uint8_t kUsbRequestTypeClass = 0x20;
inline constexpr uint8_t kUsbRequestTypeVendor = 0x40;
inline constexpr uint8_t kUsbRequestRecipientMask = 0x1F;
inline constexpr uint8_t kUsbRecipientDevice = 0;
inline constexpr uint8_t kUsbRecipientInterface = 1;
inline constexpr uint8_t kUsbRecipientEndpoint = 2;

inline SUsbSetupPacket UsbSetupFromWire(const unsigned char* bytes) {
  SUsbSetupPacket setup;
  setup.bmRequestType = bytes[0];
  setup.bRequest = bytes[1];
  setup.wValue = static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
  setup.wIndex = static_cast<uint16_t>(bytes[4] | (bytes[5] << 8));
  setup.wLength = static_cast<uint16_t>(bytes[6] | (bytes[7] << 8));
  return setup;
}

inline void UsbSetupToWire(const SUsbSetupPacket& setup, unsigned char* bytes) {
  bytes[0] = setup.bmRequestType;
  bytes[1] = setup.bRequest;
  bytes[2] = static_cast<unsigned char>(setup.wValue & 0xFF);
  bytes[3] = static_cast<unsigned char>(setup.wValue >> 8);
  bytes[4] = static_cast<unsigned char>(setup.wIndex & 0xFF);
  bytes[5] = static_cast<unsigned char>(setup.wIndex >> 8);
  bytes[6] = static_cast<unsigned char>(setup.wLength & 0xFF);
  bytes[7] = static_cast<unsigned char>(setup.wLength >> 8);
}
