// MxDeviceStatus.h - engine status codes: the internal codes raised inside the
// engine and the 47 public codes with their texts, and the internal-to-public
// translation table MxDeviceStatusMap.
//
// Every engine operation takes a 32-bit status word by pointer, last among its
// arguments, and does nothing when the word is already non-zero, so that a
// chain of calls stops at the first failure. Internal codes are 0x54300 plus
// an 8-bit index; the public device classes translate them before returning.
//
// Context: any thread (constant tables). Depends on: nothing.
#pragma once

#include <array>
#include <cstdint>

// --- internal codes raised by the engine core and its plug-ins -------------
inline constexpr uint32_t kMxStatusBase = 0x54300;
inline constexpr uint32_t kMxNoInterface = 0x54300;           // no physical interface attached
inline constexpr uint32_t kMxInterfaceInitFault = 0x54301;    // an interface could not be set up
inline constexpr uint32_t kMxInterfaceNotOpen = 0x54303;      // the physical interface is not open
inline constexpr uint32_t kMxInterfaceAlreadyOpen = 0x54304;  // opening an open interface
inline constexpr uint32_t kMxHardwareInUse = 0x54306;         // the hardware is already in use
inline constexpr uint32_t kMxHardwareError = 0x5430F;         // the hardware failed
inline constexpr uint32_t kMxNoDevice = 0x54310;  // no device behind a handle / unknown object
inline constexpr uint32_t kMxDeviceAlreadyAttached = 0x54311;
inline constexpr uint32_t kMxSettingsInvalid = 0x54312;
inline constexpr uint32_t kMxDeviceAlreadyEnabled = 0x54317;
inline constexpr uint32_t kMxDeviceNotEnabled = 0x54318;
inline constexpr uint32_t kMxInputAlreadyInstalled = 0x54320;
inline constexpr uint32_t kMxNoInputInstalled = 0x54321;
inline constexpr uint32_t kMxNoResponseQueued = 0x54322;
inline constexpr uint32_t kMxResponseAlreadyQueued = 0x54323;
inline constexpr uint32_t kMxTransferAborted = 0x54325;  // an endpoint transfer was aborted
inline constexpr uint32_t kMxDeadlocked = 0x54330;
inline constexpr uint32_t kMxDeviceClearActive = 0x54331;
inline constexpr uint32_t kMxEndNotReceived = 0x54332;
inline constexpr uint32_t kMxMessageRequested = 0x54333;
inline constexpr uint32_t kMxNewMessageNotReceived = 0x54334;
inline constexpr uint32_t kMxQueryNotDetected = 0x54335;
inline constexpr uint32_t kMxNotUnterminated = 0x54336;
inline constexpr uint32_t kMxRelaxedAlreadyEnabled = 0x54337;
inline constexpr uint32_t kMxRelaxedAlreadyDisabled = 0x54338;
inline constexpr uint32_t kMxNullArgument = 0x54341;
inline constexpr uint32_t kMxBufferInvalid = 0x54342;
inline constexpr uint32_t kMxBufferNotAligned = 0x54343;
inline constexpr uint32_t kMxBufferSizeInvalid = 0x54344;
inline constexpr uint32_t kMxBadEvent = 0x54345;
inline constexpr uint32_t kMxDispatchingEnabled = 0x54350;
inline constexpr uint32_t kMxEventAlreadyEnabled = 0x54352;
inline constexpr uint32_t kMxEventQueueEmpty = 0x54354;
inline constexpr uint32_t kMxEventQueueFull = 0x54355;
inline constexpr uint32_t kMxEventUnavailable = 0x54356;
inline constexpr uint32_t kMxEventWaitAborted = 0x54357;
inline constexpr uint32_t kMxPluginAlreadyRegistered = 0x54360;
inline constexpr uint32_t kMxPluginNotRegistered = 0x54361;
inline constexpr uint32_t kMxInternalIncompatible = 0x54362;
inline constexpr uint32_t kMxEngineIncompatible = 0x54363;
inline constexpr uint32_t kMxPluginIncompatible = 0x54364;  // a plug-in of an unsupported version
inline constexpr uint32_t kMxSettingsFieldRefused = 0x54370;
inline constexpr uint32_t kMxNoMemory = 0x543F0;
inline constexpr uint32_t kMxOutOfResources = 0x543F1;
inline constexpr uint32_t kMxUnknown = 0x543FE;
inline constexpr uint32_t kMxDriverFault = 0x543FF;  // also the starting value of a status word

// One row of MxDeviceStatusMap: the public code and its text
// ("NAME: message").
struct SMxDeviceStatusMapEntry {
  uint32_t publicCode;
  const char* text;
};

// The 256-row translation table, indexed by (internal code AND 0xFF).
extern const std::array<SMxDeviceStatusMapEntry, 256> MxDeviceStatusMap;

// One public code with its text.
struct SMxDevicePublicStatus {
  uint32_t code;
  const char* text;
};

inline constexpr int kMxPublicStatusCount = 47;
// The 47 public codes in ascending order.
extern const SMxDevicePublicStatus MxDevicePublicStatusTable[kMxPublicStatusCount];

// Public code of a status word: 0 stays 0, anything else goes through the
// table by its low byte.
uint32_t MxDeviceTranslateStatus(uint32_t status);

// Text of a public code, or null when it is not one.
const char* MxDeviceStatusText(uint32_t publicCode);
