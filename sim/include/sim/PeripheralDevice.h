// sim/PeripheralDevice.h - a device on the instrument's measurement input as
// the peripheral controller reaches it: its identity (the 12-byte device
// entry of the topology: presence, type, identifier, 24-bit serial number,
// data word) and its device commands, sent with data or queried for a
// reply.
//
// Device types: 2 pulsed probe, 3 multiplexer, 6 pulsed camera. The data
// word of probes and cameras is their capability word (bit 0 Hall sensor,
// bit 1 its newer interface).
//
// Context: every call is made with the board's lock held (the controller's
// transfers and the control API); a test that looks into a device holds
// board.lock().
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim {

struct DeviceIdentity {
  uint16_t presence = 1;
  uint8_t type = 0;
  uint16_t identifier = 0;
  uint32_t serial = 0;  // 24 bits on the link
  uint32_t data_word = 0;
};

// The 12-byte device entry of the root record and of a multiplexer's port
// table (all zero for an empty port).
std::vector<uint8_t> encode_device_entry(const DeviceIdentity* identity);

// One command as the device received it.
struct DeviceCommand {
  uint8_t head = 0;  // the head number a camera was addressed with, else 0
  uint8_t code = 0;
  bool query = false;
  std::vector<uint8_t> data;
};

class PeripheralDevice {
 public:
  static constexpr uint8_t kProbe = 2;
  static constexpr uint8_t kMultiplexer = 3;
  static constexpr uint8_t kCamera = 6;

  explicit PeripheralDevice(const DeviceIdentity& identity) : m_identity(identity) {}
  virtual ~PeripheralDevice() = default;
  PeripheralDevice(const PeripheralDevice&) = delete;
  PeripheralDevice& operator=(const PeripheralDevice&) = delete;

  const DeviceIdentity& identity() const { return m_identity; }
  // Heads a path may name behind this device (a camera's heads), else 0.
  virtual uint8_t head_count() const { return 0; }

  // A device command with data; false when the device refuses it.
  bool command(uint8_t head, uint8_t code, std::span<const uint8_t> data);
  // A device query; the reply's data, or nothing when the device refuses it.
  std::optional<std::vector<uint8_t>> query(uint8_t head, uint8_t code);

  // The commands received so far, oldest first (the last 256).
  const std::vector<DeviceCommand>& received() const { return m_received; }

 protected:
  virtual bool on_command(uint8_t head, uint8_t code, std::span<const uint8_t> data) = 0;
  virtual std::optional<std::vector<uint8_t>> on_query(uint8_t head, uint8_t code) = 0;

 private:
  void record(uint8_t head, uint8_t code, bool query, std::span<const uint8_t> data);

  DeviceIdentity m_identity;
  std::vector<DeviceCommand> m_received;
};

}  // namespace sim
