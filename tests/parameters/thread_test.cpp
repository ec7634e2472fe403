// Tests of the thread base class: creation suspended, Start's hand-shake,
// the end of the thread when ThreadMain returns, and clean deletion.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "parameters/CThread.h"
#include "platform/kernel.h"

namespace {

plat::tick_t Deadline() { return plat::now_ticks() + plat::ms_to_ticks(10000); }

// Waits (bounded) until the kernel reports the thread finished.
bool WaitFinished(plat::thread_handle handle) {
  const plat::tick_t deadline = Deadline();
  while (!plat::thread_finished(handle)) {
    if (plat::now_ticks() > deadline) return false;
    plat::delay(0);
  }
  return true;
}

class GatedThread : public CThread {
 public:
  explicit GatedThread(int priority = 15) : CThread(priority, "Test Gated Thread", 8192) {}
  std::atomic<int> runs{0};
  std::atomic<plat::thread_handle> self{0};
  plat::Semaphore gate{0};
  plat::Semaphore done{0};

 protected:
  void ThreadMain() override {
    self = plat::thread_self();
    runs.fetch_add(1);
    gate.timed_wait(Deadline());
    done.post();
  }
};

TEST(Thread, CreatedSuspendedWithNameAndPriority) {
  GatedThread thread(30);
  ASSERT_NE(0u, thread.GetHandle());
  EXPECT_STREQ("Test Gated Thread", plat::thread_name(thread.GetHandle()));
  EXPECT_EQ(30, plat::thread_priority(thread.GetHandle()));
  EXPECT_FALSE(plat::thread_finished(thread.GetHandle()));
  EXPECT_EQ(0, thread.runs.load());  // not resumed: the body never ran
}

TEST(Thread, StartReturnsWhileTheBodyRunsInTheNewThread) {
  const size_t before = plat::thread_count();
  {
    // A lower priority than the starter's must not matter.
    GatedThread thread(30);
    ASSERT_TRUE(thread.Start());
    // Start returned although the body is still blocked on its gate: it
    // waited only for the started signal, not for the body.
    EXPECT_FALSE(plat::thread_finished(thread.GetHandle()));
    thread.gate.post();
    ASSERT_TRUE(thread.done.timed_wait(Deadline()));
    EXPECT_EQ(1, thread.runs.load());
    EXPECT_EQ(thread.GetHandle(), thread.self.load());
    // ThreadMain returning ends the kernel thread; the object stays valid.
    ASSERT_TRUE(WaitFinished(thread.GetHandle()));
    EXPECT_EQ(1, thread.runs.load());
  }
  EXPECT_EQ(before, plat::thread_count());  // the destructor deleted the thread
}

TEST(Thread, NeverStartedThreadIsDiscardedWithoutRunning) {
  const size_t before = plat::thread_count();
  auto thread = std::make_unique<GatedThread>();
  EXPECT_EQ(before + 1, plat::thread_count());
  thread.reset();
  EXPECT_EQ(before, plat::thread_count());
}

TEST(Thread, ManyThreadsEachRunTheirOwnBodyOnce) {
  constexpr int kThreads = 8;
  std::unique_ptr<GatedThread> threads[kThreads];
  for (auto& thread : threads) {
    thread = std::make_unique<GatedThread>();
    ASSERT_TRUE(thread->Start());
  }
  for (auto& thread : threads) thread->gate.post();
  for (auto& thread : threads) {
    ASSERT_TRUE(thread->done.timed_wait(Deadline()));
    ASSERT_TRUE(WaitFinished(thread->GetHandle()));
    EXPECT_EQ(1, thread->runs.load());
    EXPECT_EQ(thread->GetHandle(), thread->self.load());
  }
}

}  // namespace
