// sim/src/SerialEeprom.cpp - the EEPROM's address pointer, page latch and
// write cycle.
//
// Context: called with the board's lock held.

#include "sim/SerialEeprom.h"

namespace sim {

SerialEeprom::SerialEeprom(Clock clock) : m_clock(std::move(clock)) { m_memory.fill(0xFF); }

// Replace the contents.
void SerialEeprom::load(std::span<const uint8_t> image) {
  m_memory.fill(0xFF);
  for (size_t i = 0; i < image.size() && i < kBytes; ++i) m_memory[i] = image[i];
}

// A write cycle from now, lasting `ticks`.
void SerialEeprom::busy_for(plat::tick_t ticks) { m_busyUntil = m_clock() + ticks; }

bool SerialEeprom::busy() const { return m_clock() < m_busyUntil; }

// A START ends whatever transaction was going on; unwritten page data is lost.
void SerialEeprom::on_start() {
  m_phase = Phase::kIdle;
  m_latched.clear();
}

bool SerialEeprom::on_address(bool read) {
  if (busy()) return false;  // inputs are off during the write cycle
  m_phase = read ? Phase::kRead : Phase::kWordAddress;
  return true;
}

bool SerialEeprom::on_write(uint8_t byte) {
  switch (m_phase) {
    case Phase::kWordAddress:
      m_pointer = byte;
      m_phase = Phase::kData;
      return true;
    case Phase::kData: {
      // A later byte for the same offset (a page overrun) replaces it.
      bool replaced = false;
      for (auto& entry : m_latched) {
        if (entry.first == m_pointer) {
          entry.second = byte;
          replaced = true;
        }
      }
      if (!replaced) m_latched.emplace_back(m_pointer, byte);
      const uint8_t page = m_pointer & ~static_cast<uint8_t>(kPageBytes - 1);
      m_pointer = page | ((m_pointer + 1) & (kPageBytes - 1));
      return true;
    }
    default:
      return false;
  }
}

uint8_t SerialEeprom::on_read() {
  const uint8_t byte = m_memory[m_pointer];
  m_pointer = static_cast<uint8_t>(m_pointer + 1);
  return byte;
}

// The STOP after data bytes starts the write cycle.
void SerialEeprom::on_stop() {
  if (m_phase == Phase::kData && !m_latched.empty()) {
    for (const auto& [offset, byte] : m_latched) m_memory[offset] = byte;
    ++m_writeCycles;
    m_busyUntil = m_clock() + m_writeCycleTicks;
  }
  m_latched.clear();
  m_phase = Phase::kIdle;
}

}  // namespace sim
