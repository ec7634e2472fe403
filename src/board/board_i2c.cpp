// board_i2c.cpp - the I2C framework's transactions (see board_i2c.h).
//
// Context: any thread; the bus lock is a kernel mutex held across a whole
// transaction.
// Depends on: platform/kernel.h, board_iic.h (the board bus's functions).
#include "board/board_i2c.h"

#include "board/board_iic.h"
#include "board/board_sync.h"

// The board's bus record; never destroyed.
I2cBus& i2c_board_bus() {
  static I2cBus* bus = new I2cBus{iic_init, iic_transmit, iic_receive, iic_stop, {}};
  return *bus;
}

// Take the bus for a transaction.
void i2c_transaction_begin(const I2cDevice& device) { board_sync::lock_retrying(device.bus->lock); }

// Send bytes within a transaction.
uint32_t i2c_transaction_transmit(const I2cDevice& device, bool send_start, const uint8_t* bytes,
                                  uint32_t count, bool send_stop) {
  return device.bus->transmit(device, send_start, bytes, count, send_stop);
}

// Receive bytes within a transaction.
uint32_t i2c_transaction_receive(const I2cDevice& device, bool send_start, uint8_t* buffer,
                                 uint32_t count, bool send_nak, bool send_stop) {
  return device.bus->receive(device, send_start, buffer, count, send_nak, send_stop);
}

// Generate a STOP within a transaction.
void i2c_transaction_stop(const I2cDevice& device) { device.bus->stop(device); }

// Give the bus back.
void i2c_transaction_end(const I2cDevice& device) { device.bus->lock.unlock(); }

// One whole write transaction.
uint32_t i2c_transmit(const I2cDevice& device, const uint8_t* bytes, uint32_t count) {
  i2c_transaction_begin(device);
  const uint32_t sent = i2c_transaction_transmit(device, true, bytes, count, true);
  i2c_transaction_end(device);
  return sent;
}
