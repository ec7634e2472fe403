// platform/src/kernel_threads.cpp - the kernel's threads on POSIX threads:
// the kernel state and its thread table, thread creation behind a start
// gate, release of a blocking wait, deletion and join.
//
// Context: any thread may call in, including code that runs from the static
// initialisers of other translation units before main() and from static
// destructors after it; so the kernel state is built here on first use and
// never destroyed. A thread this layer did not create (a foreign thread:
// the process's main thread, the interrupt delivery thread) gets a record on
// its first kernel call and loses it, through a thread-specific key's
// destructor, when it ends. A created thread waits at its start gate until
// it is resumed or deleted.
//
// Depends on: kernel_internal.h (the kernel state, the wait machinery), the
// C++ standard library, and POSIX threads (stack size, thread names, the
// thread-exit hook for foreign threads, join) and sysconf for the page size.
//
// Limits: at most 65535 live thread records, created and foreign together;
// priorities are recorded, not scheduled; deleting a running thread waits
// 10 s of real time and then aborts the process.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "kernel_internal.h"
#include "platform/thread_policy.h"

namespace plat {

using namespace detail;

namespace detail {

// Print a firmware bug on stderr and end the process.
void die(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
  std::abort();
}

Kernel& kernel() {
  static Kernel* const k = new Kernel();  // never destroyed, on purpose
  return *k;
}

}  // namespace detail

namespace {

// Kernel priority recorded for threads this layer did not create; it is the
// priority the runtime gives the firmware's main thread.
constexpr int kForeignThreadPriority = 15;

// How long thread_delete waits for a thread that is still running.
constexpr std::chrono::seconds kDeleteRunningWait{NV_PLAT_THREAD_DELETE_WAIT_SECONDS};

thread_local ThreadRecord* t_self = nullptr;

const char* intern_name(std::string_view name) {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.names_m);
  auto it = k.names.find(name);
  if (it == k.names.end()) it = k.names.emplace(name).first;
  return it->c_str();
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

}  // namespace

namespace detail {

// Thread-exit hook of a foreign thread: its record leaves the table (a
// thread that ends while counted in steps stops counting).
void Kernel::forget_foreign_thread(void* record) {
  auto* self = static_cast<ThreadRecord*>(record);
  if (self->counted.exchange(false) && self->outside.load() == 0) kernel().running.fetch_sub(1);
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

}  // namespace detail

namespace {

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
    if (run) kernel().running.fetch_sub(1);  // counted since its resume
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

}  // namespace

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
    kernel().running.fetch_add(1);  // runs until it sleeps in a kernel wait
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

// The OS's name of the calling thread.
void thread_set_os_name(const char* name) {
  char os_name[16] = {};
  std::snprintf(os_name, sizeof os_name, "%s", name);
  pthread_setname_np(pthread_self(), os_name);
}

// The calling thread under SCHED_BATCH: not preempting its waker.
bool thread_run_after_waker() {
  const sched_param param{};
  return sched_setscheduler(0, SCHED_BATCH, &param) == 0;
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
    count_woken(*record->waiting_on);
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

// A foreign thread counts in steps from here on: it runs now, so it is
// counted as running (unless it is in an outside wait).
void counted_in_steps_begin(const char* name) {
  ThreadRecord& self = current_record();
  if (self.created || self.counted.load()) {
    die("kernel: counted_in_steps_begin on thread '%s', which steps count already\n", self.name);
  }
  self.counted_name.store(intern_name(name != nullptr ? name : self.name));
  if (self.outside.load() == 0) kernel().running.fetch_add(1);
  self.counted.store(true);
}

void counted_in_steps_end() {
  ThreadRecord& self = current_record();
  if (!self.counted.exchange(false)) return;
  if (self.outside.load() == 0) kernel().running.fetch_sub(1);
}

// Number of live threads made by thread_create.
size_t thread_count() {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.threads_m);
  return k.created_threads;
}

}  // namespace plat
