// CS3C2410BulkInEndpoint.cpp - the S3C2410's bulk-IN endpoint.
//
// Context: see the header. Depends on: CS3C2410FifoEndpoint.
#include "engine/usb/stack/CS3C2410BulkInEndpoint.h"

// Ends bulk-IN transmissions early, leaving the ordinary sending to the base class. AbortTransfer
// and Disable share one order: interrupt off, flush, empty packet, then the sent count is read
// before the FIFO is reset. The abort hands that count to its caller, whereas Disable reports it
// to the observer.
CS3C2410BulkInEndpoint::CS3C2410BulkInEndpoint(uint8_t configuration, uint8_t interfaceNumber,
                                               uint8_t alternate,
                                               CUsbEndpointEventObserver* observer,
                                               CS3C2410Registers* registers, uint32_t* status)
    : CS3C2410TransmitEndpoint(configuration, interfaceNumber, alternate, kNumber,
                               kUsbEndpointBulkIn, kS3C2410ModeIn, CS3C2410FifoManager::kTransmit,
                               observer, registers, status) {}

void CS3C2410BulkInEndpoint::AbortTransfer(uint32_t* count, uint32_t* status) {
  if (GetState() == 0 && m_halted == 0 && *status == 0) {
    *count = 0;
    return;
  }
  m_registers->DisableEndpointInterrupt(m_number);
  m_fifo->Flush();
  m_fifo->FinishPacket();  // an empty packet: the host's read ends short
  *count = m_fifo->GetTotalSent();
  // m_halted is left as it was; ClearHalt or Disable clears it.
  SetState(0);
  m_fifo->Reset();
}

void CS3C2410BulkInEndpoint::ClearHalt(uint32_t* status) {
  if (*status != 0) return;
  ReleaseStall();
  m_halted = 0;
}

void CS3C2410BulkInEndpoint::Disable(uint32_t* status) {
  uint32_t local = 0;
  if (GetState() != 0) {
    m_registers->DisableEndpointInterrupt(m_number);
    m_fifo->Flush();
    m_fifo->FinishPacket();
    const uint32_t count = m_fifo->GetTotalSent();
    SetState(0);
    m_fifo->Reset();
    // State and FIFO are already reset here, so the observer is called with the endpoint idle.
    GetObserver()->OnTransmitComplete(GetKind(), kUsbResultAborted, count, &local);
  }
  // A fresh status keeps an earlier error from reaching SetStall.
  uint32_t stall = 0;
  SetStall(&stall);
  m_enabled = 0;
  m_halted = 0;
  if (*status == 0) *status = local;
}
