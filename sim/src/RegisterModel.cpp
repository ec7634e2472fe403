// sim/src/RegisterModel.cpp - access rules, reset and back door of the
// register-mapped models.
//
// Context: called with the board's lock held.

#include "sim/RegisterModel.h"

namespace sim {

RegisterModel::RegisterModel(const char* name, uint32_t window_bytes,
                             std::span<const RegisterDef> table, FaultReporter& faults)
    : m_faults(faults),
      m_name(name),
      m_windowBytes(window_bytes),
      m_table(table),
      m_values(table.size()) {
  for (size_t i = 0; i < m_table.size(); ++i) m_values[i] = m_table[i].reset & m_table[i].mask;
}

// The table row of a register, or nullptr.
const RegisterDef* RegisterModel::find(uint32_t offset) const {
  for (const RegisterDef& reg : m_table) {
    if (reg.offset == offset) return &reg;
  }
  return nullptr;
}

uint32_t& RegisterModel::stored(uint32_t offset) {
  const RegisterDef* reg = find(offset);
  return m_values[static_cast<size_t>(reg - m_table.data())];
}

uint32_t RegisterModel::stored(uint32_t offset) const {
  const RegisterDef* reg = find(offset);
  return m_values[static_cast<size_t>(reg - m_table.data())];
}

// One read from the bus, after the register's access rule.
bool RegisterModel::bus_read(uint32_t offset, uint32_t& value) {
  const RegisterDef* reg = find(offset);
  if (reg == nullptr) return false;
  if (reg->access == Access::kWritePort) {
    m_faults.report("%s: read of write-only %s", m_name, reg->name);
    value = 0;
    return true;
  }
  value = on_read(*reg, stored(offset)) & reg->mask;
  return true;
}

// One write from the bus, after the register's access rule.
bool RegisterModel::bus_write(uint32_t offset, uint32_t value) {
  const RegisterDef* reg = find(offset);
  if (reg == nullptr) return false;
  uint32_t& slot = stored(offset);
  const uint32_t before = slot;
  switch (reg->access) {
    case Access::kReadWrite:
    case Access::kWritePort:
      slot = value & reg->mask;
      break;
    case Access::kWriteOneToClear:
      slot &= ~(value & reg->mask);
      break;
    case Access::kReadOnly:
      return true;  // the hardware ignores it
    case Access::kStrobe:
      break;
    case Access::kReadPort:
      m_faults.report("%s: write of read-only %s", m_name, reg->name);
      return true;
  }
  on_write(*reg, before, value);
  return true;
}

// Stored value of a register, without side effects.
uint32_t RegisterModel::peek(uint32_t offset) const {
  if (find(offset) == nullptr) {
    m_faults.report("%s: back-door read of offset 0x%X, no register", m_name, offset);
    return 0;
  }
  return stored(offset);
}

// Store a value behind the model's back, then let derived lines follow.
void RegisterModel::poke(uint32_t offset, uint32_t value) {
  const RegisterDef* reg = find(offset);
  if (reg == nullptr) {
    m_faults.report("%s: back-door write of offset 0x%X, no register", m_name, offset);
    return;
  }
  stored(offset) = value & reg->mask;
  refresh();
}

// Reset values, then the model's own reset.
void RegisterModel::reset() {
  for (size_t i = 0; i < m_table.size(); ++i) m_values[i] = m_table[i].reset & m_table[i].mask;
  on_reset();
}

}  // namespace sim
