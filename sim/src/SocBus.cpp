// sim/src/SocBus.cpp - address decoding of the SoC's register bus.
//
// Context: any thread; takes the board's lock around each access.

#include "sim/SocBus.h"

#include <cinttypes>

namespace sim {

SocBus::SocBus(std::recursive_mutex& lock, FaultReporter& faults)
    : m_lock(lock), m_faults(faults) {}

// Claim a window for a model.
void SocBus::map(uint32_t base, RegisterModel& model) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_windows.push_back(Window{base, &model});
}

const SocBus::Window* SocBus::window_of(uint32_t address) const {
  for (const Window& w : m_windows) {
    if (address >= w.base && address - w.base < w.model->window_bytes()) return &w;
  }
  return nullptr;
}

// One 32-bit read by the firmware.
uint32_t SocBus::read32(uint32_t address) {
  uint32_t value = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    ++m_accesses;
    for (const Window& w : m_windows) w.model->before_access(address, false);
    const Window* w = window_of(address);
    if (address % 4 != 0) {
      m_faults.report("unaligned register read at 0x%08" PRIX32, address);
    } else if (w == nullptr || !w->model->bus_read(address - w->base, value)) {
      m_faults.report("unmapped register read at 0x%08" PRIX32, address);
      value = 0;
    }
  }
  if (m_after) m_after();
  return value;
}

// One 32-bit write by the firmware.
void SocBus::write32(uint32_t address, uint32_t value) {
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    ++m_accesses;
    for (const Window& w : m_windows) w.model->before_access(address, true);
    const Window* w = window_of(address);
    if (address % 4 != 0) {
      m_faults.report("unaligned register write of 0x%08" PRIX32 " at 0x%08" PRIX32, value,
                      address);
    } else if (w == nullptr || !w->model->bus_write(address - w->base, value)) {
      m_faults.report("unmapped register write of 0x%08" PRIX32 " at 0x%08" PRIX32, value, address);
    }
  }
  if (m_after) m_after();
}

// Stored value of the register at a board address, without side effects.
uint32_t SocBus::peek(uint32_t address) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  const Window* w = window_of(address);
  if (w == nullptr) {
    m_faults.report("back-door read of unmapped 0x%08" PRIX32, address);
    return 0;
  }
  return w->model->peek(address - w->base);
}

// Store a value at a board address behind the models' backs.
void SocBus::poke(uint32_t address, uint32_t value) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  const Window* w = window_of(address);
  if (w == nullptr) {
    m_faults.report("back-door write of unmapped 0x%08" PRIX32, address);
    return;
  }
  w->model->poke(address - w->base, value);
}

// Accesses served so far.
uint64_t SocBus::access_count() const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_accesses;
}

}  // namespace sim
