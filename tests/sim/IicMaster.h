// tests/sim/IicMaster.h - an I2C master that drives the IIC controller's
// registers the way the S3C2410 user's manual's flowcharts do: address in
// IICDS, START by IICSTAT, one byte per clearing of the pending bit,
// polling the pending bit (no interrupt), STOP by IICSTAT then clearing the
// pending bit, then waiting for the bus to be free.
//
// Each poll is bounded: a step that never completes is a failed transfer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace simtest {

class IicMaster {
 public:
  // `clock_bits`: IICCON bit 6 (PCLK/512) and the prescaler; the default
  // gives 97.6 kHz from a 50 MHz PCLK.
  explicit IicMaster(uint32_t base, uint32_t clock_bits = 0x40);

  // START (or repeated START while the bus is held), address, bytes; true
  // when the address and every byte were acknowledged. Sends as many bytes
  // as are acknowledged.
  bool write(uint8_t address, std::span<const uint8_t> bytes, bool stop = true);
  // START (or repeated START), address for reading, `out.size()` bytes,
  // the last one not acknowledged; false when the address was not.
  bool read(uint8_t address, std::span<uint8_t> out, bool stop = true, bool ack_last = false);
  // More bytes of the read in progress (no START, no address), the last one
  // acknowledged when `ack_last` (more follow).
  bool read_more(std::span<uint8_t> out, bool stop = true, bool ack_last = false);
  // STOP and wait for the bus to be free; false when it stays busy.
  bool stop();

  // One step of the flowchart, exposed for tests of the controller itself.
  bool wait_pending();
  uint32_t iiccon_base() const { return m_iiccon; }

 private:
  uint32_t m_base;
  uint32_t m_iiccon;       // IICCON without the pending bit: ack enable + clock
  bool m_holding = false;  // the bus is held between transfers (no STOP)
};

}  // namespace simtest
