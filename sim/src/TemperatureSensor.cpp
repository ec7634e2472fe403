// sim/src/TemperatureSensor.cpp - registers, conversions, fault queue and
// the O.S. output of the temperature sensor.
//
// Context: called with the board's lock held.

#include "sim/TemperatureSensor.h"

#include <cmath>

namespace sim {
namespace {

// Keeps bits 15 to 7, where the half-degree count sits, so limits written over the bus have the
// same zero low bits as readings and compare on the same scale.
constexpr uint16_t kNineBits = 0xFF80u;
constexpr uint8_t kShutDown = 1u << 0;
constexpr uint8_t kInterruptMode = 1u << 1;
constexpr uint8_t kPolarityHigh = 1u << 2;

int16_t as_signed(uint16_t value) { return static_cast<int16_t>(value); }

}  // namespace

TemperatureSensor::TemperatureSensor() {
  m_registers[kConfiguration] = 0;
  m_registers[kHysteresis] = encode(75.0);
  m_registers[kOverTemperature] = encode(80.0);
  m_registers[kTemperature] = encode(m_celsius);
}

// 16-bit register value of a temperature.
uint16_t TemperatureSensor::encode(double celsius) {
  // Works in half degrees and clamps to -55.0 to 125.0. For example, 25.3 becomes 50.6, rounds to
  // 51, and 51 * 128 gives 0x1980; -0.5 becomes -128, stored as 0xFF80.
  double halves = std::round(celsius * 2.0);
  if (halves < -110.0) halves = -110.0;
  if (halves > 250.0) halves = 250.0;
  const int value = static_cast<int>(halves) * 128;  // 9 bits, left-aligned
  return static_cast<uint16_t>(value);
}

uint32_t TemperatureSensor::queue_length() const {
  // Configuration bits 4 and 3 choose how many conversions in a row must agree: 0x10 gives entry
  // 2, so four.
  static constexpr uint32_t kQueue[] = {1, 2, 4, 6};
  return kQueue[(m_registers[kConfiguration] >> 3) & 3u];
}

bool TemperatureSensor::os_pin_level() const {
  const bool polarity_high = (m_registers[kConfiguration] & kPolarityHigh) != 0;
  // With the polarity bit clear the output is active low: an inactive output gives false == false,
  // a high pin.
  return m_active == polarity_high;
}

void TemperatureSensor::set_active(bool active) {
  m_active = active;
  notify();
}

// Tell the listener when the pin's level changed.
void TemperatureSensor::notify() {
  const bool level = os_pin_level();
  if (level == m_pinLevel) return;
  m_pinLevel = level;
  if (m_listener) m_listener(level);
}

// Run conversions at the current temperature.
void TemperatureSensor::convert(uint32_t conversions) {
  for (uint32_t i = 0; i < conversions; ++i) {
    const uint8_t config = static_cast<uint8_t>(m_registers[kConfiguration]);
    if ((config & kShutDown) != 0) return;
    const uint16_t reading = encode(m_celsius);
    m_registers[kTemperature] = reading;
    const int16_t t = as_signed(reading);
    // The comparison must be signed: -0.5 is 0xFF80, which as an unsigned number would lie above
    // the 80.0 limit, 0x5000.
    const bool above = t > as_signed(m_registers[kOverTemperature]);
    const bool below = t < as_signed(m_registers[kHysteresis]);
    // One reading that is not beyond the limit restarts its count; a reading equal to the limit
    // counts as not beyond it.
    m_aboveCount = above ? m_aboveCount + 1 : 0;
    m_belowCount = below ? m_belowCount + 1 : 0;
    const uint32_t queue = queue_length();
    if ((config & kInterruptMode) == 0) {
      // Comparator mode holds its state between the limits: with the initial limits and a queue of
      // 1, 80.5 activates the output, 75.0 leaves it active and 74.5 releases it.
      if (m_aboveCount >= queue) set_active(true);
      if (m_belowCount >= queue) set_active(false);
    } else if (!m_active) {
      // Interrupt mode alternates: an over-temperature event must come first, then one below the
      // hysteresis limit. While the output is active no new event starts, though both counts keep
      // running.
      if (!m_waitingForLow && m_aboveCount >= queue) {
        set_active(true);
        m_waitingForLow = true;
        m_aboveCount = m_belowCount = 0;
      } else if (m_waitingForLow && m_belowCount >= queue) {
        set_active(true);
        m_waitingForLow = false;
        m_aboveCount = m_belowCount = 0;
      }
    }
  }
}

void TemperatureSensor::on_start() { m_byteIndex = 0; }

bool TemperatureSensor::on_address(bool read) {
  // A write address makes the next byte the pointer; a read address keeps the earlier pointer, so
  // a master can select a register and then read it.
  m_byteIndex = 0;
  m_pointerNext = !read;
  return true;
}

bool TemperatureSensor::on_write(uint8_t byte) {
  if (m_pointerNext) {
    m_pointer = byte & 3u;
    m_pointerNext = false;
    m_byteIndex = 0;
    return true;
  }
  const uint32_t index = m_byteIndex++;
  if (m_pointer == kTemperature || index >= length(m_pointer)) return true;  // ignored
  uint16_t& reg = m_registers[m_pointer];
  if (m_pointer == kConfiguration) {
    const bool was_interrupt = (reg & kInterruptMode) != 0;
    reg = byte & 0x1Fu;
    // Shutting down releases the output in interrupt mode only; comparator mode keeps its state.
    if ((reg & kShutDown) != 0 && (reg & kInterruptMode) != 0) set_active(false);
    if (was_interrupt != ((reg & kInterruptMode) != 0)) {
      m_waitingForLow = false;
      if ((reg & kInterruptMode) != 0) set_active(false);
    }
    notify();  // the polarity may have changed the pin's level
  } else if (index == 0) {
    reg = static_cast<uint16_t>((reg & 0x00FFu) | (byte << 8)) & kNineBits;
  } else {
    reg = static_cast<uint16_t>((reg & 0xFF00u) | byte) & kNineBits;
  }
  return true;
}

uint8_t TemperatureSensor::on_read() {
  // Interrupt mode: reading any register resets O.S.
  if ((m_registers[kConfiguration] & kInterruptMode) != 0 && m_active) set_active(false);
  const uint32_t n = length(m_pointer);
  // The index wraps, so a long read of a two-byte register repeats high byte, low byte, high byte.
  const uint32_t index = m_byteIndex++ % n;
  const uint16_t value = m_registers[m_pointer];
  if (n == 1) return static_cast<uint8_t>(value);
  return static_cast<uint8_t>(index == 0 ? value >> 8 : value);
}

}  // namespace sim
