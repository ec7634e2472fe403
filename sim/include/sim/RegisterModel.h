// sim/RegisterModel.h - the common part of every register-mapped device
// model: the register table (offset, name, reset value, access rule, bits
// that exist), the storage, the one place where the access rules are
// applied, and the test-only back door.
//
// Access rules:
//   kReadWrite        read: stored value; write: the existing bits are replaced
//   kReadOnly         read: stored (or computed) value; writes are ignored, as
//                     the hardware ignores them
//   kWriteOneToClear  read: stored value; write: every 1 clears that bit
//   kStrobe           write: no storage, the model acts on the value
//                     (on_write); read: stored value
//   kWritePort        write-only access port: stored, then the model acts; a
//                     read is a fault (the board decodes no read there)
//   kReadPort         read-only access port: the model computes the value; a
//                     write is a fault
// Bits outside a register's mask read as 0 and ignore writes.
//
// Context: the board's lock is held around every call (SocBus takes it);
// a model used alone in a test is used from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sim/FaultReporter.h"

namespace sim {

enum class Access : uint8_t {
  kReadWrite,
  kReadOnly,
  kWriteOneToClear,
  kStrobe,
  kWritePort,
  kReadPort,
};

struct RegisterDef {
  uint32_t offset;  // from the window's base, a multiple of 4
  const char* name;
  uint32_t reset;
  Access access;
  uint32_t mask;  // bits that exist
};

class RegisterModel {
 public:
  RegisterModel(const char* name, uint32_t window_bytes, std::span<const RegisterDef> table,
                FaultReporter& faults);
  virtual ~RegisterModel() = default;
  RegisterModel(const RegisterModel&) = delete;
  RegisterModel& operator=(const RegisterModel&) = delete;

  const char* name() const { return m_name; }
  uint32_t window_bytes() const { return m_windowBytes; }
  std::span<const RegisterDef> registers() const { return m_table; }

  // Bus side: one 32-bit access at an offset of the window. False when no
  // register sits there (the bus reports that as an unmapped access).
  bool bus_read(uint32_t offset, uint32_t& value);
  bool bus_write(uint32_t offset, uint32_t value);

  // Called by the bus before every access to any window, so that a model
  // can finish work it left pending until the next access (IIC).
  virtual void before_access(uint32_t address, bool write) {
    (void)address;
    (void)write;
  }

  // Test back door: the stored value (no side effects), and a raw store
  // followed by refresh() so that derived lines follow. A missing register
  // is a fault.
  uint32_t peek(uint32_t offset) const;
  void poke(uint32_t offset, uint32_t value);

  // Every register to its reset value, then on_reset().
  void reset();

  const RegisterDef* find(uint32_t offset) const;

 protected:
  // Stored value of a register of the table.
  uint32_t& stored(uint32_t offset);
  uint32_t stored(uint32_t offset) const;

  // The value a read returns (default: the stored value).
  virtual uint32_t on_read(const RegisterDef& reg, uint32_t value) {
    (void)reg;
    return value;
  }
  // After a write has been applied: `before` is the stored value before it,
  // `written` the value the bus carried.
  virtual void on_write(const RegisterDef& reg, uint32_t before, uint32_t written) {
    (void)reg;
    (void)before;
    (void)written;
  }
  virtual void on_reset() {}
  virtual void refresh() {}

  FaultReporter& m_faults;

 private:
  const char* m_name;
  uint32_t m_windowBytes;
  std::span<const RegisterDef> m_table;
  std::vector<uint32_t> m_values;  // one per table row
};

}  // namespace sim
