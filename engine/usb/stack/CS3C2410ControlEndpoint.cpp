// CS3C2410ControlEndpoint.cpp - endpoint 0 of the S3C2410 USB device
// controller.
//
// Context: see the header. Depends on: CS3C2410Registers, CS3C2410FifoManager.
#include "engine/usb/stack/CS3C2410ControlEndpoint.h"

#include <new>

using namespace s3c2410usb;

CS3C2410ControlEndpoint::CS3C2410ControlEndpoint(CUsbEndpointEventObserver* observer,
                                                 CS3C2410Registers* registers, uint32_t* status)
    : CUsbControllerEndpoint(0, 0, 0, 0, kUsbEndpointControl, observer, status),
      m_registers(registers) {
  if (*status != 0) return;
  m_tx.reset(new (std::nothrow)
                 CS3C2410FifoManager(kPacketSize, 0, CS3C2410FifoManager::kTransmit, registers));
  if (m_tx) {
    m_rx.reset(new (std::nothrow)
                   CS3C2410FifoManager(kPacketSize, 0, CS3C2410FifoManager::kReceive, registers));
  }
  if (!m_tx || !m_rx) {
    m_tx.reset();
    *status = kMxNoMemory;
  }
}

uint32_t CS3C2410ControlEndpoint::Csr() { return m_registers->ReadCsr(0, kEp0Csr); }

void CS3C2410ControlEndpoint::LoadPacket() {
  m_tx->WritePacket();
  if (m_tx->FinishPacket()) {
    m_lastIn = 1;
    SetState(kUsbStateStatusStage | kUsbStateTransmit |
             (m_tx->WasShort() ? kUsbStateEndedShort : kUsbStateEndedFull));
  }
}

void CS3C2410ControlEndpoint::StartTransmit(CMessageChunk* chain, uint32_t* status) {
  if (*status != 0) return;
  m_registers->AcknowledgeSetup(false);
  m_setupPending = 0;
  m_tx->SetBuffer(chain);
  m_tx->SetExpectedLength(m_expectedLength);
  SetState(kUsbStateActive | kUsbStateTransmit);
  LoadPacket();
}

void CS3C2410ControlEndpoint::StartReceive(CMessageChunk* chain, uint32_t* status) {
  if (*status != 0) return;
  m_registers->AcknowledgeSetup(false);
  m_setupPending = 0;
  m_rx->SetBuffer(chain);
  m_rx->SetExpectedLength(m_expectedLength);
  SetState(kUsbStateActive | kUsbStateReceive);
}

void CS3C2410ControlEndpoint::CompleteStatusStage(uint32_t* status) {
  if (*status != 0) return;
  if (m_setupPending == 0) return;
  m_registers->AcknowledgeSetup(true);
  SetState(0);
  m_setupPending = 0;
}

// An OUT data stage: the packet goes into the chain; the reception is
// reported once the chain is full or the host's data ended (a short packet
// or wLength reached), and the controller then runs the status stage.
void CS3C2410ControlEndpoint::DrainFifo(uint32_t* status) {
  m_rx->ReadPacket();
  const bool last = m_rx->FinishPacket();
  if (!last && m_rx->GetRoom() != 0) return;
  const uint32_t result = m_rx->WasShort() ? kUsbResultShortPacket : kUsbResultCompleted;
  const uint32_t count = m_rx->GetTotalReceived();
  SetState(0);
  m_rx->Reset();
  GetObserver()->OnReceiveComplete(kUsbEndpointControl, result, count, status);
}

void CS3C2410ControlEndpoint::ReportEnd(uint32_t result, uint32_t* status) {
  const uint32_t state = GetState();
  m_lastIn = 0;
  SetState(0);
  if ((state & kUsbStateReceive) != 0) {
    const uint32_t count = m_rx->GetTotalReceived();
    m_rx->Reset();
    GetObserver()->OnReceiveComplete(kUsbEndpointControl, result, count, status);
  } else {
    const uint32_t count = m_tx->GetTotalSent();
    m_tx->Reset();
    GetObserver()->OnTransmitComplete(kUsbEndpointControl, result, count, status);
  }
}

void CS3C2410ControlEndpoint::ServiceInterrupt(uint32_t* status) {
  if (*status != 0) return;
  if ((m_registers->ReadEndpointInterrupts() & 1u) != 0) m_registers->ClearEndpointInterrupt(0);
  m_registers->SetPending(0, false);

  uint32_t csr = Csr();
  if ((csr & kEp0SetupEnd) != 0) {
    // The host ended the transfer early with a new SETUP packet.
    m_registers->AcknowledgeSetupEnd();
    m_setupPending = 0;
    const uint32_t cut = GetState();
    if ((cut & (kUsbStateTransmit | kUsbStateReceive)) != 0) {
      ReportEnd((cut & kUsbStateStatusStage) != 0 ? kUsbResultCompleted : kUsbResultNewSetup,
                status);
      if (*status != 0) return;
    }
    m_lastIn = 0;
    SetState(0);
    csr = Csr();
  }
  if ((csr & kEp0SentStall) != 0) {
    m_registers->UpdateCsr(0, kEp0Csr, 0, kEp0SentStall);
    csr = Csr();
  }

  uint32_t state = GetState();
  if ((csr & kEp0InPktRdy) == 0 && (state & kUsbStateTransmit) != 0 &&
      (state & kUsbStateActive) != 0) {
    LoadPacket();
    return;
  }

  if ((csr & kEp0OutPktRdy) != 0) {
    if ((state & (kUsbStateActive | kUsbStateStatusStage)) != 0) {
      if ((state & kUsbStateReceive) != 0) {
        DrainFifo(status);
        return;
      }
      // A control read that the host left for a new SETUP packet: complete
      // when all its data was queued, cut short otherwise.
      const bool complete = (state & kUsbStateStatusStage) != 0;
      m_lastIn = 0;
      if (*status != 0) {
        SetState(complete ? kUsbStateFinished | kUsbStateTransmit | kUsbStateEndedNormally
                          : kUsbStateFinished | kUsbStateTransmit | kUsbStateEndedBySetup);
        return;
      }
      ReportEnd(complete ? kUsbResultCompleted : kUsbResultNewSetup, status);
      if (*status != 0) return;
    }
    unsigned char bytes[kUsbSetupPacketBytes];
    m_registers->ReadSetupPacket(bytes);
    const SUsbSetupPacket setup = UsbSetupFromWire(bytes);
    m_setupPending = 1;
    m_expectedLength = setup.wLength;
    // A protocol stall ends with the next SETUP packet (USB 2.0 §8.5.3.4).
    if ((Csr() & kEp0SendStall) != 0) m_registers->UpdateCsr(0, kEp0Csr, 0, kEp0SendStall);
    GetObserver()->OnSetup(setup, status);
    return;
  }

  if (m_lastIn != 0 && (csr & kEp0DataEnd) == 0) {
    // The host finished the status stage of a control read.
    m_lastIn = 0;
    state = GetState();
    if ((state & kUsbStateStatusStage) != 0 && (state & kUsbStateTransmit) != 0) {
      if (*status != 0) {
        SetState(kUsbStateFinished | kUsbStateTransmit | kUsbStateEndedNormally);
        return;
      }
      ReportEnd(kUsbResultCompleted, status);
    } else {
      SetState(0);
    }
  }
}

void CS3C2410ControlEndpoint::AbortTransfer(uint32_t* count, uint32_t*) {
  const uint32_t state = GetState();
  if ((state & kUsbStateReceive) != 0) {
    if ((state & kUsbStateActive) != 0 && (Csr() & kEp0OutPktRdy) != 0) m_rx->ReadPacket();
    *count = m_rx->GetTotalReceived() + m_rx->GetPacketCount();
    m_rx->Reset();
  } else {
    *count = m_tx->GetTotalSent();
    m_tx->Reset();
  }
  m_lastIn = 0;
  SetState(0);
}

void CS3C2410ControlEndpoint::Halt(uint32_t* status) {
  SetStall(status);
  if (*status == 0) SetState(0);
}

void CS3C2410ControlEndpoint::ClearHalt(uint32_t* status) { ClearStall(status); }

void CS3C2410ControlEndpoint::Enable(uint32_t* status) {
  if (*status != 0) return;
  m_registers->ConfigureEndpoint(0, kPacketSize, kS3C2410ModeControl);
  m_registers->EnableEndpointInterrupt(0);
  m_enabled = 1;
}

void CS3C2410ControlEndpoint::Disable(uint32_t* status) {
  uint32_t local = 0;
  if ((GetState() & (kUsbStateTransmit | kUsbStateReceive)) != 0) {
    ReportEnd(kUsbResultAborted, &local);
  }
  m_setupPending = 0;
  m_lastIn = 0;
  SetState(0);
  m_registers->DisableEndpointInterrupt(0);
  m_enabled = 0;
  if (*status == 0) *status = local;
}

// Refuses the request: the SETUP stage is serviced together with the stall,
// in one write. Two writes would let the host see the stall, send its next
// SETUP packet, and have the second write service (and so lose) that packet.
void CS3C2410ControlEndpoint::SetStall(uint32_t* status) {
  if (*status != 0) return;
  m_setupPending = 0;
  m_registers->UpdateCsr(0, kEp0Csr, kEp0SendStall | kEp0ServicedOutPktRdy | kEp0DataEnd, 0);
}

bool CS3C2410ControlEndpoint::IsStalled(uint32_t* status) {
  if (*status != 0) return false;
  return (Csr() & kEp0SendStall) != 0;
}

void CS3C2410ControlEndpoint::ClearStall(uint32_t* status) {
  if (*status != 0) return;
  m_registers->UpdateCsr(0, kEp0Csr, 0, kEp0SendStall);
  m_registers->UpdateCsr(0, kEp0Csr, 0, kEp0SentStall);
}

bool CS3C2410ControlEndpoint::HasPendingInterrupt() {
  return (m_registers->ReadEndpointInterrupts() & 1u) != 0 || m_registers->IsPending(0);
}
