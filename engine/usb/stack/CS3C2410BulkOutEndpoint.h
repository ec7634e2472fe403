// CS3C2410BulkOutEndpoint.h - endpoint 2 (address 0x02) of the S3C2410
// port: bulk-OUT, 64-byte packets.
//
// A reception ends only when its chain is full: a packet may be split
// between two receptions (the rest stays in the FIFO with OUT_PKT_RDY set,
// which holds the host off with NAK), and a short packet does not end a
// reception. While no reception is armed, received data stays in the FIFO.
// A reception armed while data waits asks the service pass for a run
// through the pending flag; the flag ends with the next service of the
// endpoint and with the reception (abort, disable).
//
// Context: see CUsbEndpoint. Depends on: CS3C2410FifoEndpoint.
#pragma once

#include "engine/usb/stack/CS3C2410FifoEndpoint.h"

class CS3C2410BulkOutEndpoint : public CS3C2410FifoEndpoint {
 public:
  static constexpr uint32_t kNumber = 2;

  CS3C2410BulkOutEndpoint(uint8_t configuration, uint8_t interfaceNumber, uint8_t alternate,
                          CUsbEndpointEventObserver* observer, CS3C2410Registers* registers,
                          uint32_t* status);

  void Enable(uint32_t* status) override;
  // A reception starts only from idle (else kMxDriverFault).
  void StartReceive(CMessageChunk* chain, uint32_t* status) override;
  // Drains a running reception, then flushes and forgets it.
  void AbortTransfer(uint32_t* count, uint32_t* status) override;
  bool IsFifoEmpty() override;
  void ClearHalt(uint32_t* status) override;
  // Runs whatever the status holds.
  void Disable(uint32_t* status) override;
  void ServiceInterrupt(uint32_t* status) override;

 private:
  void DrainFifo();
  void CompleteReceive(uint32_t* status);
};
