// sim/src/GpioPorts.cpp - pin levels, external interrupt detection and the
// requests it hands to the interrupt controller.
//
// Context: called with the board's lock held.

#include "sim/GpioPorts.h"

#include <vector>

namespace sim {
namespace {

using map::Port;

// Reset values: S3C2410 I/O port register table. DAT registers are
// undefined at reset; 0 is used.
const RegisterDef kGpioPortsRegisters[] = {
    {0x00, "GPACON", 0x007FFFFFu, Access::kReadWrite, 0x007FFFFFu},
    {0x04, "GPADAT", 0x00000000u, Access::kReadWrite, 0x007FFFFFu},
    {0x10, "GPBCON", 0x00000000u, Access::kReadWrite, 0x003FFFFFu},
    {0x14, "GPBDAT", 0x00000000u, Access::kReadWrite, 0x000007FFu},
    {0x18, "GPBUP", 0x00000000u, Access::kReadWrite, 0x000007FFu},
    {0x20, "GPCCON", 0x00000000u, Access::kReadWrite, 0xFFFFFFFFu},
    {0x24, "GPCDAT", 0x00000000u, Access::kReadWrite, 0x0000FFFFu},
    {0x28, "GPCUP", 0x00000000u, Access::kReadWrite, 0x0000FFFFu},
    {0x30, "GPDCON", 0x00000000u, Access::kReadWrite, 0xFFFFFFFFu},
    {0x34, "GPDDAT", 0x00000000u, Access::kReadWrite, 0x0000FFFFu},
    {0x38, "GPDUP", 0x0000F000u, Access::kReadWrite, 0x0000FFFFu},
    {0x40, "GPECON", 0x00000000u, Access::kReadWrite, 0xFFFFFFFFu},
    {0x44, "GPEDAT", 0x00000000u, Access::kReadWrite, 0x0000FFFFu},
    {0x48, "GPEUP", 0x00000000u, Access::kReadWrite, 0x0000FFFFu},
    {0x50, "GPFCON", 0x00000000u, Access::kReadWrite, 0x0000FFFFu},
    {0x54, "GPFDAT", 0x00000000u, Access::kReadWrite, 0x000000FFu},
    {0x58, "GPFUP", 0x00000000u, Access::kReadWrite, 0x000000FFu},
    {0x60, "GPGCON", 0x00000000u, Access::kReadWrite, 0xFFFFFFFFu},
    {0x64, "GPGDAT", 0x00000000u, Access::kReadWrite, 0x0000FFFFu},
    {0x68, "GPGUP", 0x0000F800u, Access::kReadWrite, 0x0000FFFFu},
    {0x70, "GPHCON", 0x00000000u, Access::kReadWrite, 0x003FFFFFu},
    {0x74, "GPHDAT", 0x00000000u, Access::kReadWrite, 0x000007FFu},
    {0x78, "GPHUP", 0x00000000u, Access::kReadWrite, 0x000007FFu},
    {0x80, "MISCCR", 0x00010330u, Access::kReadWrite, 0x003F3FFFu},
    {0x84, "DCLKCON", 0x00000000u, Access::kReadWrite, 0x0FF10FF1u},
    {GpioPorts::kExtint0, "EXTINT0", 0x00000000u, Access::kReadWrite, 0x77777777u},
    {GpioPorts::kExtint1, "EXTINT1", 0x00000000u, Access::kReadWrite, 0x77777777u},
    {GpioPorts::kExtint2, "EXTINT2", 0x00000000u, Access::kReadWrite, 0xFFFFFFFFu},
    {0x94, "EINTFLT0", 0x00000000u, Access::kReadWrite, 0xFFFFFFFFu},
    {0x98, "EINTFLT1", 0x00000000u, Access::kReadWrite, 0xFFFFFFFFu},
    {0x9C, "EINTFLT2", 0x00000000u, Access::kReadWrite, 0xFFFFFFFFu},
    {0xA0, "EINTFLT3", 0x00000000u, Access::kReadWrite, 0xFFFFFFFFu},
    {GpioPorts::kEintmask, "EINTMASK", 0x00FFFFF0u, Access::kReadWrite, 0x00FFFFF0u},
    {GpioPorts::kEintpend, "EINTPEND", 0x00000000u, Access::kWriteOneToClear, 0x00FFFFF0u},
    {0xAC, "GSTATUS0", 0x00000000u, Access::kReadOnly, 0x0000000Fu},
    {0xB0, "GSTATUS1", 0x32410002u, Access::kReadOnly, 0xFFFFFFFFu},
    {0xB4, "GSTATUS2", 0x00000001u, Access::kWriteOneToClear, 0x00000007u},
    {0xB8, "GSTATUS3", 0x00000000u, Access::kReadWrite, 0xFFFFFFFFu},
    {0xBC, "GSTATUS4", 0x00000000u, Access::kReadWrite, 0xFFFFFFFFu},
};

// Pins per port, indexed by Port from A to H. It bounds the pin loops, and each count matches the
// width of that port's DAT mask in the table above.
constexpr std::array<uint32_t, map::kPortCount> kPinCount = {23, 11, 16, 16, 16, 8, 16, 11};

// EXTINT codes.
bool is_level(uint32_t code) { return (code & 6u) == 0; }
// Code 0 is active low and code 1 active high. Ask is_level first, because an edge code would be
// treated as active high here.
bool level_active(uint32_t code, bool level) { return code == 0 ? !level : level; }
// The lowest bit of the code is ignored, so 2 and 3 both mean a falling edge. The level codes 0
// and 1 match no edge.
bool edge_matches(uint32_t code, bool rising) {
  switch (code & 6u) {
    case 2:
      return !rising;  // falling edge
    case 4:
      return rising;  // rising edge
    case 6:
      return true;  // both edges
    default:
      return false;
  }
}

}  // namespace

GpioPorts::GpioPorts(InterruptController& interrupts, FaultReporter& faults)
    : RegisterModel("GPIO", 0xC0, kGpioPortsRegisters, faults), m_interrupts(interrupts) {
  // Establishes the pin levels and interrupt requests before the first register write or pin
  // change.
  update();
}

GpioPorts::PinMode GpioPorts::mode(Port port, uint32_t pin) const {
  const uint32_t con = stored(con_offset(port));
  // Port A has one configuration bit per pin, the others two. On another port, pin 3 uses bits
  // 6-7, so a CON value of 0x80 gives 2, kFunction.
  if (port == map::kPortA) return ((con >> pin) & 1u) != 0 ? PinMode::kFunction : PinMode::kOutput;
  switch ((con >> (2 * pin)) & 3u) {
    case 0:
      return PinMode::kInput;
    case 1:
      return PinMode::kOutput;
    case 2:
      return PinMode::kFunction;
    default:
      return PinMode::kFunction2;
  }
}

// Levels of every pin of a port now.
uint32_t GpioPorts::port_levels(Port port) const {
  const uint32_t dat = stored(dat_offset(port));
  // Port A has no UP register. All ones stands for "no pull-up", so a port A pin that is neither
  // an output nor driven reads low.
  const uint32_t up = port == map::kPortA ? 0xFFFFFFFFu : stored(up_offset(port));
  uint32_t levels = 0;
  for (uint32_t pin = 0; pin < kPinCount[port]; ++pin) {
    bool level = false;
    // The output latch wins over the board's drive, and the pull-up counts only when neither
    // applies. A drive on an output pin is still remembered and shows once the pin stops being an
    // output.
    if (mode(port, pin) == PinMode::kOutput) {
      level = ((dat >> pin) & 1u) != 0;
    } else if (((m_driveMask[port] >> pin) & 1u) != 0) {
      level = ((m_driveLevel[port] >> pin) & 1u) != 0;
    } else {
      level = ((up >> pin) & 1u) == 0;  // pull-up enabled when the UP bit is 0
    }
    if (level) levels |= 1u << pin;
  }
  return levels;
}

bool GpioPorts::level(Port port, uint32_t pin) const {
  return ((port_levels(port) >> pin) & 1u) != 0;
}

bool GpioPorts::is_output(Port port, uint32_t pin) const {
  return mode(port, pin) == PinMode::kOutput;
}

// The board drives a pin.
void GpioPorts::drive(Port port, uint32_t pin, bool level) {
  // The mask records that the pin is driven and the other word at which level, which keeps "driven
  // low" distinct from "not driven".
  m_driveMask[port] |= 1u << pin;
  if (level) {
    m_driveLevel[port] |= 1u << pin;
  } else {
    m_driveLevel[port] &= ~(1u << pin);
  }
  update();
}

// The board stops driving a pin.
void GpioPorts::release(Port port, uint32_t pin) {
  // The old drive level may stay behind, since it is ignored while the mask bit is clear and drive
  // sets it anew.
  m_driveMask[port] &= ~(1u << pin);
  update();
}

// EXTINT code of line `eint` (0-23).
uint32_t GpioPorts::trigger(uint32_t eint) const {
  const uint32_t reg = eint < 8 ? kExtint0 : eint < 16 ? kExtint1 : kExtint2;
  return (stored(reg) >> (4 * (eint % 8))) & 7u;
}

// The pin of line `eint`, when it is configured as that interrupt.
bool GpioPorts::eint_pin(uint32_t eint, Port& port, uint32_t& pin) const {
  port = eint < 8 ? map::kPortF : map::kPortG;
  pin = eint < 8 ? eint : eint - 8;
  return mode(port, pin) == PinMode::kFunction;
}

// A data register reads the output latch of output pins and the level of
// every other pin.
uint32_t GpioPorts::on_read(const RegisterDef& reg, uint32_t value) {
  for (uint32_t p = 0; p < map::kPortCount; ++p) {
    const Port port = static_cast<Port>(p);
    if (reg.offset == dat_offset(port)) return port_levels(port);
  }
  return value;
}

void GpioPorts::on_write(const RegisterDef& reg, uint32_t before, uint32_t written) {
  (void)reg;
  (void)before;
  (void)written;
  // Recomputes everything whichever register was written, since pin modes, latches, pull-ups,
  // triggers, masks and pending bits all feed the result. It also means that clearing the pending
  // bit of a level-triggered line sets it again while the level still holds.
  update();
}

void GpioPorts::on_reset() {
  // Makes the next update only record the levels, so the jump to the reset values is not taken for
  // edges or reported to the observer.
  m_levelsKnown = false;
  update();
}

// Follow level changes: edges, level requests, EINTPEND, and observers.
void GpioPorts::update() {
  // The work runs in a fixed order: store the new levels and collect the changes, turn matching
  // changes into edges, evaluate the level-triggered lines, pass the requests to the interrupt
  // controller, and finally tell the observer.
  struct Change {
    Port port;
    uint32_t pin;
    bool level;
  };
  std::vector<Change> changes;
  std::array<uint32_t, map::kPortCount> previous = m_levels;
  for (uint32_t p = 0; p < map::kPortCount; ++p) {
    const Port port = static_cast<Port>(p);
    m_levels[p] = port_levels(port);
    if (!m_levelsKnown) continue;
    const uint32_t changed = m_levels[p] ^ previous[p];
    for (uint32_t pin = 0; pin < kPinCount[p]; ++pin) {
      if (((changed >> pin) & 1u) != 0) {
        changes.push_back(Change{port, pin, ((m_levels[p] >> pin) & 1u) != 0});
      }
    }
  }
  m_levelsKnown = true;

  // A reference into the register itself, so setting bits here is what software later reads as
  // pending. Nothing in this method clears them.
  uint32_t& eintpend = stored(kEintpend);
  std::vector<uint32_t> edges;  // EINT0-3 lines that saw an edge
  for (const Change& c : changes) {
    for (uint32_t eint = 0; eint < 24; ++eint) {
      Port port{};
      uint32_t pin = 0;
      if (!eint_pin(eint, port, pin) || port != c.port || pin != c.pin) continue;
      if (!edge_matches(trigger(eint), c.level)) continue;
      if (eint < 4) {
        edges.push_back(eint);
      } else {
        eintpend |= 1u << eint;
      }
    }
  }

  // Level-triggered lines request while their level holds.
  for (uint32_t eint = 0; eint < 24; ++eint) {
    Port port{};
    uint32_t pin = 0;
    const bool configured = eint_pin(eint, port, pin);
    const uint32_t code = trigger(eint);
    const bool active = configured && is_level(code) && level_active(code, level(port, pin));
    if (eint < 4) {
      m_interrupts.set_request(eint, active);
    } else if (active) {
      eintpend |= 1u << eint;
    }
  }
  // Sent after the loop above has set the steady state of the same request lines, so the pulse is
  // the last thing each of them sees.
  for (uint32_t eint : edges) m_interrupts.pulse(eint);
  const uint32_t unmasked = eintpend & ~stored(kEintmask);
  m_interrupts.set_request(map::kIntEint4To7, (unmasked & 0x000000F0u) != 0);
  m_interrupts.set_request(map::kIntEint8To23, (unmasked & 0x00FFFF00u) != 0);

  // Comes last because an observer may drive pins and so re-enter update. The stored levels are
  // current by then and the change list is local, so the nested call compares against the right
  // state.
  if (m_observer) {
    for (const Change& c : changes) m_observer(c.port, c.pin, c.level);
  }
}

}  // namespace sim
