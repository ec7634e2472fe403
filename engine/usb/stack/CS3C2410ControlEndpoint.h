// CS3C2410ControlEndpoint.h - endpoint 0 of the S3C2410 port: SETUP packets
// and the data and status stages of control transfers (USB 2.0 §8.5.3),
// 8-byte packets.
//
// A SETUP packet is read and handed to the observer with the stage
// unacknowledged (SETUP-pending); the observer answers with a data stage
// (StartTransmit or StartReceive), with CompleteStatusStage for a request
// without data, or with a STALL (Halt). A control read never sends more than
// wLength bytes and ends a shorter reply with a short or empty packet; its
// completion is reported once the host has finished the status stage
// (DATA_END dropped) or has moved on to a new SETUP packet. A transfer that
// a new SETUP packet cuts short, by SETUP_END or before its last packet, is
// reported with result 4, so that whoever started it learns that it ended.
// The protocol STALL of a refused request (USB 2.0 §8.5.3.4) ends with the
// next SETUP packet.
//
// Context: see CUsbEndpoint. Depends on: CS3C2410Registers,
// CS3C2410FifoManager.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/usb/stack/CS3C2410FifoManager.h"
#include "engine/usb/stack/CS3C2410Registers.h"
#include "engine/usb/stack/CUsbEndpoint.h"

class CS3C2410ControlEndpoint : public CUsbControllerEndpoint {
 public:
  static constexpr uint32_t kPacketSize = 8;

  // FIFO managers that cannot be allocated: status kMxNoMemory.
  CS3C2410ControlEndpoint(CUsbEndpointEventObserver* observer, CS3C2410Registers* registers,
                          uint32_t* status);

  uint16_t GetMaxPacketSize(uint32_t) const override { return kPacketSize; }
  uint8_t GetInterval(uint32_t) const override { return 0; }
  void StartReceive(CMessageChunk* chain, uint32_t* status) override;
  void StartTransmit(CMessageChunk* chain, uint32_t* status) override;
  // Forgets the transfer without a report; no register is touched.
  void AbortTransfer(uint32_t* count, uint32_t* status) override;
  bool IsFifoEmpty() override { return false; }
  void FlushFifo(uint32_t*) override {}
  void CompleteStatusStage(uint32_t* status) override;
  void Halt(uint32_t* status) override;
  void ClearHalt(uint32_t* status) override;
  void Enable(uint32_t* status) override;
  // Reports a transfer in progress with result 3; runs whatever the status
  // holds.
  void Disable(uint32_t* status) override;
  void PrepareAlternate(uint32_t*) override {}
  void SetStall(uint32_t* status) override;
  bool IsStalled(uint32_t* status) override;
  void ClearStall(uint32_t* status) override;
  bool ReservedQuery() override { return false; }
  bool HasPendingInterrupt() override;
  void ServiceInterrupt(uint32_t* status) override;

  bool IsSetupPending() const { return m_setupPending != 0; }

 private:
  void LoadPacket();
  void DrainFifo(uint32_t* status);
  // Ends the transfer in progress and reports it with `result`.
  void ReportEnd(uint32_t result, uint32_t* status);
  uint32_t Csr();

  CS3C2410Registers* m_registers;
  std::unique_ptr<CS3C2410FifoManager> m_tx;
  std::unique_ptr<CS3C2410FifoManager> m_rx;
  uint8_t m_enabled = 0;
  uint8_t m_setupPending = 0;
  uint8_t m_lastIn = 0;
  uint32_t m_expectedLength = 0;
};
