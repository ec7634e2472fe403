// OSStatus.h - the small status values of the engine's OS layer.
//
// Every OS-layer operation that can fail reports through a status word passed
// by pointer. The OS layer has its own five values; callers translate them
// into engine status codes (MxDeviceStatus.h) where they pass them on.
//
// Context: any thread. Depends on: nothing.
#pragma once

#include <cstdint>

inline constexpr uint32_t kOSStatusSuccess = 0;
inline constexpr uint32_t kOSStatusNoResources = 5;  // resources exhausted (memory, handles)
inline constexpr uint32_t kOSStatusTimeout = 6;      // a wait ended without the object
inline constexpr uint32_t kOSStatusSocketError = 7;  // a socket call failed
inline constexpr uint32_t kOSStatusFailed = 8;       // operation failed or not supported

// Wait time meaning "no limit" for every millisecond time-out of the layer.
inline constexpr uint32_t kOSWaitForever = 0xFFFFFFFFu;
