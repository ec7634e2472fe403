// sim/src/IicController.cpp - START, address, data, acknowledge and STOP as
// the IIC controller's registers produce them, and the bus trace.
//
// Context: called with the board's lock held.

#include "sim/IicController.h"

#include <cstdio>

#include "sim/BoardMap.h"

namespace sim {
namespace {

// Reset values: S3C2410 IIC register table (the undefined low bits of IICCON
// and the undefined IICADD and IICDS read 0 here).
const RegisterDef kIicControllerRegisters[] = {
    {IicController::kIiccon, "IICCON", 0x00u, Access::kReadWrite, 0xFFu},
    {IicController::kIicstat, "IICSTAT", 0x00u, Access::kReadWrite, 0xFFu},
    {IicController::kIicadd, "IICADD", 0x00u, Access::kReadWrite, 0xFEu},
    {IicController::kIicds, "IICDS", 0x00u, Access::kReadWrite, 0xFFu},
};

constexpr uint32_t kAckEnable = 1u << 7;
constexpr uint32_t kClockSource512 = 1u << 6;
constexpr uint32_t kInterruptEnable = 1u << 5;
constexpr uint32_t kPending = 1u << 4;

constexpr uint32_t kModeMasterReceive = 2;
constexpr uint32_t kModeMasterTransmit = 3;
constexpr uint32_t kStartStop = 1u << 5;
constexpr uint32_t kOutputEnable = 1u << 4;

}  // namespace

std::string to_string(const IicEvent& event) {
  char text[32];
  switch (event.kind) {
    case IicEvent::Kind::kStart:
      std::snprintf(text, sizeof text, "S@%u", static_cast<unsigned>(event.clock_hz));
      break;
    case IicEvent::Kind::kAddress:
      std::snprintf(text, sizeof text, "@%02X%c", event.byte, event.ack ? '+' : '-');
      break;
    case IicEvent::Kind::kWrite:
      std::snprintf(text, sizeof text, "W%02X%c", event.byte, event.ack ? '+' : '-');
      break;
    case IicEvent::Kind::kRead:
      std::snprintf(text, sizeof text, "R%02X%c", event.byte, event.ack ? '+' : '-');
      break;
    case IicEvent::Kind::kStop:
      std::snprintf(text, sizeof text, "P");
      break;
  }
  std::string result = text;
  if (event.branch != 0) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "/%u", static_cast<unsigned>(event.branch));
    result += suffix;
  }
  return result;
}

std::string format_trace(const std::vector<IicEvent>& trace) {
  std::string text;
  for (const IicEvent& event : trace) {
    if (!text.empty()) text += ' ';
    text += to_string(event);
  }
  return text;
}

IicController::IicController(uint32_t base, InterruptController& interrupts, FaultReporter& faults)
    : RegisterModel("IIC", 0x10, kIicControllerRegisters, faults),
      m_base(base),
      m_interrupts(interrupts) {}

void IicController::set_branches(IicBranch& branch0, IicBranch& branch1) {
  m_branches = {&branch0, &branch1};
}

IicBranch* IicController::branch(uint32_t index) const { return m_branches[index & 1u]; }

uint32_t IicController::mode() const { return (stored(kIicstat) >> 6) & 3u; }

// The bus clock programmed in IICCON.
uint32_t IicController::clock_hz() const {
  const uint32_t iiccon = stored(kIiccon);
  const uint32_t source = map::kPclkHz / ((iiccon & kClockSource512) != 0 ? 512u : 16u);
  return source / ((iiccon & 0xFu) + 1u);
}

void IicController::record(IicEvent event) {
  if (m_trace.size() >= kTraceLimit) m_trace.pop_front();
  m_trace.push_back(event);
}

// Pending bit set after a byte; one interrupt request when enabled.
void IicController::set_pending() {
  uint32_t& iiccon = stored(kIiccon);
  iiccon |= kPending;
  if ((iiccon & kInterruptEnable) != 0) m_interrupts.pulse(map::kIntIic);
}

// NACK the next `count` address phases at a 7-bit address.
void IicController::nack_next(uint8_t address, uint32_t count) {
  if (count == 0) {
    m_nacks.erase(address & 0x7F);
  } else {
    m_nacks[address & 0x7F] = count;
  }
}

// A slave holds the bus (or lets it go again).
void IicController::set_stuck(bool stuck) {
  m_stuck = stuck;
  if (!stuck && m_busy) {
    // The slave let go of SDA: the bus is free, whoever was addressed
    // sees the transfer end.
    m_busy = false;
    m_target = nullptr;
    m_resumePending = m_stopRequested = m_restartRequested = false;
  }
}

// START (or repeated START) and the address byte from IICDS.
void IicController::start(bool repeated) {
  if (m_stuck) {
    m_arbitrationLost = true;
    return;
  }
  m_arbitrationLost = false;
  m_branch = m_select ? (m_select() & 1u) : 0u;
  if (!repeated) m_busy = true;
  m_stopRequested = m_restartRequested = m_resumePending = false;
  record(IicEvent{IicEvent::Kind::kStart, 0, false, static_cast<uint8_t>(m_branch), clock_hz()});
  if (IicBranch* b = branch(m_branch)) b->start();
  send_address(static_cast<uint8_t>(stored(kIicds)));
}

void IicController::send_address(uint8_t byte) {
  const bool read = (byte & 1u) != 0;
  const uint32_t m = mode();
  if ((read && m != kModeMasterReceive) || (!read && m != kModeMasterTransmit)) {
    m_faults.report("IIC: address byte 0x%02X sent in IICSTAT mode %u", byte,
                    static_cast<unsigned>(m));
  }
  const uint8_t address = byte >> 1;
  IicBranch* b = branch(m_branch);
  IicDevice* device = b != nullptr ? b->device_at(address) : nullptr;
  bool ack = false;
  auto nack = m_nacks.find(address);
  if (nack != m_nacks.end()) {
    if (--nack->second == 0) m_nacks.erase(nack);
  } else if (device != nullptr && clock_hz() <= device->max_clock_hz()) {
    ack = device->on_address(read);
  }
  m_target = ack ? device : nullptr;
  m_targetRead = read;
  m_lastBitNack = !ack;
  record(IicEvent{IicEvent::Kind::kAddress, byte, ack, static_cast<uint8_t>(m_branch), 0});
  set_pending();
}

// The byte that clearing the pending bit let go.
void IicController::resume() {
  m_resumePending = false;
  if (!m_busy || m_stuck || (stored(kIicstat) & kOutputEnable) == 0) return;
  // A branch switched away under a transfer disconnects its device.
  const uint32_t connected = m_select ? (m_select() & 1u) : 0u;
  IicDevice* target = connected == m_branch ? m_target : nullptr;
  const uint8_t branch_id = static_cast<uint8_t>(connected);
  const uint32_t m = mode();
  if (m == kModeMasterTransmit) {
    const uint8_t byte = static_cast<uint8_t>(stored(kIicds));
    const bool ack = target != nullptr && !m_targetRead && target->on_write(byte);
    m_lastBitNack = !ack;
    record(IicEvent{IicEvent::Kind::kWrite, byte, ack, branch_id, 0});
    set_pending();
  } else if (m == kModeMasterReceive) {
    const uint8_t byte = target != nullptr && m_targetRead ? target->on_read() : 0xFF;
    const bool ack = (stored(kIiccon) & kAckEnable) != 0;
    if (target != nullptr && m_targetRead) target->on_master_ack(ack);
    stored(kIicds) = byte;
    m_lastBitNack = !ack;
    record(IicEvent{IicEvent::Kind::kRead, byte, ack, branch_id, 0});
    set_pending();
  }
}

// STOP: the bus is free again unless a slave holds it.
void IicController::stop() {
  m_stopRequested = m_restartRequested = m_resumePending = false;
  if (m_stuck) return;
  record(IicEvent{IicEvent::Kind::kStop, 0, false, static_cast<uint8_t>(m_branch), 0});
  if (IicBranch* b = branch(m_branch)) b->stop();
  m_busy = false;
  m_target = nullptr;
}

// IICSTAT written while the bus is busy: bit 5 asks for a repeated START
// (1) or a STOP (0).
void IicController::bus_request(bool start_bit) {
  const bool holding = (stored(kIiccon) & kPending) != 0;
  if (m_resumePending || !holding) {
    // The next byte has not begun (or the bus stalls): act at once.
    m_resumePending = false;
    if (start_bit) {
      start(true);
    } else {
      stop();
    }
    return;
  }
  m_stopRequested = !start_bit;
  m_restartRequested = start_bit;
}

// Start a resumed byte that is still waiting.
void IicController::settle() {
  if (m_resumePending) resume();
}

void IicController::before_access(uint32_t address, bool write) {
  if (!m_resumePending) return;
  if (write && address == m_base + kIicstat) return;  // may still take its place
  resume();
}

uint32_t IicController::on_read(const RegisterDef& reg, uint32_t value) {
  if (reg.offset != kIicstat) return value;
  uint32_t status = value & 0xD0u;  // mode and output enable as written
  if (busy()) status |= kStartStop;
  if (m_arbitrationLost) status |= 1u << 3;
  if (m_lastBitNack) status |= 1u;
  return status;
}

void IicController::on_write(const RegisterDef& reg, uint32_t before, uint32_t written) {
  if (reg.offset == kIiccon) {
    // The pending bit can only be cleared.
    uint32_t& iiccon = stored(kIiccon);
    const bool was_pending = (before & kPending) != 0;
    const bool still_pending = was_pending && (written & kPending) != 0;
    iiccon = (iiccon & ~kPending) | (still_pending ? kPending : 0u);
    if (!was_pending || still_pending || !m_busy) return;
    if (m_stopRequested) {
      stop();
    } else if (m_restartRequested) {
      start(true);
    } else {
      m_resumePending = true;
    }
    return;
  }
  if (reg.offset == kIicstat) {
    const bool start_bit = (written & kStartStop) != 0;
    const uint32_t m = (written >> 6) & 3u;
    const bool master = m == kModeMasterReceive || m == kModeMasterTransmit;
    if (!busy() || (m_stuck && !m_busy)) {
      if (start_bit && master && (written & kOutputEnable) != 0) start(false);
      return;
    }
    bus_request(start_bit);
  }
}

void IicController::on_reset() {
  m_busy = false;
  m_arbitrationLost = false;
  m_lastBitNack = false;
  m_resumePending = m_stopRequested = m_restartRequested = false;
  m_target = nullptr;
}

}  // namespace sim
