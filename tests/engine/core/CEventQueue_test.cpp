// CEventQueue_test.cpp - the device event queue: order, wrap-around, polls
// and aborted waits, that a post beyond the nominal capacity is kept (a lost
// input event would never return the host's buffer), and that the growth
// stops at the hard limit.
#include "engine/core/CEventQueue.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/core/MxDeviceStatus.h"

namespace {

SMxDeviceEvent Event(uint32_t code, uint32_t count) {
  SMxDeviceEvent record;
  record.code = code;
  record.count = count;
  return record;
}

TEST(CEventQueue, RecordsComeOutInOrderAcrossTheRingsEnd) {
  CEventQueue queue(10);
  ASSERT_TRUE(queue.IsValid());
  uint32_t status = 0;
  uint32_t next = 0;
  for (uint32_t round = 0; round < 7; ++round) {
    for (uint32_t i = 0; i < 3; ++i) queue.Post(Event(0, round * 3 + i), &status);
    for (uint32_t i = 0; i < 3; ++i) {
      queue.Wait(false, &status);
      SMxDeviceEvent record;
      queue.Pop(&record, &status);
      ASSERT_EQ(0u, status);
      EXPECT_EQ(next++, record.count);
    }
  }
  SMxDeviceEvent record;
  queue.Pop(&record, &status);
  EXPECT_EQ(kMxEventQueueEmpty, status);
}

TEST(CEventQueue, PostsBeyondTheNominalCapacityAreKeptInOrder) {
  CEventQueue queue(10);
  uint32_t status = 0;
  for (uint32_t i = 0; i < 25; ++i) queue.Post(Event(i, i), &status);
  ASSERT_EQ(0u, status) << "a post into a full queue failed";
  EXPECT_EQ(25u, queue.GetCount());
  EXPECT_EQ(10u, queue.GetCapacity());
  for (uint32_t i = 0; i < 25; ++i) {
    queue.Wait(false, &status);
    SMxDeviceEvent record;
    queue.Pop(&record, &status);
    ASSERT_EQ(0u, status) << i;
    EXPECT_EQ(i, record.code);
  }
  queue.Wait(false, &status);
  EXPECT_EQ(kMxEventUnavailable, status);
}

// A transport that ignores the flow hold must not grow the queue for ever.
TEST(CEventQueue, PostBeyondTheHardLimitFailsAndChangesNothing) {
  CEventQueue queue(10);
  uint32_t status = 0;
  for (uint32_t i = 0; i < CEventQueue::kMaxRecords; ++i) queue.Post(Event(i % 100, i), &status);
  ASSERT_EQ(0u, status);
  queue.Post(Event(99, 99), &status);
  EXPECT_EQ(kMxEventQueueFull, status);
  EXPECT_EQ(CEventQueue::kMaxRecords, queue.GetCount());
  EXPECT_EQ(CEventQueue::kMaxRecords, queue.GetHighWater());
  // Taking one record makes room for one more.
  status = 0;
  SMxDeviceEvent record;
  queue.Pop(&record, &status);
  EXPECT_EQ(0u, record.count);
  queue.Post(Event(7, 12345), &status);
  EXPECT_EQ(0u, status);
  EXPECT_EQ(CEventQueue::kMaxRecords, queue.GetCount());
  uint32_t last = 0;
  while (queue.GetCount() != 0) {
    queue.Pop(&record, &status);
    last = record.count;
  }
  ASSERT_EQ(0u, status);
  EXPECT_EQ(12345u, last) << "the records lost their order";
}

TEST(CEventQueue, PollOfEmptyQueueReportsUnavailable) {
  CEventQueue queue(10);
  uint32_t status = 0;
  queue.Wait(false, &status);
  EXPECT_EQ(kMxEventUnavailable, status);
}

TEST(CEventQueue, AbortWakesTheWaiterOnceAndLeavesRecordsCounted) {
  CEventQueue queue(10);
  uint32_t waitStatus = 0;
  std::thread waiter([&] { queue.Wait(true, &waitStatus); });
  uint32_t status = 0;
  queue.AbortWait(&status);
  waiter.join();
  EXPECT_EQ(kMxEventWaitAborted, waitStatus);
  // The abort byte is clear again: the next wait gets the record.
  queue.Post(Event(8, 1), &status);
  status = 0;
  queue.Wait(false, &status);
  EXPECT_EQ(0u, status);
}

// A record posted with its wake deferred (from inside a bus operation) is
// never lost: a wait that comes while it is queued takes it at once, a
// sleeping waiter wakes when the wakes are handed over, and no wake is
// counted twice.
TEST(CEventQueue, RecordsWithDeferredWakesAreTakenOnceEach) {
  CEventQueue queue(10);
  uint32_t status = 0;
  // Takes the records counted `first` to `last`, in order, without waiting.
  auto takeAtOnce = [&](uint32_t first, uint32_t last) {
    for (uint32_t expected = first; expected <= last; ++expected) {
      queue.Wait(false, &status);
      SMxDeviceEvent record;
      queue.Pop(&record, &status);
      ASSERT_EQ(0u, status);
      EXPECT_EQ(expected, record.count);
    }
  };
  queue.Post(Event(0, 1), &status, false);
  queue.Post(Event(8, 2), &status, false);
  ASSERT_EQ(0u, status);
  ASSERT_NO_FATAL_FAILURE(takeAtOnce(1, 2));
  queue.WakeDeferred();  // nothing left to hand over
  queue.Wait(false, &status);
  EXPECT_EQ(kMxEventUnavailable, status);

  uint32_t waitStatus = 0;
  SMxDeviceEvent taken;
  std::thread waiter([&] {
    queue.Wait(true, &waitStatus);
    queue.Pop(&taken, &waitStatus);
  });
  status = 0;
  queue.Post(Event(8, 3), &status, false);
  queue.WakeDeferred();
  waiter.join();
  EXPECT_EQ(0u, waitStatus);
  EXPECT_EQ(3u, taken.count);
  queue.Wait(false, &status);
  EXPECT_EQ(kMxEventUnavailable, status);

  // Wakes handed over together: one for each record, no more.
  status = 0;
  queue.Post(Event(0, 4), &status, false);
  queue.Post(Event(8, 5), &status, false);
  queue.WakeDeferred();
  EXPECT_EQ(0u, queue.GetDeferredWakes());
  ASSERT_NO_FATAL_FAILURE(takeAtOnce(4, 5));
  queue.Wait(false, &status);
  EXPECT_EQ(kMxEventUnavailable, status);
}

TEST(CEventQueue, StatusWordAlreadySetDoesNothing) {
  CEventQueue queue(10);
  uint32_t status = kMxDriverFault;
  queue.Post(Event(0, 0), &status);
  EXPECT_EQ(0u, queue.GetCount());
  EXPECT_EQ(kMxDriverFault, status);
}

}  // namespace
