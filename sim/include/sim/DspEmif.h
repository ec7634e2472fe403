// sim/DspEmif.h - the external memory interface (EMIF) registers of the
// TMS320C671x DSP, as far as they decide whether external memory answers.
//
// Registers at 0x01800000 in the DSP's space: GBLCTL (+0x00), CECTL1
// (+0x04), CECTL0 (+0x08), CECTL2 (+0x10), CECTL3 (+0x14), SDCTL (+0x18),
// SDTIM (+0x1C), SDEXT (+0x20). The memory type of each CE space is CECTLn
// bits 7-4 (0011: 32-bit SDRAM). Writing SDCTL with INIT (bit 24) set
// initialises the SDRAM of every CE space then typed as SDRAM; INIT reads 0
// afterwards. A CE space whose type changes afterwards loses that set-up.
// Reset values are those the model starts from (memory type 32-bit
// asynchronous in every CE space, SDRAM not initialised); the timing fields
// are stored, not modelled.
//
// The board's set-up (kBoardSetup) is the table of values its designers
// chose for its memories; holds_board_setup() tells whether every register
// holds its value now (SDCTL compared without INIT, which reads 0).
//
// Context: the board's lock is held around every call.
#pragma once

#include <array>
#include <cstdint>

#include "sim/RegisterModel.h"

namespace sim {

class DspEmif : public RegisterModel {
 public:
  static constexpr uint32_t kGblctl = 0x00;
  static constexpr uint32_t kCectl1 = 0x04;
  static constexpr uint32_t kCectl0 = 0x08;
  static constexpr uint32_t kCectl2 = 0x10;
  static constexpr uint32_t kCectl3 = 0x14;
  static constexpr uint32_t kSdctl = 0x18;
  static constexpr uint32_t kSdtim = 0x1C;
  static constexpr uint32_t kSdext = 0x20;
  static constexpr uint32_t kMemoryTypeSdram32 = 0x3;

  struct SetupValue {
    uint32_t offset;
    uint32_t value;
  };
  static constexpr SetupValue kBoardSetup[] = {
      {kGblctl, 0x00003060u}, {kCectl1, 0xFFFFFF33u}, {kCectl0, 0xFFFFFF23u},
      {kCectl2, 0xFFFFFF23u}, {kCectl3, 0x10D14321u}, {kSdctl, 0x5733A000u},
      {kSdtim, 0x0000061Au},  {kSdext, 0x0017DF2Du},
  };

  explicit DspEmif(FaultReporter& faults);

  // True when every register holds the board's set-up value.
  bool holds_board_setup() const;

  // True when CE space `ce` (0-3) is typed as 32-bit SDRAM and initialised.
  bool sdram_ready(uint32_t ce) const;
  uint32_t memory_type(uint32_t ce) const;

 protected:
  void on_write(const RegisterDef& reg, uint32_t before, uint32_t written) override;
  void on_reset() override { m_initialised.fill(false); }

 private:
  static uint32_t cectl_offset(uint32_t ce);
  std::array<bool, 4> m_initialised{};
};

}  // namespace sim
