// sPeripheralLinkFrame.h - the wire format of the peripheral link: the
// frame that carries every request to the peripheral controller and every
// reply from it, the controller's nine function addresses, its status byte,
// and the 12-byte device entry of its topology records. Every multi-byte
// field of the link is big-endian (plat::load_beN / store_beN).
//
// Frame, as it lies in memory (requests and replies alike):
//   byte 0            link address byte: 7-bit controller address << 1,
//                     bit 0 the direction (0 written by the host, 1 read)
//   bytes 1-2         total frame length, big-endian, counting byte 0 and
//                     the checksum
//   bytes 3..len-2    payload
//   byte len-1        checksum: the XOR of all bytes of the frame is 0
// Byte 0 is not sent as data (it selects the slave), but the checksum
// covers it.
//
// Context: constants and pure functions; any thread.
// Depends on: platform/byte_order.h.
// Limits: a frame is at most 65535 bytes (its length field).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/byte_order.h"

namespace NV3318 {

// ---------------------------------------------------------- addresses ----
// The controller's 7-bit I2C addresses, one function each.
constexpr uint8_t kLinkAddressReset = 0x10;           // reset request / status frame
constexpr uint8_t kLinkAddressTopologyStatus = 0x11;  // topology-change status
constexpr uint8_t kLinkAddressTopologyScan = 0x12;    // topology scan / root record
constexpr uint8_t kLinkAddressSelectPath = 0x13;      // path selection (write only)
constexpr uint8_t kLinkAddressCurrentPath = 0x14;     // current path
constexpr uint8_t kLinkAddressDeviceCommand = 0x15;   // device command with data (write only)
constexpr uint8_t kLinkAddressDeviceQuery = 0x16;     // device query
constexpr uint8_t kLinkAddressPortInfo = 0x17;        // port information (read only)
constexpr uint8_t kLinkAddressFCARemote = 0x18;       // front-end unit's remote status

constexpr uint8_t LinkWriteByte(uint8_t address) { return static_cast<uint8_t>(address << 1); }
constexpr uint8_t LinkReadByte(uint8_t address) { return static_cast<uint8_t>(address << 1 | 1); }

// ------------------------------------------------------------- frame ----
constexpr size_t kLinkHeaderBytes = 3;      // address byte and length
constexpr size_t kLinkShortestRequest = 4;  // header and checksum
constexpr size_t kLinkShortestReply = 5;    // the channel refuses shorter reads
constexpr size_t kLinkLongestFrame = 0xFFFF;

// Status frame read at 0x21: 0x21, 0x00, 0x05, status byte, checksum.
constexpr size_t kLinkStatusFrameBytes = 5;
constexpr size_t kLinkStatusByteOffset = 3;

// The status byte.
constexpr uint8_t kLinkStatusReady = 0x01;      // request finished, a new one accepted
constexpr uint8_t kLinkStatusCodeMask = 0x0E;   // result code of the last request
constexpr uint8_t kLinkStatusErrorMask = 0xF0;  // error flags
constexpr uint32_t kLinkCodeDone = 0;
constexpr uint32_t kLinkCodeNotice = 2;   // done with a notice
constexpr uint32_t kLinkCodeRefused = 4;  // the controller refused the request

// The XOR of `count` bytes.
inline uint8_t LinkXor(const uint8_t* bytes, size_t count) {
  uint8_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum ^= bytes[i];
  return sum;
}

// A request frame: the write byte, the length, `payload` and the checksum.
// Empty when the frame would be longer than its length field can say.
inline std::vector<uint8_t> LinkBuildFrame(uint8_t addressByte,
                                           const std::vector<uint8_t>& payload) {
  const size_t length = payload.size() + kLinkShortestRequest;
  if (length > kLinkLongestFrame) return {};
  std::vector<uint8_t> frame(length);
  frame[0] = addressByte;
  plat::store_be16(&frame[1], static_cast<uint16_t>(length));
  for (size_t i = 0; i < payload.size(); ++i) frame[kLinkHeaderBytes + i] = payload[i];
  frame[length - 1] = LinkXor(frame.data(), length - 1);
  return frame;
}

// -------------------------------------------------------- device entry ---
// The 12-byte device entry of the root record and of a multiplexer's port
// table:
//   0  2  presence (a device counts only when it is 1)
//   2  1  device type (1 and 2 probe, 3 multiplexer, 6 camera)
//   3  2  device identifier
//   5  3  serial number
//   8  4  device data word
constexpr size_t kLinkDeviceEntryBytes = 12;

struct sLinkDeviceEntry {
  uint32_t presence = 0;
  uint32_t deviceType = 0;
  uint32_t deviceId = 0;
  uint32_t serialNumber = 0;
  uint32_t dataWord = 0;
};

// Decode the entry at `p` (kLinkDeviceEntryBytes bytes).
inline sLinkDeviceEntry LinkDecodeDeviceEntry(const uint8_t* p) {
  sLinkDeviceEntry entry;
  entry.presence = plat::load_be16(p);
  entry.deviceType = p[2];
  entry.deviceId = plat::load_be16(p + 3);
  entry.serialNumber = plat::load_be24(p + 5);
  entry.dataWord = plat::load_be32(p + 8);
  return entry;
}

}  // namespace NV3318
