// platform/ipv4_address.h - which IPv4 addresses and masks a host on the
// instrument's network can use: the class of an address by its leading
// bits, the masks of a subnet with room for hosts, and a host's place in its
// subnet. The one rule for the SCPI input of the address settings and for
// the network start-up's check of a static set-up.
//
// Addresses and masks in host byte order, as parse_dotted_quad
// (platform/netif.h) gives them. Threads: any (no state).
#pragma once

#include <cstdint>

#include "platform/netif.h"

namespace plat::netif {

// The class of an address by its leading bits.
enum class AddressClass {
  kThisNetwork,  // 0/8: 0.0.0.0 ("none", "unspecified") and "this network"
  kLoopback,     // 127/8: the host itself, never on a link
  kMulticast,    // 224/4: groups, never one host
  kReserved,     // 240/4, with the limited broadcast 255.255.255.255
  kUnicast,      // any other address: one that a host on a link can have
};

constexpr AddressClass address_class(uint32_t address) {
  const uint32_t first = address >> 24;
  if (first == 0) return AddressClass::kThisNetwork;
  if (first == 127) return AddressClass::kLoopback;
  if (first >= 240) return AddressClass::kReserved;
  if (first >= 224) return AddressClass::kMulticast;
  return AddressClass::kUnicast;
}

// Whether `address` names one host that the instrument can be or talk to in
// network mode `mode`: a unicast address; in loopback mode one on 127/8 as
// well (there the instrument's own address is 127.0.0.1).
constexpr bool host_address(uint32_t address, Mode mode) {
  const AddressClass kind = address_class(address);
  return kind == AddressClass::kUnicast ||
         (kind == AddressClass::kLoopback && mode == Mode::kLoopback);
}

// A mask of a subnet with room for hosts: ones then zeros, 1 to 30 ones.
// /0 is no subnet; /31 and /32 leave no address beside the subnet's network
// and broadcast addresses.
constexpr bool usable_mask(uint32_t mask) {
  const uint32_t hosts = ~mask;
  if ((hosts & (hosts + 1)) != 0) return false;  // not ones then zeros
  return mask != 0 && hosts >= 3;
}

// Whether `address` can be a host's in its subnet of `mask` (a usable_mask):
// neither the subnet's network address (host part all zeros) nor its
// broadcast address (all ones).
constexpr bool host_in_subnet(uint32_t address, uint32_t mask) {
  const uint32_t host = address & ~mask;
  return host != 0 && host != ~mask;
}

}  // namespace plat::netif
