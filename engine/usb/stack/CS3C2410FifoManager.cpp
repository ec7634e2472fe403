// CS3C2410FifoManager.cpp - packet moves between chunk chains and the
// S3C2410 USB endpoint FIFOs.
//
// Context: see the header. Depends on: CS3C2410Registers, MxDeviceOptions.
#include "engine/usb/stack/CS3C2410FifoManager.h"

#include "engine/MxDeviceOptions.h"

using namespace s3c2410usb;

// Carries transfer data between a chain of chunk windows and one endpoint FIFO, a packet at a
// time. SetBuffer attaches the chain and rewinds its cursors; WritePacket or ReadPacket then moves
// bytes and advances them, so a later call resumes where the last one stopped. FinishPacket adds
// the packet's count to the total, judges whether the transfer is over and signals the controller.
// Flush credits and drops an unfinished packet, and Reset forgets the chain.
CS3C2410FifoManager::CS3C2410FifoManager(uint32_t packetSize, uint32_t endpoint, uint32_t direction,
                                         CS3C2410Registers* registers)
    : m_registers(registers),
      m_endpoint(static_cast<uint8_t>(endpoint)),
      m_packetSize(packetSize),
      m_direction(direction) {
  m_registers->SetFlushed(endpoint, false);
}

// The caller holds interrupts masked.
void CS3C2410FifoManager::PaceByte() {
  if (kMxOptUsbFifoByteDelayUs != 0) plat::busy_wait_us(kMxOptUsbFifoByteDelayUs);
}

void CS3C2410FifoManager::SetBuffer(CMessageChunk* chain) {
  m_chain = chain;
  uint32_t sum = 0;
  for (CMessageChunk* c = chain; c != nullptr; c = c->GetNext()) {
    c->SetCursor(c->GetWindowStart());
    sum += c->GetWindowLength();
  }
  m_totalSent = 0;
  m_totalReceived = 0;
  m_rxCount = 0;
  m_txCount = 0;
  if (m_direction == kTransmit) {
    m_stillToLoad = sum;
    m_room = 0;
  } else {
    m_room = sum;
    m_stillToLoad = 0;
  }
  // Forgets the expected length too, so SetExpectedLength has to follow SetBuffer, not precede it.
  m_expected = 0;
  m_expectedKnown = 0;
}

void CS3C2410FifoManager::Reset() {
  m_chain = nullptr;
  m_txCount = m_stillToLoad = m_totalSent = 0;
  m_rxCount = m_room = m_totalReceived = m_bytesRead = 0;
  m_expected = 0;
  m_expectedKnown = 0;
  m_last = m_short = m_full = 0;
}

// With an expected length (a control read's wLength) the transfer stops
// there, whatever the chain holds beyond it (USB 2.0 §9.3.5).
uint32_t CS3C2410FifoManager::WritePacket() {
  m_stillToLoad = 0;
  // With 100 bytes expected and 64-byte packets, the first load is limited to 64; once
  // FinishPacket has put those into the total, 36 are left and the second load stops there.
  uint32_t limit = m_packetSize;
  if (m_expectedKnown != 0) {
    const uint32_t left = m_expected > m_totalSent ? m_expected - m_totalSent : 0;
    if (left < limit) limit = left;
  }
  // The walk goes on after the limit is reached, since the bytes left behind it still count
  // towards the result.
  for (CMessageChunk* c = m_chain; c != nullptr; c = c->GetNext()) {
    while (c->GetCursor() < c->GetWindowEnd() && m_txCount < limit) {
      const uint8_t byte = c->GetData()[c->GetCursor()];
      c->SetCursor(c->GetCursor() + 1);
      CS3C2410InterruptsOff off;
      PaceByte();
      m_registers->WriteFifoByte(m_endpoint, byte);
      ++m_txCount;
    }
    m_stillToLoad += c->GetWindowEnd() - c->GetCursor();
  }
  return m_stillToLoad;
}

void CS3C2410FifoManager::ReadPacket() {
  m_room = 0;
  m_bytesRead = 0;
  bool empty = false;
  for (CMessageChunk* c = m_chain; c != nullptr; c = c->GetNext()) {
    while (!empty && c->GetCursor() < c->GetWindowEnd()) {
      CS3C2410InterruptsOff off;
      // Asked again before each byte, so the loop stops at the exact end of the packet.
      if (m_registers->ReadOutFifoCount(m_endpoint) == 0) {
        empty = true;
        break;
      }
      PaceByte();
      c->GetData()[c->GetCursor()] = m_registers->ReadFifoByte(m_endpoint);
      c->SetCursor(c->GetCursor() + 1);
      ++m_rxCount;
      ++m_bytesRead;
    }
    m_room += c->GetWindowEnd() - c->GetCursor();
  }
}

void CS3C2410FifoManager::Flush() {
  if (m_direction == kTransmit) {
    m_totalSent += m_txCount;
  } else {
    m_totalReceived += m_rxCount;
  }
  const bool out = m_registers->GetMode(m_endpoint) == kS3C2410ModeOut;
  m_registers->UpdateCsr(m_endpoint, out ? kOutCsr1 : kInCsr1, out ? kOutFifoFlush : kInFifoFlush,
                         0);
  m_registers->SetFlushed(m_endpoint, true);
  m_txCount = 0;
  m_rxCount = 0;
}

bool CS3C2410FifoManager::FinishPacket() {
  uint32_t& count = m_direction == kTransmit ? m_txCount : m_rxCount;
  uint32_t& total = m_direction == kTransmit ? m_totalSent : m_totalReceived;
  // An empty packet is short as well. Without an expected length, 128 bytes in 64-byte packets
  // therefore need a third, empty packet before m_last is set; with 128 expected, the second
  // packet sets it.
  m_short = count < m_packetSize ? 1 : 0;
  m_full = count == m_packetSize ? 1 : 0;
  total += count;
  m_last = (m_expectedKnown != 0 ? (total >= m_expected || m_short != 0) : m_short != 0) ? 1 : 0;
  // count refers to the member itself, so this restarts the counter, after the flags and the total
  // have used it.
  count = 0;
  CS3C2410InterruptsOff off;
  PaceByte();
  if (m_direction == kTransmit) {
    if (m_endpoint != 0) {
      m_registers->UpdateCsr(m_endpoint, kInCsr1, kInPktRdy, 0);
    } else {
      m_registers->UpdateCsr(0, kEp0Csr, kEp0InPktRdy | (m_last != 0 ? kEp0DataEnd : 0), 0);
    }
  } else {
    if (m_endpoint != 0) {
      m_registers->UpdateCsr(m_endpoint, kOutCsr1, 0, kOutPktRdy);
    } else {
      m_registers->UpdateCsr(0, kEp0Csr, kEp0ServicedOutPktRdy | (m_last != 0 ? kEp0DataEnd : 0),
                             0);
    }
  }
  return m_last != 0;
}

bool CS3C2410FifoManager::IsIdle() {
  // Only the receive side asks the controller; a transmit FIFO may still hold the last packet when
  // this answers true.
  if (m_direction == kReceive) return m_registers->ReadOutFifoCount(m_endpoint) == 0;
  return m_stillToLoad == 0;
}
