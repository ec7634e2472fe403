// sim/PeripheralControlCommands.h - the control socket's lines for the
// peripheral controller and the devices on the input (first word "periph"),
// answered "ok" (or "ok <text>") or "error <reason>". A <path> is the
// instrument's path text: "1" the input, "1/3" port 3 of the multiplexer on
// the input, "1/3/2" port 2 of the multiplexer there.
//   periph plug <path> probe [serial=N] [id=N] [interface=N] [hall=none|old|new]
//                            [gamma=<Hz/T>] [min=<Hz>] [max=<Hz>]
//                            a proton probe by default (PulsedProbeModel.h),
//                            whose Hall sensor sees the board's field along z
//                            (until a "periph hall" line sets another)
//   periph plug <path> mux [serial=N] [id=N] [ports=N]     a multiplexer (4 ports)
//   periph plug <path> fca [serial=N] [ports=N]            the FCA multiplexer (0x1B86)
//   periph plug <path> camera [serial=N] [id=N] [heads=N]  a camera (3 heads, 1-8)
//   periph unplug <path>                   the device there and what is behind it
//   periph clear                           nothing on the input
//   periph hall <path> <x> <y> <z>         the field the probe's Hall sensor sees
//   periph image <path> <file>             memory image (at most 64 KiB) from address 0
//   periph corrupt <address>|any <count> [<offset> [<mask>]]
//                                          next reads go out with a byte flipped (3, 0x01)
//   periph result <address>|any <code> [<count>]   next requests end with this code
//   periph flags <bits> [<count>]          next requests end with error flags (0x10-0xF0)
//   periph busy <reads>                    status reads "not ready" after each request
//   periph fca <bits>                      the FCA's remote-status input bits
//   periph portinfo <value>                the port information's 16-bit value
//   periph show                            "ok <path> <type> <identifier> <serial>; ..." or "ok
//   empty"
// Numbers: decimal or 0x hex (real numbers decimal with sign, fraction,
// exponent). Addresses are 0x10-0x18.
//
// Context: the control socket's thread, a scenario file, or a test; the
// controller's API takes the board's lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sim {

class PeripheralController;

class PeripheralControlCommands {
 public:
  // `board_field_tesla`: the field the board's magnet makes (the one the
  // DSP program resonates in), seen by the Hall sensor of a probe plugged
  // from here; none leaves a plugged probe's sensor at 0.
  explicit PeripheralControlCommands(PeripheralController& controller,
                                     std::optional<double> board_field_tesla = std::nullopt)
      : m_controller(controller), m_boardField(board_field_tesla) {}

  // Carry out one "periph ..." line (without its line end); the reply line.
  std::string execute(std::string_view line);

 private:
  PeripheralController& m_controller;
  std::optional<double> m_boardField;
};

}  // namespace sim
