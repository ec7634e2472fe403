// Instance.h - making and refreshing an instance directory on the host.
//
// An instance directory holds the flash content of one simulated board:
// <instance>/romfs (the read-only image, refreshed from the build's ROMFS
// content on every start, as flashing a new firmware image would) and
// <instance>/yaffs (the NAND partition, never touched here: settings persist
// across runs).
//
// Context: host-side tools and test fixtures (not firmware); uses
// std::filesystem directly.
#pragma once

#include <string>

namespace nvtools {

// Create `instance` with its romfs and yaffs directories when missing and
// copy every file of `romfsSource` into <instance>/romfs (overwriting).
// Returns false with a message in `error` when that fails.
bool MakeInstance(const std::string& instance, const std::string& romfsSource, std::string* error);

}  // namespace nvtools
