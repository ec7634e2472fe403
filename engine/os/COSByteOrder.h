// COSByteOrder.h - 32-bit conversion between host and network (big-endian) byte order.
//
// One conversion with two entry points, as the socket records and the ONC RPC
// framing use it (RFC 1014 XDR integers are big-endian).
//
// Context: any thread. Depends on: nothing.
#pragma once

#include <cstdint>

// Host order to network order.
uint32_t NiDHostToNetwork32(uint32_t value);
// Network order to host order.
uint32_t NiDNetworkToHost32(uint32_t value);
