// sim/SerialEeprom.h - a 256-byte I2C serial EEPROM of the 24C02 kind.
//
// Behaviour modelled (24C02-type data sheets):
//   * byte and page write: START, address (W), word address, up to 8 data
//     bytes, STOP. Data bytes roll over within their 8-byte page; they are
//     written only when the STOP comes (a START instead of a STOP discards
//     them). The STOP begins the internal write cycle, during which the
//     device does not acknowledge its address (acknowledge polling);
//   * reads: the current-address read (START, address (R), data), the
//     random read (a write of the word address only, then a repeated START
//     and a read) and sequential reads; the address pointer advances by one
//     per byte sent, rolls over from 255 to 0, and keeps its value across
//     STOP conditions and transactions;
//   * after a write the pointer follows the last byte written, within its
//     page.
// The write cycle counts kernel ticks (NV_SIM_EEPROM_WRITE_CYCLE_TICKS, 1 by
// default: 5-10 ms fits in one 10 ms tick); a fault knob makes the device
// busy for a number of ticks.
//
// Context: the board's lock is held around every call.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/kernel.h"
#include "sim/IicDevice.h"
#include "sim/SimOptions.h"

namespace sim {

class SerialEeprom : public IicDevice {
 public:
  static constexpr size_t kBytes = 256;
  static constexpr size_t kPageBytes = 8;
  using Clock = std::function<plat::tick_t()>;

  explicit SerialEeprom(Clock clock);

  // Contents: an image of up to 256 bytes (the rest reads 0xFF, erased).
  void load(std::span<const uint8_t> image);
  const std::array<uint8_t, kBytes>& contents() const { return m_memory; }

  // Length of the internal write cycle, and a write cycle forced from now.
  void set_write_cycle_ticks(plat::tick_t ticks) { m_writeCycleTicks = ticks; }
  void busy_for(plat::tick_t ticks);
  bool busy() const;

  uint8_t pointer() const { return m_pointer; }
  uint64_t write_cycles() const { return m_writeCycles; }

  void on_start() override;
  bool on_address(bool read) override;
  bool on_write(uint8_t byte) override;
  uint8_t on_read() override;
  void on_stop() override;

 private:
  enum class Phase { kIdle, kWordAddress, kData, kRead };

  Clock m_clock;
  std::array<uint8_t, kBytes> m_memory{};
  uint8_t m_pointer = 0;
  Phase m_phase = Phase::kIdle;
  std::vector<std::pair<uint8_t, uint8_t>> m_latched;  // (offset, byte) waiting for the STOP
  plat::tick_t m_writeCycleTicks = NV_SIM_EEPROM_WRITE_CYCLE_TICKS;
  plat::tick_t m_busyUntil = 0;
  uint64_t m_writeCycles = 0;
};

}  // namespace sim
