// platform/src/netif_internal.h - what the link layer needs of the simulated
// interface (its hardware address and IPv4 address, to answer ARP as a
// kernel would). Not part of the platform's public headers.
//
// Context: any thread. Depends on: platform/netif.h.
#pragma once

#include <cstdint>

#include "platform/netif.h"

namespace plat::netif::detail {

struct SimulatedInterface {
  uint8_t mac[kHardwareAddressBytes] = {};
  bool up = false;
  uint32_t address = 0;  // 0: none
};

// A copy of the simulated interface's state, taken under its lock.
SimulatedInterface simulated_interface();

}  // namespace plat::netif::detail
