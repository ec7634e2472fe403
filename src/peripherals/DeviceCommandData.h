// DeviceCommandData.h - the data of a device command as the device classes
// build it: big-endian values appended to the bytes to send (built on the
// byte-order helpers of PeripheralByteOrder.h).
//
// Context: any thread. Depends on PeripheralByteOrder.h.
#pragma once

#include <cstdint>
#include <vector>

#include "peripherals/PeripheralByteOrder.h"

namespace NV3318 {

inline void AppendBigEndian16(std::vector<uint8_t>& data, uint16_t value) {
  uint8_t bytes[2];
  plat::store_be16(bytes, value);
  data.insert(data.end(), bytes, bytes + 2);
}

inline void AppendBigEndian32(std::vector<uint8_t>& data, uint32_t value) {
  uint8_t bytes[4];
  plat::store_be32(bytes, value);
  data.insert(data.end(), bytes, bytes + 4);
}

}  // namespace NV3318
