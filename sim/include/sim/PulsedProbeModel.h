// sim/PulsedProbeModel.h - a simulated pulsed NMR probe (device type 2) with
// an optional three-axis Hall sensor.
//
// Interface versions below 0x200 answer the short command set:
//   query 0x01 physical-information record, 0x02 identity strings,
//   0x08 Hall calibration table (Hall sensor fitted only).
// Version 0x200 and above instead keep a version-2 memory block at address
// 0 of their 64 KiB memory (identity, physical record, Hall table: the
// directory of DeviceImage.h) behind command 0x0C (DeviceMemory.h).
// Both answer:
//   query 0x0B interface version (u16);
//   send 0x07 {u32 timing word, u32 sample word};
//   query 0x09 raw Hall reading (capability bit 0): older interface
//     {u16 1, x, y, z, temperature}, newer (capability bit 1) {u16 0x0101,
//     u8 selector in use, x, y, z, temperature};
//   send 0x0F {u16 configuration word} (Hall sensor fitted);
//   query 0x10 {u16 1, u16 Hall value, u8 selector count} and send 0x11
//     {u16 address, u8 n, n bytes} into the memory (newer interface). The
//     selector in use is the first byte of the list at 0x2000.
// A refused command or query fails the request at the controller.
//
// Raw Hall values: the field set by set_hall_field (calibrated units) turned
// back into raw words through the calibration record of the selector in use
// (the older interface: the first record) at the set raw temperature.
//
// Context: the board's lock is held (PeripheralDevice.h).
#pragma once

#include <array>
#include <cstdint>

#include "sim/DeviceImage.h"
#include "sim/DeviceMemory.h"
#include "sim/PeripheralDevice.h"

namespace sim {

struct ProbeConfig {
  uint16_t identifier = 0x0201;
  uint32_t serial = 1001;
  uint16_t interface_version = 0x0200;
  uint32_t capability = 0x3;  // bit 0 Hall sensor, bit 1 newer Hall interface
  BlockHeader header;
  IdentityStrings identity{"PRB-H1", "Proton probe"};
  PhysicalRecord physical;
  HallTable hall;
  uint16_t hall_value = 0;
  uint8_t selector_count = 0;
  uint16_t raw_temperature = 0x0800;
};

// A proton probe: 4.2-127.7 MHz (about 0.1-3 T), gyromagnetic ratio
// kProtonGyroRatio (sim/NmrPhysics.h), IF 50-150 kHz, short curves; with the newer Hall
// interface (two selectors) or, for interface versions below 0x200 and
// `newer_hall` false, the older one (one record, configuration word 0x0105).
ProbeConfig proton_probe_config(uint32_t serial = 1001, uint16_t interface_version = 0x0200,
                                bool newer_hall = true);

class PulsedProbeModel : public PeripheralDevice {
 public:
  static constexpr uint16_t kSelectorListAddress = 0x2000;

  explicit PulsedProbeModel(const ProbeConfig& config = proton_probe_config());

  const ProbeConfig& config() const { return m_config; }
  DeviceMemory& memory() { return m_memory; }

  // The field the Hall sensor measures, in calibrated units, and its raw
  // temperature word.
  void set_hall_field(float x, float y, float z) { m_field = {x, y, z}; }
  std::array<float, 3> hall_field() const { return m_field; }
  void set_hall_temperature(uint16_t raw) { m_config.raw_temperature = raw; }
  // The raw words x, y, z, temperature the sensor reports now, and the
  // selector in use.
  std::array<uint16_t, 4> raw_hall() const;
  uint8_t selector_in_use() const;

  // What the host sent: timing and sample words (command 0x07), the Hall
  // configuration word (0x0F); 0 until then.
  uint32_t timing_word() const { return m_timing; }
  uint32_t sample_word() const { return m_sample; }
  uint16_t hall_configuration() const { return m_hallConfiguration; }

 protected:
  bool on_command(uint8_t head, uint8_t code, std::span<const uint8_t> data) override;
  std::optional<std::vector<uint8_t>> on_query(uint8_t head, uint8_t code) override;

 private:
  bool newer_interface() const { return m_config.interface_version >= 0x200; }
  bool hall_fitted() const { return (m_config.capability & 1u) != 0; }
  bool hall_selectors() const { return (m_config.capability & 2u) != 0; }

  ProbeConfig m_config;
  DeviceMemory m_memory;
  std::array<float, 3> m_field{};
  uint32_t m_timing = 0;
  uint32_t m_sample = 0;
  uint16_t m_hallConfiguration = 0;
};

}  // namespace sim
