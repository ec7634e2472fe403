// board_temp_sensor.cpp - the temperature sensor driver (see
// board_temp_sensor.h).
//
// Context: any thread. Each call builds its own device record.
// Depends on: board_i2c.h, board_registers.h.
#include "board/board_temp_sensor.h"

#include <cstring>

#include "board/board_registers.h"
#include "platform/byte_order.h"

namespace {

constexpr int kEio = 5;
constexpr int kEinval = 22;
// Indexed by register number; callers must pass exactly this length, so index 3 is the highest
// valid one.
constexpr uint8_t kRegisterLength[4] = {2, 1, 2, 2};

I2cDevice sensor_on(I2cBus* bus) {
  return I2cDevice{bus, board_reg::kI2cAddressTemperatureSensor, 0, kI2cPeriod100kHz};
}

// Write a register's bytes (already in wire order), up to kTempSensorAttempts.
int write_bytes(I2cBus* bus, uint8_t reg, const uint8_t* data, uint32_t length) {
  const I2cDevice device = sensor_on(bus);
  int status = kEio;
  i2c_transaction_begin(device);
  for (int attempt = 0; attempt < kTempSensorAttempts; ++attempt) {
    // Cleared on each attempt, so a success after a failed try returns 0 and only the last
    // attempt's outcome counts.
    status = 0;
    // The || skips the data when the pointer byte fails; the stop below still runs, so each retry
    // starts again from the pointer byte.
    if (i2c_transaction_transmit(device, true, &reg, 1, false) != 1 ||
        i2c_transaction_transmit(device, false, data, length, true) != length) {
      status = kEio;
    }
    i2c_transaction_stop(device);
    if (status == 0) break;
  }
  i2c_transaction_end(device);
  return status;
}

}  // namespace

// Read one sensor register.
int temp_sensor_read_register(I2cBus* bus, uint8_t reg, void* buffer, uint32_t length) {
  // The range test on reg must precede the table lookup, which would otherwise read past its four
  // entries.
  if (bus == nullptr || buffer == nullptr || reg > 3 || length != kRegisterLength[reg]) {
    return kEinval;
  }
  const I2cDevice device = sensor_on(bus);
  uint8_t wire[2] = {};
  int status = kEio;
  i2c_transaction_begin(device);
  for (int attempt = 0; attempt < kTempSensorAttempts; ++attempt) {
    status = 0;
    if (i2c_transaction_transmit(device, true, &reg, 1, false) != 1 ||
        i2c_transaction_receive(device, true, wire, length, true, true) != length) {
      status = kEio;
    }
    i2c_transaction_stop(device);
    if (status == 0) break;
  }
  i2c_transaction_end(device);
  // A failed read leaves the caller's buffer untouched.
  if (status != 0) return status;
  if (length == 2) {
    // Wire bytes 0x19 0x80 become 0x1980, high byte 25; 0xE7 0x00 gives a high byte of -25. The
    // memcpy spares the caller any alignment requirement.
    const int16_t value = static_cast<int16_t>(plat::load_be16(wire));
    std::memcpy(buffer, &value, sizeof value);
  } else {
    std::memcpy(buffer, wire, 1);
  }
  return 0;
}

// Write one sensor register.
int temp_sensor_write_register(I2cBus* bus, uint8_t reg, const void* buffer, uint32_t length) {
  // Register 0, the temperature, is refused here because it can only be read.
  if (bus == nullptr || buffer == nullptr || reg < 1 || reg > 3 || length != kRegisterLength[reg]) {
    return kEinval;
  }
  uint8_t wire[2] = {};
  if (length == 2) {
    int16_t value = 0;
    std::memcpy(&value, buffer, sizeof value);
    plat::store_be16(wire, static_cast<uint16_t>(value));
  } else {
    std::memcpy(wire, buffer, 1);
  }
  return write_bytes(bus, reg, wire, length);
}

// The configuration byte of a request.
uint8_t temp_sensor_config_byte(const TempSensorConfig& config) {
  // Masking with 6 drops the mode's low bit, so modes 2 and 3 both give fault queue 1, and mode 1
  // gives 0. Mode 4 with polarity and shutdown set yields 0x10 | 0x04 | 0x01 = 0x15.
  return static_cast<uint8_t>(
      ((config.mode & 6u) / 2u) << 3 | (config.polarity != 0 ? 1u << 2 : 0u) |
      (config.interrupt_mode != 0 ? 1u << 1 : 0u) | (config.shutdown != 0 ? 1u : 0u));
}

// Program the sensor's configuration register.
int temp_sensor_configure(I2cBus* bus, const TempSensorConfig& config) {
  // Without the upper limit, mode 8 would be masked to 0 and silently encoded as fault queue 0.
  if (bus == nullptr || config.mode == 0 || config.mode > 6) return kEinval;
  const uint8_t value = temp_sensor_config_byte(config);
  return write_bytes(bus, 1, &value, 1);
}
