// sim/IicBranch.h - one branch of the board's I2C bus: the devices plugged
// into it by 7-bit address. The board's branch-select line connects one
// branch at a time to the SoC's IIC controller.
//
// Branch 0 carries the on-board EEPROM and temperature sensor; branch 1 is
// the slot interface where the peripheral controllers plug in.
//
// Context: the board's lock is held around every call.
#pragma once

#include <cstdint>
#include <map>

#include "sim/IicDevice.h"

namespace sim {

class IicBranch {
 public:
  explicit IicBranch(const char* name) : m_name(name) {}

  // Plug a device in at a 7-bit address (replacing what was there), or
  // pull it out.
  void attach(uint8_t address, IicDevice& device) { m_devices[address & 0x7F] = &device; }
  void detach(uint8_t address) { m_devices.erase(address & 0x7F); }

  // The device at an address, or nullptr.
  IicDevice* device_at(uint8_t address) const;

  // Bus conditions that every device on the branch sees.
  void start();
  void stop();

  const char* name() const { return m_name; }

 private:
  const char* m_name;
  std::map<uint8_t, IicDevice*> m_devices;
};

}  // namespace sim
