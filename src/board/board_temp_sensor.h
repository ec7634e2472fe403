// board_temp_sensor.h - the board's LM75-type temperature sensor (7-bit
// address 0x48, on-board branch, 100 kHz): its temperature, configuration
// and limit registers. Its over-temperature output is the event device
// "/dev/temp-al".
//
// Registers (selected by a pointer byte; two-byte registers travel most
// significant byte first and are handed to the caller as a signed 16-bit
// value in host order, whole degrees Celsius in the high byte):
//   0 temperature (2, read)  1 configuration (1, write)
//   2 T_HYST (2, read/write) 3 T_OS (2, read/write)
//
// Results: 0, 5 (EIO: the sensor did not answer in kTempSensorAttempts) or 22
// (EINVAL: no bus or buffer, a register or length that does not fit).
//
// Context: any thread; the bus lock serialises transactions.
// Depends on: board_i2c.h.
#pragma once

#include <cstdint>

#include "board/BoardOptions.h"
#include "board/board_i2c.h"

constexpr int kTempSensorAttempts = NV_BOARD_TEMP_SENSOR_ATTEMPTS;  // BoardOptions.h

// Configuration request.
struct TempSensorConfig {
  uint8_t mode;             // 1 to 6: fault queue (mode & 6) / 2
  uint32_t polarity;        // non-zero: O.S. active high
  uint32_t interrupt_mode;  // non-zero: interrupt mode, zero: comparator
  uint32_t shutdown;        // non-zero: shut down
};

int temp_sensor_read_register(I2cBus* bus, uint8_t reg, void* buffer, uint32_t length);
int temp_sensor_write_register(I2cBus* bus, uint8_t reg, const void* buffer, uint32_t length);
int temp_sensor_configure(I2cBus* bus, const TempSensorConfig& config);

// The configuration byte for a request (fault queue in bits 4:3, polarity
// bit 2, interrupt mode bit 1, shut-down bit 0).
uint8_t temp_sensor_config_byte(const TempSensorConfig& config);
