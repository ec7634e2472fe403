// Vxi11DeviceStatus.h - the engine status codes that the device side of the
// VXI-11 transport raises (the link table, the interfaces and their lock,
// operation queue, gate and I/O event), with the VXI-11 error each stands for.
//
// All are internal engine codes (kMxStatusBase plus an index, MxDeviceStatus.h);
// the core channel maps them onto the error field of its replies (VXI-11
// standard, B.5: error codes). Codes that MxDeviceStatus.h names already
// are used under those names (kMxInterfaceNotOpen, kMxNoDevice,
// kMxDeviceAlreadyAttached, kMxSettingsInvalid, kMxNoMemory, kMxDriverFault;
// kMxInterfaceInitFault, an interface that could not build its queues and
// gate, stands for VXI-11 error 3, device not accessible; and
// kMxPluginIncompatible, a plug-in descriptor of an unsupported version).
//
// Context: compile time only. Depends on: nothing.
#pragma once

#include <cstdint>

// The device is locked by another link (VXI-11: 11).
inline constexpr uint32_t kVxi11DeviceLocked = 0x54315;
// device_unlock on a link that holds no lock (VXI-11: 12).
inline constexpr uint32_t kVxi11NoLockHeld = 0x54316;
// The I/O time-out ran out before the transfer was complete (VXI-11: 15).
inline constexpr uint32_t kVxi11IoTimeout = 0x54324;
// A parameter out of range, e.g. a service-request handle over 40 bytes (VXI-11: 5).
inline constexpr uint32_t kVxi11ParameterError = 0x5434F;
// A link id that is not in the table or belongs to another connection (VXI-11: 4).
inline constexpr uint32_t kVxi11InvalidLink = 0x54390;
// The connection has no interrupt channel (VXI-11: 6).
inline constexpr uint32_t kVxi11NoChannel = 0x54391;
// Trigger, remote or local while the application has not allowed it (VXI-11: 8).
inline constexpr uint32_t kVxi11NotSupported = 0x54395;
// A wait ended by device_abort or by the interface closing (VXI-11: 23).
inline constexpr uint32_t kVxi11Aborted = 0x54396;
