// kernel.cpp - the real-time kernel stand-in: threads, ticks, locks, event
// flags, condition variables and interrupt delivery on POSIX threads.
//
// Context: any thread may call in, including code that runs from the static
// initialisers of other translation units before main() and from static
// destructors after it. All state lives in one singleton built on first use
// and deliberately never destroyed, so that neither initialisation order nor
// destruction order of other files can reach it half-built or torn down.
// The interrupt delivery thread is started by the first interrupt call.
//
// Depends on: the C++ standard library (mutexes, condition variables, the
// steady clock) and POSIX threads (stack size, thread names, a thread-exit
// hook for threads this layer did not create).
//
// How waits work: every blocking primitive owns one WaitQueue (a std::mutex
// and a std::condition_variable). A waiting thread registers the queue in
// its thread record; thread_release and a change of the tick length notify
// that queue, so a wait can be broken or re-timed without polling. A thread
// that holds the scheduler lock gives it up while it sleeps in any kernel
// wait and takes it back (same depth) before the wait returns, so a DSR that
// needs the scheduler lock can wake it.
//
// A board's interrupt controller may stand behind the vectors
// (set_interrupt_controller_hook): mask, unmask and acknowledge of its
// vectors go to it first, outside the kernel's locks, and its mask register
// replaces the kernel's per-vector mask for them.
//
// Limits: at most 65535 live thread records and 65535 interrupt objects;
// priorities are recorded, not scheduled; deleting a running thread waits
// 10 s of real time and then aborts the process.
#include "platform/kernel.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace plat {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Kernel priority recorded for threads this layer did not create; it is the
// priority the runtime gives the firmware's main thread.
constexpr int kForeignThreadPriority = 15;

// How long thread_delete waits for a thread that is still running.
constexpr std::chrono::seconds kDeleteRunningWait{10};

// Longest single sleep of a timed wait; a longer wait sleeps again after
// re-reading the clock, so far deadlines never overflow the clock type.
constexpr int64_t kLongestSleepNs = int64_t{3600} * 1000 * 1000 * 1000;

// Handles: slot index in the low 16 bits (never 0), generation above it.
constexpr uint32_t kIndexBits = 16;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr uint32_t kMaxSlots = kIndexMask;  // slots 1..65535
// A freed slot is reused only once this many freed slots are queued (or the
// table is full), so a stale handle does not come back quickly.
constexpr size_t kReuseAfterFreed = 256;

int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

// Print a firmware bug on stderr and end the process.
[[noreturn]] void die(const char* format, ...) __attribute__((format(printf, 1, 2)));
void die(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
  std::abort();
}

// A lock and a condition variable that the waiters of one primitive share.
struct WaitQueue {
  std::mutex m;
  std::condition_variable cv;
};

enum class StartState { kSuspended, kResumed, kDiscarded };

struct ThreadRecord {
  thread_handle handle = 0;
  const char* name = "";  // interned: valid for the life of the process
  std::atomic<int> priority{0};
  bool created = false;  // by thread_create; false for a foreign thread
  thread_entry entry = nullptr;
  uintptr_t data = 0;

  // Life cycle, under gate.m.
  WaitQueue gate;
  StartState start = StartState::kSuspended;
  bool finished = false;
  bool has_os_thread = false;
  pthread_t os_thread{};
  std::atomic<bool> deleting{false};

  // Release: the sticky flag, and the queue the thread sleeps on (under
  // wait_m) so that a release or a tick change can wake it.
  std::atomic<bool> released{false};
  std::mutex wait_m;
  WaitQueue* waiting_on = nullptr;

  WaitQueue sleep;  // what delay() sleeps on
};

struct ThreadSlot {
  std::shared_ptr<ThreadRecord> record;
  uint16_t generation = 0;
};

struct VectorState {
  bool level = false;       // the line is asserted
  bool edge = false;        // an edge is latched
  bool masked = true;       // vectors start masked, as after a reset
  bool in_service = false;  // delivered and not yet acknowledged
  uint32_t attached = 0;    // interrupt object slot, 0 = none
  uint64_t begun = 0;       // deliveries started
  uint64_t done = 0;        // deliveries finished (ISR and DSR, or skipped)
};

struct InterruptObject {
  bool used = false;
  uint16_t generation = 0;
  uint32_t vector = 0;
  int priority = 0;
  uintptr_t data = 0;
  isr_fn isr = nullptr;
  dsr_fn dsr = nullptr;
};

struct Kernel {
  Kernel() {
    base_ns = monotonic_ns();
    threads.resize(1);  // slot 0 is never used: handle 0 means none
    interrupt_objects.resize(1);
    pthread_key_create(&foreign_key, &forget_foreign_thread);
  }

  static void forget_foreign_thread(void* record);

  // Ticks.
  std::mutex clock_m;
  int64_t base_ns = 0;
  tick_t base_ticks = 0;
  uint64_t tick_ns = uint64_t{kDefaultTickMicroseconds} * 1000;

  // Threads.
  std::mutex threads_m;
  std::vector<ThreadSlot> threads;
  std::deque<uint32_t> free_threads;
  size_t created_threads = 0;
  pthread_key_t foreign_key{};

  std::mutex names_m;
  std::set<std::string, std::less<>> names;

  // Scheduler lock and interrupt disable; each thread keeps its own depth.
  std::mutex scheduler_m;
  std::mutex interrupts_m;

  // Interrupt controller.
  std::mutex irq_m;
  std::condition_variable irq_work;      // the delivery thread waits here
  std::condition_variable irq_progress;  // drain and detach wait here
  std::array<VectorState, kVectorCount> vectors{};
  std::vector<InterruptObject> interrupt_objects;
  std::deque<uint32_t> free_interrupt_objects;
  bool delivery_started = false;
  uint32_t delivering = 0;  // object slot whose ISR or DSR runs now
  uint64_t controlled = 0;  // vectors whose mask a controller hook holds (under irq_m)

  // The board's interrupt controller hook. Calls into it are made under
  // hook_m shared (never under irq_m), so that removing it (exclusive) waits
  // for them while calls from several threads still run side by side.
  std::shared_mutex hook_m;
  InterruptControllerHook* hook = nullptr;
  uint64_t hook_vectors = 0;
};

Kernel& kernel() {
  static Kernel* const k = new Kernel();  // never destroyed, on purpose
  return *k;
}

thread_local ThreadRecord* t_self = nullptr;
thread_local int t_scheduler_depth = 0;
thread_local int t_interrupts_depth = 0;
thread_local bool t_delivery_thread = false;

uint32_t make_handle(uint32_t index, uint16_t generation) {
  return (uint32_t{generation} << kIndexBits) | index;
}

const char* intern_name(std::string_view name) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.names_m);
  auto it = k.names.find(name);
  if (it == k.names.end()) it = k.names.emplace(name).first;
  return it->c_str();
}

// Pick a slot index from a table of slots: a fresh one while the table can
// grow and few slots are free, else the oldest freed one. 0 when full.
template <typename Slots>
uint32_t take_slot(Slots& slots, std::deque<uint32_t>& free) {
  if (!free.empty() && (free.size() >= kReuseAfterFreed || slots.size() > kMaxSlots)) {
    const uint32_t index = free.front();
    free.pop_front();
    return index;
  }
  if (slots.size() > kMaxSlots) return 0;
  slots.emplace_back();
  return static_cast<uint32_t>(slots.size() - 1);
}

// Enter a record into the thread table; 0 when the table is full.
thread_handle insert_thread(const std::shared_ptr<ThreadRecord>& record) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.threads_m);
  const uint32_t index = take_slot(k.threads, k.free_threads);
  if (index == 0) return 0;
  ThreadSlot& slot = k.threads[index];
  slot.record = record;
  record->handle = make_handle(index, slot.generation);
  if (record->created) ++k.created_threads;
  return record->handle;
}

std::shared_ptr<ThreadRecord> find_thread(thread_handle h) {
  Kernel& k = kernel();
  const uint32_t index = h & kIndexMask;
  std::lock_guard<std::mutex> lock(k.threads_m);
  if (index == 0 || index >= k.threads.size()) return nullptr;
  const ThreadSlot& slot = k.threads[index];
  if (!slot.record || make_handle(index, slot.generation) != h) return nullptr;
  return slot.record;
}

void remove_thread(thread_handle h) {
  Kernel& k = kernel();
  const uint32_t index = h & kIndexMask;
  std::lock_guard<std::mutex> lock(k.threads_m);
  if (index == 0 || index >= k.threads.size()) return;
  ThreadSlot& slot = k.threads[index];
  if (!slot.record || make_handle(index, slot.generation) != h) return;
  if (slot.record->created) --k.created_threads;
  slot.record.reset();
  ++slot.generation;
  k.free_threads.push_back(index);
}

// Thread-exit hook of a foreign thread: its record leaves the table.
void Kernel::forget_foreign_thread(void* record) {
  auto* self = static_cast<ThreadRecord*>(record);
  if (t_self == self) t_self = nullptr;
  remove_thread(self->handle);
}

// The record of the calling thread; a foreign thread gets one on first use.
ThreadRecord& current_record() {
  if (t_self != nullptr) return *t_self;
  auto record = std::make_shared<ThreadRecord>();
  char os_name[16] = {};
  if (pthread_getname_np(pthread_self(), os_name, sizeof os_name) != 0) os_name[0] = '\0';
  record->name = intern_name(os_name);
  record->priority.store(kForeignThreadPriority);
  if (insert_thread(record) == 0) die("kernel: thread table full\n");
  Kernel& k = kernel();
  // The table keeps the record alive until the thread ends.
  pthread_setspecific(k.foreign_key, record.get());
  t_self = record.get();
  return *t_self;
}

// ---------------------------------------------------------------- time ----

tick_t ticks_at(const Kernel& k, int64_t ns) {
  return k.base_ticks + static_cast<uint64_t>(ns - k.base_ns) / k.tick_ns;
}

// When the tick `deadline` begins on the monotonic clock, at the current
// tick length; nothing when it has begun already. Far deadlines are cut to
// one long sleep (the caller checks again).
std::optional<SteadyClock::time_point> deadline_time(tick_t deadline) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.clock_m);
  const int64_t now = monotonic_ns();
  if (deadline <= ticks_at(k, now)) return std::nullopt;
  const uint64_t ticks_from_base = deadline - k.base_ticks;
  int64_t at = now + kLongestSleepNs;
  if (ticks_from_base <= static_cast<uint64_t>(kLongestSleepNs) / k.tick_ns) {
    at = std::min(at, k.base_ns + static_cast<int64_t>(ticks_from_base * k.tick_ns));
  }
  return SteadyClock::time_point(std::chrono::nanoseconds(at));
}

tick_t saturating_add(tick_t a, tick_t b) { return a > ~tick_t{0} - b ? ~tick_t{0} : a + b; }

// ---------------------------------------------------------------- waits ----

// Gives up the caller's scheduler lock while it sleeps in a kernel wait and
// takes it back, at the same depth, when the guard ends. Declare it before
// any internal lock so that it ends after them.
class SleepGuard {
 public:
  SleepGuard() = default;
  SleepGuard(const SleepGuard&) = delete;
  SleepGuard& operator=(const SleepGuard&) = delete;
  ~SleepGuard() {
    if (m_savedDepth > 0) {
      kernel().scheduler_m.lock();
      t_scheduler_depth = m_savedDepth;
    }
  }

  // Called right before the thread sleeps, with the primitive's lock held.
  void before_sleep() {
    if (m_savedDepth == 0 && t_scheduler_depth > 0) {
      m_savedDepth = t_scheduler_depth;
      t_scheduler_depth = 0;
      kernel().scheduler_m.unlock();
    }
  }

 private:
  int m_savedDepth = 0;
};

// Marks the calling thread as sleeping on a queue for the length of a wait,
// so that thread_release and a tick change can wake it.
class WaitRegistration {
 public:
  WaitRegistration(ThreadRecord& self, WaitQueue& queue) : m_self(self) {
    std::lock_guard<std::mutex> lock(m_self.wait_m);
    m_self.waiting_on = &queue;
  }
  WaitRegistration(const WaitRegistration&) = delete;
  WaitRegistration& operator=(const WaitRegistration&) = delete;
  ~WaitRegistration() {
    std::lock_guard<std::mutex> lock(m_self.wait_m);
    m_self.waiting_on = nullptr;
  }

 private:
  ThreadRecord& m_self;
};

// Wake the queue a thread sleeps on, if any.
void wake_waiting(ThreadRecord& record) {
  std::lock_guard<std::mutex> lock(record.wait_m);
  if (record.waiting_on != nullptr) {
    std::lock_guard<std::mutex> queue_lock(record.waiting_on->m);
    record.waiting_on->cv.notify_all();
  }
}

enum class WaitEnd { kReady, kReleased, kTimedOut };

// Which comes first when both hold: a pending release, or the condition
// (used where the condition was handed to this very waiter, so it must not
// be lost).
enum class Precedence { kReleaseFirst, kConditionFirst };

// Sleep on `queue` (its lock `lock` held, the caller registered) until
// `ready()` holds, the caller is released or the absolute tick `deadline`
// (nullptr: none) has come.
template <typename Ready>
WaitEnd sleep_on(WaitQueue& queue, std::unique_lock<std::mutex>& lock, ThreadRecord& self,
                 SleepGuard& guard, const tick_t* deadline, Precedence precedence, Ready ready) {
  for (;;) {
    if (precedence == Precedence::kConditionFirst && ready()) return WaitEnd::kReady;
    if (self.released.exchange(false)) {
      // A wake-up meant for another waiter may have come to this one.
      if (ready()) queue.cv.notify_one();
      return WaitEnd::kReleased;
    }
    if (ready()) return WaitEnd::kReady;
    if (deadline == nullptr) {
      guard.before_sleep();
      queue.cv.wait(lock);
      continue;
    }
    const std::optional<SteadyClock::time_point> until = deadline_time(*deadline);
    if (!until) return WaitEnd::kTimedOut;
    guard.before_sleep();
    queue.cv.wait_until(lock, *until);
  }
}

// ------------------------------------------------------------- threads ----

struct StartArgument {
  std::shared_ptr<ThreadRecord> record;
};

// Body of every thread created by thread_create: wait at the start gate,
// then run the entry unless the thread was deleted first.
void* thread_trampoline(void* argument) {
  std::shared_ptr<ThreadRecord> record;
  {
    std::unique_ptr<StartArgument> start(static_cast<StartArgument*>(argument));
    record = std::move(start->record);
  }
  t_self = record.get();

  char os_name[16] = {};
  std::snprintf(os_name, sizeof os_name, "%s", record->name);
  pthread_setname_np(pthread_self(), os_name);

  bool run = false;
  {
    std::unique_lock<std::mutex> lock(record->gate.m);
    record->gate.cv.wait(lock, [&] { return record->start != StartState::kSuspended; });
    run = record->start == StartState::kResumed;
  }
  if (run) record->entry(record->data);
  {
    std::lock_guard<std::mutex> lock(record->gate.m);
    record->finished = true;
    record->gate.cv.notify_all();
  }
  t_self = nullptr;
  return nullptr;
}

size_t stack_size_for(size_t requested) {
  size_t bytes = std::max(requested, kMinimumStackBytes);
  const long page = sysconf(_SC_PAGESIZE);
  if (page > 0) {
    const size_t p = static_cast<size_t>(page);
    bytes = (bytes + p - 1) / p * p;
  }
  return bytes;
}

// ----------------------------------------------------------- interrupts ---

uint32_t find_interrupt(const Kernel& k, interrupt_handle h) {
  const uint32_t index = h & kIndexMask;
  if (index == 0 || index >= k.interrupt_objects.size()) return 0;
  const InterruptObject& object = k.interrupt_objects[index];
  if (!object.used || make_handle(index, object.generation) != h) return 0;
  return index;
}

bool deliverable(const Kernel& k, uint32_t vector) {
  const VectorState& v = k.vectors[vector];
  // A vector behind a controller hook is masked by the controller, which
  // then does not drive its line: the kernel's own mask does not count.
  const bool masked = v.masked && ((k.controlled >> vector) & 1u) == 0;
  return (v.level || v.edge) && !masked && v.attached != 0 && !v.in_service;
}

enum class HookCall { kMask, kUnmask, kAcknowledge };

// Pass a mask, unmask or acknowledge to the controller hook when one holds
// the vector. Called without irq_m.
void call_hook(Kernel& k, HookCall call, uint32_t vector) {
  std::shared_lock<std::shared_mutex> lock(k.hook_m);
  if (k.hook == nullptr || ((k.hook_vectors >> vector) & 1u) == 0) return;
  switch (call) {
    case HookCall::kMask:
      k.hook->on_mask(vector);
      break;
    case HookCall::kUnmask:
      k.hook->on_unmask(vector);
      break;
    case HookCall::kAcknowledge:
      k.hook->on_acknowledge(vector);
      break;
  }
}

// The deliverable vector whose object has the highest priority (lowest
// number; the lower vector on a tie), or kVectorCount when none.
uint32_t pick_vector(const Kernel& k) {
  uint32_t best = kVectorCount;
  for (uint32_t vector = 0; vector < kVectorCount; ++vector) {
    if (!deliverable(k, vector)) continue;
    if (best == kVectorCount || k.interrupt_objects[k.vectors[vector].attached].priority <
                                    k.interrupt_objects[k.vectors[best].attached].priority) {
      best = vector;
    }
  }
  return best;
}

bool any_deliverable(const Kernel& k) { return pick_vector(k) != kVectorCount; }

// The delivery thread: runs each deliverable vector's ISR with interrupts
// disabled, then its DSR under the scheduler lock.
void delivery_loop() {
  t_delivery_thread = true;
  Kernel& k = kernel();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(k.irq_m);
      k.irq_work.wait(lock, [&] { return any_deliverable(k); });
    }

    // Never wait for the interrupt lock while holding the controller's lock:
    // a thread with interrupts disabled may be raising a line right now.
    interrupts_disable();
    uint32_t vector = kVectorCount;
    InterruptObject object;
    uint32_t index = 0;
    {
      std::lock_guard<std::mutex> lock(k.irq_m);
      vector = pick_vector(k);
      if (vector != kVectorCount) {
        VectorState& v = k.vectors[vector];
        index = v.attached;
        object = k.interrupt_objects[index];
        v.in_service = true;
        v.edge = false;
        ++v.begun;
        k.delivering = index;
      }
    }
    if (vector == kVectorCount) {
      interrupts_enable();
      continue;
    }

    const uint32_t result =
        object.isr != nullptr ? object.isr(vector, object.data) : (kIsrHandled | kIsrCallDsr);
    interrupts_enable();
    {
      std::lock_guard<std::mutex> lock(k.irq_m);
      k.delivering = 0;
      k.irq_progress.notify_all();
    }

    if ((result & kIsrCallDsr) != 0 && object.dsr != nullptr) {
      scheduler_lock();
      bool still_attached = false;
      {
        std::lock_guard<std::mutex> lock(k.irq_m);
        // A detach that came while the ISR ran (or while this thread waited
        // for the scheduler lock) cancels the DSR.
        still_attached = k.vectors[vector].attached == index && k.interrupt_objects[index].used &&
                         k.interrupt_objects[index].generation == object.generation;
        if (still_attached) k.delivering = index;
      }
      if (still_attached) object.dsr(vector, 1, object.data);
      {
        std::lock_guard<std::mutex> lock(k.irq_m);
        k.delivering = 0;
      }
      scheduler_unlock();
    }

    std::lock_guard<std::mutex> lock(k.irq_m);
    ++k.vectors[vector].done;
    k.irq_progress.notify_all();
  }
}

// Start the delivery thread once; the caller holds irq_m.
void start_delivery(Kernel& k) {
  if (k.delivery_started) return;
  k.delivery_started = true;
  std::thread(delivery_loop).detach();
}

// Note a change of the controller's state; the caller holds irq_m.
void controller_changed(Kernel& k) {
  k.irq_work.notify_one();
  k.irq_progress.notify_all();
}

}  // namespace

// ---------------------------------------------------------------- time ----

// Current tick count.
tick_t now_ticks() {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.clock_m);
  return ticks_at(k, monotonic_ns());
}

// Change the length of a tick; the count goes on from where it is, and every
// thread sleeping in a timed wait or a delay re-times its sleep at once.
void set_tick_microseconds(uint32_t us) {
  Kernel& k = kernel();
  if (us == 0) us = 1;
  {
    std::lock_guard<std::mutex> lock(k.clock_m);
    const int64_t now = monotonic_ns();
    k.base_ticks = ticks_at(k, now);
    k.base_ns = now;
    k.tick_ns = uint64_t{us} * 1000;
  }
  std::vector<std::shared_ptr<ThreadRecord>> records;
  {
    std::lock_guard<std::mutex> lock(k.threads_m);
    for (const ThreadSlot& slot : k.threads) {
      if (slot.record) records.push_back(slot.record);
    }
  }
  for (const auto& record : records) wake_waiting(*record);
}

// Length of one tick in microseconds.
uint32_t tick_microseconds() {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.clock_m);
  return static_cast<uint32_t>(k.tick_ns / 1000);
}

// Sleep for a number of ticks; false when the sleep was broken by a release.
bool delay(tick_t ticks) {
  if (ticks == 0) {
    std::this_thread::yield();
    return true;
  }
  ThreadRecord& self = current_record();
  const tick_t deadline = saturating_add(now_ticks(), ticks);
  SleepGuard guard;
  WaitRegistration registration(self, self.sleep);
  std::unique_lock<std::mutex> lock(self.sleep.m);
  return sleep_on(self.sleep, lock, self, guard, &deadline, Precedence::kReleaseFirst,
                  [] { return false; }) == WaitEnd::kTimedOut;
}

// Monotonic wall time in microseconds.
uint64_t monotonic_us() { return static_cast<uint64_t>(monotonic_ns() / 1000); }

// ------------------------------------------------------------- threads ----

// Create a suspended thread: the OS thread exists and waits at its start gate.
thread_handle thread_create(int priority, thread_entry entry, uintptr_t data, const char* name,
                            size_t stack_bytes) {
  if (entry == nullptr) return 0;
  auto record = std::make_shared<ThreadRecord>();
  record->created = true;
  record->name = intern_name(name != nullptr ? name : "");
  record->priority.store(priority);
  record->entry = entry;
  record->data = data;
  const thread_handle handle = insert_thread(record);
  if (handle == 0) return 0;

  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    remove_thread(handle);
    return 0;
  }
  int rc = pthread_attr_setstacksize(&attributes, stack_size_for(stack_bytes));
  auto* argument = new StartArgument{record};
  pthread_t os_thread{};
  if (rc == 0) rc = pthread_create(&os_thread, &attributes, &thread_trampoline, argument);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    delete argument;
    remove_thread(handle);
    return 0;
  }
  std::lock_guard<std::mutex> lock(record->gate.m);
  record->os_thread = os_thread;
  record->has_os_thread = true;
  return handle;
}

// Open the start gate of a suspended thread.
void thread_resume(thread_handle h) {
  const std::shared_ptr<ThreadRecord> record = find_thread(h);
  if (!record || !record->created) return;
  std::lock_guard<std::mutex> lock(record->gate.m);
  if (record->start == StartState::kSuspended) {
    record->start = StartState::kResumed;
    record->gate.cv.notify_all();
  }
}

// Handle of the calling thread.
thread_handle thread_self() { return current_record().handle; }

// Full name of a thread.
const char* thread_name(thread_handle h) {
  const std::shared_ptr<ThreadRecord> record = find_thread(h);
  return record ? record->name : "";
}

// Recorded priority of a thread.
int thread_priority(thread_handle h) {
  const std::shared_ptr<ThreadRecord> record = find_thread(h);
  return record ? record->priority.load() : -1;
}

// Record a new priority.
void thread_set_priority(thread_handle h, int priority) {
  const std::shared_ptr<ThreadRecord> record = find_thread(h);
  if (record) record->priority.store(priority);
}

// True once the entry returned, or for a handle that no longer exists.
bool thread_finished(thread_handle h) {
  const std::shared_ptr<ThreadRecord> record = find_thread(h);
  if (!record) return true;
  std::lock_guard<std::mutex> lock(record->gate.m);
  return record->finished;
}

// Break the thread's current (or next) blocking wait.
void thread_release(thread_handle h) {
  const std::shared_ptr<ThreadRecord> record = find_thread(h);
  if (!record) return;
  std::lock_guard<std::mutex> lock(record->wait_m);
  record->released.store(true);
  if (record->waiting_on != nullptr) {
    std::lock_guard<std::mutex> queue_lock(record->waiting_on->m);
    record->waiting_on->cv.notify_all();
  }
}

// Delete a thread: discard it if never resumed, join it once finished.
void thread_delete(thread_handle h) {
  const std::shared_ptr<ThreadRecord> record = find_thread(h);
  if (!record || !record->created) return;
  if (record.get() == t_self) die("kernel: deleting running thread '%s'\n", record->name);
  if (record->deleting.exchange(true)) return;  // another thread is deleting it

  pthread_t os_thread{};
  {
    SleepGuard guard;
    std::unique_lock<std::mutex> lock(record->gate.m);
    if (record->start == StartState::kSuspended) {
      record->start = StartState::kDiscarded;
      record->gate.cv.notify_all();
    }
    const SteadyClock::time_point limit = SteadyClock::now() + kDeleteRunningWait;
    while (!record->finished) {
      guard.before_sleep();
      if (record->gate.cv.wait_until(lock, limit) == std::cv_status::timeout && !record->finished) {
        die("kernel: deleting running thread '%s'\n", record->name);
      }
    }
    os_thread = record->os_thread;
    lock.unlock();
    pthread_join(os_thread, nullptr);
  }
  remove_thread(h);
}

// Number of live threads made by thread_create.
size_t thread_count() {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.threads_m);
  return k.created_threads;
}

// -------------------------------------------------------------- mutex -----

struct Mutex::Impl {
  WaitQueue queue;
  thread_handle owner = 0;

  // Take the mutex back after a condition wait: no release breaks this.
  void relock(thread_handle self, SleepGuard& guard) {
    std::unique_lock<std::mutex> lock(queue.m);
    while (owner != 0) {
      guard.before_sleep();
      queue.cv.wait(lock);
    }
    owner = self;
  }
};

Mutex::Mutex() : m(std::make_unique<Impl>()) {}
Mutex::~Mutex() = default;

// Wait for the mutex and hold it.
bool Mutex::lock() {
  ThreadRecord& self = current_record();
  SleepGuard guard;
  WaitRegistration registration(self, m->queue);
  std::unique_lock<std::mutex> lock(m->queue.m);
  if (m->owner == self.handle) {
    die("kernel: thread '%s' locks a mutex it already holds\n", self.name);
  }
  const WaitEnd end = sleep_on(m->queue, lock, self, guard, nullptr, Precedence::kReleaseFirst,
                               [&] { return m->owner == 0; });
  if (end != WaitEnd::kReady) return false;
  m->owner = self.handle;
  return true;
}

// Hold the mutex if it is free, without waiting.
bool Mutex::try_lock() {
  const thread_handle self = current_record().handle;
  std::lock_guard<std::mutex> lock(m->queue.m);
  if (m->owner != 0) return false;
  m->owner = self;
  return true;
}

// Let the mutex go; one waiter takes it.
void Mutex::unlock() {
  std::lock_guard<std::mutex> lock(m->queue.m);
  m->owner = 0;
  m->queue.cv.notify_one();
}

// ----------------------------------------------------------- semaphore ----

struct Semaphore::Impl {
  WaitQueue queue;
  uint32_t count = 0;

  bool take(const tick_t* deadline) {
    ThreadRecord& self = current_record();
    SleepGuard guard;
    WaitRegistration registration(self, queue);
    std::unique_lock<std::mutex> lock(queue.m);
    const WaitEnd end = sleep_on(queue, lock, self, guard, deadline, Precedence::kReleaseFirst,
                                 [&] { return count > 0; });
    if (end != WaitEnd::kReady) return false;
    --count;
    return true;
  }
};

Semaphore::Semaphore(uint32_t initial) : m(std::make_unique<Impl>()) { m->count = initial; }
Semaphore::~Semaphore() = default;

// Take one count, waiting without limit.
bool Semaphore::wait() { return m->take(nullptr); }

// Take one count, waiting until the absolute tick `deadline` at most.
bool Semaphore::timed_wait(tick_t deadline) { return m->take(&deadline); }

// Take one count if there is one.
bool Semaphore::try_wait() {
  std::lock_guard<std::mutex> lock(m->queue.m);
  if (m->count == 0) return false;
  --m->count;
  return true;
}

// Add one count (it stops at the largest count rather than wrap to 0).
void Semaphore::post() {
  std::lock_guard<std::mutex> lock(m->queue.m);
  if (m->count < UINT32_MAX) ++m->count;
  m->queue.cv.notify_one();
}

// Current count.
uint32_t Semaphore::peek() const {
  std::lock_guard<std::mutex> lock(m->queue.m);
  return m->count;
}

// ---------------------------------------------------------- event flags ---

struct EventFlags::Impl {
  WaitQueue queue;
  uint32_t value = 0;

  bool satisfied(uint32_t pattern, uint32_t mode) const {
    return (mode & kOr) != 0 ? (value & pattern) != 0 : (value & pattern) == pattern;
  }

  uint32_t take(uint32_t pattern, uint32_t mode) {
    const uint32_t result = value;
    if ((mode & kClear) != 0) value &= ~pattern;
    return result;
  }

  uint32_t wait(uint32_t pattern, uint32_t mode, const tick_t* deadline) {
    ThreadRecord& self = current_record();
    SleepGuard guard;
    WaitRegistration registration(self, queue);
    std::unique_lock<std::mutex> lock(queue.m);
    const WaitEnd end = sleep_on(queue, lock, self, guard, deadline, Precedence::kReleaseFirst,
                                 [&] { return satisfied(pattern, mode); });
    return end == WaitEnd::kReady ? take(pattern, mode) : 0;
  }
};

EventFlags::EventFlags() : m(std::make_unique<Impl>()) {}
EventFlags::~EventFlags() = default;

// Set bits and wake the waiters whose condition now holds.
void EventFlags::set(uint32_t bits) {
  std::lock_guard<std::mutex> lock(m->queue.m);
  m->value |= bits;
  m->queue.cv.notify_all();
}

// Clear the bits given.
void EventFlags::clear(uint32_t bits) {
  std::lock_guard<std::mutex> lock(m->queue.m);
  m->value &= ~bits;
}

// Current flag word.
uint32_t EventFlags::peek() const {
  std::lock_guard<std::mutex> lock(m->queue.m);
  return m->value;
}

// Wait without limit for the pattern.
uint32_t EventFlags::wait(uint32_t pattern, uint32_t mode) {
  return m->wait(pattern, mode, nullptr);
}

// Wait for the pattern until the absolute tick `deadline` at most.
uint32_t EventFlags::timed_wait(uint32_t pattern, uint32_t mode, tick_t deadline) {
  return m->wait(pattern, mode, &deadline);
}

// Test for the pattern without waiting.
uint32_t EventFlags::poll(uint32_t pattern, uint32_t mode) {
  std::lock_guard<std::mutex> lock(m->queue.m);
  return m->satisfied(pattern, mode) ? m->take(pattern, mode) : 0;
}

// ---------------------------------------------------- condition variable --

struct CondVar::Impl {
  explicit Impl(Mutex& bound) : mutex(bound) {}

  struct Waiter {
    bool signaled = false;
    std::list<Waiter*>::iterator position;
  };

  Mutex& mutex;
  WaitQueue queue;
  std::list<Waiter*> waiters;  // oldest first

  bool wait(const tick_t* deadline) {
    ThreadRecord& self = current_record();
    SleepGuard guard;
    // A pending release ends the wait before the mutex is let go.
    if (self.released.exchange(false)) return false;
    bool signaled = false;
    {
      WaitRegistration registration(self, queue);
      std::unique_lock<std::mutex> lock(queue.m);
      Waiter waiter;
      waiters.push_back(&waiter);
      waiter.position = std::prev(waiters.end());
      mutex.unlock();
      // A signal handed to this waiter wins over a release that comes with
      // it, so that the signal is not lost; the release stays pending.
      const WaitEnd end = sleep_on(queue, lock, self, guard, deadline, Precedence::kConditionFirst,
                                   [&] { return waiter.signaled; });
      (void)end;
      // A signalled waiter was taken off the list by the signaller.
      signaled = waiter.signaled;
      if (!signaled) waiters.erase(waiter.position);
    }
    mutex.m->relock(self.handle, guard);
    return signaled;
  }

  // Hand a signal to the oldest waiter(s); the caller holds queue.m.
  void wake(size_t how_many) {
    bool any = false;
    while (how_many-- > 0 && !waiters.empty()) {
      waiters.front()->signaled = true;
      waiters.pop_front();
      any = true;
    }
    if (any) queue.cv.notify_all();
  }
};

CondVar::CondVar(Mutex& mutex) : m(std::make_unique<Impl>(mutex)) {}
CondVar::~CondVar() = default;

// Wait for a signal without limit.
bool CondVar::wait() { return m->wait(nullptr); }

// Wait for a signal until the absolute tick `deadline` at most.
bool CondVar::timed_wait(tick_t deadline) { return m->wait(&deadline); }

// Wake the oldest waiter.
void CondVar::signal() {
  std::lock_guard<std::mutex> lock(m->queue.m);
  m->wake(1);
}

// Wake every waiter.
void CondVar::broadcast() {
  std::lock_guard<std::mutex> lock(m->queue.m);
  m->wake(SIZE_MAX);
}

// ------------------------------------------------------ scheduler lock ----

// Take the scheduler lock (recursive per thread).
void scheduler_lock() {
  if (t_scheduler_depth == 0) kernel().scheduler_m.lock();
  ++t_scheduler_depth;
}

// Release one level of the scheduler lock; an unpaired call does nothing.
void scheduler_unlock() {
  if (t_scheduler_depth == 0) return;
  if (--t_scheduler_depth == 0) kernel().scheduler_m.unlock();
}

// ----------------------------------------------------------- interrupts ---

// Disable interrupt delivery (recursive per thread).
void interrupts_disable() {
  if (t_interrupts_depth == 0) kernel().interrupts_m.lock();
  ++t_interrupts_depth;
}

// Undo one interrupts_disable; an unpaired call does nothing.
void interrupts_enable() {
  if (t_interrupts_depth == 0) return;
  if (--t_interrupts_depth == 0) kernel().interrupts_m.unlock();
}

// Create an interrupt object for a vector, not attached.
interrupt_handle interrupt_create(uint32_t vector, int priority, uintptr_t data, isr_fn isr,
                                  dsr_fn dsr) {
  if (vector >= kVectorCount) return 0;
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.irq_m);
  start_delivery(k);
  const uint32_t index = take_slot(k.interrupt_objects, k.free_interrupt_objects);
  if (index == 0) return 0;
  InterruptObject& object = k.interrupt_objects[index];
  object.used = true;
  object.vector = vector;
  object.priority = priority;
  object.data = data;
  object.isr = isr;
  object.dsr = dsr;
  return make_handle(index, object.generation);
}

// Route the object's vector to it.
void interrupt_attach(interrupt_handle h) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.irq_m);
  const uint32_t index = find_interrupt(k, h);
  if (index == 0) return;
  VectorState& v = k.vectors[k.interrupt_objects[index].vector];
  if (v.attached == index) return;
  if (v.attached != 0) {
    std::fprintf(stderr, "kernel: vector %u already has an interrupt attached\n",
                 k.interrupt_objects[index].vector);
    return;
  }
  v.attached = index;
  controller_changed(k);
}

// Stop routing the vector to the object; waits for its ISR or DSR to end.
void interrupt_detach(interrupt_handle h) {
  Kernel& k = kernel();
  std::unique_lock<std::mutex> lock(k.irq_m);
  const uint32_t index = find_interrupt(k, h);
  if (index == 0) return;
  VectorState& v = k.vectors[k.interrupt_objects[index].vector];
  if (v.attached == index) {
    v.attached = 0;
    controller_changed(k);
  }
  // The delivery thread itself (an ISR or DSR detaching) cannot wait for itself.
  if (!t_delivery_thread) {
    k.irq_progress.wait(lock, [&] { return k.delivering != index; });
  }
}

// Detach, then free the object.
void interrupt_delete(interrupt_handle h) {
  interrupt_detach(h);
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.irq_m);
  const uint32_t index = find_interrupt(k, h);
  if (index == 0) return;
  InterruptObject& object = k.interrupt_objects[index];
  object = InterruptObject{false, static_cast<uint16_t>(object.generation + 1)};
  k.free_interrupt_objects.push_back(index);
}

// Mask a vector.
void interrupt_mask(uint32_t vector) {
  if (vector >= kVectorCount) return;
  Kernel& k = kernel();
  call_hook(k, HookCall::kMask, vector);
  std::lock_guard<std::mutex> lock(k.irq_m);
  k.vectors[vector].masked = true;
  controller_changed(k);
}

// Unmask a vector.
void interrupt_unmask(uint32_t vector) {
  if (vector >= kVectorCount) return;
  Kernel& k = kernel();
  call_hook(k, HookCall::kUnmask, vector);
  std::lock_guard<std::mutex> lock(k.irq_m);
  k.vectors[vector].masked = false;
  controller_changed(k);
}

// End the service of a delivered vector. The controller clears its pending
// bits first, so that a line it then stops driving is not delivered again.
void interrupt_acknowledge(uint32_t vector) {
  if (vector >= kVectorCount) return;
  Kernel& k = kernel();
  call_hook(k, HookCall::kAcknowledge, vector);
  std::lock_guard<std::mutex> lock(k.irq_m);
  k.vectors[vector].in_service = false;
  controller_changed(k);
}

// Install or remove the board's interrupt controller hook.
void set_interrupt_controller_hook(InterruptControllerHook* hook, uint64_t vectors) {
  Kernel& k = kernel();
  if (hook == nullptr) vectors = 0;
  {
    std::unique_lock<std::shared_mutex> lock(k.hook_m);  // waits for calls in progress
    k.hook = hook;
    k.hook_vectors = vectors;
  }
  std::lock_guard<std::mutex> lock(k.irq_m);
  k.controlled = vectors;
  controller_changed(k);
}

// Drive a level line.
void interrupt_set_level(uint32_t vector, bool asserted) {
  if (vector >= kVectorCount) return;
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.irq_m);
  start_delivery(k);
  k.vectors[vector].level = asserted;
  controller_changed(k);
}

// Latch an edge on a line.
void interrupt_raise_edge(uint32_t vector) {
  if (vector >= kVectorCount) return;
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.irq_m);
  start_delivery(k);
  k.vectors[vector].edge = true;
  controller_changed(k);
}

// Wait until what was deliverable (or being delivered) at the call has been
// delivered, or can no longer be delivered.
void interrupt_drain() {
  if (t_delivery_thread || t_interrupts_depth > 0) {
    die("kernel: interrupt_drain called with interrupts disabled or from an ISR or DSR\n");
  }
  Kernel& k = kernel();
  SleepGuard guard;  // DSRs need the scheduler lock
  std::unique_lock<std::mutex> lock(k.irq_m);
  std::array<uint64_t, kVectorCount> begun{};
  std::array<uint64_t, kVectorCount> wanted{};
  for (uint32_t vector = 0; vector < kVectorCount; ++vector) {
    begun[vector] = k.vectors[vector].begun;
    wanted[vector] = begun[vector] + (deliverable(k, vector) ? 1 : 0);
  }
  const auto settled = [&] {
    for (uint32_t vector = 0; vector < kVectorCount; ++vector) {
      const VectorState& v = k.vectors[vector];
      if (v.done < begun[vector]) return false;  // in flight at the call
      const bool in_flight = v.begun > v.done;
      if (v.done < wanted[vector] && (deliverable(k, vector) || in_flight)) return false;
    }
    return true;
  };
  while (!settled()) {
    guard.before_sleep();
    k.irq_progress.wait(lock);
  }
}

}  // namespace plat
