// CDSPIFException.h - the DSP interface's two exceptions.
//
// Raised and caught inside the interface's state machine
// (CNV3318DSP::FSMDspIf); they never reach its callers, who see the error
// numbers 47 and 43 instead.
//
//   CDSPIFException        an event that the interface's state does not allow
//   CDSPNotBootedException an operation other than receiving SYSTEM_READY
//                          before the DSP program has announced itself
//
// Context: whichever thread runs the exchange.
// Depends on: parameters/CNV3318Exception.h.
#pragma once

#include "parameters/CNV3318Exception.h"

namespace NV3318 {

class CDSPIFException : public CNV3318Exception {
 public:
  CDSPIFException() : CNV3318Exception("The DSP Interface has received an unforeseen event.\n") {}
};

class CDSPNotBootedException : public CNV3318Exception {
 public:
  CDSPNotBootedException()
      : CNV3318Exception(
            "The DSP Interface has been asked to perform an operation while not booted.\n") {}
};

}  // namespace NV3318
