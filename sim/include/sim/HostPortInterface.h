// sim/HostPortInterface.h - the DSP's host-port interface (HPI) as the
// board maps it into the host's address space, and the DSP-side state it
// carries (HPIC bits, the /HINT pin, the DSP's reset).
//
// The board's window (32-bit host accesses, each split by the board's logic
// into two 16-bit HPI cycles, the host's low half first):
//   +0x00 write HPIC      +0x10 read HPIC
//   +0x04 write HPIA      +0x14 read HPIA
//   +0x08 write HPID with address post-increment   +0x18 read HPID, post-increment
//   +0x0C write HPID without increment             +0x1C read HPID, no increment
// A write to a read offset or a read of a write offset is a fault.
//
// Behaviour modelled (TMS320C6000 HPI reference): HPIC bit 0 HWOB selects
// which half of a word travels first (1: the first half is the least
// significant); with HWOB 0 (its reset value) the host sees every HPIA and
// HPID word with its halves swapped. Writing DSPINT (bit 1) as 1 interrupts
// the DSP; writing HINT (bit 2) as 1 clears the DSP's interrupt to the host;
// HRDY (bit 3) reads 1. HPIC is written half by half, so the second (high)
// half's HWOB is the one kept. HPIA holds a byte address; HPID moves the
// 32-bit word there, and the post-increment forms then add 4.
// The DSP sets HINT with dsp_raise_hint(); the /HINT pin is low while HINT is
// set. While the DSP's reset pin is asserted the HPI is held in reset (HPIC
// and HPIA return to 0, the EMIF to its reset state): an access then is a
// fault. So is an access while the NAND flash holds the bus-control lines
// that it shares with the host port.
//
// Context: the board's lock is held around every call.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/DspMemory.h"
#include "sim/DspProgram.h"
#include "sim/RegisterModel.h"

namespace sim {

class HostPortInterface : public RegisterModel {
 public:
  static constexpr uint32_t kWriteHpic = 0x00;
  static constexpr uint32_t kWriteHpia = 0x04;
  static constexpr uint32_t kWriteHpidIncrement = 0x08;
  static constexpr uint32_t kWriteHpid = 0x0C;
  static constexpr uint32_t kReadHpic = 0x10;
  static constexpr uint32_t kReadHpia = 0x14;
  static constexpr uint32_t kReadHpidIncrement = 0x18;
  static constexpr uint32_t kReadHpid = 0x1C;

  HostPortInterface(DspMemory& memory, FaultReporter& faults);

  // The DSP's reset pin (true: held in reset).
  void set_dsp_reset(bool asserted);
  bool dsp_in_reset() const { return m_inReset; }
  uint64_t reset_pulses() const { return m_resetPulses; }

  // The DSP program behind the port (nullptr: none).
  void set_program(DspProgram* program) { m_program = program; }

  // The DSP raises its interrupt to the host (HINT).
  void dsp_raise_hint();
  bool hint() const { return m_hint; }
  // Called when the /HINT pin changes: true while the interrupt is raised.
  void set_hint_listener(std::function<void(bool raised)> listener) {
    m_hintListener = std::move(listener);
  }

  // True while the host-port's shared bus lines are taken by the flash.
  void set_bus_contention(std::function<bool()> contention) {
    m_contention = std::move(contention);
  }

  // Fault knob: the next `count` words that the host writes through HPID
  // at `address` (kAnyAddress: anywhere) are stored with the bits of `mask`
  // flipped, so they read back changed (a weak cell, a disturbed data line).
  // A count of 0 cancels.
  static constexpr uint32_t kAnyAddress = 0xFFFFFFFFu;
  void flip_host_writes(uint32_t address, uint32_t mask, uint32_t count);
  uint64_t flipped_writes() const { return m_flipped; }

  bool hwob() const { return m_hwob; }
  uint32_t hpia() const { return m_hpia; }
  uint64_t dsp_interrupts() const { return m_dspInterrupts; }

 protected:
  uint32_t on_read(const RegisterDef& reg, uint32_t value) override;
  void on_write(const RegisterDef& reg, uint32_t before, uint32_t written) override;
  void on_reset() override;

 private:
  bool usable(const char* what);
  uint32_t host_order(uint32_t word) const;
  void host_write(uint32_t value);
  void set_hint(bool raised);

  DspMemory& m_memory;
  DspProgram* m_program = nullptr;
  std::function<void(bool)> m_hintListener;
  std::function<bool()> m_contention;
  bool m_inReset = false;
  bool m_hwob = false;
  bool m_hint = false;
  uint32_t m_hpia = 0;
  uint64_t m_dspInterrupts = 0;
  uint64_t m_resetPulses = 0;
  uint32_t m_flipAddress = kAnyAddress;
  uint32_t m_flipMask = 0;
  uint32_t m_flipCount = 0;
  uint64_t m_flipped = 0;
};

}  // namespace sim
