// AcqLocation.h - the location texts of the acquisition's log lines and
// exceptions: the acquisition's source unit, a colon and the number of the
// site ("src/Host/CNV3318HostAcquisition:745"). The numbers are fixed names
// of the sites, kept so that logs and messages read as they always have.
//
// Context: any thread. Depends on: the standard library only.
#pragma once

#include <cstdint>
#include <string>

namespace NV3318 {

constexpr const char* kAcqSourceUnit = "src/Host/CNV3318HostAcquisition";

// The site numbers.
// RetrieveIntermediateResults: an unforeseen exception.
constexpr uint32_t kAcqSiteRetrieveUnforeseen = 745;

// "src/Host/CNV3318HostAcquisition:<site>".
inline std::string AcqLocation(uint32_t site) {
  return std::string(kAcqSourceUnit) + ":" + std::to_string(site);
}

}  // namespace NV3318
