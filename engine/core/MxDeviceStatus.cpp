// MxDeviceStatus.cpp - public engine status codes, their texts and the
// internal-to-public translation table.
//
// The translation table is built once, at compile time, from its index
// ranges: each range either maps every index to one public code or maps each
// index to its own code.
//
// Context: any thread (constant data). Depends on: nothing.
#include "engine/core/MxDeviceStatus.h"

#include <array>

// Reduces a raw status word to one of a fixed set of public codes and supplies a fixed text for
// each. A non-zero word is cut to its low byte, which picks a row in a 256-row map holding both
// the public code and its text. The map is derived from two sources: the ranges decide the code,
// and this table gives the text for that code. Text lookup by public code searches this table
// directly and does not go through the map, so a code added to the ranges needs a row here too, or
// its text comes out null.
constexpr SMxDevicePublicStatus MxDevicePublicStatusTable[kMxPublicStatusCount] = {
    {0x54300, "MXDEVICE_STATUS_HARDWARE_NOT_FOUND: The specified hardware was not found."},
    {0x54301,
     "MXDEVICE_STATUS_HARDWARE_INITIALIZATION_FAULT: The specified hardware could not be "
     "initialized."},
    {0x54306, "MXDEVICE_STATUS_HARDWARE_ALREADY_IN_USE: The hardware is already in use."},
    {0x5430F, "MXDEVICE_STATUS_HARDWARE_ERROR: There was a hardware error."},
    {0x54311, "MXDEVICE_STATUS_DEVICE_ALREADY_EXISTS: The specified device already exists."},
    {0x54312, "MXDEVICE_STATUS_DEVICE_SETTINGS_INVALID: The device settings are invalid."},
    {0x54317, "MXDEVICE_STATUS_DEVICE_ALREADY_ENABLED: The specified device is already enabled."},
    {0x54318, "MXDEVICE_STATUS_DEVICE_NOT_ENABLED: The specified device is not enabled."},
    {0x5431F, "MXDEVICE_STATUS_DEVICE_ERROR: There was a device error."},
    {0x54320, "MXDEVICE_STATUS_INPUT_QUEUE_ALREADY_ENABLED: The input queue is already enabled."},
    {0x54323, "MXDEVICE_STATUS_RESPONSE_MSG_ALREADY_QUEUED: A response message is already queued."},
    {0x5432F, "MXDEVICE_STATUS_IO_ERROR: There was an I/O error."},
    {0x54330, "MXDEVICE_STATUS_DEADLOCKED: The device is deadlocked."},
    {0x54331, "MXDEVICE_STATUS_DEVICE_CLEAR_ACTIVE: A device clear event is active."},
    {0x54332, "MXDEVICE_STATUS_END_MSG_NOT_RECEIVED: An end-of-message has not been received."},
    {0x54333, "MXDEVICE_STATUS_MSG_REQUESTED: A response message has been requested."},
    {0x54334, "MXDEVICE_STATUS_NEW_MSG_NOT_RECEIVED: A new message has not been received."},
    {0x54335, "MXDEVICE_STATUS_QUERY_NOT_DETECTED: A query has not been detected."},
    {0x54336,
     "MXDEVICE_STATUS_MSG_NOT_UNTERMINATED: An unterminated condition has not been detected."},
    {0x54337,
     "MXDEVICE_STATUS_RELAXED_MODE_ALREADY_ENABLED: Relaxed mode output queue rules were already "
     "enabled."},
    {0x54338,
     "MXDEVICE_STATUS_RELAXED_MODE_ALREADY_DISABLED: Relaxed mode output queue rules were already "
     "disabled."},
    {0x5433F, "MXDEVICE_STATUS_MEP_ERROR: There was a Message Exchange Protocol error."},
    {0x54342, "MXDEVICE_STATUS_MSG_BUFFER_INVALID: The specified buffer is invalid."},
    {0x54343,
     "MXDEVICE_STATUS_MSG_BUFFER_NOT_ON_32BIT_BOUNDARY: The specified buffer is not 32-bit "
     "aligned."},
    {0x54344, "MXDEVICE_STATUS_MSG_BUFFER_SIZE_INVALID: The specified buffer has an invalid size."},
    {0x54346, "MXDEVICE_STATUS_MULTI_THREAD_NOT_SUPPORTED: Multiple threads are not supported."},
    {0x5434F, "MXDEVICE_STATUS_PARAMETER_ERROR: There was an error with a parameter."},
    {0x54350, "MXDEVICE_STATUS_EVENT_MSG_LOOP_ENABLED: The event message loop is enabled."},
    {0x54352, "MXDEVICE_STATUS_EVENT_ALREADY_ENABLED: The specified event is already enabled."},
    {0x54356, "MXDEVICE_STATUS_EVENT_MSG_UNAVAILABLE: An event message is unavailable."},
    {0x54357, "MXDEVICE_STATUS_EVENT_MSG_ABORTED: The event message loop was aborted."},
    {0x5435F, "MXDEVICE_STATUS_EVENT_ERROR: There was an event error."},
    {0x54362,
     "MXDEVICE_STATUS_INTERNAL_INCOMPATIBILITY: The versions of the internal MX-Device "
     "components are incompatible with each other."},
    {0x54363,
     "MXDEVICE_STATUS_ENGINE_INCOMPATIBILITY: The version of the MX-Device engine is "
     "incompatible with your application."},
    {0x54364,
     "MXDEVICE_STATUS_PLUGIN_INCOMPATIBILITY: The version of the MX-Device plug-in is "
     "incompatible with your application."},
    {0x54365,
     "MXDEVICE_STATUS_UNABLE_TO_LOAD_ENGINE: Unable to load the specified MX-Device engine."},
    {0x54366,
     "MXDEVICE_STATUS_UNABLE_TO_LOAD_PLUGIN: Unable to load the specified MX-Device plug-in."},
    {0x5436F, "MXDEVICE_STATUS_COMPONENT_ERROR: There was a component error."},
    {0x5438F, "MXDEVICE_STATUS_GPIB_PLUGIN_ERROR: There was a GPIB plug-in error."},
    {0x54393,
     "MXDEVICE_STATUS_PORTMAPPER_NOT_PRESENT: An RPC portmapper was not found on the system."},
    {0x54394, "MXDEVICE_STATUS_SOCKET_ERROR: A socket error was detected."},
    {0x5439F, "MXDEVICE_STATUS_TCPIP_PLUGIN_ERROR: There was a TCP/IP plug-in error."},
    {0x543AF, "MXDEVICE_STATUS_USB_PLUGIN_ERROR: There was a USB plug-in error."},
    {0x543F0, "MXDEVICE_STATUS_INSUFFICIENT_MEMORY: An out-of-memory condition was detected."},
    {0x543F1,
     "MXDEVICE_STATUS_OUT_OF_RESOURCES: There are not enough resources to complete the "
     "operation."},
    {0x543FE, "MXDEVICE_STATUS_UNKNOWN: There was an unknown error."},
    {0x543FF, "MXDEVICE_STATUS_DRIVER_FAULT: There was a driver error."},
};

namespace {

// One index range of the translation: every index to `code`, or (code 0) each
// index to its own code.
struct SRange {
  // Both bounds are inclusive, so a single index has first equal to last. A range with first above
  // last would expand to no rows.
  uint8_t first;
  uint8_t last;
  // Full public code rather than an offset, so a whole block can fold into one code: 0x13 to 0x16
  // all give 0x5431F.
  uint32_t code;
};

// Zero can serve as the marker because no row of the public table has code 0, so it cannot clash
// with a real target.
constexpr uint32_t kSelf = 0;

// The ranges run in ascending order and cover 0x00 to 0xFF with no gap or overlap. Keep that when
// splitting one: to give 0x54 its own code, 0x53 to 0x55 must become three entries. Specific codes
// sit between ranges that fall back to a general code for their neighbours, as 0x42 to 0x44 do
// within the 0x5434F block.
constexpr SRange kRanges[] = {
    {0x00, 0x00, 0x54300}, {0x01, 0x01, 0x54301}, {0x02, 0x02, 0x5430F}, {0x03, 0x03, 0x54318},
    {0x04, 0x05, 0x5430F}, {0x06, 0x06, 0x54306}, {0x07, 0x0F, 0x5430F}, {0x10, 0x10, 0x54318},
    {0x11, 0x11, 0x54311}, {0x12, 0x12, 0x54312}, {0x13, 0x16, 0x5431F}, {0x17, 0x17, 0x54317},
    {0x18, 0x18, 0x54318}, {0x19, 0x1F, 0x5431F}, {0x20, 0x20, 0x54320}, {0x21, 0x22, 0x5432F},
    {0x23, 0x23, 0x54323}, {0x24, 0x2F, 0x5432F}, {0x30, 0x38, kSelf},   {0x39, 0x3F, 0x5433F},
    {0x40, 0x41, 0x5434F}, {0x42, 0x42, 0x54342}, {0x43, 0x43, 0x54343}, {0x44, 0x44, 0x54344},
    {0x45, 0x45, 0x5434F}, {0x46, 0x46, 0x54346}, {0x47, 0x4F, 0x5434F}, {0x50, 0x50, 0x54350},
    {0x51, 0x51, 0x5435F}, {0x52, 0x52, 0x54352}, {0x53, 0x55, 0x5435F}, {0x56, 0x56, 0x54356},
    {0x57, 0x57, 0x54357}, {0x58, 0x5F, 0x5435F}, {0x60, 0x61, 0x5436F}, {0x62, 0x66, kSelf},
    {0x67, 0x6F, 0x5436F}, {0x70, 0x7F, 0x54312}, {0x80, 0x8F, 0x5438F}, {0x90, 0x92, 0x5439F},
    {0x93, 0x93, 0x54393}, {0x94, 0x94, 0x54394}, {0x95, 0x9F, 0x5439F}, {0xA0, 0xAF, 0x543AF},
    {0xB0, 0xEF, 0x543FE}, {0xF0, 0xF0, 0x543F0}, {0xF1, 0xF1, 0x543F1}, {0xF2, 0xFE, 0x543FE},
    {0xFF, 0xFF, 0x543FF},
};

// Text of a public code (null for a code that is not public).
constexpr const char* FindText(uint32_t code) {
  // A linear search is enough here: building the map runs it at compile time, and at run time it
  // is used only for a text request.
  for (const SMxDevicePublicStatus& row : MxDevicePublicStatusTable) {
    if (row.code == code) return row.text;
  }
  // Zero ends up here as well, so asking for the text of a success status gives null, and callers
  // must check before printing.
  return nullptr;
}

// Expands the ranges into the 256 rows.
constexpr std::array<SMxDeviceStatusMapEntry, 256> BuildMap() {
  // Value-initialised, so an index that no range covered would keep code 0 and a null text, and
  // translation would then report that status as success.
  std::array<SMxDeviceStatusMapEntry, 256> map{};
  // Ranges are applied in table order, so if two overlapped, the later one would silently win.
  for (const SRange& range : kRanges) {
    // The counter is wider than the uint8_t bounds on purpose. With last at 0xFF, an 8-bit counter
    // would wrap from 255 to 0 and the loop would never end.
    for (uint32_t index = range.first; index <= range.last; ++index) {
      // In a self range the index is added to the base, so 0x34 gives kMxStatusBase + 0x34, while
      // index 0x05 takes the fixed code 0x5430F from its range.
      const uint32_t code = range.code == kSelf ? kMxStatusBase + index : range.code;
      // The text is resolved from the final code, not the index, so all indexes folded into one
      // code share the same string.
      map[index] = {code, FindText(code)};
    }
  }
  return map;
}

}  // namespace

// constinit makes the build fail if the map cannot be computed at compile time, so it is already
// filled in before any dynamic initialiser runs and can be used from static constructors.
constinit const std::array<SMxDeviceStatusMapEntry, 256> MxDeviceStatusMap = BuildMap();

// Public code of a status word.
uint32_t MxDeviceTranslateStatus(uint32_t status) {
  // Success must leave before the lookup, because row 0 holds 0x54300, the hardware-not-found
  // code.
  if (status == 0) return 0;
  // The mask keeps the index within the 256 rows whatever the word holds, and the upper bits have
  // no effect: 0x17 and 0x54317 both give 0x54317. A non-zero word whose low byte is zero, such as
  // 0x100, lands on row 0 and gives 0x54300.
  return MxDeviceStatusMap[status & 0xFF].publicCode;
}

// Text of a public code.
const char* MxDeviceStatusText(uint32_t publicCode) { return FindText(publicCode); }
