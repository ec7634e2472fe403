// UsbStatus.h - engine status codes raised only by the USB device stack.
//
// They are internal codes of the engine (kMxStatusBase plus an index) and
// translate through MxDeviceStatusMap like every other: kMxUsbNotSupported
// to the public settings code (kMxSettingsInvalid), kMxUsbDescriptorAbsent
// to kMxUsbRequestRefused to the public USB plug-in error. The standard
// requests turn those four into a STALL of endpoint 0 (USB 2.0 §9.2.7)
// instead of passing them on.
//
// Context: any thread (constants). Depends on: engine/core/MxDeviceStatus.h.
#pragma once

#include <cstdint>

#include "engine/core/MxDeviceStatus.h"

// An endpoint that does not support the operation (packet size or interval
// of a kind that has none to set).
inline constexpr uint32_t kMxUsbNotSupported = 0x54372;
// A descriptor, configuration or string that does not exist, or a
// configuration whose interface numbering is not valid.
inline constexpr uint32_t kMxUsbDescriptorAbsent = 0x543A1;
// No active endpoint has the address a request names.
inline constexpr uint32_t kMxUsbEndpointNotFound = 0x543A2;
// The endpoint is halted by its interface class; the host may not clear it.
inline constexpr uint32_t kMxUsbEndpointHalted = 0x543A3;
// A standard request that fails its checks or is not supported.
inline constexpr uint32_t kMxUsbRequestRefused = 0x543A4;

// True for the codes a standard request answers with a STALL.
inline constexpr bool MxUsbIsRefusal(uint32_t status) {
  return status >= kMxUsbDescriptorAbsent && status <= kMxUsbRequestRefused;
}
