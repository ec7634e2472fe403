// COSMutex.cpp - the engine's mutex over the kernel stand-in's mutex.
//
// Context: any thread. Depends on: platform/kernel.h, platform/lock_hold.h.
#include "engine/os/COSMutex.h"

#include <new>

#include "engine/os/OSStatus.h"

// Creates the kernel mutex.
void COSMutex::Initialize() {
  m_initFailed = 1;
  m_mutex.reset(new (std::nothrow) plat::Mutex());
  if (m_mutex) m_initFailed = 0;
}

// Destroys the kernel mutex.
void COSMutex::Destroy() {
  m_mutex.reset();
  m_initFailed = 1;
}

// Takes the mutex for the calling thread.
void COSMutex::Lock(uint32_t* status) {
  if (!m_mutex || !m_mutex->lock()) {
    *status = kOSStatusFailed;
    return;
  }
  *status = kOSStatusSuccess;
}

// Takes the mutex for the calling thread, whatever releases come meanwhile.
void COSMutex::Hold() {
  if (m_mutex) plat::lock_retrying(*m_mutex);
}

// Gives the mutex back.
void COSMutex::Unlock() {
  if (m_mutex) m_mutex->unlock();
}
