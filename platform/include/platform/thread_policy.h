// platform/thread_policy.h - how a kernel thread competes for a Linux CPU.
//
// The firmware's kernel runs the highest-priority ready thread and lets a
// woken thread of lower or equal priority wait until its waker blocks. Linux
// lets almost any woken thread preempt its waker at once, so a thread that
// the firmware wakes from a thread of higher or equal priority takes the CPU
// from its waker while the waker still holds what the woken thread needs
// next, and both switch once more.
//
// Context: the calling thread. Depends on: Linux (sched_setscheduler).
#pragma once

namespace plat {

// The calling thread no longer preempts a thread that wakes it: it runs
// when its waker blocks or its time slice ends, or on another CPU (Linux's
// SCHED_BATCH). Its share of the CPU under load stays that of an ordinary
// thread. False when the OS refused.
bool thread_run_after_waker();

}  // namespace plat
