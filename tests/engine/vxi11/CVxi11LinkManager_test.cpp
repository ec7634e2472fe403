// CVxi11LinkManager_test.cpp - the VXI-11 link table: links belong to their
// connection, removed links give up the device lock, service requests wait
// for a link that has not enabled them, link ids, the links-per-connection
// cap, no orphan link after a failed lockDevice, and a stalled
// device_intr_srq that stops neither the table nor another device.
//
// On manual kernel ticks: a call that waits runs on a kernel thread of its
// own, the test settles the engine's threads before it checks, and a lock
// wait's time-out is stepped to the tick before it and to the tick of it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "Vxi11SteppedCall.h"
#include "Vxi11TestSupport.h"
#include "engine/MxDeviceOptions.h"
#include "engine/core/CMxDevice.h"
#include "engine/vxi11/device/CVxi11OperationGuard.h"

namespace {

using namespace vxi11test;

class LinkTable : public Vxi11DeviceTest {
 protected:
  void SetUp() override {
    Vxi11DeviceTest::SetUp();
    if (HasFatalFailure()) return;
    m_a = CTestLink::Create(&m_first);
    ASSERT_NE(0u, m_a.lid());
  }
  plat::test_clock::ManualTicks m_ticks;
  CConnectionDouble m_first;
  CConnectionDouble m_second;
  CTestLink m_a;
};

namespace test_clock = plat::test_clock;

// ---------------------------------------------- a link of its connection ---

struct sCallCase {
  const char* name;
  std::function<uint32_t(const CTestLink&)> call;
};

void PrintTo(const sCallCase& c, std::ostream* os) { *os << c.name; }

class ForeignLink : public LinkTable, public ::testing::WithParamInterface<sCallCase> {};

TEST_P(ForeignLink, AnotherConnectionsLinkAnswersFourAndReachesNothing) {
  const CTestLink foreign(&m_second, m_a.lid());
  const CTestLink unknown(&m_first, m_a.lid() ^ 0x5A5A5A5Au);
  EXPECT_EQ(kVxi11InvalidLink, GetParam().call(foreign));
  EXPECT_EQ(kVxi11InvalidLink, GetParam().call(unknown));
  EXPECT_TRUE(m_echo->Messages().empty());
  EXPECT_EQ(0u, Interface()->GetLockQueue().GetHolder());
  EXPECT_EQ(1u, Links()->GetLinkCount());
  EXPECT_EQ(0u, m_a.Write("STILL?").status) << "the owner lost its link";
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ForeignLink,
    ::testing::Values(sCallCase{"Write", [](const CTestLink& l) { return l.Write("X?").status; }},
                      sCallCase{"Read", [](const CTestLink& l) { return l.Read(10, 0).status; }},
                      sCallCase{"Trigger", [](const CTestLink& l) { return l.Trigger(); }},
                      sCallCase{"Clear", [](const CTestLink& l) { return l.Clear(); }},
                      sCallCase{"Remote", [](const CTestLink& l) { return l.Remote(); }},
                      sCallCase{"Local", [](const CTestLink& l) { return l.Local(); }},
                      sCallCase{"Lock", [](const CTestLink& l) { return l.Lock(); }},
                      sCallCase{"Unlock", [](const CTestLink& l) { return l.Unlock(); }},
                      sCallCase{"Abort", [](const CTestLink& l) { return l.Abort(); }},
                      sCallCase{"EnableSrq",
                                [](const CTestLink& l) { return l.EnableSrq(true, "h"); }},
                      sCallCase{"Destroy", [](const CTestLink& l) { return l.Destroy(); }}),
    [](const ::testing::TestParamInfo<sCallCase>& info) { return info.param.name; });

TEST_F(LinkTable, AReadStbThatFailsBeforeThePollIsStillAnswered) {
  const CTestLink foreign(&m_second, m_a.lid());
  EXPECT_EQ(kVxi11InvalidLink, foreign.ReadStb(kLong, 9));
  const auto replies = m_second.Replies();
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ(9, replies[0].xid[3]);
  EXPECT_EQ(0, replies[0].statusByte);
  EXPECT_EQ(kVxi11InvalidLink, replies[0].status);
  EXPECT_TRUE(m_first.Replies().empty());
}

// --------------------------------------------- the reply before the engine ---

// A write whose caller answers inside the call: the engine's dispatcher is
// not woken for the write's event until the reply has run (it would take the
// connection's CPU first), and is woken after it (a lost wake would leave
// the message undelivered). An unknown link runs no reply.
TEST_F(LinkTable, AWriteWakesTheEngineOnlyAfterItsReply) {
  CMxDevice* const device = Interface()->GetDevice();
  ASSERT_NE(nullptr, device);
  const std::string text = "ONE?";
  uint32_t heldAtReply = 0;
  uint32_t replyStatus = 0xFFFFFFFFu, replyAccepted = 0;
  bool replied = false;
  // The engine's threads sleep first: a dispatcher still awake from the
  // link's creation would take the queued record without a wake (so the
  // count at the reply would read 0 with no fault).
  ASSERT_TRUE(test_clock::settle());
  uint32_t status = 0;
  const uint32_t accepted = Links()->DeviceWrite(
      &m_first, m_a.lid(), false, 0, true, kLong, static_cast<uint32_t>(text.size()),
      reinterpret_cast<const uint8_t*>(text.data()), &status,
      [&](uint32_t n, uint32_t writeStatus) {
        replyAccepted = n;
        replyStatus = writeStatus;
        heldAtReply = device->GetDeferredEventWakes();
      },
      &replied);
  EXPECT_EQ(0u, status);
  EXPECT_EQ(text.size(), accepted);
  EXPECT_TRUE(replied);
  EXPECT_EQ(text.size(), replyAccepted);
  EXPECT_EQ(0u, replyStatus);
  EXPECT_EQ(1u, heldAtReply) << "the engine was woken before the reply";
  EXPECT_EQ(0u, device->GetDeferredEventWakes());
  ASSERT_TRUE(EchoSaw(1u)) << "the write's event was never dispatched";
  EXPECT_EQ(std::vector<std::string>{text}, m_echo->Messages());

  bool unknownReplied = true;
  status = 0;
  Links()->DeviceWrite(
      &m_first, m_a.lid() ^ 0x5A5A5A5Au, false, 0, true, kLong, 1,
      reinterpret_cast<const uint8_t*>("X"), &status, [](uint32_t, uint32_t) {}, &unknownReplied);
  EXPECT_EQ(kVxi11InvalidLink, status);
  EXPECT_FALSE(unknownReplied);
}

// A read whose caller answers inside the call leaves the wake of its
// response's end to a thread that holds wakes (a connection thread), which
// gives it before it blocks (here: a wait for the engine) or with the next
// write's events after that write's reply, so that the dispatcher takes the
// end and the next message in one wake, in their order. Without a hold the
// read wakes the engine after its reply; a read that leaves part of the
// response wakes it before its reply, also under a hold. A wake that stays
// held would leave the response's end undelivered; one given early brings
// nothing.
TEST_F(LinkTable, AReadLeavesItsWakeToTheThreadThatHoldsWakes) {
  const auto read = [&](bool* replied, uint32_t request = 64) {
    uint8_t data[64];
    uint32_t reason = 0, status = 0;
    std::string answer;
    const uint32_t n = Links()->DeviceRead(
        &m_first, m_a.lid(), false, 0, false, 0, kLong, request, data, &reason, &status,
        [&](uint32_t delivered, uint32_t, uint32_t readStatus) {
          EXPECT_EQ(0u, readStatus);
          answer.assign(reinterpret_cast<const char*>(data), delivered);
        },
        replied);
    EXPECT_EQ(0u, status);
    EXPECT_EQ(answer.size(), n) << "the reply saw what the call returns";
    return answer;
  };
  const auto kinds = [&] {
    std::vector<std::string> what;
    for (const CEchoDevice::SEvent& e : m_echo->Events()) what.push_back(e.what);
    return what;
  };
  const auto write = [&](const std::string& text) {
    uint32_t status = 0;
    bool replied = false;
    Links()->DeviceWrite(
        &m_first, m_a.lid(), false, 0, true, kLong, static_cast<uint32_t>(text.size()),
        reinterpret_cast<const uint8_t*>(text.data()), &status, [](uint32_t, uint32_t) {},
        &replied);
    EXPECT_TRUE(replied);
    return status;
  };
  using Guard = CVxi11OperationGuard;

  // No hold: woken after the reply.
  ASSERT_EQ(0u, m_a.Write("ONE?").status);
  bool replied = false;
  EXPECT_EQ("ONE?", read(&replied));
  EXPECT_TRUE(replied);
  EXPECT_FALSE(Guard::HoldsWakes());
  ASSERT_TRUE(EchoSaw(2u)) << "the response's end was never dispatched";

  // The hold runs on a kernel thread of its own: its last read waits for
  // the engine until its I/O time-out, which the test steps.
  CSteppedResult<bool> held(
      [&] {
        Guard::CWakesHeldUntilBlock hold;
        // Held over the read, given with the next write's events.
        // The input is armed again before the next write, which then need
        // not wait for the engine (a wait would give the wake itself).
        m_echo->SetAutoReinstall(false);
        EXPECT_EQ(0u, m_a.Write("TWO?").status);
        EXPECT_TRUE(EchoSaw(3u));
        EXPECT_EQ(0u, m_echo->ReinstallInput());
        m_echo->SetAutoReinstall(true);
        EXPECT_EQ("TWO?", read(&replied));
        EXPECT_TRUE(Guard::HoldsWakes()) << "the read woke the engine itself";
        EXPECT_EQ(0u, write("THREE?"));
        EXPECT_FALSE(Guard::HoldsWakes()) << "the write kept the read's wake";
        EXPECT_TRUE(EchoSaw(5u)) << "a held wake was lost";
        EXPECT_EQ("THREE?", read(&replied));
        EXPECT_TRUE(Guard::HoldsWakes());
        // Held over the read, given by the next wait for the engine (a
        // read with nothing to answer, which runs out).
        EXPECT_EQ(kVxi11IoTimeout, m_a.Read(10, 50).status);
        EXPECT_FALSE(Guard::HoldsWakes()) << "the thread blocked with a held wake";
        EXPECT_TRUE(EchoSaw(6u)) << "a held wake was lost";
        return true;
      },
      "holder");
  ASSERT_TRUE(held.StepToEnd(plat::ms_to_ticks(60000)));
  const std::vector<std::string> expected = {"input",  "output", "input",
                                             "output", "input",  "output"};
  EXPECT_EQ(expected, kinds());

  Guard::CWakesHeldUntilBlock hold;
  EXPECT_EQ(0u, write("FOUR?"));
  EXPECT_EQ("FO", read(&replied, 2));
  EXPECT_FALSE(Guard::HoldsWakes()) << "a read that left part of the response held its wake";
  EXPECT_EQ("UR?", read(&replied));
  EXPECT_TRUE(Guard::HoldsWakes());
  Guard::GiveHeldWakes();
  EXPECT_FALSE(Guard::HoldsWakes());
}

// ------------------------------------------------ links go, locks with them ---

TEST_F(LinkTable, ClosingAConnectionLetsAnotherConnectionLockTheDevice) {
  ASSERT_EQ(0u, m_a.Lock());
  const CTestLink b = CTestLink::Create(&m_second);
  EXPECT_EQ(kVxi11DeviceLocked, b.Lock());
  Links()->DestroyLinksOfConnection(&m_first);
  EXPECT_EQ(0u, b.Lock());
  EXPECT_EQ(kVxi11InvalidLink, m_a.Write("X").status);
  EXPECT_EQ(1u, Links()->GetLinkCount());
}

TEST_F(LinkTable, DestroyLinkGivesUpTheLock) {
  ASSERT_EQ(0u, m_a.Lock());
  const CTestLink b = CTestLink::Create(&m_second);
  ASSERT_EQ(0u, m_a.Destroy());
  EXPECT_EQ(kVxi11InvalidLink, m_a.Destroy());
  EXPECT_EQ(0u, b.Lock());
}

TEST_F(LinkTable, ACreateLinkWhoseLockFailsLeavesNoLinkBehind) {
  ASSERT_EQ(0u, m_a.Lock());
  struct SCreated {
    uint32_t lid = 0;
    uint32_t status = 0;
  };
  // Without a lock_timeout it is refused at once; with 30 ms (three ticks)
  // it still waits on the tick before and is refused on the tick of it.
  for (uint32_t timeout : {0u, 30u}) {
    CSteppedResult<SCreated> create([&] {
      SCreated created;
      created.lid = CTestLink::Create(&m_second, "inst0", &created.status, true, timeout).lid();
      return created;
    });
    ASSERT_TRUE(test_clock::settle());
    if (timeout != 0) {
      EXPECT_EQ(1u, Interface()->GetLockQueue().GetWaiterCount()) << timeout;
      ASSERT_TRUE(test_clock::step(plat::ms_to_ticks(timeout) - 1));
      EXPECT_FALSE(create.finished()) << "create_link gave up before its lock_timeout";
      ASSERT_TRUE(test_clock::step(1));
    }
    ASSERT_TRUE(create.finished()) << timeout;
    EXPECT_EQ(0u, create.value().lid);
    EXPECT_EQ(kVxi11DeviceLocked, create.value().status) << timeout;
    EXPECT_EQ(1u, Links()->GetLinkCount()) << "an orphan link stayed in the table";
    EXPECT_EQ(0u, Interface()->GetLockQueue().GetWaiterCount()) << timeout;
  }
  ASSERT_EQ(0u, m_a.Unlock());
  uint32_t status = 0;
  const CTestLink locked = CTestLink::Create(&m_second, "inst0", &status, true, 0);
  ASSERT_EQ(0u, status);
  EXPECT_EQ(locked.lid(), Interface()->GetLockQueue().GetHolder());
  EXPECT_EQ(kVxi11DeviceLocked, m_a.Write("A?").status);
  EXPECT_EQ(kVxi11DeviceLocked, locked.Lock()) << "a link created locked holds the lock";
}

// ------------------------------------------ a connection that has gone ---

// The server's connection cap keeps a connection whose links hold the lock
// or have a message exchange open, even while no call runs; service
// requests are told apart (the cap keeps only a bounded number of such
// connections).
TEST_F(LinkTable, AConnectionIsInUseWhileALinkHoldsTheLockOrAnExchange) {
  ASSERT_NE(0u, CTestLink::Create(&m_second).lid());
  struct SStep {
    const char* name;
    std::function<uint32_t()> call;
    bool inUse;
    bool wantsSrq;
  };
  const SStep steps[] = {
      {"created", [] { return 0u; }, false, false},
      {"locked", [&] { return m_a.Lock(); }, true, false},
      {"unlocked", [&] { return m_a.Unlock(); }, false, false},
      {"srq enabled", [&] { return m_a.EnableSrq(true, "h"); }, false, true},
      {"srq disabled", [&] { return m_a.EnableSrq(false, "h"); }, false, false},
      {"message begun", [&] { return m_a.Write("A1", false).status; }, true, false},
      {"query ended, answer unread", [&] { return m_a.Write("A2?").status; }, true, false},
      {"answer read", [&] { return m_a.Read(100).status; }, false, false},
      {"created locked",
       [&] { return CTestLink::Create(&m_first, "inst0", nullptr, true).lid() != 0 ? 0u : 1u; },
       true, false},
  };
  for (const SStep& step : steps) {
    ASSERT_EQ(0u, step.call()) << step.name;
    // The device settles an exchange just after the call that ends it.
    ASSERT_TRUE(test_clock::settle()) << step.name;
    EXPECT_EQ(step.inUse, Links()->IsConnectionInUse(&m_first)) << step.name;
    EXPECT_EQ(step.wantsSrq, Links()->WantsServiceRequests(&m_first)) << step.name;
    EXPECT_FALSE(Links()->IsConnectionInUse(&m_second)) << step.name << ": the other connection";
    EXPECT_FALSE(Links()->WantsServiceRequests(&m_second)) << step.name << ": the other connection";
  }
  Links()->DestroyLinksOfConnection(&m_first);
  EXPECT_FALSE(Links()->IsConnectionInUse(&m_first)) << "its links have gone";
}

// When a connection has gone, the calls of its links that wait end as a
// device_abort ends them: a read and a create_link, both waiting for the
// lock another connection's link holds.
TEST_F(LinkTable, AbortingAConnectionsCallsEndsItsWaitingReadAndLockWait) {
  const CTestLink reader = CTestLink::Create(&m_second);
  ASSERT_EQ(0u, m_a.Lock());
  CSteppedResult<uint32_t> read(
      [&] { return reader.Read(10, 0xFFFFFFFFu, false, '\n', true, 0xFFFFFFFFu).status; });
  std::atomic<uint32_t> createStatus{0};
  CSteppedResult<uint32_t> create([&] {
    uint32_t status = 0;
    const uint32_t lid = CTestLink::Create(&m_second, "inst0", &status, true, 0xFFFFFFFFu).lid();
    createStatus.store(status);
    return lid;
  });
  // Both wait for the lock before the abort comes.
  ASSERT_TRUE(test_clock::settle());
  ASSERT_EQ(2u, Interface()->GetLockQueue().GetWaiterCount());
  Links()->AbortCallsOfConnection(&m_second);
  ASSERT_TRUE(test_clock::settle());
  ASSERT_TRUE(read.finished());
  ASSERT_TRUE(create.finished());
  EXPECT_EQ(kVxi11Aborted, read.value());
  EXPECT_EQ(0u, create.value()) << "no link for the aborted create_link";
  EXPECT_EQ(kVxi11Aborted, createStatus.load());
  EXPECT_EQ(m_a.lid(), Interface()->GetLockQueue().GetHolder());
  EXPECT_EQ(0u, m_a.Write("A?").status) << "the first connection goes on";
}

// ------------------------------------------------------ service requests ---

TEST_F(LinkTable, AServiceRequestWaitsUntilTheLinkEnablesIt) {
  const CTestLink enabled = CTestLink::Create(&m_second);
  ASSERT_EQ(0u, enabled.EnableSrq(true, "second"));
  ASSERT_EQ(0u, m_echo->RequestService());
  EXPECT_EQ((std::vector<std::string>{"second"}), m_second.ServiceRequests());
  EXPECT_TRUE(m_first.ServiceRequests().empty()) << "sent to a link that did not enable it";
  ASSERT_EQ(0u, m_a.EnableSrq(true, "first"));
  EXPECT_EQ((std::vector<std::string>{"first"}), m_first.ServiceRequests());
  ASSERT_EQ(0u, m_a.EnableSrq(true, "first"));
  EXPECT_EQ(1u, m_first.ServiceRequests().size()) << "a pending request went out twice";
}

TEST_F(LinkTable, AHandleOverFortyBytesAnswersFiveAndChangesNothing) {
  ASSERT_EQ(0u, m_a.EnableSrq(true, "abc"));
  EXPECT_EQ(kVxi11ParameterError, m_a.EnableSrq(true, std::string(41, 'x')));
  ASSERT_EQ(0u, m_echo->RequestService());
  EXPECT_EQ((std::vector<std::string>{"abc"}), m_first.ServiceRequests());
  EXPECT_EQ(0u, m_a.EnableSrq(true, std::string(40, 'y')));
}

// --------------------------------------------------------------- link ids ---

std::vector<int> g_script;
size_t g_next = 0;
int Scripted() {
  return g_next < g_script.size() ? g_script[g_next++] : static_cast<int>(g_next++);
}

TEST_F(LinkTable, LinkIdsAreNeverZeroAndNeverRepeatAmongLiveLinks) {
  // Each id comes from three draws: (first << 17) | (second << 2) | (third & 3).
  g_script = {0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0};
  g_next = 0;
  CVxi11LinkManager::SetRandomSource(&Scripted);
  const CTestLink one = CTestLink::Create(&m_second);
  const CTestLink two = CTestLink::Create(&m_second);
  EXPECT_EQ(1u << 17, one.lid()) << "0 was handed out";
  EXPECT_EQ(5u, two.lid()) << "a live id was handed out twice";
  ASSERT_EQ(0u, one.Destroy());
  const CTestLink again = CTestLink::Create(&m_second);
  EXPECT_EQ(1u << 17, again.lid()) << "the id of a destroyed link may come back";
  CVxi11LinkManager::SetRandomSource(nullptr);
  std::set<uint32_t> seen{m_a.lid(), two.lid(), again.lid()};
  for (int i = 0; i < 10; ++i) {
    const CTestLink link = CTestLink::Create(&m_first);
    EXPECT_NE(0u, link.lid());
    EXPECT_TRUE(seen.insert(link.lid()).second);
  }
}

// Link ids come from the system's random source, not from the runtime's
// pseudo-random sequence, which starts at the same seed at every start (a
// third party could name another connection's link on the abort channel).
TEST_F(LinkTable, LinkIdsDoNotFollowTheRuntimesSequence) {
  // Two starts that never seed: the runtime's sequence begins alike.
  std::srand(1);
  const CTestLink first = CTestLink::Create(&m_second);
  const uint32_t firstLid = first.lid();
  ASSERT_EQ(0u, first.Destroy());
  std::srand(1);
  const CTestLink second = CTestLink::Create(&m_second);
  EXPECT_NE(firstLid, second.lid());
}

// Beyond the cap create_link answers VXI-11 error 9; other connections and a
// freed slot are not affected.
TEST_F(LinkTable, AConnectionHoldsAtMostTheCapOfLinks) {
  std::vector<CTestLink> links{m_a};
  while (links.size() < kMxOptVxi11LinksPerConnection) {
    uint32_t status = 0;
    links.push_back(CTestLink::Create(&m_first, "inst0", &status));
    ASSERT_EQ(0u, status) << links.size();
  }
  uint32_t status = 0;
  EXPECT_EQ(0u, CTestLink::Create(&m_first, "inst0", &status).lid());
  EXPECT_EQ(kMxNoMemory, status);
  EXPECT_NE(0u, CTestLink::Create(&m_second, "inst0", &status).lid());
  ASSERT_EQ(0u, links.back().Destroy());
  EXPECT_NE(0u, CTestLink::Create(&m_first, "inst0", &status).lid());
  EXPECT_EQ(kMxOptVxi11LinksPerConnection + 1, Links()->GetLinkCount());
}

// ------------------------------------------------ a stalled interrupt channel ---

// A client that does not take its device_intr_srq stalls the send; the table
// stays free (links are created and another device is written and read),
// and the stalled connection's links go only once the send has ended.
TEST_F(LinkTable, AStalledServiceRequestSendStopsNeitherTheTableNorAnotherDevice) {
  std::atomic<int> sequence{0};
  CConnectionDouble stalled(&sequence);
  const CTestLink srqLink = CTestLink::Create(&stalled);
  ASSERT_EQ(0u, srqLink.EnableSrq(true, "srq"));
  CEchoDevice other(4096);
  ASSERT_EQ(0u, other.Start(1, true));
  stalled.Stall(true);
  auto raising = std::async(std::launch::async, [&] { return m_echo->RequestService(); });
  ASSERT_TRUE(stalled.WaitForSendsStarted(1));

  uint32_t status = 0;
  const CTestLink toOther = CTestLink::Create(&m_second, "inst1", &status);
  ASSERT_EQ(0u, status) << "create_link waited for the stalled send";
  EXPECT_EQ(0u, toOther.Write("OTHER?").status);
  EXPECT_EQ("OTHER?", toOther.Read(100).data);
  EXPECT_EQ(0u, toOther.Destroy());

  std::atomic<int> destroyedAt{0};
  CSteppedResult<int> destroying([&] {
    Links()->DestroyLinksOfConnection(&stalled);
    destroyedAt = ++sequence;
    return 0;
  });
  ASSERT_TRUE(test_clock::settle());
  EXPECT_EQ(1u, Links()->GetLinkCount());
  EXPECT_FALSE(destroying.finished()) << "the connection went while a send to it still ran";
  stalled.Stall(false);
  EXPECT_EQ(0u, raising.get());
  ASSERT_TRUE(test_clock::settle());
  EXPECT_TRUE(destroying.finished());
  EXPECT_GT(destroyedAt.load(), stalled.SendEndedAt())
      << "the connection's links were gone while a send to it still ran";
  EXPECT_EQ((std::vector<std::string>{"srq"}), stalled.ServiceRequests());
}

}  // namespace
