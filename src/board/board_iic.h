// board_iic.h - the S3C2410 IIC controller as the master of the board's I2C
// bus: the bus functions of the I2C framework (board_i2c.h).
//
// Before each transfer the driver programs the bus clock for the device's
// clock period (only when it differs from the last one programmed) and
// drives the branch-select line (GPE8) from the device's flags. A START on a
// bus that reads busy, or with an interrupt still pending, first frees the
// bus: serial output off, STOP, a bounded wait for the bus to go idle. Every
// wait for the controller lasts at most kIicWaitTicks. A transfer reports how
// many bytes went through; a device that does not acknowledge its address
// gives 0.
//
// Context: any thread inside an I2C transaction; the ISR and DSR run in the
// kernel's interrupt delivery (vector 27) and only wake the waiting thread.
// Depends on: platform/kernel.h, platform/registers.h, board_gpio.h.
// Limits: 7-bit addresses; master modes only; clock computed for a 50 MHz PCLK.
#pragma once

#include <cstdint>

#include "board/BoardOptions.h"
#include "board/board_i2c.h"
#include "platform/kernel.h"

constexpr plat::tick_t kIicWaitTicks = NV_BOARD_IIC_WAIT_TICKS;  // BoardOptions.h

// The controller's clock for one device: source (PCLK/512 or PCLK/16) and the
// 4-bit prescaler of IICCON.
struct IicClock {
  bool pclk512;
  uint32_t prescaler;
};

// The clock set-up for a device clock period in ns: the slower source up to
// 195311 Hz, the faster one above; the prescaler is base / f rounded to the
// nearest, minus one, at most 15. A period above 10^9 ns (below 1 Hz) gets the
// slowest clock. False for a period of 0, which names no clock.
bool iic_clock_for_period(uint32_t period_ns, IicClock* clock);

// Bus functions (see I2cBus).
void iic_init(I2cBus& bus);
uint32_t iic_transmit(const I2cDevice& device, bool send_start, const uint8_t* bytes,
                      uint32_t count, bool send_stop);
uint32_t iic_receive(const I2cDevice& device, bool send_start, uint8_t* buffer, uint32_t count,
                     bool send_nak, bool send_stop);
void iic_stop(const I2cDevice& device);
