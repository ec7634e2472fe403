// CS3C2410FifoManager.h - moves the bytes of a transfer between a chain of
// message chunks and one endpoint FIFO of the S3C2410 USB device controller,
// one packet at a time.
//
// Each chunk contributes its window [first, one-past-last); the chunk's
// cursor records how far the transfer has come inside it. A transmit manager
// loads at most one packet per WritePacket; a receive manager unloads what
// the FIFO holds, as far as the chain has room. FinishPacket ends the packet
// on the controller (IN_PKT_RDY, or OUT_PKT_RDY serviced) and tells whether
// it was the last of the transfer: a short packet, or (when the expected
// length is known, as for a control transfer's wLength) the expected total
// reached.
//
// Every FIFO byte, and the CSR write that ends a packet, is preceded by a
// busy delay of kMxOptUsbFifoByteDelayUs taken with interrupts masked, the
// pacing this controller's FIFO needs.
//
// Context: the endpoint's callers (see CS3C2410Registers). Depends on:
// CMessageChunk, CS3C2410Registers, MxDeviceOptions.
// Limits: 32-bit totals; chains are supplied by the caller, nothing is
// allocated during a transfer.
#pragma once

#include <cstdint>

#include "engine/core/CMessageChunk.h"
#include "engine/usb/stack/CS3C2410Registers.h"

class CS3C2410FifoManager {
 public:
  static constexpr uint32_t kTransmit = 0;
  static constexpr uint32_t kReceive = 1;

  // Clears every counter and flag and the endpoint's flushed flag.
  CS3C2410FifoManager(uint32_t packetSize, uint32_t endpoint, uint32_t direction,
                      CS3C2410Registers* registers);
  virtual ~CS3C2410FifoManager() = default;
  CS3C2410FifoManager(const CS3C2410FifoManager&) = delete;
  CS3C2410FifoManager& operator=(const CS3C2410FifoManager&) = delete;

  // Takes a chain: cursors to each window's start, totals cleared, the bytes
  // to load (transmit) or the room (receive) counted.
  void SetBuffer(CMessageChunk* chain);
  void Reset();
  // Loads the next packet into the FIFO; answers the bytes still to load
  // after it.
  uint32_t WritePacket();
  // Unloads the FIFO into the chain as far as it has room.
  void ReadPacket();
  // Flushes the FIFO (the bytes of the current packet count as moved).
  void Flush();
  // Ends the current packet on the controller; answers whether it was the
  // last of the transfer.
  bool FinishPacket();
  // Receive: the FIFO is empty. Transmit: nothing is left to load.
  bool IsIdle();

  void SetExpectedLength(uint32_t length) {
    m_expected = length;
    m_expectedKnown = 1;
  }
  uint32_t GetTotalSent() const { return m_totalSent; }
  uint32_t GetTotalReceived() const { return m_totalReceived; }
  uint32_t GetRoom() const { return m_room; }
  uint32_t GetStillToLoad() const { return m_stillToLoad; }
  uint32_t GetBytesRead() const { return m_bytesRead; }
  uint32_t GetPacketCount() const { return m_direction == kTransmit ? m_txCount : m_rxCount; }
  bool WasShort() const { return m_short != 0; }
  bool WasFull() const { return m_full != 0; }
  bool WasLast() const { return m_last != 0; }
  // Receive: counts the bytes of the current packet as received without
  // ending the packet (the rest stays in the FIFO for the next reception).
  void TakePartialPacket() {
    m_totalReceived += m_rxCount;
    m_rxCount = 0;
  }

 private:
  static void PaceByte();

  CS3C2410Registers* m_registers;
  CMessageChunk* m_chain = nullptr;
  uint32_t m_txCount = 0;
  uint32_t m_stillToLoad = 0;
  uint32_t m_totalSent = 0;
  uint32_t m_rxCount = 0;
  uint32_t m_room = 0;
  uint32_t m_totalReceived = 0;
  uint32_t m_bytesRead = 0;
  uint32_t m_expected = 0;
  uint8_t m_expectedKnown = 0;
  uint8_t m_endpoint;
  uint32_t m_packetSize;
  uint32_t m_direction;
  uint8_t m_last = 0;
  uint8_t m_short = 0;
  uint8_t m_full = 0;
};
