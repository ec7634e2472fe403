// sim/TemperatureSensor.h - an LM75-type digital temperature sensor with its
// over-temperature output (O.S.).
//
// Behaviour modelled (LM75-type data sheets):
//   * a pointer byte (the first byte written after the address) selects
//     register 0 temperature (read-only), 1 configuration, 2 T_HYST, 3 T_OS;
//     the pointer keeps its value between transactions, so a read without a
//     pointer write reads the register selected last;
//   * temperatures are 9-bit two's complement in 0.5 °C steps, left-aligned
//     in 16 bits (bits 15-7), sent most significant byte first; the low
//     seven bits read 0 and are ignored when written. Defaults: T_OS 80 °C,
//     T_HYST 75 °C, configuration 0. A read past a register's length
//     repeats it;
//   * configuration: bit 0 shut-down (no conversions), bit 1 interrupt mode
//     (else comparator), bit 2 O.S. polarity (1 active high), bits 4-3 fault
//     queue (1, 2, 4 or 6 consecutive conversions beyond the limit);
//   * comparator mode: O.S. goes active after `queue` conversions above
//     T_OS and inactive after `queue` conversions below T_HYST;
//     interrupt mode: O.S. goes active after `queue` conversions above T_OS,
//     stays active until any register is read (or the device is shut down),
//     and is then armed for `queue` conversions below T_HYST, and so on;
//   * O.S. is open-drain with the board's pull-up: with polarity 0 its pin
//     is low while active.
// A conversion (about 100 ms on the part) is stepped explicitly: convert()
// runs conversions at the temperature set last; the power-up state holds one
// conversion of 25 °C.
//
// Context: the board's lock is held around every call.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "sim/IicDevice.h"

namespace sim {

class TemperatureSensor : public IicDevice {
 public:
  static constexpr uint32_t kTemperature = 0;
  static constexpr uint32_t kConfiguration = 1;
  static constexpr uint32_t kHysteresis = 2;
  static constexpr uint32_t kOverTemperature = 3;

  TemperatureSensor();

  // The temperature the sensor measures at its next conversions.
  void set_temperature(double celsius) { m_celsius = celsius; }
  double temperature() const { return m_celsius; }
  // Run conversions (the fault queue counts them).
  void convert(uint32_t conversions = 1);

  // The 16-bit register value of a temperature (rounded to 0.5 °C, limited
  // to -55 ... +125 °C).
  static uint16_t encode(double celsius);

  uint16_t register_value(uint32_t index) const { return m_registers[index & 3u]; }
  uint8_t pointer() const { return m_pointer; }
  bool alarm_active() const { return m_active; }
  // The electrical level of the O.S. pin (with the board's pull-up).
  bool os_pin_level() const;
  // Called when the pin's level changes.
  void set_os_listener(std::function<void(bool level)> listener) {
    m_listener = std::move(listener);
  }

  void on_start() override;
  bool on_address(bool read) override;
  bool on_write(uint8_t byte) override;
  uint8_t on_read() override;

 private:
  uint32_t queue_length() const;
  void set_active(bool active);
  void notify();
  uint32_t length(uint32_t index) const { return index == kConfiguration ? 1 : 2; }

  std::array<uint16_t, 4> m_registers{};  // configuration in the low byte
  double m_celsius = 25.0;
  uint8_t m_pointer = 0;
  bool m_pointerNext = false;  // the next byte written is the pointer
  uint32_t m_byteIndex = 0;
  bool m_active = false;
  bool m_pinLevel = true;        // inactive, polarity 0: released, pulled up
  bool m_waitingForLow = false;  // interrupt mode: armed for T_HYST
  uint32_t m_aboveCount = 0;
  uint32_t m_belowCount = 0;
  std::function<void(bool)> m_listener;
};

}  // namespace sim
