// CEventQueue.cpp - event queue of a device: a nominal capacity for the flow
// control, growth up to a hard limit.
//
// Context: see the header. Depends on: COSMutex, COSSemaphore.
#include "engine/core/CEventQueue.h"

#include <cstdint>
#include <new>

#include "engine/core/MxDeviceStatus.h"
#include "engine/os/OSStatus.h"

// Creates the ring and the wake semaphore.
CEventQueue::CEventQueue(uint32_t capacity) : m_capacity(capacity == 0 ? 1 : capacity) {
  m_lock.Initialize();
  // The semaphore counts every queued record: its limit is not the ring size.
  m_wake.Initialize(0, INT32_MAX);
  try {
    m_records.resize(m_capacity);
  } catch (const std::bad_alloc&) {
    m_status = kMxNoMemory;
    return;
  }
  if (m_lock.InitializationFailed() || m_wake.InitializationFailed()) {
    m_status = kMxNoMemory;
    return;
  }
  m_valid = 1;
}

CEventQueue::~CEventQueue() {
  m_wake.Destroy();
  m_lock.Destroy();
}

bool CEventQueue::Grow() {
  std::vector<SMxDeviceEvent> bigger;
  size_t size = m_records.size() * 2;
  if (size > kMaxRecords) size = kMaxRecords;
  try {
    bigger.resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (uint32_t i = 0; i < m_count; ++i) bigger[i] = m_records[(m_head + i) % m_records.size()];
  m_records.swap(bigger);
  m_head = 0;
  m_tail = m_count;
  return true;
}

// Stores the record at the tail.
void CEventQueue::Post(const SMxDeviceEvent& record, uint32_t* status, bool wake) {
  if (*status != 0) return;
  {
    COSMutexHold hold(m_lock);
    if (m_count >= kMaxRecords) {
      *status = kMxEventQueueFull;
      return;
    }
    if (m_count == m_records.size() && !Grow()) {
      *status = kMxNoMemory;
      return;
    }
    m_records[m_tail] = record;
    m_tail = static_cast<uint32_t>((m_tail + 1) % m_records.size());
    ++m_count;
    if (m_count > m_highWater) m_highWater = m_count;
    if (!wake) {
      ++m_deferredWakes;
      return;
    }
  }
  m_wake.Post();
}

void CEventQueue::WakeDeferred() {
  uint32_t wakes = 0;
  {
    COSMutexHold hold(m_lock);
    wakes = m_deferredWakes;
    m_deferredWakes = 0;
  }
  // One wake for all of them: the dispatcher takes them in one go.
  if (wakes != 0) m_wake.Post(wakes);
}

uint32_t CEventQueue::GetDeferredWakes() {
  COSMutexHold hold(m_lock);
  return m_deferredWakes;
}

// Waits for a record or an abort.
void CEventQueue::Wait(bool wait, uint32_t* status) {
  if (*status != 0) return;
  {
    // A record whose wake is deferred is there already: taken without a wait.
    COSMutexHold hold(m_lock);
    if (m_deferredWakes != 0) {
      --m_deferredWakes;
      if (m_abort != 0) {
        m_abort = 0;
        *status = kMxEventWaitAborted;
      }
      return;
    }
  }
  uint32_t osStatus = 0;
  m_wake.Wait(wait ? kOSWaitForever : 0, &osStatus);
  if (osStatus != kOSStatusSuccess) {
    *status = osStatus == kOSStatusTimeout ? kMxEventUnavailable : kMxDriverFault;
    return;
  }
  COSMutexHold hold(m_lock);
  if (m_abort != 0) {
    m_abort = 0;
    *status = kMxEventWaitAborted;
  }
}

// Aborts the wait.
void CEventQueue::AbortWait(uint32_t* status) {
  if (*status != 0) return;
  {
    COSMutexHold hold(m_lock);
    m_abort = 1;
  }
  m_wake.Post();
}

// Takes the head record.
void CEventQueue::Pop(SMxDeviceEvent* record, uint32_t* status) {
  if (*status != 0) return;
  COSMutexHold hold(m_lock);
  if (m_count == 0) {
    *status = kMxEventQueueEmpty;
    return;
  }
  *record = m_records[m_head];
  m_records[m_head] = SMxDeviceEvent{};
  m_head = static_cast<uint32_t>((m_head + 1) % m_records.size());
  --m_count;
}

uint32_t CEventQueue::GetCount() const {
  COSMutexHold hold(m_lock);
  return m_count;
}

uint32_t CEventQueue::GetHighWater() const {
  COSMutexHold hold(m_lock);
  return m_highWater;
}
