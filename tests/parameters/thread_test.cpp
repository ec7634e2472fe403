// Tests of the thread base class: creation suspended, Start's hand-shake,
// the end of the thread when ThreadMain returns, a refused second Start, and
// clean deletion.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "parameters/CThread.h"
#include "platform/kernel.h"

namespace {

constexpr auto kWatchdog = std::chrono::seconds(10);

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

// A thread object is started once: a second Start (while the body runs or
// after it has ended) must say no at once instead of waiting for a started
// signal that never comes again.
TEST(Thread, ASecondStartReturnsFalseAndRunsNothing) {
  GatedThread thread;
  ASSERT_TRUE(thread.Start());
  for (int round = 0; round < 2; ++round) {
    std::promise<plat::thread_handle> starterHandle;
    std::promise<bool> second;
    std::thread starter([&] {
      starterHandle.set_value(plat::thread_self());
      second.set_value(thread.Start());
    });
    const plat::thread_handle starterThread = starterHandle.get_future().get();
    auto result = second.get_future();
    const bool returned = result.wait_for(kWatchdog) == std::future_status::ready;
    if (!returned) plat::thread_release(starterThread);  // free a Start that waits for ever
    starter.join();
    EXPECT_TRUE(returned) << "round " << round;
    EXPECT_FALSE(result.get()) << "round " << round;
    if (round == 0) {
      thread.gate.post();  // let the body end, then try again
      ASSERT_TRUE(thread.done.timed_wait(Deadline()));
      ASSERT_TRUE(WaitFinished(thread.GetHandle()));
    }
  }
  EXPECT_EQ(1, thread.runs.load());
}

}  // namespace
