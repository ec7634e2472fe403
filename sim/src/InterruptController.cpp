// sim/src/InterruptController.cpp - SRCPND latching, sub-source grouping,
// arbitration into INTPND, and the IRQ lines that drive the kernel.
//
// Context: called with the board's lock held; drives kernel lines
// (plat::interrupt_set_level) from inside that lock.

#include "sim/InterruptController.h"

#include <array>

#include "sim/BoardMap.h"

namespace sim {
namespace {

using map::kIntAdc;
using map::kIntUart0;
using map::kIntUart1;
using map::kIntUart2;

// Reset values: S3C2410 interrupt controller register table.
const RegisterDef kInterruptControllerRegisters[] = {
    {InterruptController::kSrcpnd, "SRCPND", 0x00000000u, Access::kWriteOneToClear, 0xFFFFFFFFu},
    {InterruptController::kIntmod, "INTMOD", 0x00000000u, Access::kReadWrite, 0xFFFFFFFFu},
    {InterruptController::kIntmsk, "INTMSK", 0xFFFFFFFFu, Access::kReadWrite, 0xFFFFFFFFu},
    {InterruptController::kPriority, "PRIORITY", 0x0000007Fu, Access::kReadWrite, 0x001FFFFFu},
    {InterruptController::kIntpnd, "INTPND", 0x00000000u, Access::kWriteOneToClear, 0xFFFFFFFFu},
    {InterruptController::kIntoffset, "INTOFFSET", 0x00000000u, Access::kReadOnly, 0x0000001Fu},
    {InterruptController::kSubsrcpnd, "SUBSRCPND", 0x00000000u, Access::kWriteOneToClear,
     0x000007FFu},
    {InterruptController::kIntsubmsk, "INTSUBMSK", 0x000007FFu, Access::kReadWrite, 0x000007FFu},
};

// Sub-source groups: the sub-source bits that request each main source.
struct SubGroup {
  uint32_t bits;
  uint32_t source;
};
constexpr std::array<SubGroup, 4> kSubGroups = {{
    {0x007u, kIntUart0},  // RXD0, TXD0, ERR0
    {0x038u, kIntUart1},  // RXD1, TXD1, ERR1
    {0x1C0u, kIntUart2},  // RXD2, TXD2, ERR2
    {0x600u, kIntAdc},    // TC, ADC
}};

uint32_t bit(uint32_t source) { return 1u << (source & 31u); }

}  // namespace

InterruptController::InterruptController(FaultReporter& faults)
    : RegisterModel("interrupt controller", 0x20, kInterruptControllerRegisters, faults) {}

// Drive the kernel's lines through `driver` from now on.
void InterruptController::set_line_driver(LineDriver driver) {
  m_driver = std::move(driver);
  if (!m_driver) return;
  const uint32_t now = m_driven;
  for (uint32_t v = 0; v < map::kSourceCount; ++v) m_driver(v, ((now >> v) & 1u) != 0);
  update();
}

// Deassert every line driven asserted.
void InterruptController::release_lines() {
  if (m_driver) {
    for (uint32_t v = 0; v < map::kSourceCount; ++v) {
      if (((m_driven >> v) & 1u) != 0) m_driver(v, false);
    }
  }
  m_driven = 0;
}

// A level request of a source.
void InterruptController::set_request(uint32_t source, bool active) {
  if (source >= map::kSourceCount) return;
  if (active) {
    m_requests |= bit(source);
  } else {
    m_requests &= ~bit(source);
  }
  update();
}

// One event of an internal source.
void InterruptController::pulse(uint32_t source) {
  if (source >= map::kSourceCount) return;
  stored(kSrcpnd) |= bit(source);
  update();
}

// One event of a sub-source.
void InterruptController::pulse_sub(uint32_t sub_source) {
  if (sub_source > 10) return;
  stored(kSubsrcpnd) |= bit(sub_source);
  update();
}

// INTMSK bit set (the kernel masks the vector).
void InterruptController::mask(uint32_t source) {
  if (source >= map::kSourceCount) return;
  stored(kIntmsk) |= bit(source);
  update();
}

// INTMSK bit cleared (the kernel unmasks the vector).
void InterruptController::unmask(uint32_t source) {
  if (source >= map::kSourceCount) return;
  stored(kIntmsk) &= ~bit(source);
  update();
}

// SRCPND and INTPND bits cleared by writing 1 (the kernel acknowledges).
void InterruptController::acknowledge(uint32_t source) {
  if (source >= map::kSourceCount) return;
  stored(kSrcpnd) &= ~bit(source);
  stored(kIntpnd) &= ~bit(source);
  update();
}

void InterruptController::on_write(const RegisterDef& reg, uint32_t before, uint32_t written) {
  (void)reg;
  (void)before;
  (void)written;
  update();
}

void InterruptController::on_reset() {
  m_requests = 0;
  update();
}

// Latch requests, arbitrate, and drive the lines that changed.
void InterruptController::update() {
  uint32_t& srcpnd = stored(kSrcpnd);
  srcpnd |= m_requests;
  const uint32_t sub_requests = stored(kSubsrcpnd) & ~stored(kIntsubmsk);
  for (const SubGroup& group : kSubGroups) {
    if ((sub_requests & group.bits) != 0) srcpnd |= bit(group.source);
  }

  const uint32_t irq = srcpnd & ~stored(kIntmsk) & ~stored(kIntmod);
  uint32_t& intpnd = stored(kIntpnd);
  if (intpnd == 0 && irq != 0) {
    const uint32_t chosen = static_cast<uint32_t>(__builtin_ctz(irq));
    intpnd = bit(chosen);
    stored(kIntoffset) = chosen;
  } else if (intpnd == 0) {
    stored(kIntoffset) = 0;
  }

  const uint32_t changed = irq ^ m_driven;
  m_driven = irq;
  if (!m_driver || changed == 0) return;
  for (uint32_t v = 0; v < map::kSourceCount; ++v) {
    if (((changed >> v) & 1u) != 0) m_driver(v, ((irq >> v) & 1u) != 0);
  }
}

}  // namespace sim
