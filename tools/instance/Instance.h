// Instance.h - making and refreshing an instance directory on the host.
//
// An instance directory holds the flash content of one simulated board:
// <instance>/romfs (the read-only image, refreshed from the build's ROMFS
// content on every start, as flashing a new firmware image would) and
// <instance>/yaffs (the NAND partition, never touched here: settings persist
// across runs), and <instance>/nv3318.lock, which the process that runs the
// instance holds (LockInstance).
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

// One process per instance: an exclusive flock on <instance>/nv3318.lock
// (the directory is made when missing), held until the process ends (the
// descriptor is never closed; the kernel drops the lock when the process
// dies, so a killed process leaves no stale lock), with the holder's PID
// written into the file.
enum class eInstanceLock {
  kLocked,  // this process holds the lock now
  kInUse,   // another process holds it; *holder is its PID (0 if unknown)
  kFailed,  // the lock file cannot be made or locked; *error says why
};
eInstanceLock LockInstance(const std::string& instance, long* holder, std::string* error);

}  // namespace nvtools
