// CUsbDevice.h - public device class of the USBTMC-USB488 transport and its
// bus settings record (the identity of the USB device).
//
// Context: application threads. Depends on: C4882Device, MxDeviceStatus.
// Limits: descriptor strings are printable ASCII without * " : / \ ?; the
// manufacturer, product and serial number strings are 1 to 63 characters,
// the configuration and interface strings up to 126.
#pragma once

#include <cstdint>

#include "engine/core/C4882Device.h"

class CUsbDevice : public virtual C4882Device {
 public:
  static constexpr uint32_t kStringField = 127;

  // Bus settings record of the USB interface (680 bytes).
  struct SDeviceSettings {
    enum eValid {
      kVendor,
      kProduct,
      kRelease,
      kConfigurationValue,
      kMaxPower,
      kInterfaceNumber,
      kSelfPowered,
      kEnableAtOpen,
      kSerialNumber,
      kManufacturer,
      kProductString,
      kConfigurationString,
      kInterfaceString,
      kFieldCount
    };

    uint32_t recordSize = 680;
    uint8_t complete = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t deviceRelease = 0;
    uint8_t configurationValue = 1;
    uint8_t maxPower = 50;  // 2 mA units
    uint8_t interfaceNumber = 0;
    uint8_t selfPowered = 1;
    uint8_t enableAtOpen = 1;
    char serialNumber[kStringField] = {};
    char manufacturer[kStringField] = {};
    char product[kStringField] = {};
    char configuration[kStringField] = {};
    char interfaceString[kStringField] = {};
    uint8_t valid[kFieldCount] = {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    uint8_t given[kFieldCount] = {};

    // Field 0 vendor, 1 product, 2 release: above 0xFFFF or another field kMxSettingsFieldRefused.
    void SetId(uint32_t field, uint32_t value, uint32_t* status);
    // Field 0 configuration value 1-255, 1 maximum power 0-250, 2 interface number 0-255.
    void SetByte(uint32_t field, uint32_t value, uint32_t* status);
    // Field 0 self-powered, 1 enable at open.
    void SetFlag(uint32_t field, uint8_t value, uint32_t* status);
    // Field 0 manufacturer, 1 product, 2 serial number, 3 configuration, 4
    // interface: null kMxBufferInvalid; 127 characters or more, or another field,
    // kMxSettingsFieldRefused.
    void SetString(uint32_t field, const char* text, uint32_t* status);
    void UpdateComplete();
  };

  // Enables the device with its USB identity; strings may be null where optional.
  uint32_t Enable(uint16_t vendorId, uint16_t productId, uint16_t release, const char* manufacturer,
                  const char* product, const char* serialNumber, const char* configuration,
                  const char* interfaceString, uint8_t maxPower, bool selfPowered,
                  uint32_t interfaceNumber, bool asynchronous);
};

static_assert(sizeof(CUsbDevice::SDeviceSettings) == 680, "the USB record is 680 bytes");
