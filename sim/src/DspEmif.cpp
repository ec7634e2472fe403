// sim/src/DspEmif.cpp - memory types and SDRAM initialisation of the DSP's
// external memory interface.
//
// Context: called with the board's lock held.

#include "sim/DspEmif.h"

namespace sim {
namespace {

// Models the registers that decide whether the DSP's external memories answer. Each CE space has
// an initialised flag: writing SDCTL with the INIT bit sets it for the spaces that are typed as
// SDRAM at that moment, and changing a space's type clears it. The type therefore has to be
// written before INIT, or the space does not become ready.
const RegisterDef kDspEmifRegisters[] = {
    {DspEmif::kGblctl, "GBLCTL", 0x00003300u, Access::kReadWrite, 0x000FFFFFu},
    {DspEmif::kCectl1, "CECTL1", 0xFFFFFF23u, Access::kReadWrite, 0xFFFFFFFFu},
    {DspEmif::kCectl0, "CECTL0", 0xFFFFFF23u, Access::kReadWrite, 0xFFFFFFFFu},
    {DspEmif::kCectl2, "CECTL2", 0xFFFFFF23u, Access::kReadWrite, 0xFFFFFFFFu},
    {DspEmif::kCectl3, "CECTL3", 0xFFFFFF23u, Access::kReadWrite, 0xFFFFFFFFu},
    {DspEmif::kSdctl, "SDCTL", 0x02748000u, Access::kReadWrite, 0x7FFFF000u},
    {DspEmif::kSdtim, "SDTIM", 0x005DC5DCu, Access::kReadWrite, 0x03FFFFFFu},
    {DspEmif::kSdext, "SDEXT", 0x00175F3Fu, Access::kReadWrite, 0x001FFFFFu},
};

constexpr uint32_t kSdramInit = 1u << 24;

}  // namespace

DspEmif::DspEmif(FaultReporter& faults)
    : RegisterModel("DSP EMIF", 0x24, kDspEmifRegisters, faults) {}

uint32_t DspEmif::cectl_offset(uint32_t ce) {
  static constexpr uint32_t kOffsets[] = {kCectl0, kCectl1, kCectl2, kCectl3};
  return kOffsets[ce & 3u];
}

// The type is bits 4-7 of the control register: the reset value 0xFFFFFF23 gives 2.
uint32_t DspEmif::memory_type(uint32_t ce) const { return (stored(cectl_offset(ce)) >> 4) & 0xFu; }

bool DspEmif::sdram_ready(uint32_t ce) const {
  return memory_type(ce) == kMemoryTypeSdram32 && m_initialised[ce & 3u];
}

bool DspEmif::holds_board_setup() const {
  for (const SetupValue& v : kBoardSetup) {
    // on_write clears INIT in the stored SDCTL, so comparing that bit could fail a setup that was
    // written correctly.
    const uint32_t ignored = v.offset == kSdctl ? kSdramInit : 0u;
    if (((stored(v.offset) ^ v.value) & ~ignored) != 0) return false;
  }
  return true;
}

void DspEmif::on_write(const RegisterDef& reg, uint32_t before, uint32_t written) {
  if (reg.offset == kSdctl) {
    if ((written & kSdramInit) != 0) {
      for (uint32_t ce = 0; ce < 4; ++ce) {
        if (memory_type(ce) == kMemoryTypeSdram32) m_initialised[ce] = true;
      }
      stored(kSdctl) &= ~kSdramInit;  // INIT reads 0 once done
    }
    return;
  }
  for (uint32_t ce = 0; ce < 4; ++ce) {
    // Only a changed type field (bits 4-7) drops the flag; rewriting the same type or altering
    // timing bits keeps the SDRAM ready.
    if (reg.offset == cectl_offset(ce) && ((before ^ written) & 0xF0u) != 0) {
      m_initialised[ce] = false;
    }
  }
}

}  // namespace sim
