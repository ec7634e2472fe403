// CS3C2410BulkOutEndpoint.cpp - the S3C2410's bulk-OUT endpoint.
//
// Context: see the header. Depends on: CS3C2410FifoEndpoint.
#include "engine/usb/stack/CS3C2410BulkOutEndpoint.h"

using namespace s3c2410usb;

CS3C2410BulkOutEndpoint::CS3C2410BulkOutEndpoint(uint8_t configuration, uint8_t interfaceNumber,
                                                 uint8_t alternate,
                                                 CUsbEndpointEventObserver* observer,
                                                 CS3C2410Registers* registers, uint32_t* status)
    : CS3C2410FifoEndpoint(configuration, interfaceNumber, alternate, kNumber, kUsbEndpointBulkOut,
                           kS3C2410ModeOut, CS3C2410FifoManager::kReceive, observer, registers,
                           status) {}

void CS3C2410BulkOutEndpoint::Enable(uint32_t* status) {
  if (*status != 0) return;
  CS3C2410FifoEndpoint::Enable(status);
  m_registers->SetPending(m_number, false);
  m_registers->EnableEndpointInterrupt(m_number);
}

void CS3C2410BulkOutEndpoint::StartReceive(CMessageChunk* chain, uint32_t* status) {
  if (*status != 0) return;
  if (GetState() != 0) {
    *status = kMxDriverFault;
    return;
  }
  m_fifo->SetBuffer(chain);
  SetState(kUsbStateActive | kUsbStateReceive);
  m_registers->EnableEndpointInterrupt(m_number);
  if ((m_registers->ReadCsr(m_number, kOutCsr1) & kOutPktRdy) != 0) {
    m_registers->SetPending(m_number, true);
  }
}

bool CS3C2410BulkOutEndpoint::IsFifoEmpty() { return m_fifo->IsIdle(); }

// Unloads the waiting packet as far as the chain has room. OUT_PKT_RDY is
// looked at first: only a packet the controller has finished is read, and
// its flag is cleared only after its last byte, so a packet arriving during
// the drain is never acknowledged unread.
void CS3C2410BulkOutEndpoint::DrainFifo() {
  if ((m_registers->ReadCsr(m_number, kOutCsr1) & kOutPktRdy) == 0) return;
  if (m_fifo->GetRoom() > 0) m_fifo->ReadPacket();
  if (m_registers->ReadOutFifoCount(m_number) == 0) {
    m_fifo->FinishPacket();
    if (m_fifo->GetRoom() == 0) {
      SetState(kUsbStateFinished | kUsbStateReceive | kUsbStateEndedNormally);
    }
    return;
  }
  // The chain is full and bytes remain: they belong to the next reception.
  m_fifo->TakePartialPacket();
  SetState(kUsbStateFinished | kUsbStateReceive | kUsbStateEndedNormally);
}

void CS3C2410BulkOutEndpoint::CompleteReceive(uint32_t* status) {
  if (m_registers->ReadOutFifoCount(m_number) == 0 &&
      (m_registers->ReadCsr(m_number, kOutCsr1) & kOutPktRdy) == 0) {
    m_registers->DisableEndpointInterrupt(m_number);
  }
  const uint32_t result = UsbResultFromState(GetState());
  SetState(0);
  const uint32_t count = m_fifo->GetTotalReceived();
  m_fifo->Reset();
  GetObserver()->OnReceiveComplete(GetKind(), result, count, status);
}

void CS3C2410BulkOutEndpoint::ServiceInterrupt(uint32_t* status) {
  if (*status != 0) return;
  if ((m_registers->ReadEndpointInterrupts() & (1u << m_number)) != 0) {
    m_registers->ClearEndpointInterrupt(m_number);
  }
  // The flag asked for this pass: cleared also when no reception is armed
  // any more (the next one looks at the FIFO itself), else it would ask for
  // pass after pass.
  m_registers->SetPending(m_number, false);
  if (GetState() == 0) return;
  CheckFlushDone();
  AcknowledgeSentStall();
  if ((GetState() & kUsbStateFinished) == 0) DrainFifo();
  if ((GetState() & kUsbStateFinished) != 0) CompleteReceive(status);
}

void CS3C2410BulkOutEndpoint::AbortTransfer(uint32_t* count, uint32_t*) {
  m_registers->SetPending(m_number, false);
  const uint32_t state = GetState();
  if ((state & kUsbStateReceive) == 0) return;
  if ((state & kUsbStateActive) != 0) DrainFifo();
  m_registers->DisableEndpointInterrupt(m_number);
  m_fifo->Flush();
  *count = m_fifo->GetTotalReceived();
  m_fifo->Reset();
  SetState(0);
}

void CS3C2410BulkOutEndpoint::ClearHalt(uint32_t* status) {
  if (*status != 0) return;
  m_halted = 0;
}

void CS3C2410BulkOutEndpoint::Disable(uint32_t* status) {
  uint32_t local = 0;
  uint32_t stall = 0;
  SetStall(&stall);
  const uint32_t state = GetState();
  if ((state & kUsbStateReceive) != 0) {
    if ((state & kUsbStateActive) != 0) DrainFifo();
    m_registers->DisableEndpointInterrupt(m_number);
    m_fifo->Flush();
    const uint32_t count = m_fifo->GetTotalReceived();
    m_fifo->Reset();
    SetState(0);
    GetObserver()->OnReceiveComplete(GetKind(), kUsbResultAborted, count, &local);
  }
  m_enabled = 0;
  m_halted = 0;
  m_registers->DisableEndpointInterrupt(m_number);
  // No pass serves an endpoint that is not active.
  m_registers->SetPending(m_number, false);
  if (*status == 0) *status = local;
}
