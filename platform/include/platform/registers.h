// platform/registers.h - access to the board's memory-mapped registers.
//
// Board drivers touch hardware only through these accessors, with addresses
// from the board's register map header. On the target they are volatile
// 32-bit loads and stores (the SoC's byte-wide registers sit in the low
// byte of a 32-bit word); here every access is dispatched to the register
// bus that the simulated board installs (sim/), which maps address windows
// to device models. An access that no window claims is a fault of the
// driver or of the model: the bus reports it (a test fails) instead of
// returning a made-up value.
//
// Threads: any. Each access is one call into the bus; a driver that needs a
// sequence of accesses to be atomic takes its own lock around them.
#pragma once

#include <cstdint>

namespace plat {

// What the simulated board implements to receive register accesses.
class RegisterBus {
 public:
  virtual ~RegisterBus() = default;
  virtual uint32_t read32(uint32_t address) = 0;
  virtual void write32(uint32_t address, uint32_t value) = 0;
};

// Install the bus (nullptr removes it). Accesses without a bus abort with a
// message naming the address.
void set_register_bus(RegisterBus* bus);

uint32_t reg_read32(uint32_t address);
void reg_write32(uint32_t address, uint32_t value);

}  // namespace plat
