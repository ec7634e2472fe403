// sim/GpioPorts.h - the S3C2410 I/O ports A to H and the external interrupt
// logic of the same register block (EXTINT0-2, EINTFLT0-3, EINTMASK,
// EINTPEND), plus MISCCR, DCLKCON and GSTATUS0-4.
//
// Behaviour modelled (S3C2410 user's manual, I/O ports chapter):
//   * GPxCON selects per pin: input, output, or a function (port A: output
//     or function only). A pin configured as output is driven with its
//     GPxDAT bit; any other pin has the level that the board drives on it
//     (drive()), else 1 when its pull-up is enabled (GPxUP bit 0), else 0.
//     A read of GPxDAT gives the output latch for output pins and the pin
//     level for the others (also for function pins, whose reading the
//     manual leaves undefined: the board's firmware reads the button there);
//   * EINT0-7 are GPF0-7 and EINT8-23 are GPG0-15 when their GPxCON field
//     selects the interrupt function (binary 10). EXTINTn gives each line's
//     trigger: 000 low level, 001 high level, 01x falling edge, 10x rising
//     edge, 11x both edges. Edges are seen when the pin's level changes;
//   * EINT0-3 request interrupt sources 0-3 directly (a level request while
//     the level holds, one event per edge); EINT4-23 latch in EINTPEND (a
//     level sets its bit again while it holds, whatever EINTMASK says) and
//     request source 4 (EINT4-7) or 5 (EINT8-23) while an EINTPEND bit that
//     EINTMASK does not mask is set. The noise filters are not modelled.
//
// Context: the board's lock is held around every call. Observers are called
// after the ports' state is consistent and may change it again.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "sim/BoardMap.h"
#include "sim/InterruptController.h"
#include "sim/RegisterModel.h"

namespace sim {

class GpioPorts : public RegisterModel {
 public:
  static constexpr uint32_t kExtint0 = 0x88;
  static constexpr uint32_t kExtint1 = 0x8C;
  static constexpr uint32_t kExtint2 = 0x90;
  static constexpr uint32_t kEintmask = 0xA4;
  static constexpr uint32_t kEintpend = 0xA8;

  // Offsets of a port's registers (port A has no pull-up register).
  static constexpr uint32_t con_offset(map::Port port) { return 0x10u * port; }
  static constexpr uint32_t dat_offset(map::Port port) { return 0x10u * port + 4u; }
  static constexpr uint32_t up_offset(map::Port port) { return 0x10u * port + 8u; }

  GpioPorts(InterruptController& interrupts, FaultReporter& faults);

  // The board drives a pin (an input, or a function pin such as an EINT
  // line), or stops driving it.
  void drive(map::Port port, uint32_t pin, bool level);
  void release(map::Port port, uint32_t pin);

  // The level on a pin now.
  bool level(map::Port port, uint32_t pin) const;
  // True when the pin is configured as an output.
  bool is_output(map::Port port, uint32_t pin) const;

  // Called when a pin's level changes: (port, pin, new level).
  using Observer = std::function<void(map::Port port, uint32_t pin, bool level)>;
  void set_observer(Observer observer) { m_observer = std::move(observer); }

 protected:
  uint32_t on_read(const RegisterDef& reg, uint32_t value) override;
  void on_write(const RegisterDef& reg, uint32_t before, uint32_t written) override;
  void on_reset() override;
  void refresh() override { update(); }

 private:
  enum class PinMode { kInput, kOutput, kFunction, kFunction2 };
  PinMode mode(map::Port port, uint32_t pin) const;
  uint32_t port_levels(map::Port port) const;
  uint32_t trigger(uint32_t eint) const;  // EXTINT code of a line
  bool eint_pin(uint32_t eint, map::Port& port, uint32_t& pin) const;
  void update();

  InterruptController& m_interrupts;
  Observer m_observer;
  std::array<uint32_t, map::kPortCount> m_driveMask{};   // pins the board drives
  std::array<uint32_t, map::kPortCount> m_driveLevel{};  // their levels
  std::array<uint32_t, map::kPortCount> m_levels{};      // levels as last seen
  bool m_levelsKnown = false;
};

}  // namespace sim
