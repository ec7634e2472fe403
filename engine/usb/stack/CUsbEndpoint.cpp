// CUsbEndpoint.cpp - defaults of the abstract USB endpoint.
//
// Context: see the header. Depends on: UsbStatus.
#include "engine/usb/stack/CUsbEndpoint.h"

CUsbEndpoint::CUsbEndpoint(uint8_t configuration, uint8_t interfaceNumber, uint8_t alternate,
                           uint8_t address, uint32_t kind, CUsbEndpointEventObserver* observer,
                           uint32_t* status)
    : m_configuration(configuration),
      m_interface(interfaceNumber),
      m_alternate(alternate),
      m_address(address),
      m_kind(kind),
      m_observer(observer) {
  if (*status == 0 && (kind == kUsbEndpointBulkIn || kind == kUsbEndpointInterruptIn)) {
    m_address = static_cast<uint8_t>(m_address | 0x80);
  }
}

// Kinds without a settable packet size refuse it.
void CUsbEndpoint::SetMaxPacketSize(uint16_t, uint32_t, uint32_t* status) {
  if (*status == 0) *status = kMxUsbNotSupported;
}

// Kinds without a settable interval refuse it.
void CUsbEndpoint::SetInterval(uint8_t, uint32_t, uint32_t* status) {
  if (*status == 0) *status = kMxUsbNotSupported;
}

void CUsbEndpoint::RegisterReceiveBuffer(CMessageChunk*, uint32_t*) {}

// An endpoint that cannot receive.
void CUsbEndpoint::StartReceive(CMessageChunk*, uint32_t* status) {
  if (*status == 0) *status = kMxDriverFault;
}

void CUsbEndpoint::RegisterTransmitBuffer(CMessageChunk*, uint32_t*) {}

// An endpoint that cannot transmit.
void CUsbEndpoint::StartTransmit(CMessageChunk*, uint32_t* status) {
  if (*status == 0) *status = kMxDriverFault;
}

// Only the control endpoint has a status stage.
void CUsbEndpoint::CompleteStatusStage(uint32_t* status) {
  if (*status == 0) *status = kMxDriverFault;
}

bool CUsbControllerEndpoint::IsStalled(uint32_t*) { return false; }
