// CNV3318DSPLoader.h - the DSP program loader: the COFF reader whose
// section callbacks write into the DSP's memory through the host port and
// check every word by reading it back.
//
// CNV3318DSP::LoadDSPCode builds one on its stack for each load of the
// program file (resetting the DSP and setting up its memory interface
// first, interrupting it afterwards so that it runs what was loaded).
//
// Context: the acquisition thread (the system flow), while no exchange with
// the DSP runs.
// Depends on: CTMS320C67xxCoffParser, board/board_hpi.h, parameters/CLogger.h.
// Limits: chunks of at most 1024 words; the verification reads every word
// singly.
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/CTMS320C67xxCoffParser.h"

namespace NV3318 {

class CNV3318DSPLoader : private CTMS320C67xxCoffParser {
 public:
  // Load the program file at a firmware path; true, or throws
  // CCOFFParserException.
  using CTMS320C67xxCoffParser::Parse;

 protected:
  // Write one chunk with one block write, then read every word back; false
  // at the first word that differs.
  bool LoadSection(uint32_t address, const std::vector<uint32_t>& words) override;
  // Merge the section's last bytes into the word in place, write it back and
  // read it back.
  bool LoadPartialWord(uint32_t address, uint32_t value, uint32_t byteMask) override;
};

}  // namespace NV3318
