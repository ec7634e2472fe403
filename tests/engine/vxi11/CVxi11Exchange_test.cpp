// CVxi11Exchange_test.cpp - links of different connections sharing one
// device without the device lock: each link's message and the response to
// it stay that link's (the exchange), driven with the real engine core and
// the echo device (each query message is answered with itself).
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <vector>

#include "Vxi11TestSupport.h"

namespace {

using namespace vxi11test;

enum class Op {
  kWrite,       // device_write (data, end, timeout): status
  kWriteAsync,  // the same in the background; kJoin checks it
  kRead,        // device_read (timeout): status and data
  kJoin,        // the link's background call: status (and data)
  kReadStb,     // device_readstb (timeout): status
  kClear,       // device_clear: status
  kTrigger,     // device_trigger (timeout): status
  kLock,        // device_lock without waitlock: status
  kLockAsync,   // device_lock with waitlock in the background
  kUnlock,      // device_unlock: status
  kDestroy,     // destroy_link: status
  kWaiters,     // the lock queue has `timeout` waiting requests
};

struct SStep {
  char link;
  Op op;
  std::string data = "";
  bool end = true;
  uint32_t timeout = kLong;
  uint32_t status = 0;
  std::string answer = "";
};

struct SCase {
  const char* name;
  std::vector<SStep> steps;
  std::vector<std::string> executed;  // messages the device executed, in order
  size_t interrupted = 0;             // responses dropped as INTERRUPTED
  uint32_t idleLimitMs = 0;           // 0: the default
};

const SCase kCases[] = {
    {"AnotherLinksWriteWaitsUntilThePartialMessageEndsAndEachReadsItsOwn",
     {{'A', Op::kWrite, "A1", false},
      {'B', Op::kWriteAsync, "B?"},
      {'A', Op::kWaiters, "", true, 1},
      {'A', Op::kWrite, "A2?"},
      {'A', Op::kRead, "", true, kLong, 0, "A1A2?"},
      {'B', Op::kJoin},
      {'B', Op::kRead, "", true, kLong, 0, "B?"}},
     {"A1A2?", "B?"}},
    {"AnotherLinksReadDoesNotTakeTheAnswer",
     {{'A', Op::kWrite, "A?"},
      {'B', Op::kRead, "", true, 200, kVxi11IoTimeout, ""},
      {'A', Op::kRead, "", true, kLong, 0, "A?"}},
     {"A?"}},
    {"ALinkThatGoesInTheMiddleOfItsMessageLeavesNothingBehind",
     {{'A', Op::kWrite, "A1", false},
      {'B', Op::kWriteAsync, "B?"},
      {'A', Op::kWaiters, "", true, 1},
      {'A', Op::kDestroy},
      {'B', Op::kJoin},
      {'B', Op::kRead, "", true, kLong, 0, "B?"}},
     {"B?"}},
    {"ALinkThatGoesWithItsAnswerUnreadLeavesNoError",
     {{'A', Op::kWrite, "A?"},
      {'B', Op::kWriteAsync, "B?"},
      {'A', Op::kWaiters, "", true, 1},
      {'A', Op::kDestroy},
      {'B', Op::kJoin},
      {'B', Op::kRead, "", true, kLong, 0, "B?"}},
     {"A?", "B?"}},
    {"AnAnswerLeftUnreadPastTheIdleLimitIsGivenUpAsInterrupted",
     {{'A', Op::kWrite, "A?"},
      {'B', Op::kWrite, "B?"},
      {'B', Op::kRead, "", true, kLong, 0, "B?"},
      {'A', Op::kRead, "", true, 200, kVxi11IoTimeout, ""}},
     {"A?", "B?"},
     1,
     100},
    {"AWriteWhoseIoTimeoutRunsOutFirstAnswersFifteenAndDeliversNothing",
     {{'A', Op::kWrite, "A1", false},
      {'B', Op::kWrite, "B?", true, 150, kVxi11IoTimeout},
      {'B', Op::kTrigger, "", true, 150, kVxi11IoTimeout},
      {'A', Op::kWrite, "?"},
      {'A', Op::kRead, "", true, kLong, 0, "A1?"}},
     {"A1?"}},
    {"AClearFromAnotherLinkEndsTheExchange",
     {{'A', Op::kWrite, "A1", false},
      {'B', Op::kClear},
      {'B', Op::kWrite, "B?"},
      {'B', Op::kRead, "", true, kLong, 0, "B?"}},
     {"B?"}},
    {"StatusPollsPassAnExchangeAndTheLockWaitsForIt",
     {{'A', Op::kWrite, "A1", false},
      {'B', Op::kReadStb, "", true, 200},
      {'B', Op::kLock, "", true, kLong, kVxi11DeviceLocked},
      {'B', Op::kLockAsync},
      {'A', Op::kWaiters, "", true, 1},
      {'A', Op::kWrite, "?"},
      {'A', Op::kRead, "", true, kLong, 0, "A1?"},
      {'B', Op::kJoin},
      {'A', Op::kWrite, "X?", true, kLong, kVxi11DeviceLocked},
      {'B', Op::kUnlock}},
     {"A1?"}},
    {"UnderTheDeviceLockNothingChangesAndAnUnreadAnswerOutlivesTheUnlock",
     {{'A', Op::kLock},
      {'A', Op::kWrite, "A?"},
      {'B', Op::kWrite, "B?", true, kLong, kVxi11DeviceLocked},
      {'A', Op::kUnlock},
      {'B', Op::kWriteAsync, "B?"},
      {'A', Op::kWaiters, "", true, 1},
      {'A', Op::kRead, "", true, kLong, 0, "A?"},
      {'B', Op::kJoin},
      {'B', Op::kRead, "", true, kLong, 0, "B?"}},
     {"A?", "B?"}},
};

class LinkExchange : public Vxi11DeviceTest, public ::testing::WithParamInterface<SCase> {
 protected:
  CVxi11LockQueue& Queue() { return Interface()->GetLockQueue(); }
  size_t Interrupted() {
    size_t count = 0;
    for (const CEchoDevice::SEvent& event : m_echo->Events()) {
      if (event.what == "output" && event.kind == 2) ++count;
    }
    return count;
  }
};

TEST_P(LinkExchange, Interleaving) {
  const SCase& test = GetParam();
  if (test.idleLimitMs != 0) Queue().SetExchangeIdleLimit(test.idleLimitMs);
  std::map<char, std::unique_ptr<CConnectionDouble>> connections;
  std::map<char, CTestLink> links;
  for (char name : {'A', 'B'}) {
    connections[name] = std::make_unique<CConnectionDouble>();
    links[name] = CTestLink::Create(connections[name].get());
    ASSERT_NE(0u, links[name].lid());
  }
  std::map<char, std::future<CTestLink::SRead>> background;
  for (size_t i = 0; i < test.steps.size(); ++i) {
    const SStep& step = test.steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i << " of link " << step.link);
    const CTestLink link = links[step.link];
    CTestLink::SRead result;
    bool checkAnswer = false;
    switch (step.op) {
      case Op::kWrite:
        result.status = link.Write(step.data, step.end, step.timeout).status;
        break;
      case Op::kWriteAsync:
        background[step.link] = std::async(std::launch::async, [link, step] {
          CTestLink::SRead out;
          out.status = link.Write(step.data, step.end, step.timeout).status;
          return out;
        });
        continue;
      case Op::kLockAsync:
        background[step.link] = std::async(std::launch::async, [link, step] {
          CTestLink::SRead out;
          out.status = link.Lock(true, step.timeout);
          return out;
        });
        continue;
      case Op::kJoin:
        ASSERT_TRUE(background[step.link].valid());
        result = background[step.link].get();
        break;
      case Op::kRead:
        result = link.Read(100, step.timeout);
        checkAnswer = true;
        break;
      case Op::kReadStb:
        result.status = link.ReadStb(step.timeout);
        break;
      case Op::kClear:
        result.status = link.Clear();
        break;
      case Op::kTrigger:
        result.status = link.Trigger(step.timeout);
        break;
      case Op::kLock:
        result.status = link.Lock();
        break;
      case Op::kUnlock:
        result.status = link.Unlock();
        break;
      case Op::kDestroy:
        result.status = link.Destroy();
        break;
      case Op::kWaiters:
        ASSERT_TRUE(Eventually([&] { return Queue().GetWaiterCount() == step.timeout; }));
        continue;
    }
    EXPECT_EQ(step.status, result.status);
    if (checkAnswer) {
      EXPECT_EQ(step.answer, result.data);
    }
  }
  for (auto& entry : background) {
    if (entry.second.valid()) entry.second.wait();
  }
  ASSERT_TRUE(Eventually([&] { return m_echo->Messages().size() >= test.executed.size(); }));
  EXPECT_EQ(test.executed, m_echo->Messages());
  EXPECT_EQ(test.interrupted, Interrupted());
  EXPECT_EQ(test.idleLimitMs != 0 ? 1u : 0u, Queue().GetExchangesGivenUp());
}

INSTANTIATE_TEST_SUITE_P(TwoLinks, LinkExchange, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SCase>& info) {
                           return std::string(info.param.name);
                         });

// Many links on their own connections, none using the device lock: every
// answer reaches the link that asked, none is lost, none times out.
TEST_F(Vxi11DeviceTest, LinksWithoutTheLockGetTheirOwnAnswers) {
  constexpr int kLinks = 8;
  constexpr int kQueries = 40;
  // A worker held off the CPU between its write and its read for the idle
  // bound (1 s) would lose its answer by design; on a loaded machine that
  // happens, so the bound here is one that only a fault reaches.
  Interface()->GetLockQueue().SetExchangeIdleLimit(kLong);
  std::vector<std::unique_ptr<CConnectionDouble>> connections;
  std::vector<std::future<std::string>> workers;
  for (int i = 0; i < kLinks; ++i) {
    connections.push_back(std::make_unique<CConnectionDouble>());
    const CTestLink link = CTestLink::Create(connections.back().get());
    ASSERT_NE(0u, link.lid());
    workers.push_back(std::async(std::launch::async, [link, i] {
      for (int q = 0; q < kQueries; ++q) {
        std::string query = "L";
        query += std::to_string(i);
        query += 'Q';
        query += std::to_string(q);
        query += '?';
        // Written in two pieces, the first without END.
        const std::string head = query.substr(0, 2);
        const std::string tail = query.substr(2);
        if (link.Write(head, false).status != 0) return std::string("write ").append(query);
        if (link.Write(tail).status != 0) return std::string("write ").append(query);
        const CTestLink::SRead read = link.Read(100);
        if (read.status != 0 || read.data != query) {
          return std::string("read ").append(query).append(" got ").append(read.data);
        }
      }
      return std::string();
    }));
  }
  for (auto& worker : workers) EXPECT_EQ("", worker.get());
  EXPECT_EQ(static_cast<size_t>(kLinks * kQueries), m_echo->Messages().size());
  // The last exchange ends when the engine has seen its answer sent, which
  // may come just after the read's reply.
  EXPECT_TRUE(Eventually([&] { return Interface()->GetLockQueue().GetHolder() == 0u; }));
  EXPECT_EQ(0u, Interface()->GetLockQueue().GetExchangesGivenUp());
}

}  // namespace
