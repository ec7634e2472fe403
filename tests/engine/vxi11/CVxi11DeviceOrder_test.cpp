// CVxi11DeviceOrder_test.cpp - the objects that order the traffic of one VXI-11
// device: the priority list, the device lock and its waiters, the event
// dispatcher gate with the engine's counted holds, the I/O event and the
// admission of an operation.
//
// The waits run on manual kernel ticks: each call that may wait runs on a
// kernel thread of its own, the test settles the threads and checks who
// waits, and a time-out is stepped to the tick before its deadline (nothing
// yet) and to the deadline itself (it has ended). Nothing sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "TestWatchdog.h"
#include "Vxi11SteppedCall.h"
#include "engine/core/MxDeviceStatus.h"
#include "engine/os/OSStatus.h"
#include "engine/vxi11/device/CPriorityList.h"
#include "engine/vxi11/device/CVxi11EventDispatcherGate.h"
#include "engine/vxi11/device/CVxi11IdleAllowance.h"
#include "engine/vxi11/device/CVxi11IoEvent.h"
#include "engine/vxi11/device/CVxi11LockQueue.h"
#include "engine/vxi11/device/CVxi11OperationGuard.h"
#include "engine/vxi11/device/CVxi11OperationQueue.h"
#include "engine/vxi11/device/CVxi11ReadsHoldingNothing.h"
#include "engine/vxi11/device/Vxi11CallWait.h"
#include "engine/vxi11/device/Vxi11DeviceStatus.h"
#include "engine/vxi11/device/Vxi11Exchange.h"
#include "platform/kernel.h"

namespace {

using vxi11test::CSteppedResult;
using Call = CSteppedResult<uint32_t>;
namespace test_clock = plat::test_clock;

constexpr uint32_t kLong = 10000;  // ms: a wait that must not run out (never stepped to)
constexpr uint32_t kNotReturned = 0xDEADBEEFu;

// The status a call returned, or kNotReturned while it still waits.
uint32_t Returned(Call& call) { return call.finished() ? call.value() : kNotReturned; }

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

// -------------------------------------------------------- idle allowance ---

struct SAllowanceStep {
  enum eOp { kRefill, kEarn, kSpend, kStart, kStop } op;
  uint64_t value;     // the time (µs) or the bytes
  uint64_t deadline;  // after the step
};

struct SAllowanceCase {
  const char* name;
  std::vector<SAllowanceStep> steps;
};

void PrintTo(const SAllowanceCase& c, std::ostream* os) { *os << c.name; }

using AS = SAllowanceStep;

// A limit of 100 ms; times in µs, from 1,000.
const SAllowanceCase kAllowanceCases[] = {
    {"AWholeAllowanceRunsOutOneLimitAfterTheSpendingBegins",
     {{AS::kRefill, 0, 0}, {AS::kStart, 1000, 101000}, {AS::kSpend, 101000, 101000}}},
    {"APauseOfTheSpendingCostsNothing",
     {{AS::kRefill, 0, 0},
      {AS::kStart, 1000, 101000},
      {AS::kSpend, 41000, 101000},
      {AS::kStop, 41000, 0},
      {AS::kSpend, 90000, 0},
      {AS::kStart, 90000, 150000}}},
    {"EachByteEarnsBackAThousandthAndNeverBeyondTheLimit",
     {{AS::kRefill, 0, 0},
      {AS::kStart, 1000, 101000},
      {AS::kSpend, 61000, 101000},
      {AS::kEarn, 512, 151000},
      {AS::kEarn, 4096, 161000}}},
    {"ARefillGivesTheWholeLimitFromTheLastLook",
     {{AS::kRefill, 0, 0},
      {AS::kStart, 1000, 101000},
      {AS::kSpend, 91000, 101000},
      {AS::kRefill, 0, 191000}}},
    {"ASpentAllowanceStaysAtZero",
     {{AS::kRefill, 0, 0},
      {AS::kStart, 1000, 101000},
      {AS::kSpend, 500000, 500000},
      {AS::kStop, 500000, 0},
      {AS::kStart, 600000, 600000}}},
};

class IdleAllowance : public ::testing::TestWithParam<SAllowanceCase> {};

TEST_P(IdleAllowance, Deadline) {
  CVxi11IdleAllowance allowance(100);
  const std::vector<SAllowanceStep>& steps = GetParam().steps;
  for (size_t i = 0; i < steps.size(); ++i) {
    const SAllowanceStep& step = steps[i];
    switch (step.op) {
      case AS::kRefill:
        allowance.Refill();
        break;
      case AS::kEarn:
        allowance.EarnBack(static_cast<uint32_t>(step.value));
        break;
      case AS::kSpend:
        allowance.Spend(step.value);
        break;
      case AS::kStart:
      case AS::kStop:
        allowance.Spend(step.value);
        allowance.Restart(step.value, step.op == AS::kStart);
        break;
    }
    EXPECT_EQ(step.deadline, allowance.Deadline()) << "after step " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, IdleAllowance, ::testing::ValuesIn(kAllowanceCases),
                         [](const ::testing::TestParamInfo<SAllowanceCase>& info) {
                           return std::string(info.param.name);
                         });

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
    m_queue.Admit(lid, CVxi11LockQueue::kHeldBack, timeout != 0, timeout, timeout, aborted,
                  &status);
    return status;
  }
  test_clock::ManualTicks m_ticks;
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

// A lock request and an operation wait 30 ms (three ticks) for a lock that
// is not released: both still wait on the tick before, both end on the tick
// of their lock_timeout.
TEST_F(LockQueue, AFailedWaitAnswersErrorElevenAtItsLockTimeoutAndLeavesTheQueue) {
  ASSERT_EQ(0u, Acquire(1, 0));
  Call lock([&] { return Acquire(2, 30); });
  Call pass([&] { return Pass(3, 30); });
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(2u, m_queue.GetWaiterCount());
  ASSERT_TRUE(test_clock::step(plat::ms_to_ticks(30) - 1));
  EXPECT_EQ(kNotReturned, Returned(lock)) << "the lock wait ended before its lock_timeout";
  EXPECT_EQ(kNotReturned, Returned(pass)) << "the operation ended before its lock_timeout";
  ASSERT_TRUE(test_clock::step(1));
  EXPECT_EQ(kVxi11DeviceLocked, Returned(lock));
  EXPECT_EQ(kVxi11DeviceLocked, Returned(pass));
  EXPECT_EQ(0u, m_queue.GetWaiterCount());
  m_queue.Release(1);
  EXPECT_EQ(0u, m_queue.GetHolder()) << "a request that gave up became the holder";
}

TEST_F(LockQueue, ReleaseServesPassesThenMakesTheNextLockRequestTheHolder) {
  ASSERT_EQ(0u, Acquire(1, 0));
  Call passB([&] { return Pass(2, kLong); });
  ASSERT_TRUE(test_clock::settle());
  ASSERT_EQ(1u, m_queue.GetWaiterCount());
  Call lockC([&] { return Acquire(3, kLong); });
  ASSERT_TRUE(test_clock::settle());
  ASSERT_EQ(2u, m_queue.GetWaiterCount());
  Call passD([&] { return Pass(4, kLong); });
  Call passC([&] { return Pass(3, kLong); });
  ASSERT_TRUE(test_clock::settle());
  ASSERT_EQ(4u, m_queue.GetWaiterCount());
  m_queue.Release(1);
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(0u, Returned(passB));
  EXPECT_EQ(0u, Returned(lockC));
  EXPECT_EQ(0u, Returned(passC)) << "the new holder's own operation waits for its lock";
  EXPECT_EQ(3u, m_queue.GetHolder());
  EXPECT_EQ(kNotReturned, Returned(passD)) << "an operation of another link passed a held lock";
  m_queue.Release(3);
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(0u, Returned(passD));
}

TEST_F(LockQueue, KickAbortMarkAndDisableEndWaitsWithErrorTwentyThree) {
  ASSERT_EQ(0u, Acquire(1, 0));
  Call kicked([&] { return Acquire(2, kLong); });
  ASSERT_TRUE(test_clock::settle());
  ASSERT_EQ(1u, m_queue.GetWaiterCount());
  m_queue.Kick(2);
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(kVxi11Aborted, Returned(kicked));

  std::atomic<bool> aborted{true};
  EXPECT_EQ(kVxi11Aborted, Pass(3, kLong, &aborted)) << "an abort before the wait was lost";

  Call first([&] { return Acquire(4, kLong); });
  Call second([&] { return Pass(5, kLong); });
  ASSERT_TRUE(test_clock::settle());
  ASSERT_EQ(2u, m_queue.GetWaiterCount());
  m_queue.Disable();
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(kVxi11Aborted, Returned(first));
  EXPECT_EQ(kVxi11Aborted, Returned(second));
  EXPECT_EQ(0u, m_queue.GetHolder());
  EXPECT_EQ(kVxi11Aborted, Acquire(6, 0));
}

// The connection cap takes a connection whose call only waits (a lock
// request in the queue). Once the request is granted its call holds the
// lock, even before its thread runs on: the cap's check, made right then,
// finds it in use. And a wait the cap took first is never granted.
TEST_F(LockQueue, AGrantedLockRequestIsInUseBeforeItsThreadRunsOn) {
  ASSERT_EQ(0u, Acquire(1, 0));
  std::atomic<uint64_t> mark{0};
  bool taken = false;
  m_queue.SetAfterGrantHook([&] {
    uint64_t since = 0;
    taken = CVxi11CallWait::Take(&mark, &since);
  });
  Call granted([&] {
    CVxi11CallWait::CThreadMark thread(&mark);
    return Acquire(2, kLong);
  });
  ASSERT_TRUE(test_clock::settle());
  EXPECT_NE(0u, mark.load()) << "a lock request in the queue only waits";
  m_queue.Release(1);
  ASSERT_TRUE(test_clock::settle());
  EXPECT_FALSE(taken) << "the cap took the connection of a call just granted the lock";
  EXPECT_EQ(0u, Returned(granted));
  EXPECT_EQ(2u, m_queue.GetHolder());

  m_queue.SetAfterGrantHook(nullptr);
  std::atomic<uint64_t> otherMark{0};
  Call takenFirst([&] {
    CVxi11CallWait::CThreadMark thread(&otherMark);
    return Acquire(3, kLong);
  });
  ASSERT_TRUE(test_clock::settle());
  uint64_t since = 0;
  ASSERT_TRUE(CVxi11CallWait::Take(&otherMark, &since));
  m_queue.Release(2);
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(kVxi11Aborted, Returned(takenFirst));
  EXPECT_EQ(0u, m_queue.GetHolder()) << "a request whose connection was taken got the lock";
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
  test_clock::ManualTicks m_ticks;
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
  Call engine([&] {
    m_gate.EnterDispatcher();
    heldAt = ++sequence;
    return 0u;
  });
  ASSERT_TRUE(test_clock::settle());
  ASSERT_EQ(1u, m_gate.GetHoldCount());
  EXPECT_FALSE(engine.finished()) << "the engine held while the operation was inside";
  const int leftAt = ++sequence;
  m_gate.LeaveOperation();
  ASSERT_TRUE(test_clock::settle());
  ASSERT_TRUE(engine.finished());
  EXPECT_GT(heldAt.load(), leftAt) << "the engine held while the operation was inside";
  EXPECT_EQ(kVxi11IoTimeout, Enter(2, 0));
  m_gate.LeaveDispatcher();
  EXPECT_EQ(0u, Enter(2, 0));
  m_gate.LeaveOperation();
}

TEST_F(Gate, AWaitingOperationGetsInWhenTheLastHoldEnds) {
  Call waiting([&] {
    const uint32_t status = Enter(7, kLong);
    if (status == 0) m_gate.LeaveOperation();
    return status;
  });
  ASSERT_TRUE(test_clock::settle());
  ASSERT_EQ(1u, m_gate.GetWaitingOperations());
  m_gate.LeaveDispatcher();
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(0u, Returned(waiting));
}

// An operation that waits at the gate for 30 ms (three ticks) while the
// engine holds: still waiting on the tick before, error 15 on the tick of
// its time-out, and the gate keeps no trace of it.
TEST_F(Gate, AWaitThatOutlastsItsTimeOutAnswersFifteenOnItsDeadline) {
  Call waiting([&] { return Enter(7, 30); });
  ASSERT_TRUE(test_clock::settle());
  ASSERT_EQ(1u, m_gate.GetWaitingOperations());
  ASSERT_TRUE(test_clock::step(plat::ms_to_ticks(30) - 1));
  EXPECT_EQ(kNotReturned, Returned(waiting)) << "the gate wait ended before its time-out";
  ASSERT_TRUE(test_clock::step(1));
  EXPECT_EQ(kVxi11IoTimeout, Returned(waiting));
  EXPECT_EQ(0u, m_gate.GetWaitingOperations());
  m_gate.LeaveDispatcher();
  EXPECT_FALSE(m_gate.IsOperationInside()) << "the operation that gave up got the gate";
  EXPECT_EQ(0u, Enter(8, 0));
  m_gate.LeaveOperation();
}

TEST_F(Gate, AnAbortWakesOnlyItsOperationAndTheEngineKeepsTheGate) {
  Call aborted([&] { return Enter(5, kLong); });
  ASSERT_TRUE(test_clock::settle());
  ASSERT_EQ(1u, m_gate.GetWaitingOperations());
  m_gate.WakeAborted(6);  // another link
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(kNotReturned, Returned(aborted)) << "an abort of another link woke the operation";
  m_gate.WakeAborted(5);
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(kVxi11Aborted, Returned(aborted));
  EXPECT_EQ(1u, m_gate.GetHoldCount());
  std::atomic<bool> mark{true};
  EXPECT_EQ(kVxi11Aborted, Enter(8, kLong, &mark)) << "an abort before the wait was lost";
  // The next operation of another link enters normally once the engine leaves.
  Call next([&] {
    const uint32_t status = Enter(9, kLong);
    if (status == 0) m_gate.LeaveOperation();
    return status;
  });
  ASSERT_TRUE(test_clock::settle());
  ASSERT_EQ(1u, m_gate.GetWaitingOperations());
  m_gate.LeaveDispatcher();
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(0u, Returned(next));
}

TEST_F(Gate, ClosingWakesWaitersEndsHoldsAndRefusesEntries) {
  m_gate.LeaveDispatcher();
  ASSERT_EQ(0u, Enter(1, 0));
  Call engine([&] {
    m_gate.EnterDispatcher();
    return 0u;
  });
  Call operation([&] { return Enter(2, kLong); });
  ASSERT_TRUE(test_clock::settle());
  ASSERT_EQ(1u, m_gate.GetWaitingOperations());
  ASSERT_EQ(1u, m_gate.GetHoldCount());
  m_gate.Close();
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(kVxi11Aborted, Returned(operation));
  EXPECT_TRUE(engine.finished());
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

  test_clock::ManualTicks m_ticks;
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
  Call operation([&] {
    uint32_t status = 0;
    CVxi11OperationGuard guard(Objects(), 1, false, 0, kLong, &status);
    if (status == 0) m_io.Wait(1, CVxi11IoEvent::kReceiveTarget, &guard, &status);
    const bool entered = guard.IsEntered();
    return status == 0 && entered ? 0u : status + 1;
  });
  ASSERT_TRUE(test_clock::settle());
  ASSERT_EQ(1u, m_io.GetAwaitedLink());
  EXPECT_FALSE(m_gate.IsOperationInside()) << "the operation kept the gate while it waited";
  m_gate.EnterDispatcher();  // the engine arms the piece under its hold
  EXPECT_FALSE(m_io.Post(CVxi11IoEvent::kOutputPiece)) << "another event woke the operation";
  EXPECT_TRUE(m_io.Post(CVxi11IoEvent::kReceiveTarget));
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(kNotReturned, Returned(operation)) << "the operation went on while the engine held";
  m_gate.LeaveDispatcher();
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(0u, Returned(operation));
}

// The wake of an event delivered under an engine hold waits for the hold;
// when the operation's budget runs out first (on the tick of its io_timeout,
// not before), the wake is taken back, so it cannot end the next
// operation's wait as a stale success.
TEST_F(InterfaceObjects, AnEventDeliveredUnderAHoldThatOutlastsTheBudgetLeavesNoStaleWake) {
  Call first([&] { return Operation(1, false, 300, CVxi11IoEvent::kOutputPiece); });
  ASSERT_TRUE(test_clock::settle());
  ASSERT_EQ(1u, m_io.GetAwaitedLink());
  m_gate.EnterDispatcher();
  EXPECT_TRUE(m_io.Post(CVxi11IoEvent::kOutputPiece));
  ASSERT_TRUE(test_clock::step(plat::ms_to_ticks(300) - 1));
  EXPECT_EQ(kNotReturned, Returned(first)) << "the operation went on while the engine held";
  ASSERT_TRUE(test_clock::step(1));
  EXPECT_EQ(kVxi11IoTimeout, Returned(first)) << "the operation went on while the engine held";
  m_gate.LeaveDispatcher();
  Call second([&] { return Operation(2, false, 30, CVxi11IoEvent::kOutputPiece); });
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(kNotReturned, Returned(second)) << "a stale wake ended the next wait";
  ASSERT_TRUE(test_clock::step(plat::ms_to_ticks(30)));
  EXPECT_EQ(kVxi11IoTimeout, Returned(second)) << "a stale wake ended the next wait";
}

TEST_F(InterfaceObjects, AWaitEndsWithFifteenOnTimeOutAndTwentyThreeOnAbortOrClosing) {
  Call timed([&] { return Operation(1, false, 30, CVxi11IoEvent::kOutputPiece); });
  ASSERT_TRUE(test_clock::settle());
  ASSERT_TRUE(test_clock::step(plat::ms_to_ticks(30) - 1));
  EXPECT_EQ(kNotReturned, Returned(timed)) << "the wait ended before its io_timeout";
  ASSERT_TRUE(test_clock::step(1));
  EXPECT_EQ(kVxi11IoTimeout, Returned(timed));
  Call aborted([&] { return Operation(2, false, kLong, CVxi11IoEvent::kOutputPiece); });
  ASSERT_TRUE(test_clock::settle());
  ASSERT_EQ(2u, m_io.GetAwaitedLink());
  m_operations.Abort(2);
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(kVxi11Aborted, Returned(aborted));
  Call closed([&] { return Operation(3, false, kLong, CVxi11IoEvent::kStatusByte); });
  ASSERT_TRUE(test_clock::settle());
  ASSERT_EQ(3u, m_io.GetAwaitedLink());
  m_io.Disable();
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(kVxi11Aborted, Returned(closed));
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

// A read that holds nothing waits outside the order of operations: the next
// operation runs, and device_abort still ends the wait, also when it marked
// the read's admission just before the read moved here (it was lost there).
TEST_F(InterfaceObjects, AReadHoldingNothingLetsTheNextRunAndStillTakesItsAbort) {
  CVxi11ReadsHoldingNothing reads;
  reads.Enable();
  // What the interface does: enter, carry over an abort already marked on
  // the admission, leave the admission, wait.
  auto holdNothing = [&](uint32_t lid, bool abortBetween) {
    uint32_t status = 0;
    CVxi11OperationGuard guard(Objects(), lid, false, 0, kOSWaitForever, &status);
    if (status != 0) return status + 100;
    if (abortBetween) m_operations.Abort(lid);
    CVxi11ReadsHoldingNothing::SEntry entry;
    reads.Enter(&entry, lid, &status);
    if (guard.IsAborted()) entry.aborted.store(true);
    guard.Dissolve();
    reads.Wait(&entry, kOSWaitForever, &status);
    return status;
  };
  EXPECT_EQ(kVxi11Aborted, holdNothing(4, true));

  Call waiting([&] { return holdNothing(6, false); });
  ASSERT_TRUE(test_clock::settle());
  ASSERT_EQ(1u, reads.GetCount());
  EXPECT_EQ(0u, m_operations.GetCount()) << "a read holding nothing is out of the order";
  EXPECT_EQ(0u, Operation(5, false, 0, CVxi11IoEvent::kNone)) << "it holds the order";
  reads.Abort(7);
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(kNotReturned, Returned(waiting)) << "another link's abort ended it";
  reads.Abort(6);
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(kVxi11Aborted, Returned(waiting));

  // Its io_timeout ends it with 15; closing with 23.
  Call timed([&] {
    uint32_t status = 0;
    CVxi11ReadsHoldingNothing::SEntry entry;
    reads.Enter(&entry, 8, &status);
    reads.Wait(&entry, 200, &status);
    return status;
  });
  Call closed([&] { return holdNothing(9, false); });
  ASSERT_TRUE(test_clock::settle());
  ASSERT_TRUE(test_clock::step(plat::ms_to_ticks(200)));
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(kVxi11IoTimeout, Returned(timed));
  EXPECT_EQ(kNotReturned, Returned(closed));
  reads.Disable();
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(kVxi11Aborted, Returned(closed));
  EXPECT_EQ(0u, reads.GetCount());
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
  Call waiter([&] { return Operation(2, true, kLong, CVxi11IoEvent::kNone); });
  ASSERT_TRUE(test_clock::settle());
  ASSERT_EQ(1u, m_lock.GetWaiterCount());
  EXPECT_EQ(0u, Operation(1, false, 0, CVxi11IoEvent::kNone));
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(kNotReturned, Returned(waiter));
  m_lock.Release(1);
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(0u, Returned(waiter));
}

TEST_F(InterfaceObjects, ClosingEndsEveryAdmissionWithTwentyThree) {
  ASSERT_EQ(0u, Lock(1));
  Call lockWaiter([&] { return Operation(2, true, kLong, CVxi11IoEvent::kNone); });
  Call ioWaiter([&] { return Operation(1, false, kLong, CVxi11IoEvent::kOutputPiece); });
  ASSERT_TRUE(test_clock::settle());
  ASSERT_EQ(1u, m_lock.GetWaiterCount());
  ASSERT_EQ(1u, m_io.GetAwaitedLink());
  Call turnWaiter([&] { return Operation(1, false, kLong, CVxi11IoEvent::kNone); });
  ASSERT_TRUE(test_clock::settle());
  ASSERT_EQ(3u, m_operations.GetCount());
  m_open.store(false);  // as the interface closes
  m_operations.Disable();
  m_lock.Disable();
  m_io.Disable();
  m_gate.Close();
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(kVxi11Aborted, Returned(lockWaiter));
  EXPECT_EQ(kVxi11Aborted, Returned(ioWaiter));
  EXPECT_EQ(kVxi11Aborted, Returned(turnWaiter));
}

}  // namespace

// ------------------------------------------------------ exchange machine ---

namespace exchange_rows {

using S = eVxi11Exchange;
using E = eVxi11ExchangeEvent;
using A = eVxi11ExchangeAction;
constexpr uint32_t kHolder = 1;  // link A, whose exchange the rows move
constexpr uint32_t kOther = 2;   // link B, which waits for it
constexpr uint32_t kLimitMs = 100;

void PrintTo(const SVxi11ExchangeRow& row, std::ostream* os) {
  *os << Vxi11ExchangeStateName(row.state) << " + " << Vxi11ExchangeEventName(row.event);
}

// Drives a real lock queue: link A's exchange is brought to a state by the
// calls that lead there, and an event is made to happen as the interface
// and the device make it happen.
class CExchangeDriver {
 public:
  explicit CExchangeDriver(CVxi11LockQueue& queue) : m_queue(queue) {}

  // A write's claim; a trigger's where the holder's GET is in the device.
  uint32_t Claim(uint32_t lid) {
    const CVxi11LockQueue::eAdmission admission = m_queue.GetExchange() == S::kTriggered
                                                      ? CVxi11LockQueue::kTrigger
                                                      : CVxi11LockQueue::kClaim;
    uint32_t status = 0;
    m_queue.Admit(lid, admission, false, 0, kLong, nullptr, &status);
    return status;
  }
  void Reach(S state) {
    switch (state) {
      case S::kFree: {
        uint32_t status = 0;
        m_queue.Acquire(kHolder, 0, &status);  // a holder with no message
        ASSERT_EQ(0u, status);
        break;
      }
      case S::kClaimed:
        ASSERT_EQ(0u, Claim(kHolder));
        break;
      case S::kInput:
        Reach(S::kClaimed);
        m_queue.Delivered(kHolder, 2, false);
        break;
      case S::kExecuting:
        Reach(S::kClaimed);
        m_queue.Delivered(kHolder, 2, true);
        break;
      case S::kAnswer:
        Reach(S::kExecuting);
        m_queue.DeviceReported(E::kDeviceAnswer);
        break;
      case S::kAnswered:
        Reach(S::kAnswer);
        m_queue.AnswerMoved(kHolder, 2, true);
        break;
      case S::kReclaimed:
        Reach(S::kAnswer);
        ASSERT_EQ(0u, Claim(kHolder));
        break;
      case S::kOrphaned:
        Reach(S::kInput);
        ASSERT_TRUE(m_queue.LinkGone(kHolder));
        break;
      case S::kTriggered:
        Reach(S::kClaimed);
        m_queue.TriggerSent(kHolder);
        break;
      case S::kRetriggered:
        Reach(S::kTriggered);
        ASSERT_EQ(0u, Claim(kHolder));
        break;
    }
    ASSERT_EQ(state, m_queue.GetExchange());
  }
  // The events that need no other link.
  void Fire(E event) {
    switch (event) {
      case E::kClaim:
        ASSERT_EQ(0u, Claim(kHolder));
        break;
      case E::kClaimDone:
        m_queue.ClaimDone(kHolder);
        break;
      case E::kDelivered:
      case E::kDeliveredEnd:
        m_queue.Delivered(kHolder, 2, event == E::kDeliveredEnd);
        break;
      case E::kAnswerRead:
        m_queue.AnswerMoved(kHolder, 2, true);
        break;
      case E::kDeviceBusy:
      case E::kDeviceAnswer:
      case E::kDeviceIdle:
        m_queue.DeviceReported(event);
        break;
      case E::kLinkGone:
        abandoned = m_queue.LinkGone(kHolder);
        break;
      case E::kHolderClear:
        m_queue.Cleared(kHolder);
        break;
      case E::kOtherClear:
        m_queue.Cleared(kOther);
        break;
      case E::kTriggerSent:
        m_queue.TriggerSent(kHolder);
        break;
      case E::kIdleBound:
      case E::kTurn:
        FAIL() << "needs a waiting link";
    }
  }

  bool abandoned = false;

 private:
  CVxi11LockQueue& m_queue;
};

class ExchangeRow : public ::testing::TestWithParam<SVxi11ExchangeRow> {
 protected:
  void SetUp() override {
    m_queue.Enable();
    m_queue.SetExchangeIdleLimit(kLimitMs);
  }
  uint32_t Claim(uint32_t lid) { return m_driver.Claim(lid); }

  test_clock::ManualTicks m_ticks;
  CVxi11LockQueue m_queue;
  CExchangeDriver m_driver{m_queue};
  CWatchdog m_watchdog{std::chrono::seconds(60), "ExchangeRow"};
};

TEST_P(ExchangeRow, TheQueueMakesTheTransition) {
  const SVxi11ExchangeRow& row = GetParam();
  m_driver.Reach(row.state);
  if (HasFatalFailure()) return;
  const bool waiter = row.event == E::kIdleBound || row.event == E::kTurn;
  if (!waiter) {
    m_driver.Fire(row.event);
    EXPECT_EQ(row.next, m_queue.GetExchange());
    EXPECT_EQ(row.action == A::kAbandon, m_driver.abandoned);
    if (row.action == A::kEnd) {
      // The holder lets go (a lock holder keeps its lock).
      EXPECT_EQ(row.state == S::kFree && row.event != E::kLinkGone ? kHolder : 0u,
                m_queue.GetHolder());
    }
  } else {
    // Link B's write waits for the exchange; A either stays silent for the
    // whole limit or writes its next message.
    Call other([&] { return Claim(kOther); });
    ASSERT_TRUE(test_clock::settle());
    ASSERT_EQ(1u, m_queue.GetWaiterCount());
    if (row.event == E::kIdleBound) {
      ASSERT_TRUE(test_clock::step(plat::ms_to_ticks(kLimitMs) - 1));
      EXPECT_EQ(kNotReturned, Returned(other)) << "the allowance ran out early";
      ASSERT_TRUE(test_clock::step(1));
      EXPECT_EQ(0u, Returned(other)) << "the allowance did not run out";
    } else {
      Call next([&] { return Claim(kHolder); });
      ASSERT_TRUE(test_clock::settle());
      EXPECT_EQ(0u, Returned(other)) << "the waiting link did not go first";
      EXPECT_EQ(kNotReturned, Returned(next)) << "the turn did not queue A behind B";
      m_queue.ClaimDone(kOther);
      ASSERT_TRUE(test_clock::settle());
      EXPECT_EQ(0u, Returned(next));
      m_queue.ClaimDone(kHolder);
    }
    ASSERT_TRUE(test_clock::settle());
    EXPECT_EQ(row.event == E::kIdleBound ? kOther : 0u, m_queue.GetHolder());
  }
  uint32_t dropped = 0;
  const bool answerGivenUp = m_queue.TakeDropsOwed(&dropped);
  EXPECT_EQ(row.action == A::kGiveUpAnswer, answerGivenUp);
  EXPECT_EQ(row.action == A::kGiveUpAnswer ? 1u : 0u, m_queue.GetExchangesGivenUp());
  EXPECT_EQ(row.action == A::kDropMessage ? kHolder : 0u, dropped);
  EXPECT_EQ(row.action == A::kDropMessage ? 1u : 0u, m_queue.GetMessagesDropped());
  // The writer of a dropped message has the rest of it refused.
  EXPECT_EQ(row.action == A::kDropMessage || row.action == A::kRefuseRest,
            m_queue.RefusesDroppedPiece(kHolder, true));
}

std::vector<SVxi11ExchangeRow> AllRows() {
  return std::vector<SVxi11ExchangeRow>(kVxi11ExchangeTable,
                                        kVxi11ExchangeTable + kVxi11ExchangeRows);
}

INSTANTIATE_TEST_SUITE_P(Table, ExchangeRow, ::testing::ValuesIn(AllRows()),
                         [](const ::testing::TestParamInfo<SVxi11ExchangeRow>& info) {
                           std::string name =
                               std::string(Vxi11ExchangeStateName(info.param.state)) + "_" +
                               Vxi11ExchangeEventName(info.param.event);
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

// One row at most for a state and an event; every state is left by some
// event and every state but the start is entered by one; an event the table
// has no row for changes nothing.
TEST(ExchangeTable, IsAFunctionOverItsStatesAndLeavesNoStateBehind) {
  std::set<std::pair<S, E>> seen;
  std::set<S> left, entered;
  for (const SVxi11ExchangeRow& row : AllRows()) {
    EXPECT_TRUE(seen.insert({row.state, row.event}).second)
        << "two rows for " << ::testing::PrintToString(row);
    if (row.next != row.state) {
      left.insert(row.state);
      entered.insert(row.next);
    }
  }
  EXPECT_EQ(kVxi11ExchangeStates, left.size());
  EXPECT_EQ(kVxi11ExchangeStates, entered.size());
}

TEST(ExchangeTable, AnEventWithoutARowChangesNothing) {
  const E simple[] = {E::kClaimDone,  E::kDelivered,    E::kDeliveredEnd, E::kAnswerRead,
                      E::kDeviceBusy, E::kDeviceAnswer, E::kDeviceIdle};
  for (size_t s = 0; s < kVxi11ExchangeStates; ++s) {
    const S state = static_cast<S>(s);
    for (E event : simple) {
      if (Vxi11ExchangeFind(state, event) != nullptr) continue;
      SCOPED_TRACE(std::string(Vxi11ExchangeStateName(state)) + " + " +
                   Vxi11ExchangeEventName(event));
      test_clock::ManualTicks ticks;
      CVxi11LockQueue queue;
      queue.Enable();
      CExchangeDriver driver(queue);
      driver.Reach(state);
      driver.Fire(event);
      EXPECT_EQ(state, queue.GetExchange());
    }
  }
}

}  // namespace exchange_rows
