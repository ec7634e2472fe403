// COSByteOrder.cpp - 32-bit host/network byte order conversion.
//
// Context: any thread. Depends on: platform/byte_order.h.
#include "engine/os/COSByteOrder.h"

#include <cstring>

#include "platform/byte_order.h"

namespace {

// Reorders the value so that its bytes lie in memory most significant first.
uint32_t ToBigEndianLayout(uint32_t value) {
  uint8_t bytes[4];
  plat::store_be32(bytes, value);
  uint32_t out = 0;
  std::memcpy(&out, bytes, sizeof out);
  return out;
}

}  // namespace

// Host order to network order.
uint32_t NiDHostToNetwork32(uint32_t value) { return ToBigEndianLayout(value); }

// Network order to host order (the same reordering undoes itself).
uint32_t NiDNetworkToHost32(uint32_t value) { return ToBigEndianLayout(value); }
