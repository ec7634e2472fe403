// tests/sim/PeripheralLinkHost.h - the host side of the peripheral link for
// the controller's tests: frames with their check byte, written whole at a
// controller address and read as the message channel reads them (the two
// length bytes, then the rest of the frame in the same transfer), on the
// board's slot branch (GPE8 high).
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "BoardFixture.h"
#include "BoardRegisters.h"
#include "HexText.h"
#include "IicMaster.h"
#include "sim/BoardMap.h"
#include "sim/PeripheralBytes.h"
#include "sim/PeripheralController.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;

// A frame: address byte, length, payload, check byte.
inline Bytes link_frame(uint8_t address_byte, std::span<const uint8_t> payload) {
  Bytes f{address_byte, static_cast<uint8_t>((payload.size() + 4) >> 8),
          static_cast<uint8_t>(payload.size() + 4)};
  f.insert(f.end(), payload.begin(), payload.end());
  uint8_t x = 0;
  for (const uint8_t b : f) x ^= b;
  f.push_back(x);
  return f;
}
inline Bytes link_frame(uint8_t address_byte, std::initializer_list<uint8_t> payload) {
  return link_frame(address_byte, std::span<const uint8_t>(payload.begin(), payload.size()));
}

// An addressed request: {n, path, identifier, serial} and what follows.
inline Bytes addressed(uint8_t address_byte, const sim::PortPath& path, uint16_t id,
                       uint32_t serial, const Bytes& tail = {}) {
  Bytes body{static_cast<uint8_t>(path.size())};
  body.insert(body.end(), path.begin(), path.end());
  sim::be::put16(body, id);
  sim::be::put24(body, serial);
  body.insert(body.end(), tail.begin(), tail.end());
  return link_frame(address_byte, body);
}

// Bytes as hexadecimal pairs, for a failure's message.
using nvtest::hex;

class PeripheralLinkHost {
 public:
  PeripheralLinkHost() { wr(kGpedat, rd(kGpedat) | (1u << sim::map::kLineIicBranch)); }

  // Write a whole frame (its byte 0 gives the address); true when every
  // byte was acknowledged.
  bool send(const Bytes& frame) {
    return frame.size() > 1 &&
           m_master.write(frame[0] >> 1, std::span<const uint8_t>(frame).subspan(1));
  }
  // Read one frame at a 7-bit address; empty when the address or the header
  // was not acknowledged or the length is below 4 or above `limit`.
  Bytes read(uint8_t address, size_t limit = 0x10000) {
    uint8_t header[2] = {};
    if (!m_master.read(address, header, false, true)) {
      m_master.stop();
      return {};
    }
    const size_t length = (static_cast<size_t>(header[0]) << 8) | header[1];
    if (length < 4 || length > limit) {
      m_master.stop();
      return {};
    }
    Bytes frame{static_cast<uint8_t>((address << 1) | 1), header[0], header[1]};
    frame.resize(length);
    if (!m_master.read_more(std::span<uint8_t>(frame).subspan(3), true)) return {};
    return frame;
  }
  // The status byte (0x100 when no status frame was read).
  unsigned status() {
    const Bytes f = read(0x10);
    return f.size() == 5 ? f[3] : 0x100u;
  }
  IicMaster& master() { return m_master; }

 private:
  IicMaster m_master{sim::map::kIicBase};
};

}  // namespace simtest
