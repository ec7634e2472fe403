// CS3C2410FifoEndpoint.h - what the S3C2410's bulk and interrupt endpoints
// share: their FIFO manager, the stall and halt bits of their CSR, their
// enable, and the endpoint interrupt.
//
// A stall is the host's halt (SET_FEATURE ENDPOINT_HALT, USB 2.0 §9.4.5):
// it lasts until the host clears it, however many tokens are answered with
// STALL meanwhile; SENT_STALL only records that one was sent. A halt is the
// interface class's: while it holds, the host's CLEAR_FEATURE is refused on
// the bulk endpoints (kMxUsbEndpointHalted) and the endpoint stays stalled.
//
// The derived classes are CS3C2410TransmitEndpoint (bulk-IN, interrupt-IN)
// and CS3C2410BulkOutEndpoint.
//
// Context: see CUsbEndpoint. Depends on: CUsbEndpoint, CS3C2410Registers,
// CS3C2410FifoManager.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/usb/stack/CS3C2410FifoManager.h"
#include "engine/usb/stack/CS3C2410Registers.h"
#include "engine/usb/stack/CUsbEndpoint.h"

class CS3C2410FifoEndpoint : public CUsbControllerEndpoint {
 public:
  static constexpr uint32_t kPacketSize = 64;

  // A FIFO manager that cannot be allocated: status kMxNoMemory.
  CS3C2410FifoEndpoint(uint8_t configuration, uint8_t interfaceNumber, uint8_t alternate,
                       uint32_t number, uint32_t kind, uint32_t mode, uint32_t direction,
                       CUsbEndpointEventObserver* observer, CS3C2410Registers* registers,
                       uint32_t* status);

  uint16_t GetMaxPacketSize(uint32_t speed) const override;
  uint8_t GetInterval(uint32_t speed) const override;
  void FlushFifo(uint32_t* status) override;
  void Halt(uint32_t* status) override;
  void Enable(uint32_t* status) override;
  void PrepareAlternate(uint32_t*) override {}
  void SetStall(uint32_t* status) override;
  bool IsStalled(uint32_t* status) override;
  // Refused with kMxUsbEndpointHalted while the class holds the endpoint halted.
  void ClearStall(uint32_t* status) override;
  bool ReservedQuery() override { return false; }
  bool HasPendingInterrupt() override;

  bool IsHalted() const { return m_halted != 0; }
  bool IsEnabled() const { return m_enabled != 0; }
  uint32_t GetNumber() const { return m_number; }

 protected:
  // Ends the stall: SEND_STALL (and SENT_STALL) cleared until it reads 0,
  // then the data toggle reset to DATA0 (USB 2.0 §9.4.5).
  void ReleaseStall();
  // Clears a SENT_STALL the controller recorded (the stall itself stays).
  void AcknowledgeSentStall();
  // Clears the flushed flag once the controller has finished the flush.
  void CheckFlushDone();

  CS3C2410Registers* m_registers;
  std::unique_ptr<CS3C2410FifoManager> m_fifo;
  uint32_t m_number;
  uint32_t m_mode;
  uint8_t m_enabled = 0;
  uint8_t m_halted = 0;
  bool m_checkHaltOnClear = true;
};

// Bulk-IN and interrupt-IN: transmissions packet by packet, reported to
// the observer when the last packet is loaded (several packets) or taken
// (one packet).
class CS3C2410TransmitEndpoint : public CS3C2410FifoEndpoint {
 public:
  using CS3C2410FifoEndpoint::CS3C2410FifoEndpoint;

  // A transmission starts only from idle (else kMxDriverFault). When the previous
  // packet still waits in the FIFO (IN_PKT_RDY), loading waits for the
  // service pass after the host has taken it.
  void StartTransmit(CMessageChunk* chain, uint32_t* status) override;
  // Nothing left to load and no packet waiting for the host.
  bool IsFifoEmpty() override;
  void ServiceInterrupt(uint32_t* status) override;

 protected:
  void LoadPacket();
};
