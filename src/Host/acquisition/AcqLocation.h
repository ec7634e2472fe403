// AcqLocation.h - the location texts that fatal and located acquisition
// errors carry: the acquisition's source unit, a colon and the number of
// the site ("src/Host/CNV3318HostAcquisition:369"). The site numbers are
// named constants beside the code of each site.
//
// Context: any thread. Depends on: nothing but the standard library.
#pragma once

#include <cstdint>
#include <string>

namespace NV3318 {

constexpr const char* kAcqSourceUnit = "src/Host/CNV3318HostAcquisition";

inline std::string AcqLocation(uint32_t line) {
  return std::string(kAcqSourceUnit) + ":" + std::to_string(line);
}

}  // namespace NV3318
