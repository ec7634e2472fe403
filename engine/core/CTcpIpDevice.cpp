// CTcpIpDevice.cpp - VXI-11 public device: settings record and enabling.
//
// Context: application threads. Depends on: C4882Device, MxDeviceStatus.
#include "engine/core/CTcpIpDevice.h"

#include <cstring>

#include "engine/core/MxDeviceStatus.h"

namespace {
// Length of a text, counted up to `limit` (the count stops there).
size_t BoundedLength(const char* text, size_t limit) {
  size_t length = 0;
  while (length < limit && text[length] != '\0') ++length;
  return length;
}
}  // namespace

void CTcpIpDevice::SDeviceSettings::SetDeviceName(uint32_t field, const char* name,
                                                  uint32_t* status) {
  if (*status != 0) return;
  if (name == nullptr) {
    *status = kMxBufferInvalid;
  } else {
    // The count stops at 16, so a name without a terminator in its first 16 bytes is never read
    // further: it counts as 16 and is refused below, while "abc" gives 3.
    const size_t length = BoundedLength(name, sizeof deviceName);
    if (field != 0 || length == 0 || length >= sizeof deviceName) {
      *status = kMxSettingsFieldRefused;
    } else {
      // Zeroing all 16 bytes first removes the tail of a longer earlier name and, as length is at
      // most 15 here, leaves a terminator behind the new one.
      std::memset(deviceName, 0, sizeof deviceName);
      std::memcpy(deviceName, name, length);
      nameValid = 1;
      nameGiven = 1;
    }
  }
  UpdateComplete();
}

uint32_t CTcpIpDevice::Enable(uint32_t interfaceNumber, const char* deviceName, bool asynchronous) {
  SDeviceSettings settings;
  // Without a name the record keeps its defaults: nameValid is 1 and nameGiven 0, so it counts as
  // complete and the device is enabled with an empty name field.
  if (deviceName != nullptr) {
    uint32_t status = 0;
    settings.SetDeviceName(0, deviceName, &status);
    if (status != 0) return MxDeviceTranslateStatus(status);
  }
  if (settings.complete == 0) return kMxSettingsInvalid;
  SMxPluginDescriptor descriptor;
  descriptor.reserved = 1;
  descriptor.pluginId = kMxPluginVxi11;
  std::memcpy(descriptor.name, "NiDVxi11", 8);
  return C4882Device::Enable(&descriptor, interfaceNumber, &settings, asynchronous);
}
