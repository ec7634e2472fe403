// sim/src/MultiplexerModel.cpp - the simulated multiplexer.
//
// Context: the board's lock is held.

#include "sim/MultiplexerModel.h"

#include "sim/PeripheralBytes.h"

namespace sim {

// Simulates a multiplexer with one device slot per port that answers queries about what is
// attached. Until the first scan() the port table is built afresh for each query; afterwards the
// stored snapshot is returned, so set_port() changes show only after another scan. Commands are
// all declined.
MultiplexerModel::MultiplexerModel(const MultiplexerConfig& config)
    : PeripheralDevice(DeviceIdentity{1, kMultiplexer, config.identifier, config.serial, 0}),
      m_config(config),
      m_ports(config.ports) {}

std::shared_ptr<PeripheralDevice> MultiplexerModel::port(uint8_t p) const {
  // Ports count from 1, so port 1 is slot 0. Null means either an invalid number or an empty port.
  if (p == 0 || p > m_ports.size()) return nullptr;
  return m_ports[p - 1];
}

bool MultiplexerModel::set_port(uint8_t p, std::shared_ptr<PeripheralDevice> device) {
  if (p == 0 || p > m_ports.size()) return false;
  m_ports[p - 1] = std::move(device);
  return true;
}

std::vector<uint8_t> MultiplexerModel::port_table() const {
  std::vector<uint8_t> out;
  be::put8(out, 1);
  be::put8(out, static_cast<uint32_t>(m_ports.size()));
  for (const auto& device : m_ports) {
    // An empty port is encoded from a null identity instead of being skipped.
    const std::vector<uint8_t> entry = encode_device_entry(device ? &device->identity() : nullptr);
    out.insert(out.end(), entry.begin(), entry.end());
  }
  return out;
}

void MultiplexerModel::scan() { m_scanned = port_table(); }

bool MultiplexerModel::on_command(uint8_t, uint8_t, std::span<const uint8_t>) { return false; }

std::optional<std::vector<uint8_t>> MultiplexerModel::on_query(uint8_t head, uint8_t code) {
  if (head != 0) return std::nullopt;
  switch (code) {
    case kPortTableQuery:
      // A scanned table holds at least its two header bytes, so an empty m_scanned means no scan
      // has run, even with no ports.
      return m_scanned.empty() ? port_table() : m_scanned;
    case 0x0B: {
      std::vector<uint8_t> out;
      be::put16(out, m_config.interface_version);
      return out;
    }
    case 0x02:
      return encode_identity(m_config.identity);
    default:
      return std::nullopt;
  }
}

}  // namespace sim
