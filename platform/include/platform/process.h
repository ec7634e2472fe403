// platform/process.h - the host process around the firmware: the requests
// to end it that come from outside (SIGINT, SIGTERM).
//
// On the board nothing asks the firmware to end but its power button; on
// Linux the process is also ended by its user (Ctrl-C) or its launcher
// (SIGTERM). The firmware hears of such a request through a handler called
// in a thread of this layer, never in the signal handler itself: the signal
// handler only writes the signal number into a pipe (async-signal-safe), and
// a watcher thread reads it and calls the handler, where any lock may be
// taken.
//
// The stop has a bound of its own: once the first signal has reached the
// handler, the process must have stopped watching (the end of a clean stop)
// within the bound, counted on the host's monotonic clock by the watcher
// itself, never by a kernel wait that the stop might be stuck in; past it
// the watcher prints one line on standard error and ends the process at once
// with kStopCutShortStatus.
//
// Context: watch/stop from the main thread; the handler runs in the watcher
// thread ("termination watcher", a plain thread: not one of the firmware's).
// Depends on: POSIX signals and pipes (this file's source only).
// Limits: one watcher at a time; signals that arrive while the pipe is full
// (thousands of them) are dropped, the first ones still count.
#pragma once

#include "platform/PlatformOptions.h"

namespace plat::process {

// The exit status of a stop cut short at its bound.
constexpr int kStopCutShortStatus = 3;
constexpr unsigned kStopBoundMs = NV_PLAT_STOP_BOUND_SECONDS * 1000;

// Receives the number of the signal (SIGINT or SIGTERM) that asked the
// process to end.
using termination_handler = void (*)(int signal_number);

// Installs the SIGINT and SIGTERM handlers and starts the watcher thread,
// with the stop's bound in milliseconds (a test shortens it).
// 0, or -1 with errno set (EBUSY when a watcher runs already).
int watch_termination_signals(termination_handler handler, unsigned stop_bound_ms = kStopBoundMs);

// Restores the default actions of both signals and stops and joins the
// watcher (nothing to do when none runs). Not from the handler itself.
void stop_watching_termination_signals();

}  // namespace plat::process
