// Tests of the recursive mutex across real threads: nesting, hand-over to a
// blocked thread, exclusion under load, unpaired unlocks and released waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "parameters/CRecursiveMutex.h"
#include "platform/kernel.h"

namespace {

constexpr auto kDeadline = std::chrono::seconds(10);

// TryLock from another thread: true when the lock was free (it is released
// again at once).
bool FreeForAnotherThread(CRecursiveMutex& mutex) {
  bool free = false;
  std::thread other([&] {
    free = mutex.TryLock();
    if (free) mutex.Unlock();
  });
  other.join();
  return free;
}

TEST(RecursiveMutex, ThreeLocksTwoUnlocksStillHeldThirdHandsOver) {
  CRecursiveMutex mutex;
  ASSERT_TRUE(mutex.Lock());
  ASSERT_TRUE(mutex.Lock());
  ASSERT_TRUE(mutex.Lock());
  mutex.Unlock();
  mutex.Unlock();
  EXPECT_TRUE(mutex.IsHeldByCurrentThread());
  EXPECT_FALSE(FreeForAnotherThread(mutex));

  // Another thread blocks in Lock and gets it after the third Unlock, with
  // one hold: its single Unlock frees the lock again.
  std::promise<void> waiting;
  std::promise<bool> acquired;
  std::promise<void> release;
  std::thread other([&] {
    waiting.set_value();
    const bool ok = mutex.Lock();
    acquired.set_value(ok && mutex.IsHeldByCurrentThread());
    release.get_future().wait();
    mutex.Unlock();
  });
  waiting.get_future().wait();
  auto got = acquired.get_future();
  EXPECT_EQ(std::future_status::timeout, got.wait_for(std::chrono::milliseconds(0)));
  mutex.Unlock();
  EXPECT_FALSE(mutex.IsHeldByCurrentThread());
  ASSERT_EQ(std::future_status::ready, got.wait_for(kDeadline));
  EXPECT_TRUE(got.get());
  EXPECT_FALSE(mutex.TryLock());  // the other thread holds it now
  release.set_value();
  other.join();
  EXPECT_TRUE(mutex.TryLock());
  mutex.Unlock();
}

TEST(RecursiveMutex, NestedHoldsExcludeOtherThreads) {
  CRecursiveMutex mutex;
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  long counter = 0;  // guarded by mutex only: TSan reports any overlap
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        mutex.Lock();
        mutex.Lock();
        const long seen = counter;
        mutex.Unlock();
        counter = seen + 1;
        mutex.Unlock();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(kThreads * kRounds, counter);
  EXPECT_TRUE(FreeForAnotherThread(mutex));
}

TEST(RecursiveMutex, UnlockByAThreadThatDoesNotHoldItChangesNothing) {
  CRecursiveMutex mutex;
  ASSERT_TRUE(mutex.Lock());
  std::thread intruder([&] { mutex.Unlock(); });
  intruder.join();
  EXPECT_TRUE(mutex.IsHeldByCurrentThread());
  EXPECT_FALSE(FreeForAnotherThread(mutex));
  mutex.Unlock();
  mutex.Unlock();  // unpaired: ignored
  EXPECT_TRUE(FreeForAnotherThread(mutex));
}

// A thread released while it waits for the lock keeps waiting: it must not
// go on without the lock, and the release is handed on to its next blocking
// wait instead of being swallowed.
TEST(RecursiveMutex, AReleasedWaitIsTakenUpAgainAndTheReleaseHandedOn) {
  // Manual ticks: a step's settle tells when the waiter sleeps in the lock.
  plat::test_clock::ManualTicks manual;
  CRecursiveMutex mutex;
  ASSERT_TRUE(mutex.Lock());
  std::atomic<bool> ownerLetGo{false};
  std::promise<plat::thread_handle> handle;
  std::promise<void> go;
  struct sOutcome {
    bool locked = false;
    bool afterOwnerLetGo = false;
    bool nextWaitReleased = false;
    bool releasedOnlyOnce = false;
  };
  std::promise<sOutcome> result;
  std::thread waiter([&] {
    plat::CountedInSteps counted("waiter");
    handle.set_value(plat::thread_self());
    go.get_future().wait();
    sOutcome outcome;
    outcome.locked = mutex.Lock() && mutex.IsHeldByCurrentThread();
    outcome.afterOwnerLetGo = ownerLetGo.load();
    if (outcome.locked) mutex.Unlock();
    // A count is there, so only a pending release can fail these waits.
    plat::Semaphore ready(2);
    outcome.nextWaitReleased = !ready.wait();
    outcome.releasedOnlyOnce = ready.wait();
    result.set_value(outcome);
  });
  const plat::thread_handle waiterHandle = handle.get_future().get();
  // The release is sticky: it breaks the waiter's lock wait whether the
  // waiter is already asleep in it or not yet.
  plat::thread_release(waiterHandle);
  go.set_value();
  auto outcome = result.get_future();
  // Settled, the waiter sleeps in the lock's wait again or has gone on
  // without the lock; a sound lock cannot have let it finish, as this
  // thread still holds it.
  EXPECT_TRUE(plat::test_clock::settle());
  EXPECT_EQ(std::future_status::timeout, outcome.wait_for(std::chrono::milliseconds(0)));
  EXPECT_TRUE(mutex.IsHeldByCurrentThread());
  ownerLetGo = true;
  mutex.Unlock();
  ASSERT_EQ(std::future_status::ready, outcome.wait_for(kDeadline));
  const sOutcome seen = outcome.get();
  waiter.join();
  EXPECT_TRUE(seen.locked);
  EXPECT_TRUE(seen.afterOwnerLetGo);
  EXPECT_TRUE(seen.nextWaitReleased);
  EXPECT_TRUE(seen.releasedOnlyOnce);
  EXPECT_TRUE(FreeForAnotherThread(mutex));
}

}  // namespace
