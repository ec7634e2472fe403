// system_startup_panic.cpp - the end of a start-up that cannot go on.
//
// Context: see the header. Depends on: system_log, platform/files.h.
#include "system/system_startup_panic.h"

#include <cstdlib>

#include "platform/files.h"
#include "system/system_log.h"
#include "system/system_power.h"

void StartupPanic(const char* reason) {
  SystemLog("Start-up cannot go on: %s\n", reason);
  // In the instrument the panic routine ends the start-up (the DebugLog,
  // the upgrade mode); it does not come back.
  if (PowerUnitInitialized()) NV3318::CNV3318Power::Panic();
  DumpLogToConsole();
  if (plat::fs::is_mounted("/yaffs")) plat::fs::umount("/yaffs");
  if (plat::fs::is_mounted("/romfs")) plat::fs::umount("/romfs");
  std::_Exit(1);
}
