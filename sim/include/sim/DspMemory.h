// sim/DspMemory.h - the DSP's memory as the host port and the DSP program
// see it: internal RAM, the EMIF registers, and the external CE spaces.
//
// Map (TMS320C671x): internal RAM at 0x00000000 (256 KiB); EMIF registers at
// 0x01800000; CE0-CE3 at 0x80000000, 0x90000000, 0xA0000000, 0xB0000000.
// The board fits 1 MiB of 32-bit asynchronous RAM on CE0, 16 MiB of 32-bit
// SDRAM on CE1 and nothing on CE2 and CE3. External memory answers only once
// the EMIF is set up for what is fitted: the SDRAM once CE1 is typed as
// 32-bit SDRAM and the SDRAM initialised; the CE0 RAM, whose buffers the
// board's bus logic enables only for the board's own set-up, once every EMIF
// register holds the value of the board's set-up table
// (DspEmif::kBoardSetup). Before that, and anywhere nothing is fitted, a
// write is lost and a read returns the floating bus (0xFFFFFFFF). Memory
// keeps its contents across a DSP reset (the EMIF set-up does not). Any
// other address is a fault.
// Addresses are byte addresses of 32-bit words; the two low bits are
// ignored.
//
// Context: the board's lock is held around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/DspEmif.h"
#include "sim/FaultReporter.h"

namespace sim {

class DspMemory {
 public:
  static constexpr uint32_t kFloatingBus = 0xFFFFFFFFu;

  explicit DspMemory(FaultReporter& faults);

  uint32_t read(uint32_t address);
  void write(uint32_t address, uint32_t value);

  DspEmif& emif() { return m_emif; }
  const DspEmif& emif() const { return m_emif; }

  // The DSP was reset: the EMIF returns to its reset state.
  void reset_emif() { m_emif.reset(); }

  // Accesses to external memory that nothing answered.
  uint64_t lost_accesses() const { return m_lost; }

  // True when [address, address + bytes) lies inside one fitted memory
  // (internal RAM, the CE0 RAM, the CE1 SDRAM), answering now or not.
  static bool fitted(uint32_t address, uint32_t bytes);

 private:
  uint32_t* word(uint32_t address, bool for_write);

  FaultReporter& m_faults;
  DspEmif m_emif;
  std::vector<uint32_t> m_internal;
  // Zeroed blocks mapped from the host as demand-zero pages: the process
  // holds only the pages the DSP program or the host touched, and the first
  // access costs the page it touches, never the block's size. (A calloc of
  // 16 MiB is served from the heap once an earlier board freed its block, and
  // then clears all of it: seconds under the board's lock on a loaded host.)
  struct UnmapBlock {
    size_t bytes;
    void operator()(uint32_t* block) const;
  };
  using Block = std::unique_ptr<uint32_t[], UnmapBlock>;
  static Block zeroed_block(uint32_t bytes);
  Block m_sdram;   // allocated on first use
  Block m_ce0Ram;  // allocated on first use
  uint64_t m_lost = 0;
};

}  // namespace sim
