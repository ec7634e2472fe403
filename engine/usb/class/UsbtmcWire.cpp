// UsbtmcWire.cpp - USBTMC-USB488 header and class-request formats.
//
// Context: see the header.
#include "engine/usb/class/UsbtmcWire.h"

#include "platform/byte_order.h"

namespace usbtmc {

// Turns received bytes into a plain header, sorts that header by what it asks for, writes the
// reply header and checks class requests against a table. Decoding tests only the byte count; the
// tag, size and attribute rules wait for ClassifyBulkOutHeader, so a decoded header is not yet a
// valid one. IsWellFormed takes a request's shape from ExpectedShape and then adds its own wValue
// rules.
bool DecodeBulkOutHeader(const unsigned char* bytes, uint32_t count, SBulkOutHeader* header) {
  if (bytes == nullptr || count < kHeaderBytes) return false;
  header->msgId = bytes[0];
  header->bTag = bytes[1];
  header->bTagInverse = bytes[2];
  // Bytes 4 to 7, lowest first: 00 02 00 00 gives 512. Byte 3 is skipped unchecked.
  header->transferSize = plat::load_le32(bytes + 4);
  header->attributes = bytes[8];
  header->termChar = bytes[9];
  return true;
}

eBulkOutKind ClassifyBulkOutHeader(const SBulkOutHeader& header) {
  // The cast is needed because ~ works on an int: bTagInverse 0xFE becomes 0xFFFFFF01, and only
  // its low byte can equal bTag 0x01.
  const bool tagPair = header.bTag == static_cast<uint8_t>(~header.bTagInverse);
  if (!tagPair) return kInvalidHeader;
  switch (header.msgId) {
    case kDevDepMsgOut:
      return header.transferSize != 0 ? kMessageOut : kInvalidHeader;
    case kRequestDevDepMsgIn:
      if (header.transferSize == 0 || (header.attributes & 0x01) != 0) return kInvalidHeader;
      return kMessageInRequest;
    case kTrigger:
      return kTriggerMessage;
    default:
      return kInvalidHeader;
  }
}

void EncodeDevDepMsgInHeader(unsigned char* out, uint8_t bTag, uint32_t transferSize, bool eom,
                             bool endsWithTermChar) {
  out[0] = kDevDepMsgIn;
  out[1] = bTag;
  out[2] = static_cast<unsigned char>(~bTag);
  out[3] = 0;
  plat::store_le32(out + 4, transferSize);
  out[8] =
      static_cast<unsigned char>((eom ? kAttrEom : 0) | (endsWithTermChar ? kAttrTermChar : 0));
  out[9] = 0;
  out[10] = 0;
  out[11] = 0;
}

bool ExpectedShape(uint8_t bRequest, uint8_t* bmRequestType, uint16_t* wLength) {
  struct SShape {
    uint8_t request;
    uint8_t type;
    uint16_t length;
  };
  static constexpr SShape kShapes[] = {
      {kInitiateAbortBulkOut, kRequestTypeEndpoint, 2},
      {kCheckAbortBulkOutStatus, kRequestTypeEndpoint, 8},
      {kInitiateAbortBulkIn, kRequestTypeEndpoint, 2},
      {kCheckAbortBulkInStatus, kRequestTypeEndpoint, 8},
      {kInitiateClear, kRequestTypeInterface, 1},
      {kCheckClearStatus, kRequestTypeInterface, 2},
      {kGetCapabilities, kRequestTypeInterface, 24},
      {kIndicatorPulse, kRequestTypeInterface, 1},
      {kReadStatusByte, kRequestTypeInterface, 3},
      {kRenControl, kRequestTypeInterface, 1},
      {kGoToLocal, kRequestTypeInterface, 1},
      {kLocalLockout, kRequestTypeInterface, 1},
  };
  // The outputs are written only on a match; an unknown request leaves the caller's values alone.
  for (const SShape& shape : kShapes) {
    if (shape.request == bRequest) {
      *bmRequestType = shape.type;
      *wLength = shape.length;
      return true;
    }
  }
  return false;
}

bool IsWellFormed(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wLength) {
  uint8_t type = 0;
  uint16_t length = 0;
  if (!ExpectedShape(bRequest, &type, &length)) return false;
  if (bmRequestType != type || wLength != length) return false;
  // Only the low byte counts, so 0x0100 is refused and 0x0005 passes.
  if (bRequest == kInitiateAbortBulkIn && (wValue & 0xFF) == 0) return false;
  // With a high byte of 0, values 2 to 127 pass, while 1 and 0x80 fail.
  if (bRequest == kReadStatusByte && ((wValue & 0x80) != 0 || wValue < 2)) return false;
  return true;
}

}  // namespace usbtmc
