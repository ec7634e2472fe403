// sim/InterruptController.h - the S3C2410 interrupt controller: source
// pending (SRCPND), mode (INTMOD), mask (INTMSK), priority (PRIORITY), the
// arbitrated pending bit (INTPND) with its offset (INTOFFSET), and the
// sub-source pending and mask registers (SUBSRCPND, INTSUBMSK).
//
// Behaviour modelled (S3C2410 user's manual, interrupt controller chapter):
//   * a source's request sets its SRCPND bit, whatever INTMSK says; SRCPND is
//     a latch cleared only by writing 1. A level request that is still
//     active sets the bit again at once (external level interrupts, and the
//     groups EINT4_7 and EINT8_23 while an unmasked EINTPEND bit is set);
//     internal sources pulse it once per event;
//   * UART and ADC sub-sources latch in SUBSRCPND and request their main
//     source while an unmasked sub-source bit is pending;
//   * the IRQ request of a source is SRCPND AND NOT INTMSK AND NOT INTMOD
//     (INTMOD sources go to FIQ, which this board does not use). Each
//     source's request drives the kernel vector of the same number;
//   * INTPND/INTOFFSET hold the one request chosen by the arbiter until
//     INTPND is cleared by writing 1. The arbiter is modelled with a fixed
//     order, lowest source number first (the reset order of PRIORITY); the
//     rotation modes of PRIORITY are stored but not modelled.
//
// Context: the board's lock is held around every call.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/RegisterModel.h"

namespace sim {

class InterruptController : public RegisterModel {
 public:
  static constexpr uint32_t kSrcpnd = 0x00;
  static constexpr uint32_t kIntmod = 0x04;
  static constexpr uint32_t kIntmsk = 0x08;
  static constexpr uint32_t kPriority = 0x0C;
  static constexpr uint32_t kIntpnd = 0x10;
  static constexpr uint32_t kIntoffset = 0x14;
  static constexpr uint32_t kSubsrcpnd = 0x18;
  static constexpr uint32_t kIntsubmsk = 0x1C;

  explicit InterruptController(FaultReporter& faults);

  // The kernel side of each source's IRQ line.
  using LineDriver = std::function<void(uint32_t vector, bool asserted)>;
  // Drive the lines through `driver` from now on (every line is driven once
  // at once); an empty driver stops driving.
  void set_line_driver(LineDriver driver);
  // Deassert every line that is driven asserted (the board leaves).
  void release_lines();

  // Source side: a level request (active while `active`), or one event.
  void set_request(uint32_t source, bool active);
  void pulse(uint32_t source);
  void pulse_sub(uint32_t sub_source);

  // What the kernel's mask, unmask and acknowledge do on this board: write
  // INTMSK, and clear the source's bits in SRCPND and INTPND.
  void mask(uint32_t source);
  void unmask(uint32_t source);
  void acknowledge(uint32_t source);

  // The IRQ request of a source as driven now.
  bool line(uint32_t source) const { return ((m_driven >> source) & 1u) != 0; }

 protected:
  void on_write(const RegisterDef& reg, uint32_t before, uint32_t written) override;
  void on_reset() override;
  void refresh() override { update(); }

 private:
  void update();

  LineDriver m_driver;
  uint32_t m_requests = 0;  // level requests now active
  uint32_t m_driven = 0;    // lines as last driven
};

}  // namespace sim
