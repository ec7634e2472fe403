// CNV3318RealPeripheral.h - the identity of a physical device on the input
// (a pulsed probe, a pulsed camera or a multiplexer; a camera head has none
// of its own), and the device commands that the device classes send it.
//
// Identity, as the topology reported it: presence word, device type, device
// identifier, serial number (its low 24 bits address the device on the
// link) and capability word (bit 0: a Hall sensor; bit 1: the Hall sensor's
// newer interface). `Init` adds the interface version (device command 0x0B)
// and the two identity strings.
//
// Device command conventions: a command fails when the link request fails
// or the device's result code is not 0. A failed query gives 48; a failed
// send gives the failure code its caller names (48 for memory and Hall
// commands, 11 for sample timing, head table and head selection).
//
// Context: as CNV3318Peripheral. The initialised flag is atomic (read by any
// thread); the strings and numbers change only in Init, under the
// peripherals' lock.
// Depends on: CNV3318Channel.h, CPeripheralDeviceLink.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "peripherals/CNV3318Channel.h"

namespace NV3318 {

// The identity of a device as the topology record gives it.
struct sDeviceIdentity {
  uint16_t presence = 0;
  uint32_t deviceType = 0;
  uint16_t deviceId = 0;
  uint32_t serialNumber = 0;
  uint32_t capability = 0;
};

class CNV3318RealPeripheral {
 public:
  static constexpr uint32_t kCapabilityHall = 0x1;
  static constexpr uint32_t kCapabilityHallNewer = 0x2;

  explicit CNV3318RealPeripheral(const sDeviceIdentity& identity) : m_identity(identity) {}
  virtual ~CNV3318RealPeripheral() = default;
  CNV3318RealPeripheral(const CNV3318RealPeripheral&) = delete;
  CNV3318RealPeripheral& operator=(const CNV3318RealPeripheral&) = delete;

  const sDeviceIdentity& GetIdentity() const { return m_identity; }
  uint16_t GetInterfaceVersion() const { return m_interfaceVersion; }
  std::string GetFirstIdentityString() const { return m_firstIdentity; }

 protected:
  // A device query; 0 with the reply data, or 48.
  int QueryCommand(const CNV3318Channel& devicePath, uint8_t code,
                   std::vector<uint8_t>& reply) const;
  // A device command; 0, or `failure` when it fails.
  int SendCommand(const CNV3318Channel& devicePath, uint8_t code, const std::vector<uint8_t>& data,
                  int failure) const;
  // Query 0x0B and keep the interface version: 0 or 48.
  int ReadInterfaceVersion(const CNV3318Channel& devicePath);
  // Query 0x02 and keep the identity strings: 0 or 48.
  int ReadIdentityStrings(const CNV3318Channel& devicePath);
  // Keep identity strings decoded from `bytes`: false when they are short.
  bool StoreIdentityStrings(const uint8_t* bytes, size_t size);

  sDeviceIdentity m_identity;
  std::atomic<bool> m_initialised{false};
  uint16_t m_interfaceVersion = 0;
  std::string m_firstIdentity = "-";
  std::string m_name = "-";
};

}  // namespace NV3318
