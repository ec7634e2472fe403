// system_startup_panic.h - the end of a start-up that cannot go on (no fit
// settings file, no usable identity record).
//
// StartupPanic logs its reason and runs the panic routine (the DebugLog, the
// boot loader's upgrade mode), which does not come back. Without the power
// unit (a test of the settings store) it writes the in-memory log onto the
// diagnostic console, unmounts the file systems and ends the process with
// status 1, without running at-exit handlers (the firmware's at-exit hook
// would ask for the upgrade mode).
//
// Context: the main thread during start-up. Depends on: system_log,
// system_power, platform/files.h.
#pragma once

[[noreturn]] void StartupPanic(const char* reason);
