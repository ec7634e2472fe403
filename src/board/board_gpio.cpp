// board_gpio.cpp - read-modify-write of the I/O port registers (see
// board_gpio.h).
//
// Context: any thread; the modification runs with interrupts disabled.
// Depends on: platform/registers.h, platform/kernel.h.
#include "board/board_gpio.h"

#include "board/board_sync.h"
#include "platform/registers.h"

// Change bits of a port register as one step.
void gpio_modify(uint32_t address, uint32_t clear_bits, uint32_t set_bits) {
  board_sync::InterruptsOff off;
  const uint32_t value = plat::reg_read32(address);
  plat::reg_write32(address, (value & ~clear_bits) | set_bits);
}

// Read bits of a port register.
bool gpio_test(uint32_t address, uint32_t bits) { return (plat::reg_read32(address) & bits) != 0; }
