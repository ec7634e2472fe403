// sim/DspProgram.h - the seam where the simulated DSP program plugs into the
// board: what the DSP's CPU is told by its pins and its host-port interface.
//
// The program reaches the DSP's memory through DspMemory (read/write) and
// raises its interrupt to the host with HostPortInterface::dsp_raise_hint().
//
// Context: called with the board's lock held, from the thread that made the
// host-port or GPIO access; must not block. A program that needs time to
// answer keeps its own thread and takes the board's lock to touch memory.
#pragma once

#include <cstdint>

namespace sim {

class DspProgram {
 public:
  virtual ~DspProgram() = default;

  // The DSP's reset pin was asserted (true) or released (false).
  virtual void on_reset(bool asserted) { (void)asserted; }
  // The host wrote DSPINT: interrupt to the DSP.
  virtual void on_host_interrupt() {}
  // The host is about to read the word at `address` through the host port:
  // a program whose memory follows the clock (a heartbeat counter) brings
  // that word up to date, as the DSP's own timer would have, however
  // seldom its thread got to run.
  virtual void on_host_read(uint32_t address) { (void)address; }
};

}  // namespace sim
