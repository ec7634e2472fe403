// CNV3318HostObjects_test.cpp - the parser thread and the host objects on the
// real engine with the fake bus: program messages in, responses out, the
// IEEE 488.2 message-exchange conditions, device clear, long and over-long
// messages, and the lifetime of a host whose message is in execution (also
// one that waits for a measurement record).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Host/scpi_command_table.h"
#include "HostHarness.h"
#include "TestWatchdog.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CParameterNode.h"
#include "parameters/eError.h"

namespace NV3318::test {
namespace {

class HostObjects : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h.Ready()); }

  std::string NodeText(CParameterNode* node) {
    std::string value;
    EXPECT_EQ(0, node->GetAttribute(Value, value));
    return value;
  }

  CWatchdog watchdog{std::chrono::seconds(120), "host objects test"};
  HostHarness h;
};

// ------------------------------------------------------------ responses ---

TEST_F(HostObjects, QueriesOfOneMessageFormOneResponse) {
  CFakePhysicalInterface& bus = h.EthernetBus();
  const std::string address = NodeText(CommParmsEthernetIpAddressNode);
  const std::string mask = NodeText(CommParmsEthernetNetMaskNode);
  // Compound path: MASK continues the path of ADDRess.
  EXPECT_EQ(address + ";" + mask + "\n", h.Exchange(bus, "SYST:COMM:ETH:ADDR?;MASK?"));
  // A message of settings only is answered by nothing; the next query is.
  ASSERT_TRUE(h.Send(bus, "SYST:COMM:ETH:AUTO OFF"));
  EXPECT_EQ("0\n", h.Exchange(bus, "SYST:COMM:ETH:AUTO?"));
  EXPECT_TRUE(h.TakeErrors(h.Ethernet()).empty());
}

TEST_F(HostObjects, ParseErrorExecutesNothingAndEndsTheMessage) {
  CFakePhysicalInterface& bus = h.EthernetBus();
  ASSERT_TRUE(h.Send(bus, "SYST:COMM:ETH:AUTO ON"));
  ASSERT_TRUE(h.WaitForMessagesEnded(1));
  // The second unit does not parse: the first is not executed either.
  ASSERT_TRUE(h.Send(bus, "SYST:COMM:ETH:AUTO OFF;SYST:COMM:ETH:NOSUCH"));
  ASSERT_TRUE(h.WaitForMessagesEnded(2));
  EXPECT_EQ(1u, h.TakeErrors(h.Ethernet()).size());
  EXPECT_EQ("1\n", h.Exchange(bus, "SYST:COMM:ETH:AUTO?"));
  // Every message, a refused one included, released the acquisition's
  // intermediate results once.
  EXPECT_EQ(3u, h.acquisition.log.Count("InvalidateIntermediateResults"));
  EXPECT_EQ(3u, h.acquisition.log.Count("UnlockIntermediateResults"));
}

TEST_F(HostObjects, ResponsesGoToTheHostThatAsked) {
  CFakePhysicalInterface& ethernet = h.EthernetBus();
  h.AddUsb();
  CFakePhysicalInterface& usb = h.UsbBus();
  ASSERT_TRUE(h.Send(usb, "SYST:COMM:ETH:AUTO OFF"));
  ASSERT_TRUE(h.WaitForMessagesEnded(1));
  EXPECT_EQ("0\n", h.Exchange(ethernet, "SYST:COMM:ETH:AUTO?"));
  ASSERT_TRUE(h.Send(ethernet, "SYST:COMM:ETH:AUTO ON"));
  ASSERT_TRUE(h.WaitForMessagesEnded(3));
  EXPECT_EQ("1\n", h.Exchange(usb, "SYST:COMM:ETH:AUTO?"));
}

// ------------------------------------------------ long and over-long ------

TEST_F(HostObjects, MessageLongerThanTheInputBufferIsExecutedWhole) {
  CFakePhysicalInterface& bus = h.EthernetBus();
  std::string message;
  while (message.size() < 3 * CNV3318Host::kInputBufferBytes) {
    message += ":SYST:COMM:ETH:AUTO ON;AUTO OFF;";
  }
  message += "AUTO?";
  EXPECT_EQ("0\n", h.Exchange(bus, message));
  ASSERT_TRUE(h.WaitForMessagesEnded(1));
  EXPECT_EQ(1u, h.MessagesEnded()) << "posted once, whole";
  EXPECT_TRUE(h.TakeErrors(h.Ethernet()).empty());
}

// The host keeps the room of a long message for the next one: each message
// of a run, long after short and short after long, is executed as itself,
// nothing of an earlier one left in it.
TEST_F(HostObjects, LongMessagesInARowAreEachExecutedAsThemselves) {
  CFakePhysicalInterface& bus = h.EthernetBus();
  const auto long_message = [](size_t bytes, const char* last) {
    std::string message;
    while (message.size() < bytes) message += ":SYST:COMM:ETH:AUTO ON;AUTO OFF;";
    return message + last;
  };
  struct Case {
    size_t bytes;
    const char* last;
    const char* answer;
  };
  const Case cases[] = {
      {5 * CNV3318Host::kInputBufferBytes, "AUTO?", "0\n"},
      {0, "SYST:COMM:ETH:AUTO ON;AUTO?", "1\n"},
      {2 * CNV3318Host::kInputBufferBytes, "AUTO ON;AUTO?", "1\n"},
      {9 * CNV3318Host::kInputBufferBytes, "AUTO?", "0\n"},
      {CNV3318Host::kInputBufferBytes, "AUTO ON;AUTO?", "1\n"},
  };
  uint64_t ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(c.answer, h.Exchange(bus, long_message(c.bytes, c.last)));
    ASSERT_TRUE(h.WaitForMessagesEnded(++ended));
  }
  EXPECT_EQ(ended, h.MessagesEnded()) << "each posted once, whole";
  EXPECT_TRUE(h.TakeErrors(h.Ethernet()).empty());
}

TEST_F(HostObjects, OverlongMessageIsRefusedAndTheHostReceivesAgain) {
  CFakePhysicalInterface& bus = h.EthernetBus();
  bus.SetRecording(false);
  std::string message(CNV3318Host::kMaxProgramMessage + 10, ' ');
  message += "SYST:COMM:ETH:AUTO OFF";
  ASSERT_TRUE(h.Send(bus, message));
  // Refused before the parser sees it: nothing executed, -363 queued.
  EXPECT_EQ("1\n", h.Exchange(bus, "SYST:COMM:ETH:AUTO?"));
  EXPECT_EQ(std::vector<int16_t>{-363}, h.TakeErrors(h.Ethernet()));
  ASSERT_TRUE(h.WaitForMessagesEnded(1));
  EXPECT_EQ(1u, h.MessagesEnded());
}

TEST_F(HostObjects, EmptyMessageIsAcknowledgedAndTheHostReceivesAgain) {
  CFakePhysicalInterface& bus = h.EthernetBus();
  ASSERT_TRUE(h.Send(bus, ""));
  EXPECT_EQ("1\n", h.Exchange(bus, "SYST:COMM:ETH:AUTO?"));
  ASSERT_TRUE(h.WaitForMessagesEnded(1));
  EXPECT_EQ(1u, h.MessagesEnded()) << "nothing went to the parser for the empty one";
  EXPECT_TRUE(h.TakeErrors(h.Ethernet()).empty());
}

// ------------------------------------- IEEE 488.2 exchange conditions -----

TEST_F(HostObjects, UnreadResponseIsInterruptedByTheNextMessage) {
  CFakePhysicalInterface& bus = h.EthernetBus();
  ASSERT_TRUE(h.Send(bus, "SYST:COMM:ETH:AUTO?"));
  ASSERT_TRUE(h.WaitForMessagesEnded(1));
  ASSERT_TRUE(h.Send(bus, "SYST:COMM:ETH:AUTO OFF;AUTO?"));
  EXPECT_EQ("0\n", h.Read(bus));
  EXPECT_EQ(std::vector<int16_t>{-410}, h.TakeErrors(h.Ethernet()));
}

TEST_F(HostObjects, ReadBeforeTheMessageEndedIsUnterminated) {
  CFakePhysicalInterface& bus = h.EthernetBus();
  ASSERT_EQ(std::string("SYST:COMM:ETH:AUTO?").size(), bus.Write("SYST:COMM:ETH:AUTO?", false));
  bus.Read(100);
  bus.AbandonRead();
  // The host receives and answers again.
  EXPECT_EQ("1\n", h.Exchange(bus, "SYST:COMM:ETH:AUTO?"));
  // The incomplete message still went to the parser, whose query the engine
  // no longer admits.
  EXPECT_EQ((std::vector<int16_t>{-420, -400}), h.TakeErrors(h.Ethernet()));
}

// A read during a message that asks nothing: the condition comes when the
// message ends, while the host still has its input buffer out. It is
// reported all the same.
TEST_F(HostObjects, ReadDuringAMessageWithoutQueryIsUnterminatedAtItsEnd) {
  CFakePhysicalInterface& bus = h.EthernetBus();
  h.acquisition.log.Hold("InvalidateIntermediateResults");
  ASSERT_TRUE(h.Send(bus, "SYST:COMM:ETH:AUTO OFF"));
  ASSERT_TRUE(h.acquisition.log.WaitForCalls("InvalidateIntermediateResults", 1));
  EXPECT_EQ("", bus.Read(100).bytes);
  h.acquisition.log.Release("InvalidateIntermediateResults");
  ASSERT_TRUE(h.WaitForMessagesEnded(1));
  bus.AbandonRead();
  EXPECT_EQ("0\n", h.Exchange(bus, "SYST:COMM:ETH:AUTO?"));
  EXPECT_EQ(std::vector<int16_t>{-420}, h.TakeErrors(h.Ethernet()));
}

// ------------------------------------------------------- device clear -----

// The parser is held at the end of a message of the USB host; meanwhile
// the Ethernet host's message waits in the queue and a device clear removes
// it. The Ethernet host must receive again without any CompleteMessage.
TEST_F(HostObjects, DeviceClearOfAQueuedMessageLeavesTheHostReceiving) {
  CFakePhysicalInterface& ethernet = h.EthernetBus();
  h.AddUsb();
  CFakePhysicalInterface& usb = h.UsbBus();
  h.acquisition.log.Hold("InvalidateIntermediateResults");
  ASSERT_TRUE(h.Send(usb, "SYST:COMM:ETH:AUTO OFF"));
  ASSERT_TRUE(h.acquisition.log.WaitForCalls("InvalidateIntermediateResults", 1));
  ASSERT_TRUE(h.Send(ethernet, "SYST:COMM:ETH:AUTO ON"));
  ethernet.DeviceClear();
  // The host handles the clear in the engine's observer thread.
  ASSERT_TRUE(h.acquisition.log.WaitForCalls("Clear", 1));
  h.acquisition.log.Release("InvalidateIntermediateResults");
  ASSERT_TRUE(h.WaitForMessagesEnded(1));
  EXPECT_EQ("0\n", h.Exchange(ethernet, "SYST:COMM:ETH:AUTO?")) << "the cleared message never ran";
}

// A device clear while the host's own message executes: its response is
// dropped, and the next query is answered with its own answer.
TEST_F(HostObjects, DeviceClearDuringExecutionDropsTheResponse) {
  CFakePhysicalInterface& bus = h.EthernetBus();
  h.acquisition.log.Hold("InvalidateIntermediateResults");
  ASSERT_TRUE(h.Send(bus, "SYST:COMM:ETH:AUTO?"));
  ASSERT_TRUE(h.acquisition.log.WaitForCalls("InvalidateIntermediateResults", 1));
  bus.DeviceClear();
  ASSERT_TRUE(h.acquisition.log.WaitForCalls("Clear", 1));
  h.acquisition.log.Release("InvalidateIntermediateResults");
  ASSERT_TRUE(h.WaitForMessagesEnded(1));
  ASSERT_TRUE(h.Send(bus, "SYST:COMM:ETH:AUTO OFF"));
  EXPECT_EQ("0\n", h.Exchange(bus, "SYST:COMM:ETH:AUTO?"));
}

TEST_F(HostObjects, RefusedClearAndTriggerAreReported) {
  CFakePhysicalInterface& bus = h.EthernetBus();
  h.acquisition.clear.result = NV3318::kErrorNotRunning;
  h.acquisition.busTrigger.result = 1;
  bus.DeviceClear();
  bus.Trigger();
  // The engine delivers the events in order: the answer comes after both.
  EXPECT_EQ("1\n", h.Exchange(bus, "SYST:COMM:ETH:AUTO?"));
  EXPECT_EQ((std::vector<int16_t>{-200, -210}), h.TakeErrors(h.Ethernet()));
}

TEST_F(HostObjects, SerialPollReportsAPendingServiceRequest) {
  CFakePhysicalInterface& bus = h.EthernetBus();
  CSCPIStatus& status = h.Ethernet().GetStatusRecord();
  EXPECT_EQ(0, bus.SerialPollWaiting(HostHarness::kWaitMs) & 0x40);
  bus.SerialPollEnd();
  // Operation complete, enabled up to the status byte: a service request.
  CSCPIStatus::SetEnable(status, kSetStandardEvent, 0x01, true);
  CSCPIStatus::SetEnable(status, kSetStatusByte, 0x20, true);
  CSCPIStatus::SetCondition(status, kStatusOperationComplete, true, false);
  EXPECT_TRUE(bus.IsServiceRequestAsserted());
  EXPECT_EQ(0x60, bus.SerialPollWaiting(HostHarness::kWaitMs) & 0x60) << "ESB and RQS";
  bus.SerialPollEnd();
}

// ------------------------------------------------------------ lifetime ----

// Another thread switches the module off while the parser executes the
// host's message: the destruction waits for the message's end.
TEST_F(HostObjects, HostDestroyedByAnotherThreadWaitsForItsMessage) {
  CFakePhysicalInterface& bus = h.EthernetBus();
  h.acquisition.log.Hold("InvalidateIntermediateResults");
  ASSERT_TRUE(h.Send(bus, "SYST:COMM:ETH:AUTO OFF;AUTO?"));
  ASSERT_TRUE(h.acquisition.log.WaitForCalls("InvalidateIntermediateResults", 1));
  std::atomic<size_t> endedWhenDestroyed{99};
  std::thread stopper([&] {
    h.RemoveEthernet();
    endedWhenDestroyed = h.MessagesEnded();
  });
  h.acquisition.log.Release("InvalidateIntermediateResults");
  stopper.join();
  EXPECT_EQ(1u, endedWhenDestroyed.load()) << "the message ended before the host went";
}

// The module goes off (another thread) while the host's FETCh waits for a
// measurement record that nothing will complete (its bus trigger could only
// come from this host): the result store is emptied as by a device clear,
// which ends the wait, and the host goes after its message.
TEST_F(HostObjects, HostDestroyedWhileItsFetchWaitsForARecord) {
  CFakePhysicalInterface& bus = h.EthernetBus();
  h.acquisition.clearWakesReader = true;
  h.acquisition.log.Hold("GetResultCount");
  ASSERT_TRUE(h.Send(bus, "FETC?"));
  ASSERT_TRUE(h.acquisition.log.WaitForCalls("GetResultCount", 1));
  std::thread stopper([&] { h.RemoveEthernet(); });
  stopper.join();
  EXPECT_LE(1u, h.acquisition.log.Count("ClearResultStore"));
  EXPECT_EQ(1u, h.MessagesEnded());
}

// A command of the host's own message switches its module off: the node's
// subscriber defers the stop to the end of the message, later units still
// run on a live host, and the lock the host held is freed with it.
TEST_F(HostObjects, HostStoppedByItsOwnMessageGoesAfterTheMessage) {
  CFakePhysicalInterface& bus = h.EthernetBus();
  struct sContext {
    HostHarness* harness;
    std::atomic<int> deferred{0};
  } context{&h};
  auto subscriber = [](CParameterNode*, int32_t event, void* data) {
    if (event != Value) return;  // the tree's deletion at the end among others
    sContext* c = static_cast<sContext*>(data);
    if (c->harness->EthernetOrNull() == nullptr) return;
    const bool deferred =
        c->harness->Parser().DeferToMessageEnd([c] { c->harness->RemoveEthernet(); });
    if (deferred) ++c->deferred;
  };
  ASSERT_EQ(0, CommParmsVxi11EnabledNode->Subscribe(subscriber, &context));
  ASSERT_EQ(0, HostIfParametersLockNode->SetAttribute(Value, h.Ethernet().LockOwnerValue()));
  ASSERT_TRUE(h.Send(bus, "SYST:COMM:VXI11 OFF;:SYST:COMM:ETH:AUTO OFF;AUTO?"));
  ASSERT_TRUE(h.WaitForMessagesEnded(1));
  EXPECT_EQ(1, context.deferred.load());
  // The deferred stop runs right after the message: wait for it through
  // the parser (a message of another host).
  CNV3318HostUsb& usb = h.AddUsb();
  EXPECT_EQ("0\n", h.Exchange(h.UsbBus(), "SYST:COMM:ETH:AUTO?"));
  EXPECT_EQ(nullptr, h.EthernetOrNull());
  void* owner = &usb;
  ASSERT_EQ(0, HostIfParametersLockNode->GetAttribute(Value, owner));
  EXPECT_EQ(nullptr, owner) << "the destroyed holder freed the lock";
}

// ------------------------------------------------------------ parser ------

TEST(ParserThread, RunsOnlyWithTheWholeCommandTable) {
  EXPECT_EQ(static_cast<size_t>(kScpiCommandCount),
            CNV3318HostParser::CountCommandPatterns(SCPICommandPatterns, kScpiCommandCount + 1));
  const char* const shortTable[] = {"*CLS", "*ESE", ""};
  EXPECT_EQ(2u, CNV3318HostParser::CountCommandPatterns(shortTable, 3));
  const char* const unterminated[] = {"*CLS", "*ESE"};
  EXPECT_EQ(2u, CNV3318HostParser::CountCommandPatterns(unterminated, 2));
}

}  // namespace
}  // namespace NV3318::test
