// CEventQueue.h - a device's queue of event records for the application, and
// the event record itself.
//
// The device object reports everything the application must react to as a
// record (code, count, callback, context, buffer, acknowledge). The queue has
// a nominal capacity (10 for a device, MxDeviceOptions.h) that drives the engine's flow control:
// while it holds half of it or more, the bus side is held.
//
// Deliberate difference from a fixed ring of the nominal capacity: a post
// beyond the nominal capacity does not fail, the ring grows, so that an event
// that a transport delivers while it is held (above all an input event, which
// alone returns the host's buffer) is not lost. The growth stops at the hard
// limit kMaxRecords; a post into a queue that holds that many records fails
// with kMxEventQueueFull and changes nothing, so a transport that ignores the hold
// cannot grow the queue for ever.
//
// The wake semaphore counts the queued records plus an abort, except the
// records posted with their wake deferred: those are counted apart until
// WakeDeferred hands their wakes over. A record is never lost to a wait: a
// Wait that comes while deferred records are queued takes one of them at
// once; a Wait that sleeps already is woken by WakeDeferred.
//
// Context: posts from bus threads and application operations; Wait from the
// waiting application or observer thread without the device mutex; Pop and
// AbortWait under the device mutex. The queue locks its own fields, so it is
// safe whatever thread posts.
// Depends on: COSMutex, COSSemaphore, MxDeviceStatus, MxDeviceOptions.
// Limits: at most kMaxRecords records; an allocation failure while growing
// reports kMxNoMemory and loses nothing already queued.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/MxDeviceOptions.h"
#include "engine/os/COSMutex.h"
#include "engine/os/COSSemaphore.h"

class CMessageBuffer;

// Callback of an event category: callback(code, count, context, buffer).
using MxDeviceEventCallback = uint32_t (*)(uint32_t code, uint32_t count, void* context,
                                           void* buffer);

inline constexpr uint32_t kMxEventNone = 127;

// One event record.
struct SMxDeviceEvent {
  uint32_t code = kMxEventNone;
  uint32_t count = 0;
  MxDeviceEventCallback callback = nullptr;
  void* context = nullptr;
  // Delivered to the application: the application's data pointer of the
  // buffer the event refers to, or null.
  void* buffer = nullptr;
  // Inside the queue: the device's message buffer the event refers to, or null.
  CMessageBuffer* messageBuffer = nullptr;
  // The controller the event came from (CPhysicalInterface::InputOrigin).
  uint32_t origin = 0;
  uint8_t acknowledge = 0;
};

class CEventQueue {
 public:
  // Hard limit of queued records, whatever the nominal capacity (the engine's
  // options header explains the default).
  static constexpr uint32_t kMaxRecords = kMxOptEventQueueHardLimit;

  explicit CEventQueue(uint32_t capacity);
  ~CEventQueue();
  CEventQueue(const CEventQueue&) = delete;
  CEventQueue& operator=(const CEventQueue&) = delete;

  bool IsValid() const { return m_valid != 0; }
  uint32_t GetConstructionStatus() const { return m_status; }

  // Stores the record at the tail and wakes one waiter (unless `wake` is
  // false: the wake then waits for WakeDeferred); kMxEventQueueFull when the queue
  // holds kMaxRecords records.
  void Post(const SMxDeviceEvent& record, uint32_t* status, bool wake = true);
  // Gives the wakes of the records posted without one.
  void WakeDeferred();
  // Records posted whose wake WakeDeferred has not handed over yet.
  uint32_t GetDeferredWakes();
  // Waits for a record (without limit when `wait` is true, else polls):
  // kMxEventUnavailable when none, kMxEventWaitAborted when the wait was aborted.
  void Wait(bool wait, uint32_t* status);
  // Makes the current or next Wait return kMxEventWaitAborted.
  void AbortWait(uint32_t* status);
  // Copies the head record out: kMxEventQueueEmpty when empty.
  void Pop(SMxDeviceEvent* record, uint32_t* status);
  // Calls `visit` on every queued record (oldest first) so that it may change it.
  template <typename F>
  void ForEach(F&& visit) {
    COSMutexHold hold(m_lock);
    for (uint32_t i = 0; i < m_count; ++i) visit(m_records[(m_head + i) % m_records.size()]);
  }

  uint32_t GetCount() const;
  // Nominal capacity (flow control works on half of it).
  uint32_t GetCapacity() const { return m_capacity; }
  // Largest number of records ever queued at once.
  uint32_t GetHighWater() const;

 private:
  // Doubles the ring (at most to kMaxRecords), keeping the order; false when
  // memory is short.
  bool Grow();

  mutable COSMutex m_lock;
  std::vector<SMxDeviceEvent> m_records;
  COSSemaphore m_wake;
  uint8_t m_valid = 0;
  uint32_t m_status = 0;
  uint8_t m_abort = 0;
  uint32_t m_deferredWakes = 0;  // records posted without their wake yet
  uint32_t m_capacity;
  uint32_t m_count = 0;
  uint32_t m_head = 0;
  uint32_t m_tail = 0;
  uint32_t m_highWater = 0;
};
