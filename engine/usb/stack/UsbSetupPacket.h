// UsbSetupPacket.h - the 8-byte SETUP packet of a control transfer
// (USB 2.0 §9.3) and its decoding from the bytes read out of the endpoint-0
// FIFO.
//
// The 16-bit fields are little-endian on the wire (USB 2.0 §8.1) and held
// here as host integers; `UsbSetupFromWire` and `UsbSetupToWire` are the one
// pair that converts.
//
// Context: any thread. Depends on: platform/byte_order.h.
#pragma once

#include <cstdint>

#include "platform/byte_order.h"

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
  setup.wValue = plat::load_le16(bytes + 2);
  setup.wIndex = plat::load_le16(bytes + 4);
  setup.wLength = plat::load_le16(bytes + 6);
  return setup;
}

inline void UsbSetupToWire(const SUsbSetupPacket& setup, unsigned char* bytes) {
  bytes[0] = setup.bmRequestType;
  bytes[1] = setup.bRequest;
  plat::store_le16(bytes + 2, setup.wValue);
  plat::store_le16(bytes + 4, setup.wIndex);
  plat::store_le16(bytes + 6, setup.wLength);
}
