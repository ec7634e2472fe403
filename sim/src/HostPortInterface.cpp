// sim/src/HostPortInterface.cpp - HPIC, HPIA and HPID cycles of the host
// port, half-word order, and the DSP's reset and host interrupt.
//
// Context: called with the board's lock held.

#include "sim/HostPortInterface.h"

namespace sim {
namespace {

// Simulates the register window through which the host reaches the DSP's memory and exchanges
// interrupts with it. Each register access passes usable() first; address and data words then go
// through host_order(), so the HWOB setting in force at that moment decides how they are read.
// HPIA is shared by data reads and writes, and the HPID+ cycles step it. An attached program is
// told of data reads, host interrupts and reset edges.
const RegisterDef kHostPortInterfaceRegisters[] = {
    {HostPortInterface::kWriteHpic, "HPIC (write)", 0, Access::kWritePort, 0xFFFFFFFFu},
    {HostPortInterface::kWriteHpia, "HPIA (write)", 0, Access::kWritePort, 0xFFFFFFFFu},
    {HostPortInterface::kWriteHpidIncrement, "HPID+ (write)", 0, Access::kWritePort, 0xFFFFFFFFu},
    {HostPortInterface::kWriteHpid, "HPID (write)", 0, Access::kWritePort, 0xFFFFFFFFu},
    {HostPortInterface::kReadHpic, "HPIC (read)", 0, Access::kReadPort, 0xFFFFFFFFu},
    {HostPortInterface::kReadHpia, "HPIA (read)", 0, Access::kReadPort, 0xFFFFFFFFu},
    {HostPortInterface::kReadHpidIncrement, "HPID+ (read)", 0, Access::kReadPort, 0xFFFFFFFFu},
    {HostPortInterface::kReadHpid, "HPID (read)", 0, Access::kReadPort, 0xFFFFFFFFu},
};

constexpr uint32_t kHwob = 1u << 0;
constexpr uint32_t kDspint = 1u << 1;
constexpr uint32_t kHint = 1u << 2;
constexpr uint32_t kHrdy = 1u << 3;

uint32_t swap_halves(uint32_t word) { return (word << 16) | (word >> 16); }

}  // namespace

HostPortInterface::HostPortInterface(DspMemory& memory, FaultReporter& faults)
    : RegisterModel("host port", 0x20, kHostPortInterfaceRegisters, faults), m_memory(memory) {}

// A word as it crosses the port: the halves swap unless HWOB is set.
uint32_t HostPortInterface::host_order(uint32_t word) const {
  return m_hwob ? word : swap_halves(word);
}

bool HostPortInterface::usable(const char* what) {
  // Reset is tested first, so the contention callback isn't consulted while the DSP is held and a
  // refused cycle gives one report.
  if (m_inReset) {
    m_faults.report("host port: %s while the DSP is held in reset", what);
    return false;
  }
  if (m_contention && m_contention()) {
    m_faults.report("host port: %s while the NAND flash holds the shared bus lines", what);
    return false;
  }
  return true;
}

void HostPortInterface::set_hint(bool raised) {
  // Only a change of level reaches the listener, so lowering HINT when it is already low, as
  // on_reset() may do, is silent.
  if (m_hint == raised) return;
  m_hint = raised;
  if (m_hintListener) m_hintListener(raised);
}

// The DSP sets HINT.
void HostPortInterface::dsp_raise_hint() {
  if (!m_inReset) set_hint(true);
}

// The DSP's reset pin.
void HostPortInterface::set_dsp_reset(bool asserted) {
  // Repeating the present level does nothing: m_resetPulses counts assertions, not calls, and the
  // program sees only edges.
  if (asserted == m_inReset) return;
  m_inReset = asserted;
  if (asserted) {
    ++m_resetPulses;
    // HWOB, HPIA and HINT are cleared on assertion, before the program is told; release leaves
    // them cleared, so the host must set HWOB again.
    on_reset();
    m_memory.reset_emif();
  }
  if (m_program != nullptr) m_program->on_reset(asserted);
}

uint32_t HostPortInterface::on_read(const RegisterDef& reg, uint32_t value) {
  (void)value;
  if (!usable(reg.name)) return 0;
  switch (reg.offset) {
    case kReadHpic: {
      // Both halves carry the same bits, so half order doesn't matter here. With HWOB and HINT
      // set, half is 1 + 4 + 8 = 0xD and the host reads 0x000D000D.
      const uint32_t half = (m_hwob ? kHwob : 0u) | (m_hint ? kHint : 0u) | kHrdy;
      return (half << 16) | half;
    }
    case kReadHpia:
      return host_order(m_hpia);
    case kReadHpidIncrement: {
      // Told before memory is sampled, so a value the program stores at this address during the
      // call is the one returned.
      if (m_program != nullptr) m_program->on_host_read(m_hpia);
      const uint32_t word = m_memory.read(m_hpia);
      m_hpia += 4;
      return host_order(word);
    }
    case kReadHpid:
      if (m_program != nullptr) m_program->on_host_read(m_hpia);
      return host_order(m_memory.read(m_hpia));
    default:
      return 0;
  }
}

void HostPortInterface::on_write(const RegisterDef& reg, uint32_t before, uint32_t written) {
  (void)before;
  if (!usable(reg.name)) return;
  switch (reg.offset) {
    case kWriteHpic: {
      const uint32_t low = written & 0xFFFFu;
      const uint32_t high = written >> 16;
      m_hwob = (high & kHwob) != 0;  // the second half's HWOB is kept
      // Writing 1 clears HINT, from either half. This precedes the host interrupt below, so a HINT
      // raised by the program in its handler survives.
      if (((low | high) & kHint) != 0) set_hint(false);
      if (((low | high) & kDspint) != 0) {
        ++m_dspInterrupts;
        if (m_program != nullptr) m_program->on_host_interrupt();
      }
      break;
    }
    case kWriteHpia:
      m_hpia = host_order(written);
      break;
    case kWriteHpidIncrement:
      host_write(host_order(written));
      m_hpia += 4;
      break;
    case kWriteHpid:
      host_write(host_order(written));
      break;
    default:
      break;
  }
}

// Replaces any earlier arming; a count of 0 disarms it. The address must be word-aligned or
// kAnyAddress, since it is compared with HPIA stripped of its low two bits.
void HostPortInterface::flip_host_writes(uint32_t address, uint32_t mask, uint32_t count) {
  m_flipAddress = address;
  m_flipMask = mask;
  m_flipCount = count;
}

// A data word from the host lands at HPIA (through the flip knob).
void HostPortInterface::host_write(uint32_t value) {
  if (m_flipCount > 0 && (m_flipAddress == kAnyAddress || m_flipAddress == (m_hpia & ~3u))) {
    // The value is already in memory order here, so mask bit 0 flips bit 0 of the stored word
    // whatever HWOB says.
    value ^= m_flipMask;
    --m_flipCount;
    ++m_flipped;
  }
  m_memory.write(m_hpia, value);
}

void HostPortInterface::on_reset() {
  m_hwob = false;
  m_hpia = 0;
  set_hint(false);
}

}  // namespace sim
