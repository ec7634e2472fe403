// CUsbEndpoint.cpp - the endpoint base: identity and default operations.
//
// Context: see the header.
#include "engine/usb/CUsbEndpoint.h"

namespace {
constexpr uint32_t kNotSupported = 0x54372;
constexpr uint32_t kDriverFault = 0x543FF;
}  // namespace

CUsbEndpoint::CUsbEndpoint(uint8_t configuration, uint8_t interfaceNumber, uint8_t alternate,
                           uint8_t address, uint32_t kind, CUsbEndpointEventObserver* observer,
                           uint32_t* status)
    : m_configuration(configuration),
      m_interface(interfaceNumber),
      m_alternate(alternate),
      m_address(address),
      m_kind(kind),
      m_observer(observer) {
  // Sets the IN direction bit of the USB address: bulk IN endpoint 1 becomes 0x81, while control
  // and bulk OUT addresses stay as passed. A nonzero incoming status skips this, yet the members
  // are already stored.
  if (*status == 0 && (kind == kUsbBulkIn || kind == kUsbInterruptIn)) m_address |= 0x80;
}

// Default for endpoints that do not override it: a status already nonzero is kept, so the earliest
// error of a call sequence survives.
void CUsbEndpoint::SetMaxPacketSize(uint16_t, uint32_t, uint32_t* status) {
  if (*status == 0) *status = kNotSupported;
}
void CUsbEndpoint::SetInterval(uint8_t, uint32_t, uint32_t* status) {
  if (*status == 0) *status = kNotSupported;
}
// Leaves the status untouched, so registering without an override passes silently; only
// StartReceive then reports the fault.
void CUsbEndpoint::RegisterReceiveBuffer(CMessageChunk*, uint32_t*) {}
void CUsbEndpoint::StartReceive(CMessageChunk*, uint32_t* status) {
  if (*status == 0) *status = kDriverFault;
}
void CUsbEndpoint::RegisterTransmitBuffer(CMessageChunk*, uint32_t*) {}
void CUsbEndpoint::StartTransmit(CMessageChunk*, uint32_t* status) {
  if (*status == 0) *status = kDriverFault;
}
void CUsbEndpoint::CompleteStatusStage(uint32_t* status) {
  if (*status == 0) *status = kDriverFault;
}
