// Tests of the DSP interface on the simulated board with a scripted DSP: the
// state machine and its log lines, the request frames and sequence numbers
// as the DSP sees them, the reply checks, the program reload that returns
// the interface to "not booted", QUIT never reaching the DSP, and the DSP
// lock between threads (label "concurrency").
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "DspLinkTest.h"
#include "LogCapture.h"
#include "board_test_support.h"
#include "dsp/CNV3318DSP.h"
#include "parameters/eError.h"

namespace {

using namespace NV3318;
using dsptest::ScriptedDsp;
using dsptest::sDspReply;
using dsptest::sDspRequest;
using nvtest::LogCapture;

const char kNotBootedLine[] =
    "CNV3318DSP::FSMDspIf: The DSP Interface has been asked to perform an operation while not "
    "booted.\n\n";
const char kUnforeseenEventLine[] =
    "CNV3318DSP::FSMDspIf: The DSP Interface has received an unforeseen event.\n\n";

class DspInterface : public dsptest::DspLinkTest {
 protected:
  // Leave the interface in state 0: the program is loaded, SYSTEM_READY not
  // yet read.
  void LoadWithoutReady() {
    dsp().AnswerBoot(ScriptedDsp::SystemReady());
    ASSERT_EQ(0, CNV3318DSP::LoadDSPCode());
    ASSERT_EQ(kDSPIfNotBooted, CNV3318DSP::GetInterfaceState());
    ASSERT_TRUE(WaitForInterrupt());
    CNV3318DSP::AckInterrupt();
  }

  // The requests the DSP received since the test's start.
  std::vector<sDspRequest> Requests() { return dsp().Requests(); }
};

// ------------------------------------------------------- state machine --

TEST_F(DspInterface, SystemReadyBootsTheInterfaceAndCarriesTheVersions) {
  dsp().AnswerBoot(ScriptedDsp::SystemReady(3, 14, 2, 9));
  ASSERT_EQ(0, CNV3318DSP::LoadDSPCode());
  ASSERT_TRUE(WaitForInterrupt());
  CNV3318DSP::AckInterrupt();
  LogCapture log;
  uint32_t status = 1;
  ASSERT_EQ(0u, CNV3318DSP::Receive(SYSTEM_READY, status));
  EXPECT_EQ(0u, status);
  EXPECT_EQ(kDSPIfReady, CNV3318DSP::GetInterfaceState());
  EXPECT_EQ("Received SYSTEM_READY message from DSP\n", log.Text());
  uint16_t v[4] = {};
  CNV3318DSP::GetVersions(v[0], v[1], v[2], v[3]);
  EXPECT_EQ(3, v[0]);
  EXPECT_EQ(14, v[1]);
  EXPECT_EQ(2, v[2]);
  EXPECT_EQ(9, v[3]);
}

TEST_F(DspInterface, NothingButSystemReadyBeforeBoot) {
  LoadWithoutReady();
  LogCapture log;
  EXPECT_EQ(kErrorNotRunning, CNV3318DSP::Send(TRIGGER));
  CNV3318DSP::ReleaseLock();
  EXPECT_EQ(kDSPIfNotBooted, CNV3318DSP::GetInterfaceState());
  uint32_t status = 7;
  EXPECT_EQ(kErrorNotRunning, CNV3318DSP::Receive(TRIGGER_ACK, status));
  EXPECT_EQ(0u, status);
  EXPECT_EQ(kDSPIfNotBooted, CNV3318DSP::GetInterfaceState());
  EXPECT_EQ(std::string(kNotBootedLine) + kNotBootedLine, log.Text());
  EXPECT_TRUE(Requests().empty()) << "nothing was written";
  // SYSTEM_READY is still there to be read.
  EXPECT_EQ(0u, CNV3318DSP::Receive(SYSTEM_READY, status));
  EXPECT_EQ(kDSPIfReady, CNV3318DSP::GetInterfaceState());
}

TEST_F(DspInterface, SystemReadyWithABadChecksumLeavesTheInterfaceNotBooted) {
  sDspReply bad = ScriptedDsp::SystemReady();
  bad.words[6] ^= 0x10;
  dsp().AnswerBoot(bad);
  ASSERT_EQ(0, CNV3318DSP::LoadDSPCode());
  ASSERT_TRUE(WaitForInterrupt());
  uint32_t status = 0;
  EXPECT_EQ(kErrorDspChecksum, CNV3318DSP::Receive(SYSTEM_READY, status));
  EXPECT_EQ(kDSPIfNotBooted, CNV3318DSP::GetInterfaceState());
  dsp().Place(ScriptedDsp::SystemReady());
  EXPECT_EQ(0u, CNV3318DSP::Receive(SYSTEM_READY, status));
  EXPECT_EQ(kDSPIfReady, CNV3318DSP::GetInterfaceState());
}

TEST_F(DspInterface, ASecondSendWithoutReceiveIsRefusedAndReturnsToReady) {
  dsp().SetResponder([](const sDspRequest&) { return std::nullopt; });
  ASSERT_EQ(0u, CNV3318DSP::Send(TRIGGER));
  EXPECT_EQ(kDSPIfAwaitingReply, CNV3318DSP::GetInterfaceState());
  LogCapture log;
  EXPECT_EQ(kErrorNotAllowed, CNV3318DSP::Send(GET_SEARCH_RESULT));
  EXPECT_EQ(kDSPIfReady, CNV3318DSP::GetInterfaceState());
  EXPECT_EQ(kUnforeseenEventLine, log.Text());
  EXPECT_EQ(1u, Requests().size()) << "the refused request was not written";
  EXPECT_EQ(0u, CNV3318DSP::Send(GET_SEARCH_RESULT));
  EXPECT_EQ(kDSPIfAwaitingReply, CNV3318DSP::GetInterfaceState());
  EXPECT_EQ(2u, Requests().size());
}

// ABORT may be sent while a reply is awaited; its ACK ends the wait.
TEST_F(DspInterface, AbortWhileAwaitingAReply) {
  dsp().SetResponder([](const sDspRequest& r) -> std::optional<sDspReply> {
    if (r.idWord == ABORT) return ScriptedDsp::Reply(ABORT_ACK);
    return std::nullopt;  // the measurement never ends
  });
  ASSERT_EQ(0u, CNV3318DSP::Send(TRIGGER));
  LogCapture log;
  ASSERT_EQ(0u, CNV3318DSP::Send(ABORT));
  EXPECT_EQ(kDSPIfAwaitingReply, CNV3318DSP::GetInterfaceState());
  ASSERT_TRUE(WaitForInterrupt());
  CNV3318DSP::AckInterrupt();
  uint32_t status = 0;
  EXPECT_EQ(0u, CNV3318DSP::Receive(ABORT_ACK, status));
  EXPECT_EQ(kDSPIfReady, CNV3318DSP::GetInterfaceState());
  CNV3318DSP::ReleaseLock();
  EXPECT_EQ(
      "CNV3318DSP::BuildAndWriteMessage:Message ABORT\n"
      "Received ABORT_ACK message from DSP\n",
      log.Text());
  const auto requests = Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(uint32_t{ABORT}, requests[1].words[0]);
}

TEST_F(DspInterface, AFailedReceiveStillReturnsToReady) {
  dsp().SetResponder([](const sDspRequest&) { return ScriptedDsp::Reply(ABORT_ACK); });
  uint32_t status = 5;
  LogCapture log;
  EXPECT_EQ(kErrorDspReplyId, Exchange(TRIGGER, &status));
  EXPECT_EQ(0u, status);
  EXPECT_EQ(kDSPIfReady, CNV3318DSP::GetInterfaceState());
  EXPECT_TRUE(
      log.Contains("CNV3318DSP::DSPRead:Invalid Message ID, Expected 0x10080 Read 0x100A0\n"))
      << log.Text();
}

TEST_F(DspInterface, AReceiveWhenNothingIsAwaitedIsRefused) {
  uint32_t status = 5;
  LogCapture log;
  EXPECT_EQ(kErrorNotAllowed, CNV3318DSP::Receive(TRIGGER_ACK, status));
  EXPECT_EQ(0u, status);
  EXPECT_EQ(kDSPIfReady, CNV3318DSP::GetInterfaceState());
  EXPECT_EQ(kUnforeseenEventLine, log.Text());
}

// A send whose build fails still awaits a reply; the next send is refused
// and returns the interface to ready.
TEST_F(DspInterface, AFailedBuildLeavesTheInterfaceAwaitingAReply) {
  EXPECT_EQ(kErrorNotAllowed, CNV3318DSP::Send(0x0011));  // no such request
  EXPECT_EQ(kDSPIfAwaitingReply, CNV3318DSP::GetInterfaceState());
  EXPECT_EQ(kErrorNotAllowed, CNV3318DSP::Send(TRIGGER));
  EXPECT_EQ(kDSPIfReady, CNV3318DSP::GetInterfaceState());
  CNV3318DSP::ReleaseLock();
  EXPECT_TRUE(Requests().empty());
}

TEST_F(DspInterface, ReceiveHandsOverTheStatusWordOrRefusesTheErrorFlag) {
  dsp().SetResponder(
      [](const sDspRequest& r) { return ScriptedDsp::Reply(r.idWord + 0x10000, {}, 0x00380013u); });
  uint32_t status = 0;
  ASSERT_EQ(0u, Exchange(TRIGGER, &status));
  EXPECT_EQ(0x00380013u, status);

  dsp().SetResponder(
      [](const sDspRequest& r) { return ScriptedDsp::Reply(r.idWord + 0x10000, {}, 0x80000001u); });
  LogCapture log;
  EXPECT_EQ(kErrorDspErrorFlag, Exchange(TRIGGER, &status));
  EXPECT_EQ(0u, status);
  EXPECT_EQ(kDSPIfReady, CNV3318DSP::GetInterfaceState());
  EXPECT_TRUE(log.Contains("CNV3318DSP::DSPRead:Message error flag set\n")) << log.Text();
}

// A reply that states fewer words than a header is refused with 40.
TEST_F(DspInterface, ImpossibleReplyLengthIsRefused) {
  dsp().SetResponder([](const sDspRequest& r) {
    sDspReply reply = ScriptedDsp::Reply(r.idWord + 0x10000);
    reply.words[2] = 8;
    reply.words[1] ^= 8 ^ 24;  // balanced again
    return reply;
  });
  EXPECT_EQ(kErrorDspChecksum, Exchange(TRIGGER));
  EXPECT_EQ(kDSPIfReady, CNV3318DSP::GetInterfaceState());
}

// ---------------------------------------------------- frames on the wire --

TEST_F(DspInterface, TriggerReachesTheDspAsItsGoldenWords) {
  const uint32_t counter = CNV3318DSP::GetMessageCounter();
  LogCapture log;
  ASSERT_EQ(0u, Exchange(TRIGGER));
  EXPECT_EQ(
      "CNV3318DSP::BuildAndWriteMessage:Message TRIGGER\n"
      "Received TRIGGER_ACK message from DSP\n",
      log.Text());
  const auto requests = Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(0x80u, requests[0].idWord);
  const std::vector<uint32_t> golden = {0x80, counter, 16, 0x80 ^ counter ^ 16};
  EXPECT_EQ(golden, requests[0].words);
  EXPECT_EQ(counter + 2, CNV3318DSP::GetMessageCounter()) << "request and accepted reply";
}

// Each request and each accepted reply advance the counter; a rejected reply
// does not.
TEST_F(DspInterface, SequenceNumbersAcrossAcceptedAndRejectedReplies) {
  bool spoil = false;
  bool answer = true;
  dsp().SetResponder([&](const sDspRequest& r) -> std::optional<sDspReply> {
    if (!answer) return std::nullopt;
    sDspReply reply = ScriptedDsp::Reply(r.idWord + 0x10000);
    if (spoil) reply.words[5] ^= 1;
    return reply;
  });
  ASSERT_EQ(0u, Exchange(TRIGGER));  // accepted
  spoil = true;
  EXPECT_EQ(kErrorDspChecksum, Exchange(TRIGGER));  // rejected
  spoil = false;
  answer = false;
  ASSERT_EQ(0u, CNV3318DSP::Send(TRIGGER));  // no reply read
  ASSERT_EQ(0u, CNV3318DSP::Send(ABORT));
  CNV3318DSP::ReleaseLock();

  const auto requests = Requests();
  ASSERT_EQ(4u, requests.size());
  EXPECT_EQ(requests[0].words[1] + 2, requests[1].words[1]) << "after an accepted reply";
  EXPECT_EQ(requests[1].words[1] + 1, requests[2].words[1]) << "after a rejected reply";
  EXPECT_EQ(requests[2].words[1] + 1, requests[3].words[1]) << "without a reply";
  for (const sDspRequest& r : requests) EXPECT_TRUE(r.checksumOk);
}

// The request area holds 64 KiB: the longest request is written whole; one
// byte more is refused before anything is written or counted.
TEST_F(DspInterface, LongestRequestIsWrittenAndOneByteMoreIsRefused) {
  CNV3318DSP::TakeLock();
  uint32_t* message = CNV3318DSP::GetRequestBuffer();
  message[0] = PW_PROBE_CONNECT;
  for (uint32_t i = 4; i < 16384; ++i) message[i] = 0x01000000u + i;
  const uint32_t counter = CNV3318DSP::GetMessageCounter();
  ASSERT_EQ(0u, CNV3318DSP::WriteMessage(65536 - 60));
  EXPECT_EQ(counter + 1, CNV3318DSP::GetMessageCounter());
  ASSERT_EQ(1u, Requests().size());
  const sDspRequest seen = Requests()[0];
  ASSERT_EQ(16384u, seen.words.size());
  EXPECT_EQ(65536u, seen.words[2]);
  EXPECT_TRUE(seen.checksumOk);
  EXPECT_EQ(0x01000000u + 16383u, seen.words[16383]);

  const uint64_t interrupts = DspInterrupts();
  EXPECT_EQ(kErrorNotAllowed, CNV3318DSP::WriteMessage(65537 - 60));
  EXPECT_EQ(counter + 1, CNV3318DSP::GetMessageCounter());
  EXPECT_EQ(interrupts, DspInterrupts());
  EXPECT_EQ(1u, Requests().size());
  CNV3318DSP::ReleaseLock();
}

// A RETURN_PW_MEASUREMENT longer than its fixed 60 bytes is read twice: the
// second read covers every stated word (the host port's address ends on the
// last one).
TEST_F(DspInterface, LongMeasurementReplyIsReadWhole) {
  const uint32_t length = 60 + 3 * 48;
  dsp().SetResponder([&](const sDspRequest&) {
    std::vector<uint32_t> payload(length / 4 - 4, 0);
    for (size_t i = 11; i < payload.size(); ++i)
      payload[i] = 0xC0000000u + static_cast<uint32_t>(i);
    return sDspReply{ScriptedDsp::MakeReply(RETURN_PW_MEASUREMENT, payload, 0, length), {}};
  });
  ASSERT_EQ(0u, Exchange(TRIGGER, nullptr, RETURN_PW_MEASUREMENT));
  auto hold = board().lock();
  EXPECT_EQ(kDSPReplyArea + length - 4, board().host_port().hpia());
}

// ------------------------------------------------------------ reload ----

// After an exchange, or with a reply still awaited, a reloaded program's
// SYSTEM_READY is accepted: the load returns the interface to "not booted".
TEST_F(DspInterface, ReloadAcceptsTheNewProgramsSystemReady) {
  ASSERT_EQ(0u, Exchange(TRIGGER));
  ASSERT_EQ(kDSPIfReady, CNV3318DSP::GetInterfaceState());
  EXPECT_TRUE(Boot());

  dsp().SetResponder([](const sDspRequest&) { return std::nullopt; });
  ASSERT_EQ(0u, CNV3318DSP::Send(TRIGGER));
  ASSERT_EQ(kDSPIfAwaitingReply, CNV3318DSP::GetInterfaceState());
  EXPECT_TRUE(Boot()) << "the load by the owner of the lock";
  EXPECT_TRUE(CNV3318DSP::OwnsLock()) << "the load leaves the owner's lock alone";
  CNV3318DSP::ReleaseLock();
}

// QUIT is a header-only request like any other: written, and a reply is
// then awaited.
TEST_F(DspInterface, QuitIsSentAsAHeaderOnlyRequest) {
  dsp().SetResponder([](const sDspRequest&) { return std::nullopt; });
  LogCapture log;
  ASSERT_EQ(0u, CNV3318DSP::Send(QUIT));
  EXPECT_EQ(kDSPIfAwaitingReply, CNV3318DSP::GetInterfaceState());
  CNV3318DSP::ReleaseLock();
  const auto requests = Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(uint32_t{QUIT}, requests[0].idWord);
  EXPECT_EQ(16u, 4 * requests[0].words.size());
  EXPECT_TRUE(requests[0].checksumOk);
  EXPECT_EQ("CNV3318DSP::BuildAndWriteMessage:Message QUIT\n", log.Text());
}

// -------------------------------------------------------- status block --

TEST_F(DspInterface, StatusBlockIsReadWithoutTheLock) {
  const uint32_t words[5] = {1234, 0xFFFFFF37u, 0x00000030u, 9, 10};
  for (uint32_t i = 0; i < 5; ++i) board().dsp_write(kDSPStatusBlockAddress + 4 * i, words[i]);
  sDSPStatusBlock block;
  const sDSPStatusBlock copy = CNV3318DSP::ReadStatusBlock(block);
  EXPECT_EQ(1234u, block.heartbeat);
  EXPECT_EQ(55, block.SearchProgress());
  EXPECT_EQ(kDSPStatusSearchRunning | kDSPStatusMeasurementRunning, block.status);
  EXPECT_EQ(10u, copy.reserved4);
  EXPECT_FALSE(CNV3318DSP::OwnsLock());
  EXPECT_STREQ("/dev/dsp-int", CNV3318DSP::GetInterruptDeviceName());
}

// --------------------------------------------------------------- lock ----

// The owner sends again without blocking; one release ends the ownership
// (there is no count), and the thread waiting for the lock goes on.
TEST_F(DspInterface, OneReleaseHandsTheLockOver) {
  dsp().SetResponder([](const sDspRequest& r) -> std::optional<sDspReply> {
    if (r.idWord == ABORT) return ScriptedDsp::Reply(ABORT_ACK);
    return std::nullopt;
  });
  ASSERT_EQ(0u, CNV3318DSP::Send(TRIGGER));
  ASSERT_EQ(0u, CNV3318DSP::Send(ABORT));  // the owner again: no block
  ASSERT_TRUE(WaitForInterrupt());
  CNV3318DSP::AckInterrupt();
  uint32_t status = 0;
  ASSERT_EQ(0u, CNV3318DSP::Receive(ABORT_ACK, status));

  std::atomic<uint32_t> otherResult{99};
  board_test::TestThread other([&] {
    otherResult = CNV3318DSP::Send(GET_SEARCH_RESULT);
    CNV3318DSP::ReleaseLock();
  });
  // A release by a thread that does not own the lock changes nothing.
  board_test::TestThread stranger([] { CNV3318DSP::ReleaseLock(); });
  stranger.join();
  EXPECT_TRUE(CNV3318DSP::OwnsLock());
  EXPECT_FALSE(other.finished()) << "the other thread must wait for the lock";
  EXPECT_EQ(2u, Requests().size());

  CNV3318DSP::ReleaseLock();
  other.join();
  EXPECT_EQ(0u, otherResult.load());
  ASSERT_EQ(3u, Requests().size());
  EXPECT_EQ(uint32_t{GET_SEARCH_RESULT}, Requests()[2].idWord);
}

// The request parameters belong to the exchange: setting one takes the lock.
TEST_F(DspInterface, SettingARequestParameterTakesTheLock) {
  CNV3318DSP::SetTriggerOutParameter(1);
  EXPECT_TRUE(CNV3318DSP::OwnsLock());
  CNV3318DSP::ReleaseLock();
  EXPECT_FALSE(CNV3318DSP::OwnsLock());
}

}  // namespace
