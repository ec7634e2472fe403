// CAbsentPeripheralServices.cpp - answers of a peripheral path with no
// device on it.
//
// Context: any thread. Depends on: eError.
#include "system/CAbsentPeripheralServices.h"

#include "parameters/eError.h"

namespace NV3318 {

// Answers every peripheral request as a failure, with a code chosen by the kind of request.
// Functions that have output parameters reset them before they return: byte and value lists are
// emptied, the device pointer becomes null and the link status 0. Data left from an earlier call
// therefore cannot pass for a new answer. No state is kept, so call order does not matter.
int CAbsentPeripheralServices::RouteToChannel(const std::vector<CNV3318Channel>&) {
  return kErrorNoUsableChannel;
}

int CAbsentPeripheralServices::RetrieveTopology() { return kErrorSelectFailed; }

int CAbsentPeripheralServices::GetCurrentProbePath(CPeripheralDevice*& device) {
  device = nullptr;
  return kErrorSelectFailed;
}

int CAbsentPeripheralServices::LowLevelQuery(std::vector<uint8_t>& bytes, uint8_t& linkStatus) {
  bytes.clear();
  linkStatus = 0;
  return kErrorShortRead;
}

int CAbsentPeripheralServices::ReadMemory(std::vector<uint8_t>& bytes, const CNV3318Channel&,
                                          uint32_t, uint32_t, uint16_t, uint16_t) {
  bytes.clear();
  return kErrorNoData;
}

// The payload is not looked at, so even an empty write is refused.
int CAbsentPeripheralServices::WriteMemory(const std::vector<uint8_t>&, const CNV3318Channel&,
                                           uint32_t, uint32_t, uint16_t, uint16_t) {
  return kErrorNoData;
}

int CAbsentPeripheralServices::GetHeadValues(const CPeripheralDevice*,
                                             std::vector<uint32_t>& values) {
  values.clear();
  return kErrorNoData;
}

int CAbsentPeripheralServices::SetHeadValues(CPeripheralDevice*, const std::vector<uint32_t>&) {
  return kErrorNoData;
}

}  // namespace NV3318
