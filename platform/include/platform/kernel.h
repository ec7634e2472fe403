// platform/kernel.h - the real-time kernel stand-in of the NV3318 firmware.
//
// The firmware was written for a priority-scheduled RTOS on one ARM9 core. On
// Linux it runs as a process: every kernel thread is a real POSIX thread, and
// every primitive below is built on the C++ standard library so that threads
// really run in parallel. The API is our own; it mirrors what the firmware
// expects of its kernel:
//
//   * threads created suspended, resumed later, with a name, a recorded
//     priority (0 is the highest; scheduling itself is ordinary Linux
//     scheduling) and a stack of max(requested, 256 KiB);
//   * one tick = 10 ms of a monotonic clock; a test may scale the tick (for
//     example 1 tick = 1 ms) and every delay, timed wait and select time-out
//     obeys the scale at once;
//   * mutexes, counting semaphores with timed waits to an absolute tick,
//     event flags, condition variables;
//   * the scheduler lock (one global recursive lock, short sections only);
//   * interrupt disable (the lock that interrupt delivery respects) and a
//     vector table with ISR and DSR per vector, delivered by one delivery
//     thread; a level line that stays asserted is delivered again once the
//     vector is unmasked.
//
// The stack minimum and the tick length are defaults of platform/PlatformOptions.h.
//
// Handles are 32-bit numbers (0 = none), never pointers, so that fixed-size
// records of the firmware can store them.
//
// Any thread may call any function here, except where noted. ISRs and DSRs
// must not block.
//
// A thread that holds the scheduler lock and sleeps in any blocking call of
// this layer (a wait, a delay, a mutex lock, a thread deletion, a drain)
// gives the scheduler lock up while it sleeps and holds it again, at the same
// depth, when the call returns; so a DSR, which runs under the scheduler
// lock, can wake a thread that waits inside a scheduler-locked section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/PlatformOptions.h"

namespace plat {

// ---------------------------------------------------------------- time ----

using tick_t = uint64_t;  // kernel ticks since the process started (or the start set below)

// Tick length at start (NV_PLAT_TICK_MICROSECONDS, platform/PlatformOptions.h).
constexpr uint32_t kDefaultTickMicroseconds = NV_PLAT_TICK_MICROSECONDS;

// Current tick count (monotonic, starts at 0 when the process starts).
tick_t now_ticks();

// Starts the clock as if the kernel had already run for `ticks` ticks at
// the current tick length: the tick count reads `ticks` from now on (and goes
// on from there) and monotonic_us() reads `ticks` times the tick length. For
// runs that begin at a long uptime or just before a counter's wrap (nv3318
// --clock-start). Meant for the start of a process, before the threads that
// read the clock run: the count may jump back. Sleepers re-time their
// sleeps. False (nothing changed) while the ticks are manual or when the
// uptime would pass kMaxClockStartSeconds.
constexpr uint64_t kMaxClockStartSeconds = uint64_t{100} * 366 * 24 * 3600;
bool set_clock_start(tick_t ticks);

// Length of one tick in microseconds of the monotonic clock. Tests shorten it
// to run timed behaviour quickly; the tick count stays continuous across a
// change (it is re-based at the current tick). Values of 0 are taken as 1.
void set_tick_microseconds(uint32_t us);
uint32_t tick_microseconds();

// Ticks for a duration in milliseconds at the firmware's nominal tick
// (kDefaultTickMicroseconds; rounded up; 0 stays 0). The scale does not enter
// here: firmware code counts ticks, the scale only changes how long a tick
// lasts.
constexpr tick_t ms_to_ticks(uint64_t ms) {
  constexpr uint64_t kTickMs = kDefaultTickMicroseconds / 1000;
  return (ms + kTickMs - 1) / kTickMs;
}

// Sleep the calling thread for a number of ticks (0 yields). False when the
// sleep was broken by thread_release.
bool delay(tick_t ticks);

// Monotonic time in microseconds: the runtime's clock() used for time
// budgets (socket time-outs, the VXI-11 time-out budgets, the NetBIOS
// clock). Wall time, not scaled by the tick length; while the ticks are
// manual (test_clock below) it stands still with them and moves by the
// stepped ticks at the tick length, so budgets follow the stepped time.
uint64_t monotonic_us();

// Monotonic wall time in microseconds whatever the ticks do.
uint64_t wall_us();

// Spin for at least `us` microseconds of wall time without giving up the CPU
// (hardware settling delays of a few microseconds; never a wait for an event).
inline void busy_wait_us(uint64_t us) {
  const uint64_t until = wall_us() + us;
  while (wall_us() < until) {
  }
}

// Manual ticks, for tests of timed behaviour. Once enabled the tick count
// stands still; it moves only when the test steps it, and a step returns
// once the kernel threads have settled, so a test steps time and then
// checks state without sleeping or polling.
//
// Settled means: every thread made by thread_create is suspended, has
// ended, sleeps in a kernel wait (mutex, semaphore, event flags, condition
// variable, delay, the devices' select, a simulated raw link) or has
// declared an outside wait (OutsideWait below), and no interrupt delivery is
// pending. A thread that sleeps anywhere else (a host socket's poll, a
// std:: lock of the simulator, a busy loop) keeps a step from settling: the
// step gives up after NV_PLAT_TEST_CLOCK_SETTLE_SECONDS of real time,
// prints the names of the threads still running on stderr and returns false.
// Threads this layer did not create (the test's own, the interrupt delivery
// thread) are not waited for, unless counted in steps (CountedInSteps
// below); their timed kernel waits still end at the step that reaches them
// (within a millisecond of real time).
//
// While the ticks are manual, monotonic_us() follows them (above); a socket
// call's time-out (platform/net.h) is therefore stepped too, but a thread
// that waits in a socket is in an outside wait: the step does not wait for
// it to notice the time-out or a datagram, the test waits for the result.
// busy_wait_us and the layer's own real-time limits (thread_delete's, a
// step's) stay on wall time. set_tick_microseconds still sets the length
// that monotonic_us() counts per tick.
namespace test_clock {

// Stop the count at the current tick / go back to the monotonic clock,
// which goes on from the stepped count. Both are idempotent.
void enable();
void disable();
bool enabled();

// Move the count forward by `ticks` (or to the absolute `tick`), stopping at
// every deadline of a thread's timed wait or delay on the way: at each stop
// the threads whose deadline has come are woken and the step waits until
// all have settled (a thread woken there may set a new deadline that the
// same step reaches). False when the threads did not settle (reported on
// stderr). step(0) and settle() only wait for the threads to settle. Only
// from a thread this layer did not create, with the ticks manual (else the
// process aborts: a test bug).
[[nodiscard]] bool step(tick_t ticks);
[[nodiscard]] bool advance_to(tick_t tick);
[[nodiscard]] bool settle();

// The earliest deadline of a thread asleep in a timed kernel wait or delay
// that lies after the current tick (~0 when there is none): a test drives a
// call that waits on its own time-outs with advance_to(next_deadline()).
tick_t next_deadline();

// How long a step waits for the threads to settle, in milliseconds of real
// time (0: the default, NV_PLAT_TEST_CLOCK_SETTLE_SECONDS); the test of a
// step that must fail shortens it.
void set_settle_limit_ms(uint32_t ms);

// Manual ticks for the life of a scope (a test fixture's member).
class ManualTicks {
 public:
  ManualTicks() { enable(); }
  ~ManualTicks() { disable(); }
  ManualTicks(const ManualTicks&) = delete;
  ManualTicks& operator=(const ManualTicks&) = delete;
};

}  // namespace test_clock

// The calling thread waits outside the kernel (a host socket, a host poll)
// from begin to end: a step of the manual ticks counts it as settled. What
// ends such a wait comes from outside the kernel, so a step does not wait
// for what the thread does next. Pairs nest.
void outside_wait_begin();
void outside_wait_end();

class OutsideWait {
 public:
  OutsideWait() { outside_wait_begin(); }
  ~OutsideWait() { outside_wait_end(); }
  OutsideWait(const OutsideWait&) = delete;
  OutsideWait& operator=(const OutsideWait&) = delete;
};

// A thread this layer did not create that steps must wait for as for a
// created one (the simulated board's DSP program thread, which answers the
// firmware): from counted_in_steps_begin until counted_in_steps_end (or its
// end) it counts as running unless it sleeps in a kernel wait or an outside
// wait, a step wakes it at its deadlines and waits for what it does then,
// and a step that does not settle names it (`name`). The thread calls both
// itself, and its creator lets no step run between starting it and its
// begin (until then steps do not wait for it). Not for a thread that calls
// test_clock's steps, nor one made by thread_create (the process aborts).
//
// A counted thread that blocks on a lock outside the kernel (a std::mutex
// of the simulator) counts as running until it holds it, as a created
// thread does. So whoever holds such a lock must never sleep in a kernel
// wait while holding it: the step would wait for a thread that only the
// next step could free, and give up naming it.
void counted_in_steps_begin(const char* name);
void counted_in_steps_end();

class CountedInSteps {
 public:
  explicit CountedInSteps(const char* name) { counted_in_steps_begin(name); }
  ~CountedInSteps() { counted_in_steps_end(); }
  CountedInSteps(const CountedInSteps&) = delete;
  CountedInSteps& operator=(const CountedInSteps&) = delete;
};

// ------------------------------------------------------------- threads ----

using thread_handle = uint32_t;  // 0 = none
using thread_entry = void (*)(uintptr_t data);

// Smallest stack of a thread (NV_PLAT_MIN_STACK_BYTES, platform/PlatformOptions.h).
constexpr size_t kMinimumStackBytes = NV_PLAT_MIN_STACK_BYTES;

// Create a thread, suspended. The name is kept whole for logs (the OS gets
// its first 15 characters). Returns 0 when the thread cannot be created.
thread_handle thread_create(int priority, thread_entry entry, uintptr_t data, const char* name,
                            size_t stack_bytes);

// Let a suspended thread run (a second resume does nothing).
void thread_resume(thread_handle h);

// Handle of the calling thread. A thread that this layer did not create (a
// test's main thread) gets a handle on its first call.
thread_handle thread_self();

// Full name and recorded priority; "" and -1 for an unknown handle.
const char* thread_name(thread_handle h);
// Gives the calling thread another name in the OS's thread list (its first
// 15 characters), so that threads of one full name can be told apart there
// (top, /proc); the full name kept for logs stays.
void thread_set_os_name(const char* name);
int thread_priority(thread_handle h);
void thread_set_priority(thread_handle h, int priority);

// True once the thread's entry has returned (or it was never resumed and
// has been deleted; a deleted or unknown handle answers true).
bool thread_finished(thread_handle h);

// Break the thread out of the blocking wait it is in (semaphore, mutex,
// condition variable, event flags or delay); that wait returns false. When
// the thread is not waiting, its next blocking wait returns false at once.
// Polls (try_wait, try_lock, EventFlags::poll) neither see nor consume it.
void thread_release(thread_handle h);

// Delete a thread: a thread that was never resumed is discarded without
// running; a thread that has finished is joined. Deleting a thread that is
// still running is a firmware bug: the layer waits a bounded time for it to
// finish, then reports it on stderr with the thread's name and aborts.
// A thread must not delete itself.
void thread_delete(thread_handle h);

// Number of threads created by thread_create and not yet deleted (tests
// check that nothing leaked).
size_t thread_count();

// -------------------------------------------------------------- mutex -----

// A kernel mutex: not recursive; the owner must unlock it. Priority
// inheritance is not modelled (Linux schedules). A thread that locks a mutex
// it already holds is reported on stderr and the process aborts (on the
// board it would deadlock silently).
class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Blocks until the mutex is held; false when the wait was released by
  // thread_release (the mutex is then not held).
  [[nodiscard]] bool lock();
  bool try_lock();
  void unlock();

 private:
  friend class CondVar;
  struct Impl;
  std::unique_ptr<Impl> m;
};

// ----------------------------------------------------------- semaphore ----

class Semaphore {
 public:
  explicit Semaphore(uint32_t initial = 0);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Take one count; waits without limit. False when released.
  bool wait();
  // Take one count, waiting at most until the absolute tick `deadline`
  // (a deadline that has come already makes it a poll). False on time-out
  // or release.
  bool timed_wait(tick_t deadline);
  // Take one count if one is there.
  bool try_wait();
  // Add one count (the count stops at its largest value rather than wrap).
  void post();
  // Add `count` counts at once: one wake for all the waiters they serve.
  void post(uint32_t count);
  uint32_t peek() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m;
};

// ---------------------------------------------------------- event flags ---

class EventFlags {
 public:
  enum Mode : uint32_t {
    kAnd = 0,    // wait until all bits of the pattern are set
    kOr = 1,     // wait until any bit of the pattern is set
    kClear = 2,  // on success, clear the bits of the pattern
  };

  EventFlags();
  ~EventFlags();
  EventFlags(const EventFlags&) = delete;
  EventFlags& operator=(const EventFlags&) = delete;

  void set(uint32_t bits);
  void clear(uint32_t bits);  // clears the bits given
  uint32_t peek() const;

  // Each returns the flag word that satisfied the wait (before any clear),
  // or 0 on time-out, release or (poll) when the condition does not hold.
  uint32_t wait(uint32_t pattern, uint32_t mode);
  uint32_t timed_wait(uint32_t pattern, uint32_t mode, tick_t deadline);
  uint32_t poll(uint32_t pattern, uint32_t mode);

 private:
  struct Impl;
  std::unique_ptr<Impl> m;
};

// ---------------------------------------------------- condition variable --

class CondVar {
 public:
  explicit CondVar(Mutex& mutex);
  ~CondVar();
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // The caller holds the mutex; it is released while waiting and held again
  // on return (also on a false return). False when released or timed out.
  // A signal handed to a waiter is never lost to a release that comes at
  // the same moment: the wait returns true and the release stays pending.
  bool wait();
  bool timed_wait(tick_t deadline);
  void signal();
  void broadcast();

 private:
  struct Impl;
  std::unique_ptr<Impl> m;
};

// ------------------------------------------------------ scheduler lock ----

// One global recursive lock for short sections that must not interleave
// with other threads' scheduler-locked sections. Never sleep inside.
void scheduler_lock();
void scheduler_unlock();

class SchedulerLockGuard {
 public:
  SchedulerLockGuard() { scheduler_lock(); }
  ~SchedulerLockGuard() { scheduler_unlock(); }
  SchedulerLockGuard(const SchedulerLockGuard&) = delete;
  SchedulerLockGuard& operator=(const SchedulerLockGuard&) = delete;
};

// ----------------------------------------------------------- interrupts ---

// Interrupt disable: a global recursive lock; the delivery thread holds it
// while it runs an ISR, so code between disable and enable never overlaps
// an ISR.
void interrupts_disable();
void interrupts_enable();

using interrupt_handle = uint32_t;     // 0 = none
constexpr uint32_t kVectorCount = 64;  // every vector starts masked

// ISR result bits.
constexpr uint32_t kIsrHandled = 1;
constexpr uint32_t kIsrCallDsr = 2;

using isr_fn = uint32_t (*)(uint32_t vector, uintptr_t data);
using dsr_fn = void (*)(uint32_t vector, uint32_t count, uintptr_t data);

// Create an interrupt object for a vector; it is not attached yet. Returns 0
// for a vector out of range. A null ISR counts as one that asks for the DSR.
interrupt_handle interrupt_create(uint32_t vector, int priority, uintptr_t data, isr_fn isr,
                                  dsr_fn dsr);
// Attach: the vector's deliveries go to this object. One object per vector
// may be attached at a time: attaching a second one is reported on stderr
// and ignored.
void interrupt_attach(interrupt_handle h);
// Detach: after return no ISR or DSR of this object runs or will run (a DSR
// asked for by an ISR that ran before the detach is dropped). Called from an
// ISR or DSR it does not wait for that running routine.
void interrupt_detach(interrupt_handle h);
// Delete (detaches first).
void interrupt_delete(interrupt_handle h);

// On the board these write the interrupt controller's mask register and
// clear its pending bits; with a controller hook installed (below) they are
// passed to it.
void interrupt_mask(uint32_t vector);
void interrupt_unmask(uint32_t vector);
// End of service of a delivered vector (called by the ISR): a level line
// that is still asserted and unmasked is delivered again.
void interrupt_acknowledge(uint32_t vector);

// A board's interrupt controller standing behind the vectors. Once a hook is
// installed for a set of vectors, interrupt_mask, interrupt_unmask and
// interrupt_acknowledge of those vectors are passed to it first (it writes
// its mask register, clears its pending bits), and the controller drives the
// vectors' lines with interrupt_set_level from its own pending and mask
// registers. The controller's mask is then the one truth: the kernel's own
// per-vector mask no longer gates the delivery of those vectors (it is still
// recorded, and gates them again once the hook is removed).
//
// The hook is called from the thread that masks, unmasks or acknowledges
// (an ISR included), never with the kernel's internal locks held, so it may
// drive lines. It must not install or remove a hook.
class InterruptControllerHook {
 public:
  virtual ~InterruptControllerHook() = default;
  virtual void on_mask(uint32_t vector) = 0;
  virtual void on_unmask(uint32_t vector) = 0;
  virtual void on_acknowledge(uint32_t vector) = 0;
};

// Install the hook for the vectors whose bits are set in `vectors` (bit n =
// vector n), or remove it (nullptr). Returns after any call into the hook
// that was in progress has ended, so the caller may then destroy it.
void set_interrupt_controller_hook(InterruptControllerHook* hook, uint64_t vectors);

// The interrupt-line side, driven by the simulated interrupt controller.
// A level line is pending while it is asserted; an edge is latched until it
// is delivered.
void interrupt_set_level(uint32_t vector, bool asserted);
void interrupt_raise_edge(uint32_t vector);

// Block until every delivery that was pending when called has run (ISR and
// DSR) or can no longer run (masked, detached, deasserted). Tests use it
// instead of sleeping. Not from an ISR or DSR nor with interrupts disabled
// (it would wait for itself): that is reported and aborts.
void interrupt_drain();

}  // namespace plat
