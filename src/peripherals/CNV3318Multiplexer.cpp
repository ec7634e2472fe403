// CNV3318Multiplexer.cpp - a multiplexer (see CNV3318Multiplexer.h).
//
// Context: as CNV3318Peripheral.
#include "peripherals/CNV3318Multiplexer.h"

#include "peripherals/PeripheralResults.h"

namespace NV3318 {

int CNV3318Multiplexer::Init() {
  if (m_initialised.load()) return 0;
  const CNV3318Channel devicePath = GetDevicePath();
  if (ReadInterfaceVersion(devicePath) != 0) return kNoData;
  if (ReadIdentityStrings(devicePath) != 0) return kNoData;
  // Set only after both reads succeed, so a failed call leaves the flag clear and the next Init
  // starts again with the interface version.
  m_initialised.store(true);
  return 0;
}

// Fails without touching the caller's vector, which keeps its earlier contents.
int CNV3318Multiplexer::ReadMemory(std::vector<uint8_t>&) { return kNoData; }

int CNV3318Multiplexer::WriteMemory(const std::vector<uint8_t>&) { return kNoData; }

}  // namespace NV3318
