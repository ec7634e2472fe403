// system_shutdown.cpp - the shut-down request word, its mutex and semaphore.
//
// Context: see the header. Depends on: platform/kernel.h.
#include "system/system_shutdown.h"

#include "platform/kernel.h"
#include "platform/lock_hold.h"

namespace {

// Built on first call, so a request made during another file's static initialization still finds a
// constructed mutex.
plat::Mutex& RequestMutex() {
  static plat::Mutex mutex;
  return mutex;
}
plat::Semaphore& RequestSignal() {
  static plat::Semaphore signal{0};
  return signal;
}
uint32_t g_reason = 0;  // under RequestMutex()

}  // namespace

void RequestShutdown(uint32_t reason) {
  {
    plat::ScopedHold<plat::Mutex> hold(RequestMutex());
    g_reason = reason;
  }
  // Posted after the reason is stored and the mutex released, so the woken waiter finds both
  // ready.
  RequestSignal().post();
}

void RequestRestart() { RequestShutdown(NV3318::kShutdownRestart); }
bool WaitForShutdownRequestUntil(uint64_t deadline, uint32_t& reason) {
  // On failure `reason` keeps the caller's value.
  if (!RequestSignal().timed_wait(deadline)) return false;
  plat::ScopedHold<plat::Mutex> hold(RequestMutex());
  reason = g_reason;
  return true;
}

uint32_t WaitForShutdownRequest() {
  // A broken wait is retried: g_reason's initial 0 would read as a real request, power off and
  // save.
  while (!RequestSignal().wait()) {
  }
  plat::ScopedHold<plat::Mutex> hold(RequestMutex());
  return g_reason;
}
