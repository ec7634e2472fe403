// CNV3318DSP.h - the host side of the DSP link.
//
// Context: the acquisition thread.
// Depends on: CNV3318DSPLoader.
#pragma once

namespace NV3318 {

class CNV3318DSP {
 public:
  // Reset the DSP, load the program file "/romfs/Pulsed_Wave_Strip.out" and
  // start it; returns 0 or throws CCOFFParserException.
  static int LoadDSPCode();
};

}  // namespace NV3318
