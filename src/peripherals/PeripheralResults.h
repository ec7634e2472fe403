// PeripheralResults.h - the error numbers that the device classes return,
// as the int results of their operations (values of NV3318::eError).
//
// Context: constants only. Depends on parameters/eError.h.
#pragma once

#include "parameters/eError.h"

namespace NV3318 {

constexpr int kWriteFailed = kErrorWriteFailed;    // 11: a device command was not carried out
constexpr int kShortRead = kErrorShortRead;        // 12: no valid reply
constexpr int kSelectFailed = kErrorSelectFailed;  // 30: a route cannot be closed
constexpr int kNotAllowed = kErrorNotAllowed;      // 47: a request the device does not allow
constexpr int kNoData = kErrorNoData;              // 48: no data; a device command failed

}  // namespace NV3318
