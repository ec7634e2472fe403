// board_i2c.h - the I2C framework between the device drivers (EEPROM,
// temperature sensor, peripheral message channel) and the bus master.
//
// A bus is one record with the bus master's functions and the bus lock; a
// device is a record {bus, 7-bit address, flags, clock period in ns}. A
// transaction is begin (takes the bus lock), any number of transmit, receive
// and stop calls, and end (releases it); so transactions of different
// devices never interleave. Bit 0 of a device's flags selects the bus branch
// (1 = the peripheral branch, 0 = the on-board branch).
//
// Context: any thread, never an ISR or DSR.
// Depends on: platform/kernel.h.
// Limits: one board bus (i2c_board_bus); transfers report counts, not errors.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

struct I2cDevice;

struct I2cBus {
  void (*init)(I2cBus& bus);
  // Bytes sent and acknowledged.
  uint32_t (*transmit)(const I2cDevice& device, bool send_start, const uint8_t* bytes,
                       uint32_t count, bool send_stop);
  // Bytes received; with send_nak the last byte is not acknowledged.
  uint32_t (*receive)(const I2cDevice& device, bool send_start, uint8_t* buffer, uint32_t count,
                      bool send_nak, bool send_stop);
  void (*stop)(const I2cDevice& device);
  plat::Mutex lock;  // held from begin to end of a transaction
};

struct I2cDevice {
  I2cBus* bus;
  uint16_t address;  // 7-bit
  uint16_t flags;    // bit 0: branch select
  uint32_t clock_period_ns;
};

constexpr uint16_t kI2cFlagPeripheralBranch = 1;
constexpr uint32_t kI2cPeriod100kHz = 10000;

// The board's one I2C bus, driven by the SoC's IIC controller. Its bus master
// is initialised by the board start-up (iic_init).
I2cBus& i2c_board_bus();

void i2c_transaction_begin(const I2cDevice& device);
uint32_t i2c_transaction_transmit(const I2cDevice& device, bool send_start, const uint8_t* bytes,
                                  uint32_t count, bool send_stop);
uint32_t i2c_transaction_receive(const I2cDevice& device, bool send_start, uint8_t* buffer,
                                 uint32_t count, bool send_nak, bool send_stop);
void i2c_transaction_stop(const I2cDevice& device);
void i2c_transaction_end(const I2cDevice& device);

// One whole write: begin, START, address, the bytes, STOP, end.
uint32_t i2c_transmit(const I2cDevice& device, const uint8_t* bytes, uint32_t count);
