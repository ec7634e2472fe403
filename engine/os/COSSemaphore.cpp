// COSSemaphore.cpp - counting semaphore with millisecond waits over the kernel stand-in.
//
// Context: any thread; Post also from a DSR. Depends on: platform/kernel.h.
#include "engine/os/COSSemaphore.h"

#include <new>

#include "engine/os/OSStatus.h"

// Creates the kernel semaphore.
void COSSemaphore::Initialize(uint32_t initialCount, int32_t limit) {
  m_initFailed = 1;
  m_limit = limit;
  m_semaphore.reset(new (std::nothrow) plat::Semaphore(initialCount));
  if (m_semaphore) m_initFailed = 0;
}

// Destroys the kernel semaphore. A poster may still be inside Post after its
// count was taken (posts are made after the poster let go of its own locks):
// it is waited out first.
void COSSemaphore::Destroy() {
  { std::lock_guard<std::mutex> posters(m_postLock); }
  m_semaphore.reset();
  m_initFailed = 1;
}

// Takes one count within the time-out.
void COSSemaphore::Wait(uint32_t milliseconds, uint32_t* status) {
  if (!m_semaphore) {
    *status = kOSStatusFailed;
    return;
  }
  if (milliseconds == 0) {
    *status = m_semaphore->try_wait() ? kOSStatusSuccess : kOSStatusTimeout;
    return;
  }
  if (milliseconds == kOSWaitForever) {
    *status = m_semaphore->wait() ? kOSStatusSuccess : kOSStatusFailed;
    return;
  }
  plat::tick_t ticks = milliseconds / 10;
  if (ticks == 0) ticks = 1;
  *status =
      m_semaphore->timed_wait(plat::now_ticks() + ticks) ? kOSStatusSuccess : kOSStatusTimeout;
}

// Adds one count unless the count is above the limit; the count check and the
// post form one step among posters. Not under the scheduler lock: the woken
// thread would find it held by its waker when it takes it next (a recursive
// mutex of the firmware, another post).
void COSSemaphore::Post() { Post(1); }

void COSSemaphore::Post(uint32_t count) {
  if (!m_semaphore || m_limit < 0 || count == 0) return;
  std::lock_guard<std::mutex> hold(m_postLock);
  const uint32_t now = m_semaphore->peek();
  if (now > static_cast<uint32_t>(m_limit)) return;
  // Each single Post would add one while the count is not above the limit.
  const uint32_t room = static_cast<uint32_t>(m_limit) - now + 1;
  m_semaphore->post(count < room ? count : room);
}

// Current count.
uint32_t COSSemaphore::Count() const { return m_semaphore ? m_semaphore->peek() : 0; }
