// platform/byte_order.h - the one pair of readers and writers for each byte
// order that the firmware's wire formats and records use.
//
// Big-endian (most significant byte first): peripheral data and link
// frames, ONC RPC records, DHCP, ARP, NetBIOS (RFC 1002) fields.
// Little-endian (least significant byte first): USB and USBTMC fields, the
// EEPROM identity record, the DSP's COFF files, SMB and browser fields, the
// acquisition mailbox records.
//
// Each reader takes exactly its width of bytes at `p` and each writer writes
// exactly that many; the caller has checked that they lie inside its
// buffer. Values never pass through a struct or memcpy, so the result does
// not depend on the host's own byte order or alignment.
//
// Context: any thread; no state. Depends on: nothing.
#pragma once

#include <cstdint>

namespace plat {

// ------------------------------------------------------------ big-endian ---

constexpr uint16_t load_be16(const uint8_t* p) {
  return static_cast<uint16_t>((uint32_t{p[0]} << 8) | uint32_t{p[1]});
}
constexpr uint32_t load_be24(const uint8_t* p) {
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | uint32_t{p[2]};
}
constexpr uint32_t load_be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | load_be24(p + 1); }
constexpr uint64_t load_be64(const uint8_t* p) {
  return (uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}

constexpr void store_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
constexpr void store_be24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
constexpr void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  store_be24(p + 1, v);
}
constexpr void store_be64(uint8_t* p, uint64_t v) {
  store_be32(p, static_cast<uint32_t>(v >> 32));
  store_be32(p + 4, static_cast<uint32_t>(v));
}

// --------------------------------------------------------- little-endian ---

constexpr uint16_t load_le16(const uint8_t* p) {
  return static_cast<uint16_t>(uint32_t{p[0]} | (uint32_t{p[1]} << 8));
}
constexpr uint32_t load_le32(const uint8_t* p) {
  return uint32_t{load_le16(p)} | (uint32_t{load_le16(p + 2)} << 16);
}

constexpr void store_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
constexpr void store_le32(uint8_t* p, uint32_t v) {
  store_le16(p, static_cast<uint16_t>(v));
  store_le16(p + 2, static_cast<uint16_t>(v >> 16));
}

}  // namespace plat
