// CNV3318Multiplexer.h - a multiplexer on the measurement input: routes the
// input to one of its channels. It has the peripheral's slots only (no
// measuring slots); its memory is not reachable (48).
//
// Init: device command 0x0B (interface version) and 0x02 (identity
// strings), once; 0 or 48.
//
// Context: as CNV3318Peripheral.
// Depends on: CNV3318Peripheral.h, CNV3318RealPeripheral.h.
#pragma once

#include "peripherals/CNV3318Peripheral.h"
#include "peripherals/CNV3318RealPeripheral.h"

namespace NV3318 {

class CNV3318Multiplexer : public CNV3318Peripheral, public CNV3318RealPeripheral {
 public:
  CNV3318Multiplexer(const CNV3318Channel& path, const sDeviceIdentity& identity,
                     uint8_t channelCount)
      : CNV3318Peripheral(path), CNV3318RealPeripheral(identity), m_channelCount(channelCount) {}

  uint32_t GetDeviceType() const override { return m_identity.deviceType; }
  uint16_t GetDeviceId() const override { return m_identity.deviceId; }
  uint32_t GetSerialNumber() const override { return m_identity.serialNumber; }
  std::string GetName() const override { return m_name; }
  bool IsInitialised() const override { return m_initialised.load(); }
  int Init() override;
  bool IsMeasuring() const override { return false; }
  uint8_t GetChildCount() const override { return m_channelCount; }
  int ReadMemory(std::vector<uint8_t>& memory) override;
  int WriteMemory(const std::vector<uint8_t>& memory) override;
  using CNV3318Peripheral::ReadMemory;
  using CNV3318Peripheral::WriteMemory;

 private:
  uint8_t m_channelCount;
};

}  // namespace NV3318
