// sim/DspControlCommands.h - the control socket's lines for the simulated
// DSP program (first word "dsp"), answered "ok" (or "ok <state>") or
// "error <reason>":
//   dsp field <tesla>                      the field B
//   dsp gamma <Hz/T>                       the probe's gyromagnetic ratio
//   dsp noise <Hz>                         noise (standard deviation) of one measured frequency
//   dsp uniformity <value>                 reported in every measurement record
//   dsp window <Hz>                        half-width of confirmation and fixed windows
//   dsp timing boot|heartbeat|search|measurement|late <ticks>
//   dsp conditions external|internal <bits>   status bits 0, 1, 19, 20, 21 per reference mode
//   dsp versions <major>.<minor> <major>.<minor>   program and CPLD versions in SYSTEM_READY
//   dsp versions image                     back to the image's version and CPLD 1.9
//   dsp trigger                            a pulse on the external trigger input
//   dsp fault <kind> [<count>|always] [<message id>|any] [<value>]
//        kind: silence, late, wrong-id, bad-xor, error-flag, oversized-length,
//        records-beyond-length (sim/SimulatedDsp.h); count 1, any message, value 0 by default
//   dsp fault clear                        every fault knob off (heartbeat running again)
//   dsp heartbeat freeze|run
//   dsp flip <address>|any <bit> [<count>] the host's next write(s) there read back with the bit
//   flipped dsp state                              "ok <state>" (held, boot-wait, booting, running,
//   halted)
// Numbers: unsigned ones decimal or 0x hex; real ones decimal with an
// optional sign, fraction and exponent.
//
// Context: the control socket's thread, or a test; the DSP's control API
// takes its own lock.
#pragma once

#include <string>
#include <string_view>

namespace sim {

class SimulatedDsp;

class DspControlCommands {
 public:
  explicit DspControlCommands(SimulatedDsp& dsp) : m_dsp(dsp) {}

  // Carry out one "dsp ..." line (without its line end); the reply line.
  std::string execute(std::string_view line);

 private:
  SimulatedDsp& m_dsp;
};

}  // namespace sim
