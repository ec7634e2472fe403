// sim/SocBus.h - the SoC's register bus: dispatches the firmware's 32-bit
// register accesses by address to the model that owns the window.
//
// An access that no window claims, or that hits a window where no register
// sits, or that is not on a 4-byte boundary, is reported as a fault (a test
// failure) and a read then returns 0.
//
// Context: any thread (drivers, ISRs, DSRs). The board's lock is held
// around each access, so the models see one access at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/registers.h"
#include "sim/FaultReporter.h"
#include "sim/RegisterModel.h"

namespace sim {

class SocBus : public plat::RegisterBus {
 public:
  SocBus(std::recursive_mutex& lock, FaultReporter& faults);

  // Claim the window [base, base + model.window_bytes()) for a model.
  void map(uint32_t base, RegisterModel& model);

  uint32_t read32(uint32_t address) override;
  void write32(uint32_t address, uint32_t value) override;

  // Test back door by board address (see RegisterModel::peek/poke).
  uint32_t peek(uint32_t address);
  void poke(uint32_t address, uint32_t value);

  // Number of accesses served (reads and writes).
  uint64_t access_count() const;

  // Called after every access, outside the lock (the board carries out the
  // power actions that an access caused). Set once, before accesses begin.
  void set_after_access(std::function<void()> after) { m_after = std::move(after); }

 private:
  struct Window {
    uint32_t base;
    RegisterModel* model;
  };
  const Window* window_of(uint32_t address) const;

  std::recursive_mutex& m_lock;
  FaultReporter& m_faults;
  std::vector<Window> m_windows;
  std::function<void()> m_after;
  uint64_t m_accesses = 0;
};

}  // namespace sim
