// CVxi11PhysicalInterface_test.cpp - the VXI-11 physical interface driven
// with the real engine core: an echo device on inst0 (each query message is
// answered with itself), link calls made as a core channel makes them.
//
// On manual kernel ticks: a call that waits runs on a kernel thread of its
// own, the test settles the engine's threads before it checks, and an
// io_timeout or lock_timeout is stepped to the tick before it and to the
// tick of it.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "Vxi11SteppedCall.h"
#include "Vxi11TestSupport.h"
#include "engine/core/CMxDevice.h"

namespace {

using namespace vxi11test;
namespace test_clock = plat::test_clock;
using ReadCall = CSteppedResult<CTestLink::SRead>;
using WriteCall = CSteppedResult<CTestLink::SWrite>;
using StatusCall = CSteppedResult<uint32_t>;

// Steps a call that waits `timeoutMs` to the tick before its deadline, where
// it must still wait, and to the deadline, where it must have returned.
template <typename Call>
void StepToTimeOut(Call& call, uint32_t timeoutMs, const char* what) {
  ASSERT_TRUE(test_clock::settle());
  ASSERT_TRUE(test_clock::step(plat::ms_to_ticks(timeoutMs) - 1));
  EXPECT_FALSE(call.finished()) << what << " gave up before its time-out";
  ASSERT_TRUE(test_clock::step(1));
  ASSERT_TRUE(call.finished()) << what << " still waits on the tick of its time-out";
}

class PhysicalInterface : public Vxi11DeviceTest {
 protected:
  void SetUp() override {
    Vxi11DeviceTest::SetUp();
    if (HasFatalFailure()) return;
    uint32_t status = 0;
    m_link = CTestLink::Create(&m_connection, "inst0", &status);
    ASSERT_EQ(0u, status);
    ASSERT_NE(0u, m_link.lid());
  }
  // Writes a query and waits until the echo has queued its answer (and has
  // nothing more to do: it does not install its input again).
  void QueueAnswer(const std::string& query) {
    m_echo->SetAutoReinstall(false);
    const size_t before = m_echo->Events().size();
    ASSERT_EQ(0u, m_link.Write(query).status);
    ASSERT_TRUE(EchoSaw(before + 1));
  }

  test_clock::ManualTicks m_ticks;
  CConnectionDouble m_connection;
  CTestLink m_link;
};

TEST_F(PhysicalInterface, AWriteOfTenThousandBytesReachesTheDeviceInPiecesOfAtMost4096) {
  const std::string message = std::string(9999, 'w') + "\n";
  const CTestLink::SWrite write = m_link.Write(message);
  EXPECT_EQ(0u, write.status);
  EXPECT_EQ(10000u, write.accepted);
  ASSERT_TRUE(EchoSaw(1));
  EXPECT_EQ((std::vector<std::string>{message}), m_echo->Messages());
  const CVxi11PhysicalInterface::SStatistics statistics = Interface()->GetStatistics();
  EXPECT_EQ(3u, statistics.inputPieces);
  EXPECT_EQ(4096u, statistics.largestInputPiece);
  EXPECT_EQ(1u, statistics.inputPiecesWithEnd) << "END went with more than the last piece";
}

TEST_F(PhysicalInterface, AWriteWithoutEndLeavesTheMessageOpenUntilTheNextOne) {
  EXPECT_EQ(2u, m_link.Write("AB", false).accepted);
  EXPECT_EQ(0u, m_link.Write("C?").status);
  ASSERT_TRUE(EchoSaw(1));
  EXPECT_EQ((std::vector<std::string>{"ABC?"}), m_echo->Messages());
  const CTestLink::SRead read = m_link.Read(100);
  EXPECT_EQ(0u, read.status);
  EXPECT_EQ("ABC?", read.data);
  EXPECT_EQ(CVxi11PhysicalInterface::kReasonEnd, read.reason);
}

TEST_F(PhysicalInterface, AReadWaitsForItsResponseUpToIoTimeoutThenAnswersFifteenWithNoData) {
  ReadCall reading([&] { return m_link.Read(100, 150); });
  StepToTimeOut(reading, 150, "the read");
  const CTestLink::SRead read = reading.value();
  EXPECT_EQ(kVxi11IoTimeout, read.status);
  EXPECT_EQ("", read.data);
  EXPECT_EQ(0u, m_link.Write("NEXT?").status) << "the timed-out read kept the device";
  EXPECT_EQ("NEXT?", m_link.Read(100).data);
}

TEST_F(PhysicalInterface, ATermCharacterEndsTheReadWithChr) {
  QueueAnswer("AB\nCD?");
  const CTestLink::SRead first = m_link.Read(100, kLong, true, '\n');
  EXPECT_EQ(0u, first.status);
  EXPECT_EQ("AB\n", first.data);
  EXPECT_EQ(CVxi11PhysicalInterface::kReasonChr, first.reason);
  const CTestLink::SRead second = m_link.Read(100);
  EXPECT_EQ("CD?", second.data);
  EXPECT_EQ(CVxi11PhysicalInterface::kReasonEnd, second.reason);
}

TEST_F(PhysicalInterface, AResponseLongerThanTheRequestGoesOutOverSeveralReads) {
  QueueAnswer("0123456789?");
  std::string all;
  std::vector<uint32_t> reasons;
  for (int i = 0; i < 3; ++i) {
    const CTestLink::SRead read = m_link.Read(4);
    ASSERT_EQ(0u, read.status);
    all += read.data;
    reasons.push_back(read.reason);
  }
  EXPECT_EQ("0123456789?", all);
  EXPECT_EQ((std::vector<uint32_t>{0, 0, CVxi11PhysicalInterface::kReasonEnd}), reasons);
}

// With io_timeout 0 an operation that finds everything at once succeeds; it
// answers 15 only when it would have to wait.
TEST_F(PhysicalInterface, IoTimeoutZeroSucceedsWhenNothingHasToBeWaitedFor) {
  m_echo->SetAutoReinstall(false);
  EXPECT_EQ(0u, m_link.Write("Q?", true, 0).status);
  ASSERT_TRUE(EchoSaw(1));
  ASSERT_TRUE(test_clock::settle());
  ASSERT_EQ(0u, Interface()->GetGate().GetHoldCount());
  const CTestLink::SRead read = m_link.Read(100, 0);
  EXPECT_EQ(0u, read.status);
  EXPECT_EQ("Q?", read.data);
  const CTestLink::SRead nothing = m_link.Read(100, 0);
  EXPECT_EQ(kVxi11IoTimeout, nothing.status);
  EXPECT_EQ("", nothing.data);
}

TEST_F(PhysicalInterface, TriggerRemoteAndLocalAnswerEightUntilTheApplicationTakesThem) {
  EXPECT_EQ(kVxi11NotSupported, m_link.Trigger());
  EXPECT_EQ(kVxi11NotSupported, m_link.Remote());
  EXPECT_EQ(kVxi11NotSupported, m_link.Local());
  ASSERT_EQ(0u, m_echo->EnableTriggerEvent());
  ASSERT_EQ(0u, m_echo->EnableRemoteLocalEvent(0));
  const size_t before = m_echo->Events().size();
  EXPECT_EQ(0u, m_link.Trigger());
  EXPECT_EQ(0u, m_link.Remote());
  EXPECT_EQ(0u, m_link.Local());
  ASSERT_TRUE(EchoSaw(before + 3));
  std::vector<std::string> seen;
  for (const auto& event : m_echo->Events()) seen.push_back(event.what);
  EXPECT_EQ("trigger", seen[before]);
  EXPECT_EQ("remote-local", seen[before + 1]);
  EXPECT_EQ("remote-local", seen[before + 2]);
}

TEST_F(PhysicalInterface, AClearReturnsOnceTheDeviceIsReadyAgain) {
  EXPECT_EQ(0u, m_link.Write("PART", false).status);
  EXPECT_EQ(0u, m_link.Clear());
  ASSERT_TRUE(EchoSaw(1));
  EXPECT_EQ("clear", m_echo->Events().back().what);
  EXPECT_EQ(0u, m_link.Write("NEW?").status);
  EXPECT_EQ("NEW?", m_link.Read(100).data) << "the cleared part stayed in the message";
}

// Answered inside the serial poll (the application takes no status-byte
// events): with io_timeout 0 the poll succeeds, so it did not wait.
TEST_F(PhysicalInterface, AStatusByteAnsweredSynchronouslyDoesNotWait) {
  ASSERT_EQ(0u, m_echo->SetStatusByte(0x10));
  ASSERT_TRUE(test_clock::settle());
  ASSERT_EQ(0u, Interface()->GetGate().GetHoldCount());
  EXPECT_EQ(0u, m_link.ReadStb(0, 7));
  const auto replies = m_connection.Replies();
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ(7, replies[0].xid[3]);
  EXPECT_EQ(0x10, replies[0].statusByte);
  EXPECT_EQ(0u, replies[0].status);
}

TEST_F(PhysicalInterface, AStatusByteFromTheApplicationIsWaitedFor) {
  ASSERT_EQ(0u, m_echo->EnableReadStatusByteEvent());
  m_echo->SetPollAnswer(0x22);
  EXPECT_EQ(0u, m_link.ReadStb(kLong));
  ASSERT_EQ(1u, m_connection.Replies().size());
  EXPECT_EQ(0x22, m_connection.Replies()[0].statusByte);
  // Polls go on working: the first poll was ended.
  m_echo->SetPollAnswer(0x04);
  EXPECT_EQ(0u, m_link.ReadStb(kLong));
  EXPECT_EQ(0x04, m_connection.Replies().back().statusByte);
}

TEST_F(PhysicalInterface, DeviceAbortEndsAWaitingReadWithTwentyThree) {
  ReadCall reading([&] { return m_link.Read(100, 60000); });
  // An abort only reaches a call in progress: the read, which has no
  // message of its own to take the answer of, waits holding nothing.
  ASSERT_TRUE(test_clock::settle());
  ASSERT_EQ(1u, Interface()->GetReadsHoldingNothing().GetCount());
  uint32_t status = 0;
  Links()->DeviceAbort(&m_connection, m_link.lid(), &status);
  ASSERT_EQ(0u, status);
  ASSERT_TRUE(test_clock::settle());
  ASSERT_TRUE(reading.finished());
  const CTestLink::SRead read = reading.value();
  EXPECT_EQ(kVxi11Aborted, read.status);
  EXPECT_EQ("", read.data);
  // The link goes on working.
  EXPECT_EQ(0u, m_link.Write("AFTER?").status);
  EXPECT_EQ("AFTER?", m_link.Read(100).data);
}

// ------------------------------------------------------------------ lock ---

class DeviceLock : public PhysicalInterface {
 protected:
  void SetUp() override {
    PhysicalInterface::SetUp();
    if (HasFatalFailure()) return;
    m_b = CTestLink::Create(&m_otherConnection);
    m_c = CTestLink::Create(&m_otherConnection);
    ASSERT_NE(0u, m_b.lid());
    ASSERT_NE(0u, m_c.lid());
  }
  CVxi11LockQueue& Queue() { return Interface()->GetLockQueue(); }

  CConnectionDouble m_otherConnection;
  CTestLink m_b;
  CTestLink m_c;
};

TEST_F(DeviceLock, AnotherLinksWriteWithoutWaitlockFailsAtOnceAndDoesNotStayQueued) {
  ASSERT_EQ(0u, m_link.Lock());
  const CTestLink::SWrite refused = m_b.Write("B?", true, kLong);
  EXPECT_EQ(kVxi11DeviceLocked, refused.status);
  EXPECT_EQ(0u, refused.accepted);
  EXPECT_EQ(0u, Queue().GetWaiterCount());
  {
    StatusCall waiting([&] { return m_b.Lock(true, 20); });
    ASSERT_TRUE(test_clock::settle());
    EXPECT_EQ(1u, Queue().GetWaiterCount());
    StepToTimeOut(waiting, 20, "device_lock");
    EXPECT_EQ(kVxi11DeviceLocked, waiting.value()) << "a lock wait that ran out";
    EXPECT_EQ(0u, Queue().GetWaiterCount());
  }
  ASSERT_EQ(0u, m_link.Unlock());
  EXPECT_EQ(0u, m_b.Write("B?").status);
  EXPECT_EQ(0u, m_b.Lock());
}

// Against another link's lock every operation waits with waitlock up to its
// lock_timeout, not its io_timeout, and answers 11: a read too (whatever it
// will find once the lock goes).
TEST_F(DeviceLock, EveryOperationAgainstTheLockEndsAtItsLockTimeoutWithEleven) {
  ASSERT_EQ(0u, m_link.Lock());
  const std::vector<std::pair<const char*, std::function<uint32_t()>>> calls = {
      {"device_read", [&] { return m_b.Read(100, 2000, false, '\n', true, 200).status; }},
      {"device_write", [&] { return m_b.Write("B?", true, 2000, true, 200).status; }},
      {"device_trigger", [&] { return m_b.Trigger(2000, true, 200); }},
  };
  for (const auto& call : calls) {
    StatusCall waiting(call.second);
    StepToTimeOut(waiting, 200, call.first);
    EXPECT_EQ(kVxi11DeviceLocked, waiting.value()) << call.first;
    EXPECT_EQ(0u, Queue().GetWaiterCount()) << call.first;
  }
  // Once the lock goes, a waiting read goes on as any read: with no
  // message of its own it ends at its io_timeout.
  ReadCall reading([&] { return m_b.Read(100, 300, false, '\n', true, kLong); });
  ASSERT_TRUE(test_clock::settle());
  ASSERT_EQ(0u, m_link.Unlock());
  StepToTimeOut(reading, 300, "the read after the unlock");
  EXPECT_EQ(kVxi11IoTimeout, reading.value().status);
}

TEST_F(DeviceLock, TheHolderPassesItsOwnLockAndKeepsIt) {
  ASSERT_EQ(0u, m_link.Lock());
  EXPECT_EQ(kVxi11DeviceLocked, m_link.Lock()) << "device_lock twice on one link";
  EXPECT_EQ(0u, m_link.Write("MINE?").status);
  EXPECT_EQ("MINE?", m_link.Read(100).data);
  EXPECT_EQ(m_link.lid(), Queue().GetHolder());
  EXPECT_EQ(kVxi11DeviceLocked, m_b.Write("B?").status);
  EXPECT_EQ(kVxi11NoLockHeld, m_b.Unlock());
}

TEST_F(DeviceLock, TheHoldersOperationRunsBeforeALinkThatWaitsForTheLock) {
  ASSERT_EQ(0u, m_link.Lock());
  WriteCall waiting([&] { return m_b.Write("B\n", true, kLong, true, kLong); });
  ASSERT_TRUE(test_clock::settle());
  ASSERT_EQ(1u, Queue().GetWaiterCount());
  EXPECT_EQ(0u, m_link.Write("A\n").status);
  ASSERT_TRUE(test_clock::settle());
  EXPECT_FALSE(waiting.finished());
  ASSERT_EQ(0u, m_link.Unlock());
  ASSERT_TRUE(test_clock::settle());
  ASSERT_TRUE(waiting.finished());
  EXPECT_EQ(0u, waiting.value().status);
  ASSERT_TRUE(EchoSaw(2));
  EXPECT_EQ((std::vector<std::string>{"A\n", "B\n"}), m_echo->Messages());
}

TEST_F(DeviceLock, ClosingTheInterfaceWakesEveryWaiterWithTwentyThree) {
  ASSERT_EQ(0u, m_link.Lock());
  StatusCall reading([&] { return m_link.Read(100, 60000).status; });
  StatusCall writeB([&] { return m_b.Write("B?", true, 60000, true, 60000).status; });
  StatusCall writeC([&] { return m_c.Write("C?", true, 60000, true, 60000).status; });
  ASSERT_TRUE(test_clock::settle());
  // The lock holder's read without a message waits holding nothing.
  ASSERT_EQ(2u, Queue().GetWaiterCount());
  ASSERT_EQ(1u, Interface()->GetReadsHoldingNothing().GetCount());
  m_echo->Disable();
  ASSERT_TRUE(test_clock::settle());
  ASSERT_TRUE(reading.finished() && writeB.finished() && writeC.finished());
  EXPECT_EQ(kVxi11Aborted, reading.value());
  EXPECT_EQ(kVxi11Aborted, writeB.value());
  EXPECT_EQ(kVxi11Aborted, writeC.value());
  EXPECT_EQ(0u, Links()->GetLinkCount()) << "links of a closed interface stayed";
  EXPECT_EQ(nullptr, Interface());
  EXPECT_EQ(kVxi11InvalidLink, m_link.Write("X").status);
}

// Several connections take turns on the device through its lock: every query
// is answered to the link that sent it, none is lost or mixed.
TEST_F(DeviceLock, LinksThatLockTheDeviceInTurnGetTheirOwnAnswers) {
  constexpr int kLinks = 4;
  constexpr int kQueries = 40;
  std::vector<std::unique_ptr<CConnectionDouble>> connections;
  std::vector<std::future<std::string>> workers;
  for (int i = 0; i < kLinks; ++i) {
    connections.push_back(std::make_unique<CConnectionDouble>());
    const CTestLink link = CTestLink::Create(connections.back().get());
    ASSERT_NE(0u, link.lid());
    workers.push_back(std::async(std::launch::async, [link, i] {
      for (int q = 0; q < kQueries; ++q) {
        // Built piece by piece: GCC 12 at -O3 warns falsely on "x" + std::string.
        std::string query = "L";
        query += std::to_string(i);
        query += 'Q';
        query += std::to_string(q);
        query += '?';
        const auto failed = [&query](const char* what) { return std::string(what).append(query); };
        if (link.Lock(true, kLong) != 0) return failed("lock ");
        if (link.Write(query).status != 0) return failed("write ");
        const CTestLink::SRead read = link.Read(100);
        if (read.status != 0 || read.data != query) {
          return failed("read ").append(" got ").append(read.data);
        }
        if (link.Unlock() != 0) return failed("unlock ");
      }
      return std::string();
    }));
  }
  for (auto& worker : workers) EXPECT_EQ("", worker.get());
  EXPECT_EQ(static_cast<size_t>(kLinks * kQueries), m_echo->Messages().size());
  // The last answer's exchange ends when the device reports, from its own
  // thread, that it has finished with the message: after the read returned.
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(0u, Queue().GetHolder());
}

// -------------------------------------------- engine holds and bus events ---

// The application's event queue holds the bus side: with synchronous
// dispatching nobody runs the events, and a write waits for the receive
// target until the test thread pumps them.
TEST(PhysicalInterfaceHolds, AWriteOrReadWaitsUntilTheApplicationServesIt) {
  const size_t threads = (plat::thread_self(), plat::thread_count());
  test_clock::ManualTicks ticks;
  CWatchdog watchdog(std::chrono::seconds(60), "holds");
  CVxi11TestPlugin::Install();
  ASSERT_EQ(0, MxDeviceInitializeEngine());
  ASSERT_EQ(0, MxDeviceCreateVxi11Plugin());
  {
    CEchoDevice echo(64);
    ASSERT_EQ(0u, echo.Start(0, false));
    CConnectionDouble connection;
    const CTestLink link = CTestLink::Create(&connection);
    ASSERT_EQ(0u, link.Write("ONE\n").status);
    {
      WriteCall timedOut([&] { return link.Write("TWO\n", true, 50); });
      StepToTimeOut(timedOut, 50, "the held write");
      EXPECT_EQ(kVxi11IoTimeout, timedOut.value().status);
    }
    CVxi11PhysicalInterface* pi = CVxi11PhysicalInterfaceManager::Instance()->Find("inst0");
    // Each pump serves what is queued; what it posts the engine takes up
    // before the threads settle.
    const auto pumpUntil = [&](const auto& call) {
      for (int i = 0; i < 100 && !call.finished(); ++i) {
        echo.PumpEvents();
        if (!test_clock::settle()) return false;
      }
      return call.finished();
    };
    WriteCall waiting([&] { return link.Write("TWO\n"); });
    ASSERT_TRUE(test_clock::settle());
    ASSERT_EQ(link.lid(), pi->GetIoEvent().GetAwaitedLink());
    ASSERT_TRUE(pumpUntil(waiting));
    EXPECT_EQ(0u, waiting.value().status);
    echo.PumpEvents();
    EXPECT_EQ((std::vector<std::string>{"ONE\n", "TWO\n"}), echo.Messages());
    // A read waits for the response the application queues later.
    ASSERT_EQ(0u, link.Write("Q?").status);
    ReadCall reading([&] { return link.Read(100); });
    ASSERT_TRUE(test_clock::settle());
    ASSERT_EQ(link.lid(), pi->GetIoEvent().GetAwaitedLink());
    ASSERT_TRUE(pumpUntil(reading));
    const CTestLink::SRead read = reading.value();
    EXPECT_EQ(0u, read.status);
    EXPECT_EQ("Q?", read.data);
  }
  MxDeviceShutdownEngine();
  EXPECT_EQ(threads, plat::thread_count());
}

// Events the application does not take fill half its queue: the engine holds
// the bus side (from inside the call that posted the fifth) and keeps it held
// across its own operations until the application has caught up.
TEST(PhysicalInterfaceHolds, ALaggingApplicationHoldsLinkCallsOffUntilItCatchesUp) {
  const size_t threads = (plat::thread_self(), plat::thread_count());
  test_clock::ManualTicks ticks;
  CWatchdog watchdog(std::chrono::seconds(60), "flow hold");
  CVxi11TestPlugin::Install();
  ASSERT_EQ(0, MxDeviceInitializeEngine());
  ASSERT_EQ(0, MxDeviceCreateVxi11Plugin());
  {
    CEchoDevice echo(64);
    ASSERT_EQ(0u, echo.EnableRemoteLocalEvent(0));
    ASSERT_EQ(0u, echo.Start(0, false));
    CConnectionDouble connection;
    const CTestLink link = CTestLink::Create(&connection);
    for (uint32_t i = 0; i < CMxDevice::kQueueCapacity / 2; ++i) {
      ASSERT_EQ(0u, link.Remote(0)) << i;
    }
    const auto heldLocal = [&](const char* what) {
      StatusCall local([&] { return link.Local(50); });
      StepToTimeOut(local, 50, "device_local");
      EXPECT_EQ(kVxi11IoTimeout, local.value()) << what;
    };
    heldLocal("the full queue did not hold the bus side");
    EXPECT_EQ(0u, echo.SetStatusByte(0x40)) << "an application operation while held";
    heldLocal("the application's operation ended the flow hold");
    echo.PumpEvents();
    EXPECT_EQ(0u, link.Local(0));
    echo.PumpEvents();
  }
  MxDeviceShutdownEngine();
  EXPECT_EQ(threads, plat::thread_count());
}

TEST_F(PhysicalInterface, ABroadcastBusEventReachesTheDeviceAndClosesTheInterface) {
  MxDeviceBroadcastVxi11Event(kMxBusOtherFailure);
  EXPECT_FALSE(Interface()->IsOpen());
  EXPECT_EQ(0u, Links()->GetLinkCount());
  EXPECT_EQ(kVxi11InvalidLink, m_link.Write("X").status);
}

TEST_F(PhysicalInterface, ThePluginsTeardownEndsWaitingCallsAndDeletesTheInterface) {
  StatusCall reading([&] { return m_link.Read(100, 60000).status; });
  ASSERT_TRUE(test_clock::settle());
  ASSERT_EQ(1u, Interface()->GetReadsHoldingNothing().GetCount());
  MxDeviceDestroyVxi11Plugin();
  ASSERT_TRUE(test_clock::settle());
  ASSERT_TRUE(reading.finished());
  EXPECT_EQ(kVxi11Aborted, reading.value());
  EXPECT_EQ(nullptr, CVxi11LinkManager::Instance());
  EXPECT_FALSE(m_echo->IsInterfaceAvailable());
}

// ------------------------------------------------------- device names -----

TEST(Vxi11Names, TernaryTreeFindsExactNamesAndPrunesRemovedOnes) {
  CTernarySearchTree<int> tree;
  int a = 1, b = 2;
  ASSERT_TRUE(tree.Insert("inst0", &a));
  ASSERT_TRUE(tree.Insert("inst01", &b));
  ASSERT_TRUE(tree.Insert("meter", &a));
  ASSERT_TRUE(tree.Insert("in", &b));
  EXPECT_EQ(&a, tree.Find("inst0"));
  EXPECT_EQ(&b, tree.Find("inst01"));
  EXPECT_EQ(&b, tree.Find("in"));
  EXPECT_EQ(nullptr, tree.Find("inst"));
  EXPECT_EQ(nullptr, tree.Find("INST0")) << "names are case-sensitive";
  EXPECT_EQ(nullptr, tree.Find("inst0 "));
  EXPECT_EQ(nullptr, tree.Find("\xff"));
  EXPECT_FALSE(tree.Insert("", &a));
  EXPECT_EQ(2u, tree.RemoveValue(&a));
  EXPECT_EQ(nullptr, tree.Find("inst0"));
  EXPECT_EQ(nullptr, tree.Find("meter"));
  EXPECT_EQ(&b, tree.Find("inst01"));
  EXPECT_EQ(&b, tree.Find("in"));
  EXPECT_EQ(2u, tree.RemoveValue(&b));
  EXPECT_TRUE(tree.IsEmpty()) << "nodes without a name below stayed";
}

TEST_F(PhysicalInterface, AConfiguredDeviceNameReachesTheSameDevice) {
  CEchoDevice named(4096);
  ASSERT_EQ(0u, named.Enable(1, "meter", true));
  ASSERT_EQ(0u, named.ReinstallInput());
  CConnectionDouble connection;
  uint32_t status = 0;
  const CTestLink byName = CTestLink::Create(&connection, "meter", &status);
  ASSERT_EQ(0u, status);
  EXPECT_EQ(0u, byName.Write("NAMED\n").status);
  ASSERT_TRUE(named.WaitForEvents(1, 5000));
  EXPECT_EQ((std::vector<std::string>{"NAMED\n"}), named.Messages());
  EXPECT_EQ(Interface("inst1"), Interface("meter"));
  CTestLink::Create(&connection, "METER", &status);
  EXPECT_EQ(kMxNoDevice, status) << "a name differing in case was found";
  CTestLink::Create(&connection, "inst9", &status);
  EXPECT_EQ(kMxNoDevice, status);
  CEchoDevice clash(4096);
  EXPECT_EQ(kMxSettingsInvalid, clash.Enable(2, "inst0", true)) << "a built-in name taken twice";
  EXPECT_EQ(kMxSettingsInvalid, clash.Enable(2, "meter", true));
  named.Disable();
  CTestLink::Create(&connection, "meter", &status);
  EXPECT_EQ(kMxNoDevice, status);
}

}  // namespace
