// sim/src/PulsedProbeModel.cpp - the simulated pulsed probe.
//
// Context: the board's lock is held.

#include "sim/PulsedProbeModel.h"

#include <cmath>

#include "sim/NmrPhysics.h"
#include "sim/PeripheralBytes.h"

namespace sim {
namespace {

// Builds the state of a simulated probe and answers its bus traffic. The constructor loads the
// probe memory, on_command changes settings or that memory, and on_query encodes replies from the
// configuration. An older interface gives the physical record, identity and Hall table as separate
// queries, while a newer one gives them as one block fetched in chunks. The selector list lives in
// the probe memory, so a memory write by the host changes which Hall record raw_hall uses for the
// next reading.
HallRecord hall_record(uint8_t selector, float gain) {
  HallRecord r;
  r.selector = selector;
  r.configuration = 0x0105;
  r.scale = 100;
  r.gain = {gain, gain, gain};
  r.reference_temperature = 0x0800;
  r.temperature_offset = {0.5f, -0.25f, 0.0f};
  r.temperature_gain = {0.0001f, 0.0f, -0.0001f};
  return r;
}

// The negated comparison also catches NaN, which becomes 0 like negative values. Anything above
// 65535 saturates instead of wrapping, and the rest is rounded to nearest: 561.8 gives 562.
uint16_t clamp_word(double value) {
  if (!(value > 0.0)) return 0;
  if (value > 65535.0) return 0xFFFF;
  return static_cast<uint16_t>(std::lround(value));
}

}  // namespace

// The interface version and the Hall variant are independent arguments. newer_hall adds a second
// Hall record with ten times the gain, and sets the capability, table version and selector count
// to match it.
ProbeConfig proton_probe_config(uint32_t serial, uint16_t interface_version, bool newer_hall) {
  ProbeConfig c;
  c.serial = serial;
  c.interface_version = interface_version;
  PhysicalRecord& p = c.physical;
  p.min_freq = 4.2e6;
  p.max_freq = 127.7e6;
  p.min_if = 50e3;
  p.max_if = 150e3;
  p.freq_multiplier = 1.0;
  p.gyro_ratio = kProtonGyroRatio;
  p.pulse_period = 0.01;
  p.t2 = 0.005;
  p.sample_length = 0.002;
  p.dead_time = 12;
  p.curves = {std::vector<uint16_t>{100, 110, 120, 130}, std::vector<uint16_t>{2048, 2100},
              std::vector<uint16_t>{1900, 1950}, std::vector<uint16_t>{400, 420, 440},
              std::vector<uint16_t>{1000}};
  c.header.second_word = 0x0001;
  c.header.stored = {'N', 'V', 'P', 'R', 'O', 'B', 'E', 0, 0, 1};
  if (newer_hall) {
    c.capability = 0x3;
    c.hall.version = HallTable::kSelectors;
    c.hall.records = {hall_record(0, 0.01f), hall_record(1, 0.1f)};
    c.selector_count = 2;
    c.hall_value = 0x0040;
  } else {
    c.capability = 0x1;
    c.hall.version = HallTable::kSingle;
    c.hall.records = {hall_record(0, 0.01f)};
  }
  return c;
}

PulsedProbeModel::PulsedProbeModel(const ProbeConfig& config)
    : PeripheralDevice(
          DeviceIdentity{1, kProbe, config.identifier, config.serial, config.capability}),
      m_config(config) {
  if (newer_interface()) {
    ProbeBlock block{m_config.header, m_config.identity, m_config.physical, m_config.hall};
    m_memory.load(build_probe_block(block));
  }
  std::vector<uint8_t> selectors;
  for (const HallRecord& r : m_config.hall.records) selectors.push_back(r.selector);
  // selector_in_use reads the first byte of this list, so a configuration without Hall records
  // still gets one entry.
  if (selectors.empty()) selectors.push_back(0);
  m_memory.write(kSelectorListAddress, selectors);
}

// The first byte of the list is the selector in use. It starts as the first record's selector and
// follows later writes by command 0x11.
uint8_t PulsedProbeModel::selector_in_use() const {
  return hall_selectors() ? m_memory.read(kSelectorListAddress, 1)[0] : 0;
}

// Inverts the Hall conversion, so that a host applying the record's calibration gets m_field back.
// A selector that matches no record falls back to the first one. With a gain of 0.01, a gain
// coefficient of 0.0001 and a temperature 256 counts above the reference, the effective gain is
// 0.0356, so a field of 20 gives about 562 counts before the offsets.
std::array<uint16_t, 4> PulsedProbeModel::raw_hall() const {
  const std::vector<HallRecord>& records = m_config.hall.records;
  HallRecord r = records.empty() ? HallRecord{} : records.front();
  if (hall_selectors()) {
    for (const HallRecord& candidate : records) {
      if (candidate.selector == selector_in_use()) r = candidate;
    }
  }
  // value = (raw - offset - dT * tco) * (gain + dT * tcg), solved for raw.
  const double dt = static_cast<double>(static_cast<int32_t>(m_config.raw_temperature) -
                                        static_cast<int32_t>(r.reference_temperature));
  std::array<uint16_t, 4> raw{};
  for (size_t a = 0; a < 3; ++a) {
    const double gain = r.gain[a] + dt * r.temperature_gain[a];
    // A zero gain yields zero counts, which avoids the division and leaves just the offset terms.
    const double counts = gain != 0.0 ? m_field[a] / gain : 0.0;
    raw[a] = clamp_word(r.offset[a] + dt * r.temperature_offset[a] + counts);
  }
  raw[3] = m_config.raw_temperature;
  return raw;
}

bool PulsedProbeModel::on_command(uint8_t head, uint8_t code, std::span<const uint8_t> data) {
  if (head != 0) return false;
  size_t at = 0;
  switch (code) {
    case 0x07:
      // The size is tested first, so a message of the wrong length leaves both stored words
      // untouched.
      return data.size() == 8 && be::get32(data, at, m_timing) && be::get32(data, at, m_sample);
    case 0x0C:
      return newer_interface() && m_memory.command(data);
    case 0x0F:
      return hall_fitted() && data.size() == 2 && be::get16(data, at, m_hallConfiguration);
    case 0x11: {
      uint16_t address = 0;
      if (!hall_selectors() || !be::get16(data, at, address) || data.size() < 3) return false;
      const size_t n = data[2];
      // The count byte must match the payload exactly: two data bytes need a message of 2 + 1 + 2
      // = 5 bytes.
      if (data.size() != 3 + n) return false;
      m_memory.write(address, data.subspan(3));
      return true;
    }
    default:
      return false;
  }
}

std::optional<std::vector<uint8_t>> PulsedProbeModel::on_query(uint8_t head, uint8_t code) {
  if (head != 0) return std::nullopt;
  std::vector<uint8_t> out;
  switch (code) {
    case 0x0B:
      be::put16(out, m_config.interface_version);
      return out;
    case 0x01:
      if (newer_interface()) return std::nullopt;
      return encode_physical_record(m_config.physical);
    case 0x02:
      if (newer_interface()) return std::nullopt;
      return encode_identity(m_config.identity);
    case 0x08:
      if (newer_interface() || !hall_fitted()) return std::nullopt;
      return encode_hall_table(m_config.hall);
    case 0x0C:
      if (!newer_interface()) return std::nullopt;
      return m_memory.next_chunk();
    case 0x09: {
      if (!hall_fitted()) return std::nullopt;
      // The leading word tells the host which layout follows. With selectors the reply is 2 + 1 +
      // 8 = 11 bytes, without them 2 + 8 = 10.
      if (hall_selectors()) {
        be::put16(out, 0x0101);
        be::put8(out, selector_in_use());
      } else {
        be::put16(out, 1);
      }
      for (const uint16_t w : raw_hall()) be::put16(out, w);
      return out;
    }
    case 0x10:
      if (!hall_selectors()) return std::nullopt;
      be::put16(out, 1);
      be::put16(out, m_config.hall_value);
      be::put8(out, m_config.selector_count);
      return out;
    default:
      return std::nullopt;
  }
}

}  // namespace sim
