// CS3C2410InterruptInEndpoint.h - endpoint 3 (address 0x83) of the S3C2410
// port: interrupt-IN, 64-byte FIFO, with the packet size and polling
// interval its interface class asks for (full speed; other speeds are
// ignored).
//
// The host's CLEAR_FEATURE clears its stall even while the class holds it
// halted.
//
// Context: see CUsbEndpoint. Depends on: CS3C2410FifoEndpoint.
#pragma once

#include "engine/usb/stack/CS3C2410FifoEndpoint.h"

class CS3C2410InterruptInEndpoint : public CS3C2410TransmitEndpoint {
 public:
  static constexpr uint32_t kNumber = 3;

  CS3C2410InterruptInEndpoint(uint8_t configuration, uint8_t interfaceNumber, uint8_t alternate,
                              CUsbEndpointEventObserver* observer, CS3C2410Registers* registers,
                              uint32_t* status);

  uint16_t GetMaxPacketSize(uint32_t speed) const override;
  void SetMaxPacketSize(uint16_t size, uint32_t speed, uint32_t* status) override;
  uint8_t GetInterval(uint32_t speed) const override;
  void SetInterval(uint8_t interval, uint32_t speed, uint32_t* status) override;
  // Flushes and forgets the transmission, whatever the status holds.
  void AbortTransfer(uint32_t* count, uint32_t* status) override;
  void ClearHalt(uint32_t* status) override;
  // Does nothing when the status is set.
  void Disable(uint32_t* status) override;

 private:
  uint16_t m_maxPacketSize = 64;
  uint8_t m_interval = 1;
};
