// platform/src/kernel_interrupts.cpp - the kernel's interrupts: interrupt
// disable, the vector table with an interrupt object (ISR and DSR) per
// vector, the delivery thread, drain, and the hook for a board's interrupt
// controller.
//
// Context: any thread drives lines, masks, unmasks, acknowledges and
// attaches. One delivery thread, started by the first interrupt_create or
// line change, runs each deliverable vector's ISR with interrupts disabled
// and then its DSR under the scheduler lock. A board's interrupt controller
// may stand behind the vectors (set_interrupt_controller_hook): mask, unmask
// and acknowledge of its vectors go to it first, outside the kernel's locks,
// and its mask register replaces the kernel's per-vector mask for them.
//
// Depends on: kernel_internal.h (the interrupt fields of the kernel state,
// handles, the sleep guard of the scheduler lock), the public scheduler lock,
// and std::thread for the delivery thread.
//
// Limits: at most 65535 interrupt objects; one object attached per vector at
// a time; priorities order only the vectors pending together; a DSR is
// always called with a count of 1.
#include <array>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "kernel_internal.h"

namespace plat {

using namespace detail;

namespace {

thread_local int t_interrupts_depth = 0;      // the calling thread's interrupt disable depth
thread_local bool t_delivery_thread = false;  // set on the delivery thread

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

namespace detail {

// Manual ticks: no counted thread runs and no interrupt is deliverable or
// being delivered, read together under irq_m. Every way to make an
// interrupt deliverable takes irq_m, and only a running thread or a
// delivery in progress can wake a counted thread, so the answer stays true
// until a foreign thread acts.
bool quiescent() {
  Kernel& k = kernel();
  std::lock_guard<std::mutex> lock(k.irq_m);
  if (k.running.load() != 0 || any_deliverable(k)) return false;
  for (const VectorState& v : k.vectors) {
    if (v.begun > v.done) return false;
  }
  return true;
}

}  // namespace detail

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
