// CCOFFParserException.h - the failure of the DSP program reader.
//
// Thrown by the COFF reader (CTMS320C67xxCoffParser) with one of its fixed
// messages ("Cannot open the file.", "Could not load section.", ...) and
// passed on by the DSP program load to the acquisition's system flow.
//
// Context: the thread that loads the DSP program.
// Depends on: parameters/CNV3318Exception.h.
#pragma once

#include <string>

#include "parameters/CNV3318Exception.h"

namespace NV3318 {

class CCOFFParserException : public CNV3318Exception {
 public:
  using CNV3318Exception::CNV3318Exception;
};

}  // namespace NV3318
