// sim/src/IicBranch.cpp - devices of one I2C branch by address.
//
// Context: called with the board's lock held.

#include "sim/IicBranch.h"

namespace sim {

// The device at a 7-bit address, or nullptr.
IicDevice* IicBranch::device_at(uint8_t address) const {
  const auto it = m_devices.find(address & 0x7F);
  return it == m_devices.end() ? nullptr : it->second;
}

// A START or repeated START: every device sees it.
void IicBranch::start() {
  for (auto& [address, device] : m_devices) device->on_start();
}

// A STOP: every device sees it.
void IicBranch::stop() {
  for (auto& [address, device] : m_devices) device->on_stop();
}

}  // namespace sim
