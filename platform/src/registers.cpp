// platform/src/registers.cpp - dispatch of the board's register accesses to
// the register bus that the simulated board installs.
//
// Context: any thread, including ISRs and DSRs. The installed bus is one
// atomic pointer; each access is one call into it, and the bus serialises
// its models itself.
//
// Depends on: nothing but the C++ library; the bus (sim/) is installed at
// run time through set_register_bus.
//
// Limits: the bus object must outlive every access made while it is
// installed (remove it only when no driver runs). An access without a bus is
// a fault of the set-up: it is reported on stderr with the address and the
// process aborts, rather than returning a made-up value.

#include "platform/registers.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace plat {
namespace {

std::atomic<RegisterBus*> g_bus{nullptr};

[[noreturn]] void no_bus(const char* what, uint32_t address) {
  std::fprintf(stderr, "registers: %s of 0x%08" PRIX32 " without a register bus\n", what, address);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// Install the bus that receives every access (nullptr removes it).
void set_register_bus(RegisterBus* bus) { g_bus.store(bus, std::memory_order_release); }

// Read one 32-bit register.
uint32_t reg_read32(uint32_t address) {
  RegisterBus* bus = g_bus.load(std::memory_order_acquire);
  if (bus == nullptr) no_bus("read", address);
  return bus->read32(address);
}

// Write one 32-bit register.
void reg_write32(uint32_t address, uint32_t value) {
  RegisterBus* bus = g_bus.load(std::memory_order_acquire);
  if (bus == nullptr) no_bus("write", address);
  bus->write32(address, value);
}

}  // namespace plat
