// CTcpIpDevice.h - public device class of the VXI-11 transport and its bus
// settings record.
//
// Context: application threads. Depends on: C4882Device, MxDeviceStatus.
// Limits: a device name is 1 to 15 characters.
#pragma once

#include <cstdint>

#include "engine/core/C4882Device.h"

class CTcpIpDevice : public virtual C4882Device {
 public:
  // Bus settings record of the VXI-11 interface (24 bytes).
  struct SDeviceSettings {
    uint32_t recordSize = 24;
    uint8_t complete = 1;
    char deviceName[16] = {};
    uint8_t nameValid = 1;
    uint8_t nameGiven = 0;

    // Field 0: the device name (1 to 15 characters): null kMxBufferInvalid, other
    // lengths or fields kMxSettingsFieldRefused.
    void SetDeviceName(uint32_t field, const char* name, uint32_t* status);
    void UpdateComplete() { complete = nameValid != 0 ? 1 : 0; }
  };

  // Enables the device as VXI-11 device `interfaceNumber`, named `deviceName` when given.
  uint32_t Enable(uint32_t interfaceNumber, const char* deviceName, bool asynchronous);
};

static_assert(sizeof(CTcpIpDevice::SDeviceSettings) == 24, "the TCP/IP record is 24 bytes");
