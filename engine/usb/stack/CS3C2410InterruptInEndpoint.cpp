// CS3C2410InterruptInEndpoint.cpp - the S3C2410's interrupt-IN endpoint.
//
// Context: see the header. Depends on: CS3C2410FifoEndpoint.
#include "engine/usb/stack/CS3C2410InterruptInEndpoint.h"

// Binds the shared transmit endpoint to endpoint 3 in IN mode and adds its packet size, interval
// and ways to stop. Both AbortTransfer and Disable mask the endpoint interrupt, flush the FIFO and
// clear the state before the total is read and the FIFO manager reset. AbortTransfer hands that
// total to its caller, while Disable reports it to the observer as aborted, if a transmission was
// running, and then stalls the endpoint.
CS3C2410InterruptInEndpoint::CS3C2410InterruptInEndpoint(uint8_t configuration,
                                                         uint8_t interfaceNumber, uint8_t alternate,
                                                         CUsbEndpointEventObserver* observer,
                                                         CS3C2410Registers* registers,
                                                         uint32_t* status)
    : CS3C2410TransmitEndpoint(configuration, interfaceNumber, alternate, kNumber,
                               kUsbEndpointInterruptIn, kS3C2410ModeIn,
                               CS3C2410FifoManager::kTransmit, observer, registers, status) {
  m_checkHaltOnClear = false;
}

uint16_t CS3C2410InterruptInEndpoint::GetMaxPacketSize(uint32_t) const { return m_maxPacketSize; }

void CS3C2410InterruptInEndpoint::SetMaxPacketSize(uint16_t size, uint32_t speed,
                                                   uint32_t* status) {
  if (*status != 0) return;
  if (speed == kUsbFullSpeed) m_maxPacketSize = size;
}

uint8_t CS3C2410InterruptInEndpoint::GetInterval(uint32_t) const { return m_interval; }

void CS3C2410InterruptInEndpoint::SetInterval(uint8_t interval, uint32_t speed, uint32_t* status) {
  if (*status != 0) return;
  if (speed == kUsbFullSpeed) m_interval = interval;
}

void CS3C2410InterruptInEndpoint::AbortTransfer(uint32_t* count, uint32_t*) {
  m_registers->DisableEndpointInterrupt(m_number);
  // Flush adds the loaded but unfinished packet to the total and Reset zeroes it, so the count has
  // to be read between the two.
  m_fifo->Flush();
  SetState(0);
  *count = m_fifo->GetTotalSent();
  m_fifo->Reset();
}

void CS3C2410InterruptInEndpoint::ClearHalt(uint32_t* status) {
  if (*status != 0) return;
  // Drops only the flag; the controller's stall bit is not touched here.
  m_halted = 0;
}

void CS3C2410InterruptInEndpoint::Disable(uint32_t* status) {
  if (*status != 0) return;
  uint32_t local = 0;
  if (GetState() != 0) {
    m_registers->DisableEndpointInterrupt(m_number);
    m_fifo->Flush();
    SetState(0);
    const uint32_t count = m_fifo->GetTotalSent();
    m_fifo->Reset();
    // State and FIFO manager are already cleared when the observer runs. Its status goes to a
    // local, so an error from it does not keep the steps below from running.
    GetObserver()->OnTransmitComplete(GetKind(), kUsbResultAborted, count, &local);
  }
  uint32_t stall = 0;
  SetStall(&stall);
  m_enabled = 0;
  m_halted = 0;
  if (*status == 0) *status = local;
}
