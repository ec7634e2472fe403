// CVxi11ReadsHoldingNothing.cpp - the reads of a VXI-11 interface that hold
// nothing.
//
// Context: see the header. Depends on: see the header.
#include "engine/vxi11/device/CVxi11ReadsHoldingNothing.h"

#include "engine/core/MxDeviceStatus.h"
#include "engine/os/COSClock.h"
#include "engine/os/OSStatus.h"
#include "engine/vxi11/device/CVxi11OperationGuard.h"
#include "engine/vxi11/device/Vxi11CallWait.h"
#include "engine/vxi11/device/Vxi11DeviceStatus.h"

// Keeps the waiting reads in a linked list of entries that live in the readers' own frames,
// guarded by one mutex. Enter links an entry, and Wait blocks on that entry's semaphore and
// unlinks it on the way out. Abort and Disable only set a flag and post. Each successful Enter
// therefore needs its Wait, or the list keeps a pointer into a dead frame.
CVxi11ReadsHoldingNothing::CVxi11ReadsHoldingNothing() { m_mutex.Initialize(); }

CVxi11ReadsHoldingNothing::~CVxi11ReadsHoldingNothing() { m_mutex.Destroy(); }

void CVxi11ReadsHoldingNothing::Enter(SEntry* entry, uint32_t lid, uint32_t* status) {
  if (*status != 0) return;
  entry->semaphore.Initialize(0, 1);
  if (entry->semaphore.InitializationFailed()) {
    *status = kMxNoMemory;
    return;
  }
  COSMutexHold hold(m_mutex);
  // Tested under the mutex that also guards the linking, so Disable either refuses this read or
  // finds it in the list.
  if (!m_enabled) {
    entry->semaphore.Destroy();
    *status = kVxi11Aborted;
    return;
  }
  entry->lid = lid;
  entry->closed = false;
  entry->next = m_head;
  m_head = entry;
}

void CVxi11ReadsHoldingNothing::Wait(SEntry* entry, uint32_t timeout, uint32_t* status) {
  CVxi11CallWait::COnlyWaiting onlyWaiting;
  const uint64_t start = COSClock::Microseconds();
  COSMutexHold hold(m_mutex);
  for (;;) {
    // Checked before the clock, so a mark beats a timeout that has also expired.
    if (entry->aborted.load() || entry->closed) {
      *status = kVxi11Aborted;
      break;
    }
    uint32_t wait = timeout;
    if (timeout != kOSWaitForever) {
      const uint64_t elapsedMs = (COSClock::Microseconds() - start) / 1000;
      if (elapsedMs >= timeout) {
        *status = kVxi11IoTimeout;
        break;
      }
      // Only the remainder is waited: with a timeout of 100, a wake after 30.9 ms counts as 30 and
      // leaves 70.
      wait = timeout - static_cast<uint32_t>(elapsedMs);
    }
    // Abort and Disable need the mutex; a post landing before the wait starts stays in the
    // semaphore's count.
    m_mutex.Unlock();
    CVxi11OperationGuard::GiveHeldWakes();  // before the thread blocks
    uint32_t waitStatus = 0;
    entry->semaphore.Wait(wait, &waitStatus);
    m_mutex.Hold();
    if (waitStatus != 0 && waitStatus != kOSStatusTimeout) {
      *status = kMxDriverFault;
      break;
    }
  }
  // Unlinking and destroying under one hold keeps Abort from posting to a destroyed semaphore.
  Leave(entry);
  entry->semaphore.Destroy();
}

// The mark comes first: a read about to wait sees it; one waiting is woken
// (under the mutex, so its entry still exists).
void CVxi11ReadsHoldingNothing::Abort(uint32_t lid) {
  COSMutexHold hold(m_mutex);
  for (SEntry* at = m_head; at != nullptr; at = at->next) {
    if (at->lid != lid) continue;
    at->aborted.store(true);
    at->semaphore.Post();
  }
}

void CVxi11ReadsHoldingNothing::Enable() {
  COSMutexHold hold(m_mutex);
  m_enabled = true;
}

void CVxi11ReadsHoldingNothing::Disable() {
  COSMutexHold hold(m_mutex);
  m_enabled = false;
  for (SEntry* at = m_head; at != nullptr; at = at->next) {
    at->closed = true;
    at->semaphore.Post();
  }
}

// Reads already marked still count until their Wait unlinks them.
uint32_t CVxi11ReadsHoldingNothing::GetCount() {
  COSMutexHold hold(m_mutex);
  uint32_t count = 0;
  for (SEntry* at = m_head; at != nullptr; at = at->next) ++count;
  return count;
}

// The caller holds m_mutex.
void CVxi11ReadsHoldingNothing::Leave(SEntry* entry) {
  for (SEntry** at = &m_head; *at != nullptr; at = &(*at)->next) {
    if (*at == entry) {
      *at = entry->next;
      entry->next = nullptr;
      return;
    }
  }
}
