// CSemaphoreTable.h - 32-bit handles of kernel semaphores, so that the fixed
// mailbox records (AbortMsg, PipeMsg) name the semaphore to post without a
// pointer.
//
// A handle holds a slot number (low 8 bits, 1-based) and the slot's
// generation (upper 24 bits, never 0); 0 is "no semaphore". A slot's
// generation advances when its semaphore is unregistered, so a stale handle
// (from a record read after its writer went away) names nothing: Post and
// Resolve answer false and null instead of touching freed memory.
//
// Post runs under the table's lock, and Unregister takes the same lock, so
// once Unregister has returned no post of that semaphore is running and its
// owner may destroy it. Resolve hands out the pointer itself: the caller
// relies on the owner keeping the semaphore registered meanwhile (the
// abort-completion semaphore lives until program exit).
//
// CSemaphoreHandle registers a semaphore for a scope; CCompletionPost posts
// a completion semaphore exactly once when its scope ends, on every way out.
//
// Context: any thread, never an ISR or DSR.
// Depends on: platform/kernel.h, platform/lock_hold.h.
// Limits: kSemaphoreTableSlots semaphores registered at once.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

namespace NV3318 {

constexpr uint32_t kSemaphoreTableSlots = 32;

class CSemaphoreTable {
 public:
  // Register `semaphore`; its handle, or 0 when every slot is taken.
  static uint32_t Register(plat::Semaphore& semaphore);
  // Forget the semaphore of `handle` (a stale or 0 handle: nothing).
  static void Unregister(uint32_t handle);
  // Post the semaphore of `handle`: false for 0 or a stale handle.
  static bool Post(uint32_t handle);
  // The semaphore of `handle`, or null for 0 or a stale handle.
  static plat::Semaphore* Resolve(uint32_t handle);
  // Semaphores registered now (tests check that nothing leaked).
  static uint32_t RegisteredCount();
};

// A semaphore registered for the object's lifetime.
class CSemaphoreHandle {
 public:
  explicit CSemaphoreHandle(plat::Semaphore& semaphore)
      : m_handle(CSemaphoreTable::Register(semaphore)) {}
  ~CSemaphoreHandle() { CSemaphoreTable::Unregister(m_handle); }
  CSemaphoreHandle(const CSemaphoreHandle&) = delete;
  CSemaphoreHandle& operator=(const CSemaphoreHandle&) = delete;

  // The handle (0 when the table was full).
  uint32_t Get() const { return m_handle; }

 private:
  uint32_t m_handle;
};

// Posts a completion semaphore once: at Post() or, failing that, when the
// scope ends (a flow left by an exception still releases its waiter).
class CCompletionPost {
 public:
  explicit CCompletionPost(plat::Semaphore* completion) : m_completion(completion) {}
  ~CCompletionPost() { Post(); }
  CCompletionPost(const CCompletionPost&) = delete;
  CCompletionPost& operator=(const CCompletionPost&) = delete;

  // Post now (nothing when posted already or when there is no semaphore).
  void Post() {
    if (m_completion != nullptr) m_completion->post();
    m_completion = nullptr;
  }
  // Hands the semaphore over without posting it: the caller posts it.
  plat::Semaphore* Detach() {
    plat::Semaphore* completion = m_completion;
    m_completion = nullptr;
    return completion;
  }

 private:
  plat::Semaphore* m_completion;
};

}  // namespace NV3318
