// CS3C2410BulkInEndpoint.h - endpoint 1 (address 0x81) of the S3C2410 port:
// bulk-IN, 64-byte packets.
//
// An abort ends the transmission in progress: the FIFO is flushed and an
// empty packet armed, so that the host's read ends with a short packet
// (what a USBTMC INITIATE_ABORT_BULK_IN asks of the device); it also acts on
// a halted endpoint. Disabling reports a running transmission with result 3
// and stalls the endpoint.
//
// Context: see CUsbEndpoint. Depends on: CS3C2410FifoEndpoint.
#pragma once

#include "engine/usb/stack/CS3C2410FifoEndpoint.h"

class CS3C2410BulkInEndpoint : public CS3C2410TransmitEndpoint {
 public:
  static constexpr uint32_t kNumber = 1;

  CS3C2410BulkInEndpoint(uint8_t configuration, uint8_t interfaceNumber, uint8_t alternate,
                         CUsbEndpointEventObserver* observer, CS3C2410Registers* registers,
                         uint32_t* status);

  // Acts when a transmission is in progress, the endpoint is halted or the
  // status is already set (which stays as it is); otherwise `count` is 0.
  void AbortTransfer(uint32_t* count, uint32_t* status) override;
  void ClearHalt(uint32_t* status) override;
  // Runs whatever the status holds.
  void Disable(uint32_t* status) override;
};
