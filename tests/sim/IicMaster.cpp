// tests/sim/IicMaster.cpp - the flowchart master of the IIC controller.

#include "IicMaster.h"

#include "platform/registers.h"

namespace simtest {
namespace {

constexpr uint32_t kIiccon = 0x0;
constexpr uint32_t kIicstat = 0x4;
constexpr uint32_t kIicds = 0xC;
constexpr uint32_t kPending = 1u << 4;
constexpr uint32_t kAckEnable = 1u << 7;
constexpr uint32_t kBusy = 1u << 5;
constexpr int kPollLimit = 1000;

}  // namespace

// Bits 4 and 5 are masked out of the clock bits, so a later write of this value also clears the
// pending bit and leaves the interrupt off; 0x40 becomes 0xC0.
IicMaster::IicMaster(uint32_t base, uint32_t clock_bits)
    : m_base(base), m_iiccon(kAckEnable | (clock_bits & 0x4Fu)) {
  plat::reg_write32(m_base + kIiccon, m_iiccon);
}

bool IicMaster::wait_pending() {
  for (int i = 0; i < kPollLimit; ++i) {
    if ((plat::reg_read32(m_base + kIiccon) & kPending) != 0) return true;
  }
  return false;
}

bool IicMaster::write(uint8_t address, std::span<const uint8_t> bytes, bool stop_after) {
  plat::reg_write32(m_base + kIicds, static_cast<uint32_t>(address) << 1);
  plat::reg_write32(m_base + kIicstat, 0xF0);  // master transmit, START, output on
  // On a held bus the pending bit still stands from the last byte and keeps the START back until
  // it is cleared; on a free bus the IICSTAT write is enough.
  if (m_holding) plat::reg_write32(m_base + kIiccon, m_iiccon);  // repeated START goes out
  m_holding = true;
  // Bit 0 of IICSTAT is the last acknowledge bit received: 1 means refused.
  bool ok = wait_pending() && (plat::reg_read32(m_base + kIicstat) & 1u) == 0;
  for (size_t i = 0; ok && i < bytes.size(); ++i) {
    plat::reg_write32(m_base + kIicds, bytes[i]);
    plat::reg_write32(m_base + kIiccon, m_iiccon);  // clear pending: the byte goes out
    ok = wait_pending() && (plat::reg_read32(m_base + kIicstat) & 1u) == 0;
  }
  // The call comes first in the expression so that the bus is released even after a refused byte.
  if (stop_after) ok = stop() && ok;
  return ok;
}

bool IicMaster::read(uint8_t address, std::span<uint8_t> out, bool stop_after, bool ack_last) {
  plat::reg_write32(m_base + kIicds, (static_cast<uint32_t>(address) << 1) | 1u);
  plat::reg_write32(m_base + kIicstat, 0xB0);  // master receive, START, output on
  if (m_holding) plat::reg_write32(m_base + kIiccon, m_iiccon);
  m_holding = true;
  const bool ok = wait_pending() && (plat::reg_read32(m_base + kIicstat) & 1u) == 0;
  if (!ok) {
    if (stop_after) stop();
    return false;
  }
  return read_more(out, stop_after, ack_last);
}

bool IicMaster::read_more(std::span<uint8_t> out, bool stop_after, bool ack_last) {
  bool ok = true;
  for (size_t i = 0; ok && i < out.size(); ++i) {
    const bool last = i + 1 == out.size() && !ack_last;
    // The acknowledge is chosen before the byte is clocked in; refusing the last byte tells the
    // slave to stop sending.
    plat::reg_write32(m_base + kIiccon, last ? (m_iiccon & ~kAckEnable) : m_iiccon);
    ok = wait_pending();
    out[i] = static_cast<uint8_t>(plat::reg_read32(m_base + kIicds));
  }
  if (stop_after) ok = stop() && ok;
  return ok;
}

bool IicMaster::stop() {
  // Keeping bits 6 and 7 lets the same code end both directions: 0xF0 leads to 0xD0, 0xB0 to 0x90.
  const uint32_t mode = plat::reg_read32(m_base + kIicstat) & 0xC0u;
  plat::reg_write32(m_base + kIicstat, mode | 0x10u);  // same mode, STOP, output on
  plat::reg_write32(m_base + kIiccon, m_iiccon);       // clear pending: the STOP goes out
  m_holding = false;
  for (int i = 0; i < kPollLimit; ++i) {
    if ((plat::reg_read32(m_base + kIicstat) & kBusy) == 0) return true;
  }
  return false;
}

}  // namespace simtest
