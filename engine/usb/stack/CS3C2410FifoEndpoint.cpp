// CS3C2410FifoEndpoint.cpp - the S3C2410's bulk and interrupt endpoints:
// stall, halt, enable, and the transmit path of the IN endpoints.
//
// Context: see the header. Depends on: CS3C2410Registers, CS3C2410FifoManager.
#include "engine/usb/stack/CS3C2410FifoEndpoint.h"

#include <new>

using namespace s3c2410usb;

namespace {
// Bound of the wait for SEND_STALL to read 0 after it was cleared: the
// controller takes the write at once; a bit that never drops is a fault of
// the controller, not a reason to hang the handler thread.
constexpr int kStallClearPolls = 1000;
}  // namespace

CS3C2410FifoEndpoint::CS3C2410FifoEndpoint(uint8_t configuration, uint8_t interfaceNumber,
                                           uint8_t alternate, uint32_t number, uint32_t kind,
                                           uint32_t mode, uint32_t direction,
                                           CUsbEndpointEventObserver* observer,
                                           CS3C2410Registers* registers, uint32_t* status)
    : CUsbControllerEndpoint(configuration, interfaceNumber, alternate,
                             static_cast<uint8_t>(number), kind, observer, status),
      m_registers(registers),
      m_number(number),
      m_mode(mode) {
  // When the base constructor or the caller has already set an error, m_fifo stays null. The
  // methods here use m_fifo unchecked, so an endpoint built with a nonzero status must be
  // discarded, as CS3C2410Controller::Create does.
  if (*status != 0) return;
  m_fifo.reset(new (std::nothrow) CS3C2410FifoManager(kPacketSize, number, direction, registers));
  if (!m_fifo) *status = kMxNoMemory;
}

uint16_t CS3C2410FifoEndpoint::GetMaxPacketSize(uint32_t) const { return kPacketSize; }

uint8_t CS3C2410FifoEndpoint::GetInterval(uint32_t) const { return 0; }

void CS3C2410FifoEndpoint::FlushFifo(uint32_t* status) {
  if (*status != 0) return;
  m_fifo->Flush();
}

void CS3C2410FifoEndpoint::Halt(uint32_t* status) {
  SetStall(status);
  // SetStall leaves the CSR alone when the status already holds an error, so the halt is recorded
  // only if the stall was really requested. A plain SetStall never sets this flag, which is how
  // ClearStall tells the two apart.
  if (*status == 0) m_halted = 1;
}

// The endpoint interrupt is not switched on here; for transmissions StartTransmit does that and
// the completing service pass switches it off again.
void CS3C2410FifoEndpoint::Enable(uint32_t* status) {
  if (*status != 0) return;
  m_registers->ConfigureEndpoint(m_number, kPacketSize, m_mode);
  m_enabled = 1;
}

void CS3C2410FifoEndpoint::SetStall(uint32_t* status) {
  if (*status != 0) return;
  m_registers->UpdateCsr(m_number, m_registers->StallRegister(m_number),
                         m_registers->SendStallBit(m_number), 0);
}

bool CS3C2410FifoEndpoint::IsStalled(uint32_t* status) {
  if (*status != 0) return false;
  return (m_registers->ReadCsr(m_number, m_registers->StallRegister(m_number)) &
          m_registers->SendStallBit(m_number)) != 0;
}

void CS3C2410FifoEndpoint::ClearStall(uint32_t* status) {
  if (*status != 0) return;
  // A refusal leaves before ReleaseStall, so neither the stall bits nor the data toggle change.
  // With m_checkHaltOnClear false the stall is released even while m_halted is set.
  if (m_checkHaltOnClear && m_halted != 0) {
    *status = kMxUsbEndpointHalted;
    return;
  }
  ReleaseStall();
}

void CS3C2410FifoEndpoint::ReleaseStall() {
  const uint32_t reg = m_registers->StallRegister(m_number);
  const uint32_t sendStall = m_registers->SendStallBit(m_number);
  const uint32_t sentStall = m_registers->SentStallBit(m_number);
  // Each round writes the clear and reads it back, so one round is enough when the bit drops at
  // once. Running out of rounds sets no status, and the toggle reset below is written either way.
  for (int i = 0; i < kStallClearPolls; ++i) {
    m_registers->UpdateCsr(m_number, reg, 0, sendStall | sentStall);
    if ((m_registers->ReadCsr(m_number, reg) & sendStall) == 0) break;
  }
  // The host restarts at DATA0 after clearing a halt; with the old toggle kept, the next packet
  // could be taken for a repeat and dropped.
  m_registers->UpdateCsr(m_number, reg, m_registers->ClearToggleBit(m_number), 0);
}

void CS3C2410FifoEndpoint::AcknowledgeSentStall() {
  const uint32_t reg = m_registers->StallRegister(m_number);
  const uint32_t sentStall = m_registers->SentStallBit(m_number);
  if ((m_registers->ReadCsr(m_number, reg) & sentStall) != 0) {
    m_registers->UpdateCsr(m_number, reg, 0, sentStall);
  }
}

void CS3C2410FifoEndpoint::CheckFlushDone() {
  if (!m_registers->IsFlushed(m_number)) return;
  if ((m_registers->ReadCsr(m_number, m_registers->StallRegister(m_number)) &
       m_registers->FlushBit(m_number)) == 0) {
    m_registers->SetFlushed(m_number, false);
  }
}

bool CS3C2410FifoEndpoint::HasPendingInterrupt() {
  // Bit n belongs to endpoint n, so endpoint 3 tests mask 0x08. The pending flag covers work that
  // no hardware interrupt announces.
  return (m_registers->ReadEndpointInterrupts() & (1u << m_number)) != 0 ||
         m_registers->IsPending(m_number);
}

// ---- transmit path ----

void CS3C2410TransmitEndpoint::LoadPacket() {
  m_fifo->WritePacket();
  // On the last packet Finished replaces Active, so the next service pass reports the transfer
  // instead of loading again.
  if (m_fifo->FinishPacket()) {
    SetState(kUsbStateFinished | kUsbStateTransmit | kUsbStateEndedNormally);
  }
}

void CS3C2410TransmitEndpoint::StartTransmit(CMessageChunk* chain, uint32_t* status) {
  if (*status != 0) return;
  if (GetState() != 0) {
    *status = kMxDriverFault;
    return;
  }
  m_fifo->SetBuffer(chain);
  SetState(kUsbStateActive | kUsbStateTransmit);
  // Enabled before the early return below, because in that case only a later service pass loads
  // the first packet.
  m_registers->EnableEndpointInterrupt(m_number);
  if ((m_registers->ReadCsr(m_number, kInCsr1) & kInPktRdy) != 0) return;
  LoadPacket();
}

bool CS3C2410TransmitEndpoint::IsFifoEmpty() {
  // A transfer of several packets is reported while its last packet may still wait in the FIFO, so
  // the manager alone cannot answer this.
  return m_fifo->IsIdle() && (m_registers->ReadCsr(m_number, kInCsr1) & kInPktRdy) == 0;
}

void CS3C2410TransmitEndpoint::ServiceInterrupt(uint32_t* status) {
  if (*status != 0) return;
  // Cleared before the CSR is read, so that an event arriving during the pass raises the interrupt
  // anew.
  if (HasPendingInterrupt()) m_registers->ClearEndpointInterrupt(m_number);
  CheckFlushDone();
  // The stall stays until the host clears it (USB 2.0 §9.4.5); only the
  // record that one was sent is cleared.
  AcknowledgeSentStall();
  // With a free FIFO, 130 bytes go out as 64 in StartTransmit, then 64 and 2 in two passes, the
  // second of which also reports completion. A single packet is already Finished on entry and is
  // reported once the host has taken it.
  if ((m_registers->ReadCsr(m_number, kInCsr1) & kInPktRdy) != 0) return;
  const uint32_t state = GetState();
  if ((state & kUsbStateActive) != 0) LoadPacket();
  if ((GetState() & kUsbStateFinished) != 0) {
    m_registers->DisableEndpointInterrupt(m_number);
    const uint32_t count = m_fifo->GetTotalSent();
    const uint32_t result =
        (GetState() & kUsbStateEndedNormally) != 0 ? kUsbResultCompleted : kUsbResultNone;
    // The interrupt is off, the count saved and the state idle before the observer runs, so it can
    // call StartTransmit from the callback; cleaning up afterwards would wipe out that new
    // transfer.
    SetState(0);
    m_fifo->Reset();
    GetObserver()->OnTransmitComplete(GetKind(), result, count, status);
  }
}
