// sim/src/PeripheralDevice.cpp - the device entry and the command log shared
// by every simulated peripheral.
//
// Context: the board's lock is held.

#include "sim/PeripheralDevice.h"

#include "sim/PeripheralBytes.h"

namespace sim {
namespace {
// Encodes a device's identity for the wire and passes commands and queries to the concrete
// device's handlers, after logging them in a list capped at this many entries.
constexpr size_t kReceivedKept = 256;
}

std::vector<uint8_t> encode_device_entry(const DeviceIdentity* identity) {
  std::vector<uint8_t> out;
  // A null identity gives the same 12 bytes (2 + 1 + 2 + 3 + 4), filled with zeros.
  const DeviceIdentity none{0, 0, 0, 0, 0};
  const DeviceIdentity& d = identity != nullptr ? *identity : none;
  be::put16(out, d.presence);
  be::put8(out, d.type);
  be::put16(out, d.identifier);
  be::put24(out, d.serial & 0xFFFFFFu);
  be::put32(out, d.data_word);
  return out;
}

bool PeripheralDevice::command(uint8_t head, uint8_t code, std::span<const uint8_t> data) {
  // Logged before the handler runs, so refused commands appear as well.
  record(head, code, false, data);
  return on_command(head, code, data);
}

std::optional<std::vector<uint8_t>> PeripheralDevice::query(uint8_t head, uint8_t code) {
  record(head, code, true, {});
  return on_query(head, code);
}

void PeripheralDevice::record(uint8_t head, uint8_t code, bool query,
                              std::span<const uint8_t> data) {
  // Drops the oldest entry, so the log keeps the latest 256 in order.
  if (m_received.size() >= kReceivedKept) m_received.erase(m_received.begin());
  m_received.push_back(DeviceCommand{head, code, query, {data.begin(), data.end()}});
}

}  // namespace sim
