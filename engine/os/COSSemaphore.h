// COSSemaphore.h - the engine's counting semaphore with a soft limit.
//
// A kernel counting semaphore plus a signed 32-bit limit: a post is dropped
// when the count is already greater than the limit, so the count can reach
// the limit plus one. Waits are in milliseconds and become an absolute
// kernel-tick deadline (one tick is 10 ms at the nominal rate).
//
// Context: any thread; Post may be called from a deferred service routine.
// Depends on: platform/kernel.h (Semaphore, ticks, scheduler lock).
// Limits: a wait broken by plat::thread_release reports kOSStatusFailed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/kernel.h"

class COSSemaphore {
 public:
  COSSemaphore() = default;
  ~COSSemaphore() = default;
  COSSemaphore(const COSSemaphore&) = delete;
  COSSemaphore& operator=(const COSSemaphore&) = delete;

  // Creates the kernel semaphore with a count and the post limit.
  void Initialize(uint32_t initialCount, int32_t limit);
  bool InitializationFailed() const { return m_initFailed != 0; }
  void Destroy();

  // Takes one count: 0 ms polls, kOSWaitForever waits without limit, other
  // values wait max(1, ms / 10) ticks. Status 0 when taken, kOSStatusTimeout
  // when not, kOSStatusFailed when the wait was broken by a thread release.
  void Wait(uint32_t milliseconds, uint32_t* status);

  // Adds one count unless the count is already greater than the limit.
  void Post();
  // Adds `count` counts as that many Posts would, with one wake.
  void Post(uint32_t count);

  // Current count (tests and diagnostics).
  uint32_t Count() const;

 private:
  uint8_t m_initFailed = 1;
  std::unique_ptr<plat::Semaphore> m_semaphore;
  int32_t m_limit = 0;
  // Makes the limit check and the post one step among posters (waits only
  // lower the count meanwhile).
  std::mutex m_postLock;
};
