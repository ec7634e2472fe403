// sim/MultiplexerModel.h - a simulated multiplexer (device type 3): a device
// that routes the input to one of its ports, each of which may hold another
// device. The multiplexer with identifier 0x1B86 is the FCA front-end unit.
//
// Queries it answers:
//   0x03  port table: a table version byte (1), the port count, then per
//         port the 12-byte device entry (zeros for an empty port), as the
//         controller's last scan found them (the live ports before any scan);
//   0x0B  interface version (u16);
//   0x02  identity strings (u16 length, first string, u16 length, name).
// It refuses every other query and every command with data.
//
// Context: the board's lock is held (PeripheralDevice.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/DeviceImage.h"
#include "sim/PeripheralDevice.h"

namespace sim {

struct MultiplexerConfig {
  uint16_t identifier = 0x0301;
  uint32_t serial = 3001;
  uint8_t ports = 4;
  uint16_t interface_version = 0x0100;
  IdentityStrings identity{"MUX", "Multiplexer"};
};

class MultiplexerModel : public PeripheralDevice {
 public:
  static constexpr uint16_t kFcaIdentifier = 0x1B86;
  static constexpr uint8_t kPortTableQuery = 0x03;

  explicit MultiplexerModel(const MultiplexerConfig& config = {});

  uint8_t port_count() const { return static_cast<uint8_t>(m_ports.size()); }
  // The device on port p (1-based), or nullptr.
  std::shared_ptr<PeripheralDevice> port(uint8_t p) const;
  // Plug a device into port p (replacing what was there) or empty it.
  bool set_port(uint8_t p, std::shared_ptr<PeripheralDevice> device);

  // The controller's scan: the port table is taken as the ports are now.
  void scan();

 protected:
  bool on_command(uint8_t head, uint8_t code, std::span<const uint8_t> data) override;
  std::optional<std::vector<uint8_t>> on_query(uint8_t head, uint8_t code) override;

 private:
  std::vector<uint8_t> port_table() const;

  MultiplexerConfig m_config;
  std::vector<std::shared_ptr<PeripheralDevice>> m_ports;
  std::vector<uint8_t> m_scanned;  // empty until the first scan
};

}  // namespace sim
