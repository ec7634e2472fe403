// sim/src/PulsedCameraModel.cpp - the simulated pulsed camera.
//
// Context: the board's lock is held.

#include "sim/PulsedCameraModel.h"

#include <algorithm>

#include "sim/NmrPhysics.h"
#include "sim/PeripheralBytes.h"

namespace sim {

// Builds a default camera configuration and runs the camera model on it. camera_config fills in
// limits, two physical records and one entry per head; the constructor then stamps the configured
// identity into a copy of the memory block and loads its encoded form into the simulated memory.
// After that, commands store the head table, routed heads and timings, and queries answer from the
// configuration, while code 0x0C goes to the memory in both cases. A table or list of the wrong
// length is refused before the stored one is changed.
CameraConfig camera_config(uint32_t serial, uint8_t heads) {
  heads = std::clamp<uint8_t>(heads, 1, 8);
  CameraConfig c;
  c.serial = serial;
  c.limits = LimitsRecord{1, 5.0e6, 120.0e6, 60e3, 140e3, 1.5, 0};

  PhysicalRecord proton;
  proton.min_freq = 4.2e6;  // below the limit: narrowed to 5 MHz
  proton.max_freq = 110.0e6;
  proton.min_if = 70e3;
  proton.max_if = 130e3;
  proton.freq_multiplier = 2.0;  // with the factor 1.5: 3.0
  proton.gyro_ratio = kProtonGyroRatio;
  proton.pulse_period = 0.01;
  proton.t2 = 0.004;
  proton.sample_length = 0.0015;
  proton.dead_time = 9;
  proton.curves = {std::vector<uint16_t>{90, 95}, std::vector<uint16_t>{2000},
                   std::vector<uint16_t>{1800}, std::vector<uint16_t>{350, 360},
                   std::vector<uint16_t>{}};
  // Starts as a copy, so fields not set below, such as pulse_period and dead_time, match the first
  // record.
  PhysicalRecord wide = proton;
  wide.min_freq = 8.0e6;
  wide.max_freq = 130.0e6;  // above the limit: narrowed to 120 MHz
  wide.freq_multiplier = 1.0;
  wide.sample_length = 0.003;
  wide.curves = {std::vector<uint16_t>{80}, std::vector<uint16_t>{}, std::vector<uint16_t>{},
                 std::vector<uint16_t>{300}, std::vector<uint16_t>{500, 510}};

  CameraBlock& b = c.block;
  b.header.second_word = 0x0001;
  b.header.stored = {'N', 'V', 'C', 'A', 'M', 'E', 'R', 'A', 0, 1};
  b.identity = c.identity;
  b.records = {proton, wide};
  // Heads are numbered from 1. With heads = 3 the entries get 0x1001, 0x1002 and 0x1003, with
  // second values 0, 1 and 0.
  for (uint8_t k = 1; k <= heads; ++k) {
    b.heads.entries.push_back(
        HeadEntry{static_cast<uint16_t>(0x1000 + k), static_cast<uint8_t>((k - 1) % 2)});
    b.full_list.push_back(k);
    b.information.normalisation.push_back(1000000u + k);
  }
  b.limited_list = {1};
  b.information.values = {4.2e6, 0.0, 130.0e6, kProtonGyroRatio};
  b.information.text = "three-head camera";
  return c;
}

PulsedCameraModel::PulsedCameraModel(const CameraConfig& config)
    : PeripheralDevice(
          DeviceIdentity{1, kCamera, config.identifier, config.serial, config.capability}),
      m_config(config),
      m_heads(static_cast<uint8_t>(std::min<size_t>(config.block.heads.entries.size(), 255))) {
  CameraBlock block = m_config.block;
  // The block repeats the identity held by the base class; taking both from the configuration
  // keeps them equal even if the identifier was changed after camera_config.
  block.type = kCamera;
  block.identifier = m_config.identifier;
  block.serial = m_config.serial;
  block.capability = m_config.capability;
  m_memory.load(build_camera_block(block));
}

bool PulsedCameraModel::on_command(uint8_t head, uint8_t code, std::span<const uint8_t> data) {
  (void)head;
  switch (code) {
    case 0x0C:
      return m_memory.command(data);
    case 0x0D:
      // Five leading bytes, the last of them a count, then three bytes per entry: a count of 2
      // needs 11 bytes in all.
      if (data.size() < 5 || data.size() != 5 + 3 * static_cast<size_t>(data[4])) return false;
      m_headTableSent.assign(data.begin(), data.end());
      return true;
    case 0x0E: {
      // The first byte counts the heads that follow, so {2, 1, 3} is valid on a three-head camera,
      // while {1, 4} fails the range check below.
      if (data.empty() || data.size() != 1 + static_cast<size_t>(data[0])) return false;
      const auto heads = data.subspan(1);
      if (std::any_of(heads.begin(), heads.end(),
                      [this](uint8_t k) { return k == 0 || k > m_heads; })) {
        return false;
      }
      m_routedHeads.assign(heads.begin(), heads.end());
      return true;
    }
    case 0x07: {
      // Each entry is two 32-bit values, so two entries need 17 bytes.
      if (data.empty() || data.size() != 1 + 8 * static_cast<size_t>(data[0])) return false;
      m_timing.clear();
      size_t at = 1;
      for (size_t i = 0; i < data[0]; ++i) {
        uint32_t timing = 0;
        uint32_t sample = 0;
        be::get32(data, at, timing);
        be::get32(data, at, sample);
        m_timing.emplace_back(timing, sample);
      }
      return true;
    }
    default:
      return false;
  }
}

std::optional<std::vector<uint8_t>> PulsedCameraModel::on_query(uint8_t head, uint8_t code) {
  (void)head;
  std::vector<uint8_t> out;
  switch (code) {
    case 0x0B:
      be::put16(out, m_config.interface_version);
      return out;
    case 0x01:
      return encode_limits(m_config.limits);
    case 0x02:
      return encode_identity(m_config.identity);
    case 0x0C:
      return m_memory.next_chunk();
    default:
      return std::nullopt;
  }
}

}  // namespace sim
