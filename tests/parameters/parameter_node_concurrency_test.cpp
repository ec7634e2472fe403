// The parameter tree across real threads: where subscribers run (which
// thread, with or without the tree lock), snapshots while another thread
// subscribes, a writer released while it waits for the lock, and mixed
// readers and writers under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "parameters/CParameterNode.h"
#include "platform/kernel.h"

namespace {

constexpr auto kTreeDeadline = std::chrono::seconds(10);

// Whether another thread can take the tree lock right now.
bool TreeLockFreeForAnotherThread() {
  bool free = false;
  std::thread other([&] {
    free = ParameterTreeLock.TryLock();
    if (free) ParameterTreeLock.Unlock();
  });
  other.join();
  return free;
}

struct sObservation {
  int32_t only = -1;  // observe this event only (-1: every event)
  int calls = 0;
  bool heldByWriter = false;
  bool freeForOthers = false;
  std::thread::id thread;
};

void Observe(CParameterNode*, int32_t event, void* context) {
  auto* o = static_cast<sObservation*>(context);
  if (o->only >= 0 && event != o->only) return;
  ++o->calls;
  o->heldByWriter = ParameterTreeLock.IsHeldByCurrentThread();
  o->freeForOthers = TreeLockFreeForAnotherThread();
  o->thread = std::this_thread::get_id();
}

TEST(TreeConcurrency, SubscribersRunInTheWritingThreadWithTheLockReleased) {
  sObservation seen;  // outlives the node, whose end notifies it too
  CParameterNode node("n", Float64);
  node.Subscribe(&Observe, &seen);
  std::thread::id writer;
  std::thread([&] {
    writer = std::this_thread::get_id();
    node.SetFloat64Attribute(Value, 1.0);
  }).join();
  EXPECT_EQ(1, seen.calls);
  EXPECT_EQ(writer, seen.thread);
  EXPECT_FALSE(seen.heldByWriter);
  EXPECT_TRUE(seen.freeForOthers);
}

TEST(TreeConcurrency, AddChildAndDestructionNotifyWithTheLockReleased) {
  auto* branch = new CParameterNode("branch", Branch);
  sObservation added;
  branch->Subscribe(&Observe, &added);
  ASSERT_EQ(0, branch->AddChild(new CParameterNode("leaf", Int32)));
  EXPECT_EQ(1, added.calls);
  EXPECT_TRUE(added.freeForOthers);

  sObservation parentSeen;
  CParameterNode parent("parent", Branch);
  ASSERT_EQ(0, parent.AddChild(branch));
  parent.Subscribe(&Observe, &parentSeen);
  sObservation leafRemoved;
  leafRemoved.only = kNodeEventChildren;
  branch->Subscribe(&Observe, &leafRemoved);
  sObservation deleted;
  deleted.only = kNodeEventDeleted;
  branch->Subscribe(&Observe, &deleted);
  delete branch;
  // The leaf goes while the destroying thread holds the lock; the top of
  // the destroyed subtree notifies after the full release.
  EXPECT_EQ(1, leafRemoved.calls);
  EXPECT_TRUE(leafRemoved.heldByWriter);
  EXPECT_FALSE(leafRemoved.freeForOthers);
  EXPECT_EQ(1, deleted.calls);
  EXPECT_FALSE(deleted.heldByWriter);
  EXPECT_TRUE(deleted.freeForOthers);
  EXPECT_EQ(1, parentSeen.calls);
  EXPECT_TRUE(parentSeen.freeForOthers);
}

TEST(TreeConcurrency, AWriterHoldingTheLockKeepsItWhileItsSubscribersRun) {
  sObservation seen;
  CParameterNode node("n", Int32);
  node.Subscribe(&Observe, &seen);
  ASSERT_TRUE(ParameterTreeLock.Lock());
  EXPECT_EQ(0, node.SetAttribute(Value, int32_t{4}));
  EXPECT_EQ(1, seen.calls);  // ran before the write returned
  ParameterTreeLock.Unlock();
  EXPECT_TRUE(seen.heldByWriter);
  EXPECT_FALSE(seen.freeForOthers);
}

// While one thread's subscriber runs, another thread subscribes to the same
// node: it must not wait for the notification to end, and it is not called
// for the change in progress (the writer works from its snapshot).
struct sSnapshotCase {
  CParameterNode* node;
  std::atomic<int> lateCalls{0};
  std::thread subscriber;
  bool started = false;
  bool subscribedInTime = false;
};

void LateSubscriber(CParameterNode*, int32_t, void* context) {
  static_cast<sSnapshotCase*>(context)->lateCalls.fetch_add(1);
}

void SubscribeFromAnotherThread(CParameterNode*, int32_t, void* context) {
  auto* c = static_cast<sSnapshotCase*>(context);
  if (c->started) return;
  c->started = true;
  auto done = std::make_shared<std::promise<void>>();
  auto subscribed = done->get_future();
  c->subscriber = std::thread([c, done] {
    c->node->Subscribe(&LateSubscriber, c);
    done->set_value();
  });
  // Bounded: a writer that still held the lock here would block the other
  // thread until this subscriber returned.
  c->subscribedInTime = subscribed.wait_for(kTreeDeadline) == std::future_status::ready;
}

TEST(TreeConcurrency, SubscribingDuringANotificationDoesNotJoinTheSnapshot) {
  sSnapshotCase context;
  CParameterNode node("n", String);
  context.node = &node;
  node.Subscribe(&SubscribeFromAnotherThread, &context);
  node.SetStringAttribute(Value, "first");
  ASSERT_TRUE(context.subscriber.joinable());
  context.subscriber.join();
  EXPECT_TRUE(context.subscribedInTime);
  EXPECT_EQ(0, context.lateCalls.load());
  node.SetStringAttribute(Value, "second");
  EXPECT_EQ(1, context.lateCalls.load());
}

// Counter increments under the lock from several threads: no lost update,
// one notification per change, and TSan sees every word guarded.
TEST(TreeConcurrency, ReadModifyWriteUnderTheLockLosesNothing) {
  CParameterNode root("root", Branch);
  auto* counter = new CParameterNode("counter", Int32);
  ASSERT_EQ(0, root.AddChild(counter));
  std::atomic<int> notifications{0};
  counter->Subscribe(
      [](CParameterNode*, int32_t event, void* n) {
        if (event == Value) static_cast<std::atomic<int>*>(n)->fetch_add(1);
      },
      &notifications);

  constexpr int kWriters = 4;
  constexpr int kRounds = 500;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        CRecursiveMutexGuard hold(ParameterTreeLock);
        int32_t v = 0;
        counter->GetAttribute(Value, v);
        counter->SetAttribute(Value, v + 1);
      }
    });
  }
  // A reader resolving paths and a thread adding and removing siblings
  // while the writers run.
  threads.emplace_back([&] {
    while (!stop.load()) {
      CParameterNode* found = nullptr;
      EXPECT_EQ(0, root.FindNode("counter", &found));
      EXPECT_EQ(counter, found);
      int32_t v = 0;
      found->GetAttribute(Value, v);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto* sibling = new CParameterNode("sibling" + std::to_string(i % 3), Float64);
      root.AddChild(sibling);
      sibling->SetFloat64Attribute(Value, i);
      delete sibling;
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  threads.back().join();
  stop = true;
  threads[kWriters].join();

  int32_t total = 0;
  counter->GetAttribute(Value, total);
  EXPECT_EQ(kWriters * kRounds, total);
  EXPECT_EQ(kWriters * kRounds, notifications.load());
  EXPECT_EQ(counter, root.GetFirstChild());
  EXPECT_EQ(nullptr, counter->GetNextSibling());
}

// A writer released while it waits for the tree lock must not write past the
// holder: the holder still reads the old value, and the write lands (and
// notifies) only once the holder has let go.
struct sReleasedWriter {
  std::atomic<bool> holderLetGo{false};
  std::atomic<int> notifications{0};
  std::atomic<bool> notifiedBeforeLetGo{false};
};

void ObserveReleasedWrite(CParameterNode*, int32_t, void* context) {
  auto* c = static_cast<sReleasedWriter*>(context);
  c->notifications.fetch_add(1);
  if (!c->holderLetGo.load()) c->notifiedBeforeLetGo = true;
}

TEST(TreeConcurrency, AReleasedWriterStillWaitsForTheTreeLock) {
  // Manual ticks: a step's settle tells when the writer sleeps in the lock.
  plat::test_clock::ManualTicks manual;
  sReleasedWriter seen;
  CParameterNode node("n", Int32);
  node.Subscribe(&ObserveReleasedWrite, &seen);
  std::promise<plat::thread_handle> handle;
  std::promise<void> go;
  std::promise<int> written;
  ASSERT_TRUE(ParameterTreeLock.Lock());
  std::thread writer([&] {
    plat::CountedInSteps counted("writer");
    handle.set_value(plat::thread_self());
    go.get_future().wait();
    written.set_value(node.SetAttribute(Value, int32_t{7}));
  });
  // Sticky: the release breaks the writer's lock wait whether it is already
  // asleep in it or not yet.
  plat::thread_release(handle.get_future().get());
  go.set_value();
  auto done = written.get_future();
  // Settled, the writer sleeps in the lock's wait again or has written
  // past it; a sound lock keeps it waiting.
  EXPECT_TRUE(plat::test_clock::settle());
  EXPECT_EQ(std::future_status::timeout, done.wait_for(std::chrono::milliseconds(0)));
  int32_t held = -1;
  EXPECT_EQ(0, node.GetAttribute(Value, held));
  EXPECT_EQ(0, held);
  seen.holderLetGo = true;
  ParameterTreeLock.Unlock();
  ASSERT_EQ(std::future_status::ready, done.wait_for(kTreeDeadline));
  EXPECT_EQ(0, done.get());
  writer.join();
  int32_t after = 0;
  EXPECT_EQ(0, node.GetAttribute(Value, after));
  EXPECT_EQ(7, after);
  EXPECT_EQ(1, seen.notifications.load());
  EXPECT_FALSE(seen.notifiedBeforeLetGo.load());
  EXPECT_TRUE(TreeLockFreeForAnotherThread());
}

}  // namespace
