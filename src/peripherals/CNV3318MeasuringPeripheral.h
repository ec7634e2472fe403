// CNV3318MeasuringPeripheral.h - a peripheral that measures (a probe, a
// camera or a camera head), as opposed to a multiplexer.
//
// Context: as CNV3318Peripheral. Depends on CNV3318Peripheral.h.
#pragma once

#include "peripherals/CNV3318Peripheral.h"

namespace NV3318 {

class CNV3318MeasuringPeripheral : public CNV3318Peripheral {
 public:
  CNV3318MeasuringPeripheral() = default;
  explicit CNV3318MeasuringPeripheral(const CNV3318Channel& path) : CNV3318Peripheral(path) {}
};

}  // namespace NV3318
