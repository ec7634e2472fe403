// UsbtmcWire.h - the wire formats of the USBTMC-USB488 interface: the 12-byte
// Bulk-OUT and Bulk-IN headers (USBTMC 1.0 §3.2, USB488 §3.2), the class
// requests with the shape each one must have (USBTMC 1.0 §4.2, USB488 §4.3),
// the USBTMC_status values and the interrupt-IN notification (USB488 §3.4).
//
// The little-endian fields (USB 2.0 §8.1: multi-byte fields are least
// significant byte first) go through platform/byte_order.h's helpers. Decoders never read
// beyond the byte count they are given.
//
// Context: any thread (pure functions). Depends on: platform/byte_order.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/byte_order.h"

namespace usbtmc {

// ---- Bulk-OUT and Bulk-IN headers (USBTMC 1.0 Tables 1-3, 8, 9; USB488 Table 2) ----
inline constexpr uint32_t kHeaderBytes = 12;
inline constexpr uint8_t kDevDepMsgOut = 1;
inline constexpr uint8_t kRequestDevDepMsgIn = 2;
inline constexpr uint8_t kDevDepMsgIn = 2;
inline constexpr uint8_t kTrigger = 128;  // USB488 §3.2.1.1
// bmTransferAttributes
inline constexpr uint8_t kAttrEom = 0x01;              // DEV_DEP_MSG_OUT / DEV_DEP_MSG_IN
inline constexpr uint8_t kAttrTermCharEnabled = 0x02;  // REQUEST_DEV_DEP_MSG_IN
inline constexpr uint8_t kAttrTermChar = 0x02;         // DEV_DEP_MSG_IN: ends with TermChar

// A Bulk-OUT header as received.
struct SBulkOutHeader {
  uint8_t msgId = 0;
  uint8_t bTag = 0;
  uint8_t bTagInverse = 0;
  uint32_t transferSize = 0;
  uint8_t attributes = 0;
  uint8_t termChar = 0;
};

// Reads a header from `count` received bytes; false when fewer than 12 came.
bool DecodeBulkOutHeader(const unsigned char* bytes, uint32_t count, SBulkOutHeader* header);

// What a decoded header asks for.
enum eBulkOutKind {
  kInvalidHeader,     // bad bTag pair, zero size, reserved attribute, unknown MsgID
  kMessageOut,        // DEV_DEP_MSG_OUT
  kMessageInRequest,  // REQUEST_DEV_DEP_MSG_IN
  kTriggerMessage,    // USB488 TRIGGER
};

// Classifies a header (USBTMC 1.0 §3.2: bTagInverse is the one's complement
// of bTag, TransferSize is not 0; REQUEST_DEV_DEP_MSG_IN has bit 0 of
// bmTransferAttributes clear; TRIGGER needs only the bTag pair). bTag 0,
// which USBTMC 1.0 Table 1 reserves, is taken like any other.
eBulkOutKind ClassifyBulkOutHeader(const SBulkOutHeader& header);

// Writes a DEV_DEP_MSG_IN header (USBTMC 1.0 Table 9) into 12 bytes.
void EncodeDevDepMsgInHeader(unsigned char* out, uint8_t bTag, uint32_t transferSize, bool eom,
                             bool endsWithTermChar);

// Padding after a Bulk-OUT payload of `size` bytes, to a multiple of 4.
inline uint32_t PaddingAfter(uint32_t size) { return (4 - (size & 3)) & 3; }

// ---- class requests ----
enum eClassRequest : uint8_t {
  kInitiateAbortBulkOut = 1,
  kCheckAbortBulkOutStatus = 2,
  kInitiateAbortBulkIn = 3,
  kCheckAbortBulkInStatus = 4,
  kInitiateClear = 5,
  kCheckClearStatus = 6,
  kGetCapabilities = 7,
  kIndicatorPulse = 64,
  kReadStatusByte = 128,
  kRenControl = 160,
  kGoToLocal = 161,
  kLocalLockout = 162,
};

// USBTMC_status values (USBTMC 1.0 Table 16).
enum eStatus : uint8_t {
  kStatusSuccess = 0x01,
  kStatusPending = 0x02,
  kStatusFailed = 0x80,
  kStatusTransferNotInProgress = 0x81,
  kStatusSplitNotInProgress = 0x82,
  kStatusSplitInProgress = 0x83,
};

inline constexpr uint8_t kRequestTypeInterface = 0xA1;  // device-to-host, class, interface
inline constexpr uint8_t kRequestTypeEndpoint = 0xA2;   // device-to-host, class, endpoint

// The bmRequestType and wLength a known class request must carry, or false
// for a request this interface does not know.
bool ExpectedShape(uint8_t bRequest, uint8_t* bmRequestType, uint16_t* wLength);

// Checks a class request's SETUP fields against its shape and its wValue
// rules: INITIATE_ABORT_BULK_IN names a bTag other than 0 (low byte of
// wValue); READ_STATUS_BYTE carries a wValue with bit 7 clear other than 0
// and 1, its bTag being the low seven bits (USB488 Table 11; a high byte is
// ignored).
bool IsWellFormed(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wLength);

// ---- interrupt-IN notification (USB488 §3.4) ----
inline constexpr uint32_t kNotificationBytes = 2;
// bNotify1 of a READ_STATUS_BYTE answer: bit 7 set, bits 6..0 the request's bTag.
inline uint8_t StatusByteNotify1(uint8_t bTag) {
  return static_cast<uint8_t>(0x80 | (bTag & 0x7F));
}
// bNotify1 of a service request (USB488 Table 7).
inline constexpr uint8_t kServiceRequestNotify1 = 0x81;

}  // namespace usbtmc
