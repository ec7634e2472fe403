// CMxDevice_scenarios_test.cpp - whole message exchanges between the fake bus
// and an application at handle level: query round trips, pieces cut at the
// term character, long writes through a small input record, INTERRUPTED,
// DEADLOCK, device clear, serial poll and service request, and the faults
// the engine mends (lost events, nested holds, a flow hold dropped as an
// operation ends).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EngineTestSupport.h"

namespace {

// A 4-byte aligned memory area for the engine.
struct SMemory {
  explicit SMemory(size_t bytes) : words((bytes + 3) / 4, 0) {}
  unsigned char* data() { return reinterpret_cast<unsigned char*>(words.data()); }
  std::string Text(size_t n) { return std::string(reinterpret_cast<char*>(data()), n); }
  std::vector<uint32_t> words;
};

// Copies a text into an aligned area and returns it.
SMemory Response(const std::string& text) {
  SMemory memory(text.size() + 4);
  std::memcpy(memory.data(), text.data(), text.size());
  return memory;
}

using Scenario = EngineTest;

// ------------------------------------------------------ query round trip ---

class QueryRoundTrip : public EngineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(QueryRoundTrip, ResponseReachesTheControllerWhicheverComesFirst) {
  const bool readFirst = GetParam();
  CRawDevice app;
  ASSERT_EQ(0u, app.Register({0, 1}));
  SMemory input(4096);
  ASSERT_EQ(0u, app.SetInput(input.data(), 4096));
  CFakePhysicalInterface* bus = app.Fake();

  ASSERT_EQ(6u, bus->Write("*IDN?\n", true));
  std::vector<SSeenEvent> events = app.Pump();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(0u, events[0].code);
  EXPECT_EQ(6u, events[0].count);
  EXPECT_EQ(input.data(), events[0].buffer);
  EXPECT_EQ("*IDN?\n", input.Text(6));

  CFakePhysicalInterface::SRead early;
  if (readFirst) {
    early = bus->Read(100);
    EXPECT_FALSE(early.complete) << "nothing to send before the response is queued";
  }
  ASSERT_EQ(0u, app.Call(&CMxDeviceInterface::QueryDetected));
  EXPECT_EQ(readFirst ? kMepSend : kMepQuery, app.Mep().GetState());
  SMemory response = Response("NV,3318\n");
  ASSERT_EQ(0u, app.Queue(response.data(), 8));
  ASSERT_EQ(0u, app.Call(&CMxDeviceInterface::AcknowledgeOperation));
  const CFakePhysicalInterface::SRead read = readFirst ? bus->CompleteRead() : bus->Read(100);
  EXPECT_EQ("NV,3318\n", read.bytes);
  EXPECT_TRUE(read.end);
  events = app.Pump();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(8u, events[0].code);
  EXPECT_EQ(8u, events[0].count);
  EXPECT_EQ(response.data(), events[0].buffer);
  EXPECT_EQ(kMepDone, app.Mep().GetState());
}

INSTANTIATE_TEST_SUITE_P(Orders, QueryRoundTrip, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ReadBeforeResponse" : "ResponseBeforeRead";
                         });

TEST_F(Scenario, ResponseReadInTwoPiecesStopsAtTheTermCharacterWithoutEnd) {
  CRawDevice app;
  app.Register({0, 1});
  SMemory input(64);
  app.SetInput(input.data(), 64);
  CFakePhysicalInterface* bus = app.Fake();
  bus->SetTermChar(true, '\n');
  bus->Write("Q?\n", true);
  app.Pump();
  app.Call(&CMxDeviceInterface::QueryDetected);
  SMemory response = Response("abcd\nfghi\n");
  ASSERT_EQ(0u, app.Queue(response.data(), 10));
  app.Call(&CMxDeviceInterface::AcknowledgeOperation);

  const CFakePhysicalInterface::SRead first = bus->Read(100);
  EXPECT_EQ("abcd\n", first.bytes);
  EXPECT_FALSE(first.end) << "END only with the piece that reaches the end";
  EXPECT_TRUE(app.Pump().empty()) << "the response is not sent yet";
  const CFakePhysicalInterface::SRead second = bus->Read(100);
  EXPECT_EQ("fghi\n", second.bytes);
  EXPECT_TRUE(second.end);
  const std::vector<CFakePhysicalInterface::SPiece> pieces = bus->Pieces();
  ASSERT_EQ(2u, pieces.size());
  EXPECT_TRUE(pieces[0].termChar);
  EXPECT_FALSE(pieces[0].end);
  EXPECT_TRUE(pieces[1].end);
  EXPECT_EQ((std::vector<uint32_t>{8}), app.PumpCodes());
}

TEST_F(Scenario, ReadBudgetSmallerThanTheResponseContinuesOverReads) {
  CRawDevice app;
  app.Register({0, 1});
  SMemory input(64);
  app.SetInput(input.data(), 64);
  CFakePhysicalInterface* bus = app.Fake();
  bus->Write("Q?\n", true);
  app.Pump();
  app.Call(&CMxDeviceInterface::QueryDetected);
  SMemory response = Response("0123456789\n");
  app.Queue(response.data(), 11);
  app.Call(&CMxDeviceInterface::AcknowledgeOperation);
  std::string got;
  for (int reads = 0; reads < 3; ++reads) got += bus->Read(4).bytes;
  EXPECT_EQ("0123456789\n", got);
  const std::vector<CFakePhysicalInterface::SPiece> pieces = bus->Pieces();
  ASSERT_EQ(3u, pieces.size());
  EXPECT_FALSE(pieces[1].end);
  EXPECT_TRUE(pieces[2].end);
}

// ---------------------------------------- long write through small record ---

class LongWrite : public EngineTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(LongWrite, TenThousandBytesArriveWholeThroughA4096ByteRecord) {
  const uint32_t preferredChunk = GetParam();  // 4096: copy through the owned chunk; 0: zero-copy
  Vxi11()->SetChunkSizes(preferredChunk, preferredChunk);
  CRawDevice app;
  app.Register({0, 1});
  CFakePhysicalInterface* bus = app.Fake();
  std::string message(10000, ' ');
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>('A' + i % 23);
  message.back() = '\n';

  SMemory input(4096);
  std::string received;
  std::vector<uint32_t> codes;
  size_t sent = 0;
  for (int round = 0; round < 4 && sent < message.size(); ++round) {
    ASSERT_EQ(0u, app.SetInput(input.data(), 4096)) << round;
    sent += bus->Write(message.substr(sent), true);
    CMessageChunk* armed = bus->LastReceiveChunk();
    ASSERT_NE(nullptr, armed);
    if (preferredChunk == 0) {
      EXPECT_EQ(input.data(), armed->GetData()) << "zero-copy receives into the record";
    } else {
      EXPECT_NE(input.data(), armed->GetData()) << "copy mode receives into the owned chunk";
    }
    for (const SSeenEvent& e : app.Pump()) {
      codes.push_back(e.code);
      ASSERT_EQ(input.data(), e.buffer);
      received += input.Text(e.count);
    }
  }
  EXPECT_EQ(message.size(), sent);
  EXPECT_EQ((std::vector<uint32_t>{1, 1, 0}), codes);
  EXPECT_TRUE(received == message) << "the message came back changed";
}

INSTANTIATE_TEST_SUITE_P(Chunks, LongWrite, ::testing::Values(4096u, 0u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return info.param != 0 ? std::string("CopyChunk")
                                                  : std::string("ZeroCopy");
                         });

// ------------------------------------------------------------ INTERRUPTED ---

TEST_F(Scenario, NewMessageBeforeTheResponseIsReadReturnsTheResponse) {
  CRawDevice app;
  app.Register({0, 1});
  SMemory input(64);
  app.SetInput(input.data(), 64);
  CFakePhysicalInterface* bus = app.Fake();
  bus->Write("A?\n", true);
  app.Pump();
  app.Call(&CMxDeviceInterface::QueryDetected);
  SMemory response = Response("ANSWER\n");
  app.Queue(response.data(), 7);
  app.Call(&CMxDeviceInterface::AcknowledgeOperation);
  EXPECT_EQ(kMepResponse, app.Mep().GetState());

  ASSERT_EQ(0u, app.SetInput(input.data(), 64));
  ASSERT_EQ(3u, bus->Write("B?\n", true));
  const std::vector<SSeenEvent> events = app.Pump();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(0u, events[0].code);
  EXPECT_EQ(9u, events[1].code) << "INTERRUPTED returns the response";
  EXPECT_EQ(response.data(), events[1].buffer);
  EXPECT_EQ(0u, events[1].count);
  EXPECT_EQ(kMepRead, app.Mep().GetState());
  EXPECT_FALSE(app.Mep().IsInterruptedToReport());
  // The interrupted response never reaches the bus; the new one does.
  app.Call(&CMxDeviceInterface::QueryDetected);
  SMemory second = Response("SECOND\n");
  ASSERT_EQ(0u, app.Queue(second.data(), 7));
  app.Call(&CMxDeviceInterface::AcknowledgeOperation);
  EXPECT_EQ("SECOND\n", bus->Read(100).bytes);
}

// --------------------------------------------------------------- DEADLOCK ---

TEST_F(Scenario, DeadlockSignalDiscardsTheResponseAndTheMessageEndsInDone) {
  CRawDevice app;
  app.Register({0, 1});
  SMemory input(64);
  app.SetInput(input.data(), 64);
  CFakePhysicalInterface* bus = app.Fake();
  bus->Write("BIG?\n", true);
  app.Pump();
  // Before a query the signal is refused.
  EXPECT_EQ(kMxQueryNotDetected, app.Call(&CMxDeviceInterface::SignalDeadlock));
  app.Call(&CMxDeviceInterface::QueryDetected);
  SMemory response = Response("HUGE\n");
  ASSERT_EQ(0u, app.Queue(response.data(), 5));
  EXPECT_EQ(0u, app.Call(&CMxDeviceInterface::SignalDeadlock));
  EXPECT_EQ(kMepDeadlock, app.Mep().GetState());
  EXPECT_EQ(kMxDeadlocked, app.Queue(response.data(), 5)) << "the output queue stays closed";
  EXPECT_EQ(0u, app.Call(&CMxDeviceInterface::AcknowledgeOperation));
  EXPECT_EQ(kMepDone, app.Mep().GetState());
  EXPECT_FALSE(bus->Read(100).complete) << "the discarded response was sent";
  bus->AbandonRead();
  // The next message is served normally.
  ASSERT_EQ(0u, app.SetInput(input.data(), 64));
  ASSERT_EQ(3u, bus->Write("C?\n", true));
  app.Pump();
  app.Call(&CMxDeviceInterface::QueryDetected);
  SMemory next = Response("OK\n");
  ASSERT_EQ(0u, app.Queue(next.data(), 3));
  app.Call(&CMxDeviceInterface::AcknowledgeOperation);
  EXPECT_EQ("OK\n", bus->Read(100).bytes);
}

// An application that reports a query or a deadlock with no message or
// trigger running is refused without moving the protocol. Before, a query
// reported while a lone trigger ran, followed by a deadlock signal after the
// trigger ended, left the block in DEADLOCK and the next query unanswered.
TEST_F(Scenario, DeadlockWithoutAMessageIsRefusedAndTheNextQueryIsAnswered) {
  CRawDevice app;
  app.Register({0, 1, 3});
  SMemory input(64);
  app.SetInput(input.data(), 64);
  CFakePhysicalInterface* bus = app.Fake();
  uint32_t queryStatus = 1;
  app.SetOnEvent([&](const SSeenEvent& event) {
    if (event.code == kMxEventTrigger) queryStatus = app.Call(&CMxDeviceInterface::QueryDetected);
  });
  bus->Trigger();
  app.Pump();
  app.SetOnEvent(nullptr);
  ASSERT_EQ(0u, queryStatus) << "a query inside a running trigger is allowed";
  // The application reports the trigger handled (the protocol's trigger-done).
  uint32_t status = 0;
  MxDeviceAcknowledgeEvent(app.Handle(), kMxEventInputTrigger, 0, &status);
  ASSERT_EQ(0u, status);

  EXPECT_EQ(kMxNewMessageNotReceived, app.Call(&CMxDeviceInterface::SignalDeadlock));
  EXPECT_NE(kMepDeadlock, app.Mep().GetState());

  ASSERT_EQ(3u, bus->Write("C?\n", true));
  app.Pump();
  ASSERT_EQ(0u, app.Call(&CMxDeviceInterface::QueryDetected));
  SMemory next = Response("OK\n");
  ASSERT_EQ(0u, app.Queue(next.data(), 3));
  app.Call(&CMxDeviceInterface::AcknowledgeOperation);
  EXPECT_EQ("OK\n", bus->Read(100).bytes);
}

TEST_F(Scenario, DeadlockSignalWhileTheControllerReadsReportsTheRequest) {
  CRawDevice app;
  app.Register({0, 1});
  SMemory input(64);
  app.SetInput(input.data(), 64);
  CFakePhysicalInterface* bus = app.Fake();
  bus->Write("Q?\n", true);
  app.Pump();
  bus->Read(100);  // the controller reads first: SEND
  app.Call(&CMxDeviceInterface::QueryDetected);
  EXPECT_EQ(kMxMessageRequested, app.Call(&CMxDeviceInterface::SignalDeadlock));
  EXPECT_EQ(kMepSend, app.Mep().GetState());
}

// ----------------------------------------------------------- device clear ---

TEST_F(Scenario, DeviceClearWithCallbackHoldsInputUntilAcknowledged) {
  CRawDevice app;
  app.Register({0, 1, 4});
  SMemory input(64);
  app.SetInput(input.data(), 64);
  CFakePhysicalInterface* bus = app.Fake();
  bus->Write("Q?\n", true);
  app.Pump();
  app.Call(&CMxDeviceInterface::QueryDetected);
  SMemory response = Response("R\n");
  app.Queue(response.data(), 2);
  app.Call(&CMxDeviceInterface::AcknowledgeOperation);
  ASSERT_EQ(0u, app.SetInput(input.data(), 64));
  ASSERT_EQ(3u, bus->WritePartial("GAR"));  // a message cut by the clear

  bus->DeviceClear();
  EXPECT_TRUE(app.Mep().IsDeviceClearActive());
  EXPECT_EQ(0u, bus->Write("X\n", true)) << "input accepted before the acknowledgement";
  const std::vector<std::string> before = bus->Calls();
  EXPECT_EQ(before.end(), std::find(before.begin(), before.end(), "ReadyForInput"));

  // The pump dispatches 10 (response discarded) and 32, whose acknowledgement
  // tells the bus it may deliver input again.
  const std::vector<SSeenEvent> events = app.Pump();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(10u, events[0].code);
  EXPECT_EQ(response.data(), events[0].buffer);
  EXPECT_EQ(32u, events[1].code);
  const std::vector<std::string> after = bus->Calls();
  EXPECT_NE(after.end(), std::find(after.begin(), after.end(), "ReadyForInput"));
  EXPECT_FALSE(app.Mep().IsDeviceClearActive());
  ASSERT_EQ(2u, bus->Write("X\n", true));
  const std::vector<SSeenEvent> input2 = app.Pump();
  ASSERT_EQ(1u, input2.size());
  EXPECT_EQ(2u, input2[0].count) << "bytes from before the clear were kept";
  EXPECT_EQ("X\n", input.Text(2));
}

TEST_F(Scenario, DeviceClearWithoutCallbackIsFinishedAtOnce) {
  CRawDevice app;
  app.Register({0, 1});
  SMemory input(64);
  app.SetInput(input.data(), 64);
  CFakePhysicalInterface* bus = app.Fake();
  bus->DeviceClear();
  EXPECT_FALSE(app.Mep().IsDeviceClearActive());
  const std::vector<std::string> calls = bus->Calls();
  EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "ReadyForInput"));
  EXPECT_EQ(2u, bus->Write("Y\n", true));
  EXPECT_EQ((std::vector<uint32_t>{0}), app.PumpCodes());
}

// ------------------------------------------ serial poll and service request ---

TEST_F(Scenario, SerialPollReturnsRqsOnceAfterAServiceRequest) {
  CRawDevice app;
  CFakePhysicalInterface* bus = app.Fake();
  uint32_t status = 0;
  app.Object()->SetStatusByte(0x10, &status);
  ASSERT_EQ(0u, app.Call(&CMxDeviceInterface::RequestService));
  EXPECT_TRUE(bus->IsServiceRequestAsserted());
  EXPECT_EQ(0x50, bus->SerialPollBegin());
  EXPECT_FALSE(bus->IsServiceRequestAsserted()) << "the poll withdraws the request";
  bus->SerialPollEnd();
  EXPECT_EQ(0x10, bus->SerialPollBegin());
  // A request during the poll is asserted when it ends.
  app.Call(&CMxDeviceInterface::RequestService);
  EXPECT_FALSE(bus->IsServiceRequestAsserted());
  bus->SerialPollEnd();
  EXPECT_TRUE(bus->IsServiceRequestAsserted());
  EXPECT_EQ(2u, bus->ServiceRequestAssertions());
  app.Call(&CMxDeviceInterface::ClearServiceRequest);
  EXPECT_FALSE(bus->IsServiceRequestAsserted());
}

// A request whose assert failed is reported as failed, and the retry asserts.
TEST_F(Scenario, RetriedServiceRequestAfterAFailedAssertReachesTheBus) {
  CRawDevice app;
  CFakePhysicalInterface* bus = app.Fake();
  bus->FailNext("AssertServiceRequest");
  EXPECT_EQ(kMxDriverFault, app.Call(&CMxDeviceInterface::RequestService));
  EXPECT_FALSE(bus->IsServiceRequestAsserted());
  EXPECT_EQ(0u, app.Call(&CMxDeviceInterface::RequestService));
  EXPECT_TRUE(bus->IsServiceRequestAsserted()) << "the retry reported success without asserting";
  EXPECT_EQ(0x40, bus->SerialPollBegin());
}

TEST_F(Scenario, ApplicationAnswersThePollThroughItsStatusByteCallback) {
  CRawDevice app;
  app.Register({7});
  CFakePhysicalInterface* bus = app.Fake();
  app.SetOnEvent([&](const SSeenEvent& e) {
    if (e.code != 36) return;
    uint32_t status = 0;
    app.Object()->SetStatusByte(0x21, &status);
  });
  app.Call(&CMxDeviceInterface::RequestService);
  EXPECT_EQ(-1, bus->SerialPollBegin()) << "answered before the application was asked";
  EXPECT_EQ((std::vector<uint32_t>{36}), app.PumpCodes());
  EXPECT_EQ(0x61, bus->LastPollAnswer());
  bus->SerialPollEnd();
}

TEST_F(Scenario, FailedPollAnswerIsABusEventThatClosesTheInterface) {
  CRawDevice app;
  app.Register({6});
  CFakePhysicalInterface* bus = app.Fake();
  bus->FailNext("SetStatusByteResponse");
  bus->SerialPollBegin();
  EXPECT_FALSE(bus->IsOpen());
  EXPECT_EQ((std::vector<uint32_t>{53}), app.PumpCodes());
  EXPECT_EQ(kMxInterfaceNotOpen, app.Call(&CMxDeviceInterface::QueryDetected));
}

// ------------------------------------------------------------ lost events ---

// A transport that keeps delivering while it is held must still not make the
// engine lose the input event, which alone gives the host its buffer back.
TEST_F(Scenario, InputEventBeyondTheQueueCapacityIsDelivered) {
  CRawDevice app;
  app.Register({0, 1, 5});
  SMemory input(64);
  app.SetInput(input.data(), 64);
  CFakePhysicalInterface* bus = app.Fake();
  auto device = app.Device();
  ASSERT_NE(nullptr, device);
  // Bus-side calls straight into the interface, as a transport that ignores the hold.
  CPhysicalInterface* raw = bus;
  for (int i = 0; i < 11; ++i) raw->RemoteLocalChanged(1 + i % 2);
  EXPECT_EQ(11u, device->GetQueuedEventCount());
  ASSERT_EQ(6u, bus->WriteIgnoringHold("LAST?\n"));
  const std::vector<SSeenEvent> events = app.Pump();
  ASSERT_EQ(12u, events.size());
  EXPECT_EQ(0u, events.back().code);
  EXPECT_EQ(input.data(), events.back().buffer) << "the input record did not come back";
}

// A transport that ignores the hold for ever fills the queue only up to its
// hard limit; the events beyond it are refused, not stored.
TEST_F(Scenario, TransportIgnoringTheHoldCannotGrowTheQueueWithoutBound) {
  CRawDevice app;
  app.Register({5});
  CPhysicalInterface* raw = app.Fake();
  auto device = app.Device();
  ASSERT_NE(nullptr, device);
  for (uint32_t i = 0; i < CEventQueue::kMaxRecords + 100; ++i) raw->RemoteLocalChanged(1 + i % 2);
  EXPECT_EQ(CEventQueue::kMaxRecords, device->GetQueuedEventCount());
  EXPECT_EQ(CEventQueue::kMaxRecords, app.Pump().size());
  EXPECT_EQ(0u, app.Fake()->HoldCount()) << "the flow hold outlived the queue it guarded";
}

// ----------------------------------------------------------- flow control ---

TEST_F(Scenario, QueueAtHalfHoldsTheBusOnceAndReleasesItOnce) {
  CRawDevice app;
  app.Register({5});
  CFakePhysicalInterface* bus = app.Fake();
  EXPECT_EQ(0u, bus->HoldCount());
  for (uint32_t i = 0; i < 5; ++i) bus->RemoteLocal(1 + i % 2);
  EXPECT_EQ(1u, bus->HoldCount()) << "five queued events must hold the bus once";
  EXPECT_TRUE(app.Device()->IsDispatchingHeld());
  // An application operation adds its own hold and ends it; the flow hold stays.
  EXPECT_EQ(0u, app.Call(&CMxDeviceInterface::RequestService));
  EXPECT_EQ(1u, bus->HoldCount());
  EXPECT_EQ(5u, app.Pump().size());
  EXPECT_EQ(0u, bus->HoldCount()) << "a hold was never ended: the bus stays stopped";
  EXPECT_FALSE(app.Device()->IsDispatchingHeld());
  EXPECT_EQ(2u, bus->MaxHoldDepth());
  EXPECT_EQ(0u, bus->UnbalancedEnables());
}

// One bus action that posts several events past the half mark adds one hold only.
TEST_F(Scenario, BusActionPostingPastHalfHoldsOnce) {
  CRawDevice app;
  app.Register({5});
  CFakePhysicalInterface* bus = app.Fake();
  for (uint32_t i = 0; i < 4; ++i) bus->RemoteLocal(1 + i % 2);
  EXPECT_EQ(0u, bus->HoldCount());
  bus->RemoteLocalSequence({1, 2, 3});
  EXPECT_EQ(7u, app.Device()->GetQueuedEventCount());
  EXPECT_EQ(1u, bus->HoldCount());
  EXPECT_EQ(7u, app.Pump().size());
  EXPECT_EQ(0u, bus->HoldCount()) << "a hold was never ended: the bus stays stopped";
  EXPECT_EQ(0u, bus->UnbalancedEnables());
}

// The bus side runs the moment an application operation ends its hold below
// half (the enabling thread is pre-empted before it goes on) and fills the
// queue to half: the flow hold it takes must survive the operation's end.
TEST_F(Scenario, FlowHoldTakenAsTheOperationEndsItsHoldStays) {
  CRawDevice app;
  app.Register({5});
  CFakePhysicalInterface* bus = app.Fake();
  for (uint32_t i = 0; i < 3; ++i) bus->RemoteLocal(1 + i % 2);
  ASSERT_EQ(0u, bus->HoldCount());
  bus->RunWhenGateOpens([bus] {
    bus->RemoteLocal(1);
    bus->RemoteLocal(2);
  });
  EXPECT_EQ(0u, app.Call(&CMxDeviceInterface::RequestService));
  auto device = app.Device();
  ASSERT_EQ(5u, device->GetQueuedEventCount());
  EXPECT_TRUE(device->IsDispatchingHeld());
  EXPECT_EQ(1u, bus->HoldCount()) << "the queue is at half and the bus runs free";
  EXPECT_EQ(5u, app.Pump().size());
  EXPECT_EQ(0u, bus->HoldCount());
  EXPECT_EQ(0u, bus->UnbalancedEnables());
}

}  // namespace
