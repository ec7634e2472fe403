// CAcqPeripherals.h - what the acquisition's flows need of the peripherals:
// find the object of a channel, and select (connect and publish) one.
//
// The flows hold a selected measuring object through a MeasuringProbeRef, a
// shared reference: a rebuild or ClearPeripherals that drops the object from
// the registry while the acquisition thread waits on the DSP leaves the held
// object alive until the flow lets it go.
//
// RegistryPeripherals() is the registry of the instrument; tests give the
// flows their own objects.
//
// Context: the acquisition thread. Depends on: peripherals/CNV3318Peripheral.h,
// peripherals/CNV3318PwMeasuringPeripheral.h.
#pragma once

#include <memory>
#include <string>

#include "peripherals/CNV3318Channel.h"
#include "peripherals/CNV3318Peripheral.h"
#include "peripherals/CNV3318PwMeasuringPeripheral.h"

namespace NV3318 {

using MeasuringProbeRef = std::shared_ptr<CNV3318PwMeasuringPeripheral>;

class CAcqPeripherals {
 public:
  virtual ~CAcqPeripherals() = default;
  // The object whose path text is `path` ("1/3/2"), or null.
  virtual PeripheralRef FindByPath(const std::string& path) = 0;
  // The object at `channel`, or null.
  virtual PeripheralRef FindByChannel(const CNV3318Channel& channel) = 0;
  // Connect and publish the measuring object at `channel`: 0 or an error
  // number; `selected` is null on a failure.
  virtual int SelectChannel(const CNV3318Channel& channel, PeripheralRef& selected) = 0;
};

// The peripherals' registry.
CAcqPeripherals& RegistryPeripherals();

}  // namespace NV3318
