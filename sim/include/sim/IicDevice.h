// sim/IicDevice.h - what a device on a simulated I2C branch implements: the
// bus conditions and bytes it sees, at byte level.
//
// Follows the transaction shape of the I2C bus (UM10204 §3.1): a START (or
// repeated START) that every device on the branch sees, an address byte
// that only the addressed device answers, data bytes each followed by an
// acknowledge bit, and a STOP that every device on the branch sees.
//
// Context: called by the IIC controller model with the board's lock held;
// must not block nor call back into the board.
#pragma once

#include <cstdint>

namespace sim {

class IicDevice {
 public:
  virtual ~IicDevice() = default;

  // A START or repeated START on the branch.
  virtual void on_start() {}
  // The device's own address with the R/W bit; true to acknowledge.
  virtual bool on_address(bool read) = 0;
  // A byte the master writes to the addressed device; true to acknowledge.
  virtual bool on_write(uint8_t byte) = 0;
  // The next byte the addressed device sends to the master.
  virtual uint8_t on_read() = 0;
  // Whether the master acknowledged the byte just sent.
  virtual void on_master_ack(bool ack) { (void)ack; }
  // A STOP on the branch.
  virtual void on_stop() {}
  // Fastest bus clock the device follows; above it, it does not recognise
  // its address.
  virtual uint32_t max_clock_hz() const { return 400000; }
};

}  // namespace sim
