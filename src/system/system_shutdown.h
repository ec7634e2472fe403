// system_shutdown.h - the shut-down request: the one reason that main waits
// for, posted by the SCPI command processor, the settings store, the
// power-down monitor (the power button) or the host process (a termination
// signal).
//
// A request stores its reason under the request mutex and posts the
// semaphore that main waits on; it returns at once. Two requests posted
// before main reads the reason: the later reason is carried out.
//
// Reasons 0 to 5 are the instrument's (eShutdownRequest: 0 power off and
// save, 1 power off and remove, 2 restart and save, 3 restart with the
// settings file untouched, 4 restart and remove, 5 upgrade mode and save).
// kShutdownProcessEnd is the host
// process's: SIGINT or SIGTERM ends the firmware cleanly (modules stopped,
// parser and engine taken down) with the settings file untouched and no
// power action (exit status 0).
//
// The semaphore counts posts: a wait takes one, so after two posts a second
// wait returns at once with the same (later) reason.
//
// Context: RequestShutdown from any thread (never a signal handler: see
// platform/process.h); WaitForShutdownRequest in the main thread.
// Depends on: platform/kernel.h.
#pragma once

#include <cstdint>

#include "Host/CSystemServices.h"

constexpr uint32_t kShutdownProcessEnd = 0x100;

// Stores the reason and wakes main.
void RequestShutdown(uint32_t reason);

// Asks for a restart with the settings saved (reason 2): the settings
// store's request after a load that needs one.
void RequestRestart();

// Blocks until a reason has been posted and returns the latest one.
uint32_t WaitForShutdownRequest();

// The same, bounded: false when nothing was posted by the absolute kernel
// tick `deadline` (or the wait was broken by plat::thread_release).
bool WaitForShutdownRequestUntil(uint64_t deadline, uint32_t& reason);
