// COSByteOrder.cpp - 32-bit host/network byte order conversion.
//
// Context: any thread. Depends on: nothing.
#include "engine/os/COSByteOrder.h"

#include <cstring>

namespace {

// Reorders the value so that its bytes lie in memory most significant first.
uint32_t ToBigEndianLayout(uint32_t value) {
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
      static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
  uint32_t out = 0;
  std::memcpy(&out, bytes, sizeof out);
  return out;
}

}  // namespace

// Host order to network order.
uint32_t NiDHostToNetwork32(uint32_t value) { return ToBigEndianLayout(value); }

// Network order to host order (the same reordering undoes itself).
uint32_t NiDNetworkToHost32(uint32_t value) { return ToBigEndianLayout(value); }
