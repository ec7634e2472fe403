// board_gpio.h - read-modify-write of the S3C2410 I/O port registers.
//
// Several drivers share one port data register (GPEDAT carries the DSP reset,
// the bus-control lines of the host port and the NAND flash, and the I2C
// branch select), and they run in different threads. A change of one bit is
// a read, a modification and a write; done without a lock, two of them can
// interleave and the later write undoes the earlier change. Every
// modification of a port register therefore goes through gpio_modify, which
// makes it one step.
//
// Context: any thread, also with the scheduler locked; never an ISR.
// Depends on: platform/registers.h, platform/kernel.h (interrupt disable as
// the lock, as the board's own code would do).
#pragma once

#include <cstdint>

// Clear `clear_bits`, then set `set_bits`, in the port register at `address`,
// as one step.
void gpio_modify(uint32_t address, uint32_t clear_bits, uint32_t set_bits);

// True when any of `bits` reads 1 in the port register at `address`.
bool gpio_test(uint32_t address, uint32_t bits);
