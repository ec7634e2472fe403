// CUsbDevice.cpp - USBTMC-USB488 public device: settings record, descriptor
// string rules and enabling.
//
// Context: application threads. Depends on: C4882Device, MxDeviceStatus.
#include "engine/core/CUsbDevice.h"

#include <cstring>

#include "engine/core/MxDeviceStatus.h"

namespace {

size_t BoundedLength(const char* text, size_t limit) {
  size_t length = 0;
  while (length < limit && text[length] != '\0') ++length;
  return length;
}

// A descriptor string: printable ASCII without * " : / \ ?, no blank at either end,
// `minimum` to `maximum` characters.
bool IsAcceptableString(const char* text, size_t minimum, size_t maximum) {
  // Counting to one past the maximum is enough to tell that a text is too long: with a maximum of
  // 63, a text of 64 or more characters counts as 64 and is refused.
  const size_t length = BoundedLength(text, maximum + 1);
  if (length < minimum || length > maximum) return false;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7E) return false;
    if (c == '*' || c == '"' || c == ':' || c == '/' || c == '\\' || c == '?') return false;
  }
  // The length check matters when the minimum is 0: for an empty text, length - 1 would wrap
  // around and index outside it.
  if (length > 0 && (text[0] == ' ' || text[length - 1] == ' ')) return false;
  return true;
}

}  // namespace

void CUsbDevice::SDeviceSettings::UpdateComplete() {
  // Recomputed from all flags on each call. In a new record only vendor, product and release start
  // at 0, so it becomes complete once SetId has accepted these three.
  complete = 1;
  for (uint8_t v : valid) {
    if (v == 0) complete = 0;
  }
}

void CUsbDevice::SDeviceSettings::SetId(uint32_t field, uint32_t value, uint32_t* status) {
  if (*status == 0) {
    // The value arrives in 32 bits, so 0x10000 is refused here instead of being cut to 0 by the
    // cast below.
    if (field > 2 || value > 0xFFFF) {
      *status = kMxSettingsFieldRefused;
    } else {
      // The order must match kVendor, kProduct, kRelease, because the flag index is kVendor +
      // field: field 2 writes deviceRelease and marks kRelease.
      uint16_t* ids[3] = {&vendorId, &productId, &deviceRelease};
      *ids[field] = static_cast<uint16_t>(value);
      valid[kVendor + field] = 1;
      given[kVendor + field] = 1;
    }
  }
  UpdateComplete();
}

void CUsbDevice::SDeviceSettings::SetByte(uint32_t field, uint32_t value, uint32_t* status) {
  if (*status == 0) {
    // Power counts in 2 mA units, so the limit of 250 is 500 mA. Configuration value 0 is refused
    // because USB uses it for the unconfigured state.
    const bool ok = (field == 0 && value >= 1 && value <= 255) || (field == 1 && value <= 250) ||
                    (field == 2 && value <= 255);
    if (!ok) {
      *status = kMxSettingsFieldRefused;
    } else {
      uint8_t* bytes[3] = {&configurationValue, &maxPower, &interfaceNumber};
      *bytes[field] = static_cast<uint8_t>(value);
      valid[kConfigurationValue + field] = 1;
      given[kConfigurationValue + field] = 1;
    }
  }
  UpdateComplete();
}

void CUsbDevice::SDeviceSettings::SetFlag(uint32_t field, uint8_t value, uint32_t* status) {
  if (*status == 0) {
    if (field > 1) {
      *status = kMxSettingsFieldRefused;
    } else {
      // The value is stored as given, not reduced to 0 or 1; Enable passes only those two.
      uint8_t* flags[2] = {&selfPowered, &enableAtOpen};
      *flags[field] = value;
      valid[kSelfPowered + field] = 1;
      given[kSelfPowered + field] = 1;
    }
  }
  UpdateComplete();
}

void CUsbDevice::SDeviceSettings::SetString(uint32_t field, const char* text, uint32_t* status) {
  if (*status == 0) {
    if (text == nullptr) {
      *status = kMxBufferInvalid;
    } else {
      // A count of 127 means too long, so at most 126 characters are stored and the last byte of
      // the field remains zero.
      const size_t length = BoundedLength(text, kStringField);
      if (field > 4 || length >= kStringField) {
        *status = kMxSettingsFieldRefused;
      } else {
        char* targets[5] = {manufacturer, product, serialNumber, configuration, interfaceString};
        // The flags need their own table because the enum order differs from the field order:
        // kManufacturer + 2 would mark kConfigurationString instead of kSerialNumber.
        const eValid flags[5] = {kManufacturer, kProductString, kSerialNumber, kConfigurationString,
                                 kInterfaceString};
        std::memset(targets[field], 0, kStringField);
        std::memcpy(targets[field], text, length);
        valid[flags[field]] = 1;
        given[flags[field]] = 1;
      }
    }
  }
  UpdateComplete();
}

uint32_t CUsbDevice::Enable(uint16_t vendorId, uint16_t productId, uint16_t release,
                            const char* manufacturer, const char* product, const char* serialNumber,
                            const char* configuration, const char* interfaceString,
                            uint8_t maxPower, bool selfPowered, uint32_t interfaceNumber,
                            bool asynchronous) {
  SDeviceSettings settings;
  uint32_t status = 0;
  // Each setter leaves the record's values alone once status is nonzero, so one check after the
  // three calls reports the first failure.
  settings.SetId(0, vendorId, &status);
  settings.SetId(1, productId, &status);
  settings.SetId(2, release, &status);
  if (status != 0) return MxDeviceTranslateStatus(status);
  const char* required[3] = {manufacturer, product, serialNumber};
  for (const char* text : required) {
    // SetString checks only for null and length, so the character rules and the limit of 63 must
    // be enforced here, before anything is stored.
    if (text == nullptr || !IsAcceptableString(text, 1, 63)) return kMxSettingsInvalid;
  }
  const char* optional[2] = {configuration, interfaceString};
  for (const char* text : optional) {
    if (text != nullptr && !IsAcceptableString(text, 0, 126)) return kMxSettingsInvalid;
  }
  settings.SetString(0, manufacturer, &status);
  settings.SetString(1, product, &status);
  settings.SetString(2, serialNumber, &status);
  // A null optional string must skip the call, since SetString would report kMxBufferInvalid; its
  // field then stays empty with given at 0.
  if (configuration != nullptr) settings.SetString(3, configuration, &status);
  if (interfaceString != nullptr) settings.SetString(4, interfaceString, &status);
  if (status != 0) return MxDeviceTranslateStatus(status);
  // A maxPower of 251 to 255 fits the parameter but fails here. The record's own interfaceNumber
  // keeps its default 0; the parameter of that name goes only to C4882Device::Enable.
  settings.SetByte(1, maxPower, &status);
  settings.SetFlag(0, selfPowered ? 1 : 0, &status);
  if (status != 0) return MxDeviceTranslateStatus(status);
  if (settings.complete == 0) return kMxSettingsInvalid;
  SMxPluginDescriptor descriptor;
  descriptor.reserved = 0;
  descriptor.pluginId = kMxPluginUsb;
  std::memcpy(descriptor.name, "NiDUsb", 6);
  return C4882Device::Enable(&descriptor, interfaceNumber, &settings, asynchronous);
}
