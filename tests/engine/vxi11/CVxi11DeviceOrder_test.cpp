// CVxi11DeviceOrder_test.cpp - the objects that order the traffic of one VXI-11
// device: the priority list, the device lock and its waiters, the event
// dispatcher gate with the engine's counted holds, the I/O event and the
// admission of an operation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "TestWatchdog.h"
#include "engine/core/MxDeviceStatus.h"
#include "engine/os/OSStatus.h"
#include "engine/vxi11/CPriorityList.h"
#include "engine/vxi11/CVxi11EventDispatcherGate.h"
#include "engine/vxi11/CVxi11IoEvent.h"
#include "engine/vxi11/CVxi11LockQueue.h"
#include "engine/vxi11/CVxi11OperationGuard.h"
#include "engine/vxi11/CVxi11OperationQueue.h"
#include "engine/vxi11/Vxi11DeviceStatus.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kLong = 10000;  // ms: a wait that must not run out

// Polls a condition until it holds (false after `limit`).
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

template <typename T>
bool Finished(std::future<T>& future, std::chrono::milliseconds wait = 0ms) {
  return future.wait_for(wait) == std::future_status::ready;
}

// ---------------------------------------------------------- priority list ---

struct SEntry {
  int id = 0;
  uint32_t priority = 0;
  SEntry* next = nullptr;
};

struct sPromotionCase {
  const char* name;
  std::vector<uint32_t> priorities;  // of entries 0..n-1, appended in order
  int promoted;                      // raised to 1
  std::vector<int> order;            // ids after the promotion
};

void PrintTo(const sPromotionCase& c, std::ostream* os) { *os << c.name; }

class PriorityListPromotion : public ::testing::TestWithParam<sPromotionCase> {};

TEST_P(PriorityListPromotion, MovesBehindTheLastEntryOfAtLeastItsPriority) {
  std::vector<SEntry> entries(GetParam().priorities.size());
  CPriorityList<SEntry> list;
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].id = static_cast<int>(i);
    entries[i].priority = GetParam().priorities[i];
    list.Append(&entries[i]);
  }
  list.UpdatePriority(&entries[static_cast<size_t>(GetParam().promoted)], 1);
  std::vector<int> order;
  for (SEntry* e = list.Head(); e != nullptr; e = e->next) order.push_back(e->id);
  EXPECT_EQ(GetParam().order, order);
  // The tail still ends the list: an appended entry comes last.
  SEntry extra;
  extra.id = 99;
  list.Append(&extra);
  SEntry* last = list.Head();
  while (last->next != nullptr) last = last->next;
  EXPECT_EQ(99, last->id);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PriorityListPromotion,
    ::testing::Values(sPromotionCase{"AloneStays", {0}, 0, {0}},
                      sPromotionCase{"ToTheHeadPastRegistered", {0, 0, 0}, 2, {2, 0, 1}},
                      sPromotionCase{"BehindEarlierPromoted", {1, 1, 0, 0}, 3, {0, 1, 3, 2}},
                      sPromotionCase{"TailMovesForward", {1, 0, 0}, 2, {0, 2, 1}},
                      sPromotionCase{"AlreadyInPlace", {1, 1, 0}, 1, {0, 1, 2}}),
    [](const ::testing::TestParamInfo<sPromotionCase>& info) { return info.param.name; });

TEST(PriorityList, RemoveKeepsHeadAndTail) {
  SEntry a{1}, b{2}, c{3};
  CPriorityList<SEntry> list;
  list.Append(&a);
  list.Append(&b);
  list.Append(&c);
  EXPECT_TRUE(list.Remove(&c));
  EXPECT_FALSE(list.Remove(&c));
  SEntry d{4};
  list.Append(&d);
  EXPECT_TRUE(list.Remove(&a));
  std::vector<int> order;
  for (SEntry* e = list.Head(); e != nullptr; e = e->next) order.push_back(e->id);
  EXPECT_EQ((std::vector<int>{2, 4}), order);
}

// ------------------------------------------------------------ lock queue ---

class LockQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_queue.InitializationFailed());
    m_queue.Enable();
  }
  uint32_t Acquire(uint32_t lid, uint32_t timeout) {
    uint32_t status = 0;
    m_queue.Acquire(lid, timeout, &status);
    return status;
  }
  uint32_t Pass(uint32_t lid, uint32_t timeout, const std::atomic<bool>* aborted = nullptr) {
    uint32_t status = 0;
    m_queue.Pass(lid, CVxi11LockQueue::kHeldBack, timeout != 0, timeout, timeout, aborted, &status);
    return status;
  }
  CVxi11LockQueue m_queue;
  CWatchdog m_watchdog{std::chrono::seconds(60), "LockQueue"};
};

TEST_F(LockQueue, ARequestThatDoesNotWaitIsRefusedWithErrorElevenAndNotQueued) {
  ASSERT_EQ(0u, Acquire(1, 0));
  EXPECT_EQ(kVxi11DeviceLocked, Pass(2, 0));
  EXPECT_EQ(kVxi11DeviceLocked, Acquire(2, 0));
  EXPECT_EQ(0u, m_queue.GetWaiterCount());
  m_queue.Release(1);
  EXPECT_EQ(0u, Pass(2, 0)) << "a refused request stayed in the queue";
  EXPECT_EQ(0u, Acquire(2, 0));
  EXPECT_EQ(2u, m_queue.GetHolder());
}

TEST_F(LockQueue, TheHolderPassesItsOwnLockAndStaysTheHolder) {
  ASSERT_EQ(0u, Acquire(1, 0));
  EXPECT_EQ(0u, Pass(1, 0));
  EXPECT_EQ(0u, Acquire(1, 0));
  EXPECT_EQ(1u, m_queue.GetHolder());
}

// Nobody holds the lock while operations pass it: an operation that does not
// wait is never refused because another one happens to be passing.
TEST_F(LockQueue, PassingNeverMakesAHolder) {
  EXPECT_EQ(0u, Pass(3, 0));
  EXPECT_EQ(0u, m_queue.GetHolder());
  EXPECT_EQ(0u, Pass(2, 0));
  EXPECT_EQ(0u, Acquire(2, 0));
}

TEST_F(LockQueue, AFailedWaitAnswersErrorElevenAndLeavesTheQueue) {
  ASSERT_EQ(0u, Acquire(1, 0));
  EXPECT_EQ(kVxi11DeviceLocked, Acquire(2, 30));
  EXPECT_EQ(kVxi11DeviceLocked, Pass(3, 30));
  EXPECT_EQ(0u, m_queue.GetWaiterCount());
  m_queue.Release(1);
  EXPECT_EQ(0u, m_queue.GetHolder()) << "a request that gave up became the holder";
}

TEST_F(LockQueue, ReleaseServesPassesThenMakesTheNextLockRequestTheHolder) {
  ASSERT_EQ(0u, Acquire(1, 0));
  auto passB = std::async(std::launch::async, [&] { return Pass(2, kLong); });
  ASSERT_TRUE(Eventually([&] { return m_queue.GetWaiterCount() == 1; }));
  auto lockC = std::async(std::launch::async, [&] { return Acquire(3, kLong); });
  ASSERT_TRUE(Eventually([&] { return m_queue.GetWaiterCount() == 2; }));
  auto passD = std::async(std::launch::async, [&] { return Pass(4, kLong); });
  auto passC = std::async(std::launch::async, [&] { return Pass(3, kLong); });
  ASSERT_TRUE(Eventually([&] { return m_queue.GetWaiterCount() == 4; }));
  m_queue.Release(1);
  EXPECT_EQ(0u, passB.get());
  EXPECT_EQ(0u, lockC.get());
  EXPECT_EQ(0u, passC.get()) << "the new holder's own operation waits for its lock";
  EXPECT_EQ(3u, m_queue.GetHolder());
  EXPECT_FALSE(Finished(passD)) << "an operation of another link passed a held lock";
  m_queue.Release(3);
  EXPECT_EQ(0u, passD.get());
}

TEST_F(LockQueue, KickAbortMarkAndDisableEndWaitsWithErrorTwentyThree) {
  ASSERT_EQ(0u, Acquire(1, 0));
  auto kicked = std::async(std::launch::async, [&] { return Acquire(2, kLong); });
  ASSERT_TRUE(Eventually([&] { return m_queue.GetWaiterCount() == 1; }));
  m_queue.Kick(2);
  EXPECT_EQ(kVxi11Aborted, kicked.get());

  std::atomic<bool> aborted{true};
  EXPECT_EQ(kVxi11Aborted, Pass(3, kLong, &aborted)) << "an abort before the wait was lost";

  auto first = std::async(std::launch::async, [&] { return Acquire(4, kLong); });
  auto second = std::async(std::launch::async, [&] { return Pass(5, kLong); });
  ASSERT_TRUE(Eventually([&] { return m_queue.GetWaiterCount() == 2; }));
  m_queue.Disable();
  EXPECT_EQ(kVxi11Aborted, first.get());
  EXPECT_EQ(kVxi11Aborted, second.get());
  EXPECT_EQ(0u, m_queue.GetHolder());
  EXPECT_EQ(kVxi11Aborted, Acquire(6, 0));
}

// ------------------------------------------------------------------ gate ---

class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_gate.InitializationFailed());
    m_gate.ResetForOpen();  // the engine holds once, as after an opening
  }
  uint32_t Enter(uint32_t lid, uint32_t timeout, const std::atomic<bool>* aborted = nullptr) {
    uint32_t status = 0;
    m_gate.EnterOperation(lid, timeout, aborted, &status);
    return status;
  }
  CVxi11EventDispatcherGate m_gate;
  CWatchdog m_watchdog{std::chrono::seconds(60), "Gate"};
};

TEST_F(Gate, AnOperationGetsInOnlyWhenEveryEngineHoldHasEnded) {
  EXPECT_EQ(kVxi11IoTimeout, Enter(1, 0)) << "the opening hold let an operation in";
  m_gate.EnterDispatcher();  // a second hold (the flow hold) beside the opening one
  m_gate.LeaveDispatcher();
  EXPECT_EQ(1u, m_gate.GetHoldCount());
  EXPECT_EQ(kVxi11IoTimeout, Enter(1, 0)) << "one enable ended two holds";
  m_gate.LeaveDispatcher();
  EXPECT_EQ(0u, Enter(1, 0));
  m_gate.LeaveOperation();
  m_gate.LeaveDispatcher();  // an enable without a hold changes nothing
  EXPECT_EQ(0u, m_gate.GetHoldCount());
}

TEST_F(Gate, AHoldFromTheOperationsOwnThreadTakesEffectAtOnceAndOutlivesIt) {
  m_gate.LeaveDispatcher();
  ASSERT_EQ(0u, Enter(1, 0));
  m_gate.EnterDispatcher();  // the engine, called back from inside the operation
  m_gate.EnterDispatcher();
  m_gate.LeaveDispatcher();
  m_gate.LeaveOperation();
  EXPECT_EQ(kVxi11IoTimeout, Enter(2, 0)) << "the flow hold taken inside the operation was lost";
  m_gate.LeaveDispatcher();
  EXPECT_EQ(0u, Enter(2, 0));
  m_gate.LeaveOperation();
}

TEST_F(Gate, AnEngineHoldFromAnotherThreadWaitsUntilTheOperationLeaves) {
  m_gate.LeaveDispatcher();
  ASSERT_EQ(0u, Enter(1, 0));
  std::atomic<int> sequence{0};
  std::atomic<int> heldAt{0};
  auto engine = std::async(std::launch::async, [&] {
    m_gate.EnterDispatcher();
    heldAt = ++sequence;
  });
  ASSERT_TRUE(Eventually([&] { return m_gate.GetHoldCount() == 1; }));
  const int leftAt = ++sequence;
  m_gate.LeaveOperation();
  engine.get();
  EXPECT_GT(heldAt.load(), leftAt) << "the engine held while the operation was inside";
  EXPECT_EQ(kVxi11IoTimeout, Enter(2, 0));
  m_gate.LeaveDispatcher();
  EXPECT_EQ(0u, Enter(2, 0));
  m_gate.LeaveOperation();
}

TEST_F(Gate, AWaitingOperationGetsInWhenTheLastHoldEnds) {
  auto waiting = std::async(std::launch::async, [&] {
    const uint32_t status = Enter(7, kLong);
    if (status == 0) m_gate.LeaveOperation();
    return status;
  });
  ASSERT_TRUE(Eventually([&] { return m_gate.GetWaitingOperations() == 1; }));
  m_gate.LeaveDispatcher();
  EXPECT_EQ(0u, waiting.get());
}

TEST_F(Gate, AnAbortWakesOnlyItsOperationAndTheEngineKeepsTheGate) {
  auto aborted = std::async(std::launch::async, [&] { return Enter(5, kLong); });
  ASSERT_TRUE(Eventually([&] { return m_gate.GetWaitingOperations() == 1; }));
  m_gate.WakeAborted(6);  // another link
  EXPECT_FALSE(Finished(aborted, 20ms));
  m_gate.WakeAborted(5);
  EXPECT_EQ(kVxi11Aborted, aborted.get());
  EXPECT_EQ(1u, m_gate.GetHoldCount());
  std::atomic<bool> mark{true};
  EXPECT_EQ(kVxi11Aborted, Enter(8, kLong, &mark)) << "an abort before the wait was lost";
  // The next operation of another link enters normally once the engine leaves.
  auto next = std::async(std::launch::async, [&] {
    const uint32_t status = Enter(9, kLong);
    if (status == 0) m_gate.LeaveOperation();
    return status;
  });
  ASSERT_TRUE(Eventually([&] { return m_gate.GetWaitingOperations() == 1; }));
  m_gate.LeaveDispatcher();
  EXPECT_EQ(0u, next.get());
}

TEST_F(Gate, ClosingWakesWaitersEndsHoldsAndRefusesEntries) {
  m_gate.LeaveDispatcher();
  ASSERT_EQ(0u, Enter(1, 0));
  auto engine = std::async(std::launch::async, [&] { m_gate.EnterDispatcher(); });
  auto operation = std::async(std::launch::async, [&] { return Enter(2, kLong); });
  ASSERT_TRUE(
      Eventually([&] { return m_gate.GetWaitingOperations() == 1 && m_gate.GetHoldCount() == 1; }));
  m_gate.Close();
  EXPECT_EQ(kVxi11Aborted, operation.get());
  engine.get();
  EXPECT_EQ(0u, m_gate.GetHoldCount());
  m_gate.LeaveOperation();
  EXPECT_EQ(kVxi11Aborted, Enter(3, kLong));
}

// ------------------------------------------------- I/O event and admission ---

// The four objects of an interface, opened, with the engine's opening hold ended.
class InterfaceObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    m_operations.Enable();
    m_lock.Enable();
    m_io.Enable();
    m_gate.ResetForOpen();
    m_gate.LeaveDispatcher();
    m_open.store(true);
  }
  CVxi11OperationGuard::SInterfaceObjects Objects() {
    return CVxi11OperationGuard::SInterfaceObjects{m_operations, m_lock, m_gate, m_open};
  }
  uint32_t Lock(uint32_t lid) {
    uint32_t status = 0;
    m_lock.Acquire(lid, 0, &status);
    return status;
  }
  // An operation of `lid` that waits for `code` once admitted.
  uint32_t Operation(uint32_t lid, bool waitlock, uint32_t ioTimeout, uint32_t code) {
    uint32_t status = 0;
    CVxi11OperationGuard guard(Objects(), lid, waitlock, kLong, ioTimeout, &status);
    if (status == 0 && code != CVxi11IoEvent::kNone) m_io.Wait(lid, code, &guard, &status);
    return status;
  }

  CVxi11LockQueue m_lock;
  CVxi11EventDispatcherGate m_gate;
  CVxi11IoEvent m_io;
  CVxi11OperationQueue m_operations{m_lock, m_gate, m_io};
  std::atomic<bool> m_open{false};
  CWatchdog m_watchdog{std::chrono::seconds(60), "InterfaceObjects"};
};

TEST_F(InterfaceObjects, AnEventNobodyAwaitsIsNotRemembered) {
  EXPECT_FALSE(m_io.Post(CVxi11IoEvent::kOutputPiece));
  EXPECT_EQ(kVxi11IoTimeout, Operation(1, false, 0, CVxi11IoEvent::kOutputPiece));
}

TEST_F(InterfaceObjects, TheAwaitedEventWakesTheOperationAndItGetsTheGateBack) {
  auto operation = std::async(std::launch::async, [&] {
    uint32_t status = 0;
    CVxi11OperationGuard guard(Objects(), 1, false, 0, kLong, &status);
    if (status == 0) m_io.Wait(1, CVxi11IoEvent::kReceiveTarget, &guard, &status);
    const bool entered = guard.IsEntered();
    return status == 0 && entered ? 0u : status + 1;
  });
  ASSERT_TRUE(Eventually([&] { return m_io.GetAwaitedLink() == 1; }));
  EXPECT_FALSE(m_gate.IsOperationInside()) << "the operation kept the gate while it waited";
  m_gate.EnterDispatcher();  // the engine arms the piece under its hold
  EXPECT_FALSE(m_io.Post(CVxi11IoEvent::kOutputPiece)) << "another event woke the operation";
  EXPECT_TRUE(m_io.Post(CVxi11IoEvent::kReceiveTarget));
  EXPECT_FALSE(Finished(operation, 20ms)) << "the operation went on while the engine held";
  m_gate.LeaveDispatcher();
  EXPECT_EQ(0u, operation.get());
}

// The wake of an event delivered under an engine hold waits for the hold;
// when the operation's budget runs out first, the wake is taken back, so it
// cannot end the next operation's wait as a stale success.
TEST_F(InterfaceObjects, AnEventDeliveredUnderAHoldThatOutlastsTheBudgetLeavesNoStaleWake) {
  auto first = std::async(std::launch::async,
                          [&] { return Operation(1, false, 300, CVxi11IoEvent::kOutputPiece); });
  ASSERT_TRUE(Eventually([&] { return m_io.GetAwaitedLink() == 1; }));
  m_gate.EnterDispatcher();
  EXPECT_TRUE(m_io.Post(CVxi11IoEvent::kOutputPiece));
  EXPECT_EQ(kVxi11IoTimeout, first.get()) << "the operation went on while the engine held";
  m_gate.LeaveDispatcher();
  EXPECT_EQ(kVxi11IoTimeout, Operation(2, false, 30, CVxi11IoEvent::kOutputPiece))
      << "a stale wake ended the next wait";
}

TEST_F(InterfaceObjects, AWaitEndsWithFifteenOnTimeOutAndTwentyThreeOnAbortOrClosing) {
  EXPECT_EQ(kVxi11IoTimeout, Operation(1, false, 30, CVxi11IoEvent::kOutputPiece));
  auto aborted = std::async(
      std::launch::async, [&] { return Operation(2, false, kLong, CVxi11IoEvent::kOutputPiece); });
  ASSERT_TRUE(Eventually([&] { return m_io.GetAwaitedLink() == 2; }));
  m_operations.Abort(2);
  EXPECT_EQ(kVxi11Aborted, aborted.get());
  auto closed = std::async(std::launch::async,
                           [&] { return Operation(3, false, kLong, CVxi11IoEvent::kStatusByte); });
  ASSERT_TRUE(Eventually([&] { return m_io.GetAwaitedLink() == 3; }));
  m_io.Disable();
  EXPECT_EQ(kVxi11Aborted, closed.get());
}

// An abort that comes while the operation runs between two waits is kept:
// its next wait ends at once.
TEST_F(InterfaceObjects, AnAbortBetweenTwoWaitsEndsTheNextWait) {
  uint32_t status = 0;
  CVxi11OperationGuard guard(Objects(), 4, false, 0, kLong, &status);
  ASSERT_EQ(0u, status);
  m_operations.Abort(4);
  m_io.Wait(4, CVxi11IoEvent::kOutputPiece, &guard, &status);
  EXPECT_EQ(kVxi11Aborted, status);
}

TEST_F(InterfaceObjects, IoTimeoutZeroIsAdmittedOnlyWhenEverythingIsFreeAtOnce) {
  EXPECT_EQ(0u, Operation(1, false, 0, CVxi11IoEvent::kNone));
  m_gate.EnterDispatcher();
  EXPECT_EQ(kVxi11IoTimeout, Operation(1, false, 0, CVxi11IoEvent::kNone));
  m_gate.LeaveDispatcher();
  ASSERT_EQ(0u, Lock(9));
  EXPECT_EQ(kVxi11DeviceLocked, Operation(1, false, 0, CVxi11IoEvent::kNone));
  EXPECT_EQ(0u, m_operations.GetCount());
}

// The holder's operation that arrives while another link waits for the lock
// runs first; without its promotion it would queue behind the waiter, which
// waits for the holder.
TEST_F(InterfaceObjects, TheLockHoldersOperationOvertakesALinkWaitingForTheLock) {
  ASSERT_EQ(0u, Lock(1));
  auto waiter = std::async(std::launch::async,
                           [&] { return Operation(2, true, kLong, CVxi11IoEvent::kNone); });
  ASSERT_TRUE(Eventually([&] { return m_lock.GetWaiterCount() == 1; }));
  EXPECT_EQ(0u, Operation(1, false, 0, CVxi11IoEvent::kNone));
  EXPECT_FALSE(Finished(waiter));
  m_lock.Release(1);
  EXPECT_EQ(0u, waiter.get());
}

TEST_F(InterfaceObjects, ClosingEndsEveryAdmissionWithTwentyThree) {
  ASSERT_EQ(0u, Lock(1));
  auto lockWaiter = std::async(std::launch::async,
                               [&] { return Operation(2, true, kLong, CVxi11IoEvent::kNone); });
  auto ioWaiter = std::async(
      std::launch::async, [&] { return Operation(1, false, kLong, CVxi11IoEvent::kOutputPiece); });
  ASSERT_TRUE(
      Eventually([&] { return m_lock.GetWaiterCount() == 1 && m_io.GetAwaitedLink() == 1; }));
  auto turnWaiter = std::async(std::launch::async,
                               [&] { return Operation(1, false, kLong, CVxi11IoEvent::kNone); });
  ASSERT_TRUE(Eventually([&] { return m_operations.GetCount() == 3; }));
  m_open.store(false);  // as the interface closes
  m_operations.Disable();
  m_lock.Disable();
  m_io.Disable();
  m_gate.Close();
  EXPECT_EQ(kVxi11Aborted, lockWaiter.get());
  EXPECT_EQ(kVxi11Aborted, ioWaiter.get());
  EXPECT_EQ(kVxi11Aborted, turnWaiter.get());
}

}  // namespace
