// CPeripheralLinkRequests.h - the device link of the firmware: the link
// requests that the peripheral objects send to one device, carried by the
// peripheral controller's requests over the I2C message channel
// (PeripheralLinkCommands.h).
//
// PeripheralDeviceLinkOverI2c() is the one instance; start-up installs it
// with InstallPeripheralDeviceLink before the peripherals start.
//
// Context: any thread; each request holds the link mutex for its run.
// Depends on: CPeripheralDeviceLink.h, PeripheralLinkCommands.h.
#pragma once

#include "peripherals/CPeripheralDeviceLink.h"

namespace NV3318 {

class CPeripheralLinkRequests final : public CPeripheralDeviceLink {
 public:
  int SelectPath(const CNV3318Channel& path, uint16_t identifier, uint32_t serial) override;
  int SendDeviceCommand(const CNV3318Channel& path, uint16_t identifier, uint32_t serial,
                        uint8_t code, const std::vector<uint8_t>& data,
                        uint32_t& resultCode) override;
  int QueryDevice(const CNV3318Channel& path, uint16_t identifier, uint32_t serial, uint8_t code,
                  std::vector<uint8_t>& reply, uint32_t& resultCode) override;
  int ReadPortInfo(uint16_t& value, uint8_t& port) override;
  void SetKeepPolling(bool keepPolling) override;
};

// The firmware's device link (built on first use, never destroyed).
CPeripheralDeviceLink& PeripheralDeviceLinkOverI2c();

}  // namespace NV3318
