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
// handler and the stop can begin, the process must have stopped watching
// (the end of a clean stop) within the bound, counted on the host's
// monotonic clock by the watcher itself, never by a kernel wait that the
// stop might be stuck in; past it the watcher prints one line on standard
// error and ends the process at once with kStopCutShortStatus.
//
// A watcher started with a start-up bound watches a start-up first: a signal
// that arrives then is handed to the handler at once, but the stop it asks
// for begins only when the start-up has handed over (startup_handed_over),
// and only from then on does the stop's bound count. The start-up has a
// bound of its own, counted from the watcher's start: when a signal has
// arrived and the start-up has not handed over by then, the watcher prints
// one line naming the start-up and ends the process with
// kStopCutShortStatus. Without a signal neither bound ends anything.
//
// Context: watch/stop/hand-over from the main thread; the handler runs in the
// watcher thread ("termination watcher", a plain thread: not one of the
// firmware's).
// Depends on: POSIX signals and pipes (this file's source only).
// Limits: one watcher at a time; signals that arrive while the pipe is full
// (thousands of them) are dropped, the first ones still count.
#pragma once

#include <cstdint>

#include "platform/PlatformOptions.h"

namespace plat::process {

// The exit status of a stop cut short at its bound (or at the start-up's).
constexpr int kStopCutShortStatus = 3;
constexpr unsigned kStopBoundMs = NV_PLAT_STOP_BOUND_SECONDS * 1000;
// The start-up's bound at the default tick length.
constexpr unsigned kStartupBoundMs = NV_PLAT_STARTUP_BOUND_SECONDS * 1000u;
// A start-up bound of 0: no start-up to wait for (the stop can begin at once).
constexpr unsigned kNoStartup = 0;

// The start-up's bound at a tick of `tick_microseconds`: kStartupBoundMs
// scaled by the tick's length over the default's (NV_PLAT_TICK_MICROSECONDS),
// never less than kStartupBoundMs (a start-up's own work does not get faster
// with a shorter tick), at most the largest unsigned value.
unsigned startup_bound_ms_for_tick(uint32_t tick_microseconds);

// Receives the number of the signal (SIGINT or SIGTERM) that asked the
// process to end.
using termination_handler = void (*)(int signal_number);

// Holds SIGINT and SIGTERM back in the calling thread (and the threads it
// starts from now on) until watch_termination_signals installs their
// handlers: a signal in the process's first moments is then carried out as
// a stop, not the default action. Called before the process's first thread
// starts (the executable's earliest static initialiser), so that every
// thread inherits the hold.
void hold_termination_signals();

// Installs the SIGINT and SIGTERM handlers and starts the watcher thread,
// with the stop's bound and the start-up's in milliseconds (a test shortens
// them). With kNoStartup the stop can begin as soon as a signal arrives;
// with a start-up bound it can begin once startup_handed_over was called.
// A signal held back since hold_termination_signals is handled now (the
// calling thread lets both through once the handlers are in place).
// 0, or -1 with errno set (EBUSY when a watcher runs already).
int watch_termination_signals(termination_handler handler, unsigned stop_bound_ms = kStopBoundMs,
                              unsigned startup_bound_ms = kNoStartup);

// Tells the watcher that the start-up has handed over: a stop asked for
// during it can begin now, and the stop's bound counts from here. Nothing to
// do when no watcher runs or it was told already.
void startup_handed_over();

// Restores the default actions of both signals and stops and joins the
// watcher (nothing to do when none runs). Not from the handler itself.
void stop_watching_termination_signals();

}  // namespace plat::process
