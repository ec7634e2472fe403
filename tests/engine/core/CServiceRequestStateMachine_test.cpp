// CServiceRequestStateMachine_test.cpp - service request and serial poll
// (IEEE 488.2 §11.3): the state table, the RQS bit of the poll answer, and
// polls answered by the application.
#include "engine/core/CServiceRequestStateMachine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/CStatusByteStateMachine.h"
#include "engine/core/MxDeviceStatus.h"

namespace {

// The transport's side: records assert, withdraw and poll answers, keeps the
// state of the request on the bus, and fails the next call named in `failNext`.
class CRecordingTransport : public CServiceRequestStateMachineEventObserver,
                            public CStatusByteStateMachineEventObserver {
 public:
  void AssertServiceRequest(uint32_t* status) override {
    // The failure check comes first, so a failed assert is logged as assert-failed and leaves
    // asserted as it was. The flag follows the calls that succeeded, which
    // ExpectStateMatchesTheBus relies on.
    if (Fails("assert", status)) return;
    calls.push_back("assert");
    asserted = true;
  }
  void ClearServiceRequest(uint32_t* status) override {
    if (Fails("withdraw", status)) return;
    calls.push_back("withdraw");
    asserted = false;
  }
  // Answers go to a list of their own, so the expected call lists below show the service request
  // traffic without an entry for each answered poll.
  void SetStatusByteResponse(uint8_t statusByte, uint32_t*) override {
    answers.push_back(statusByte);
  }
  // Records the question and gives no answer, so the poll stays open until a test supplies the
  // byte through statusByte.
  void StatusByteRequested(uint32_t*) override { calls.push_back("ask-application"); }
  std::vector<std::string> calls;
  std::vector<uint8_t> answers;
  bool asserted = false;  // the service request as the bus sees it
  std::string failNext;

 private:
  // Fails one matching call and disarms itself before returning, so a repeat of the same call goes
  // through. The failed attempt is still logged, and the error travels back through the status
  // pointer.
  bool Fails(const std::string& call, uint32_t* status) {
    if (failNext != call) return false;
    failNext.clear();
    calls.push_back(call + "-failed");
    *status = kMxDriverFault;
    return true;
  }
};

class ServiceRequest : public ::testing::Test {
 protected:
  // Members are built in this order, and it matters: statusByte is given the address of transport,
  // and machine gets the addresses of all three others, so status already holds 0 when the
  // machine's constructor receives it.
  CRecordingTransport transport;
  CStatusByteStateMachine statusByte{&transport};
  uint32_t status = 0;
  CServiceRequestStateMachine machine{&transport, &statusByte, &status};
};

TEST_F(ServiceRequest, FirstPollAfterRequestCarriesRqsAndWithdrawsIt) {
  statusByte.SetStatusByte(0x10, &status);
  machine.RequestService(&status);
  EXPECT_EQ(CServiceRequestStateMachine::kActive, machine.GetState());
  machine.SerialPollBegin(&status);
  machine.SerialPollEnd(&status);
  machine.SerialPollBegin(&status);
  machine.SerialPollEnd(&status);
  ASSERT_EQ(2u, transport.answers.size());
  // RQS is bit 6, so the first answer is 0x10 | 0x40 = 0x50. That poll takes the request with it:
  // the second answer is the plain 0x10, and no second withdraw is recorded.
  EXPECT_EQ(0x50, transport.answers[0]);
  EXPECT_EQ(0x10, transport.answers[1]);
  EXPECT_EQ((std::vector<std::string>{"assert", "withdraw"}), transport.calls);
  EXPECT_EQ(CServiceRequestStateMachine::kIdle, machine.GetState());
  EXPECT_EQ(0u, status);
}

TEST_F(ServiceRequest, RequestDuringPollIsAssertedWhenThePollEnds) {
  machine.SerialPollBegin(&status);
  machine.RequestService(&status);
  EXPECT_EQ(CServiceRequestStateMachine::kWait, machine.GetState());
  EXPECT_TRUE(transport.calls.empty());
  machine.SerialPollEnd(&status);
  EXPECT_EQ(CServiceRequestStateMachine::kActive, machine.GetState());
  EXPECT_EQ((std::vector<std::string>{"assert"}), transport.calls);
  // The poll was answered when it began, before the request existed, so its byte lacks RQS. The
  // request is left for a later poll to report.
  EXPECT_EQ((std::vector<uint8_t>{0x00}), transport.answers);
}

TEST_F(ServiceRequest, RequestClearedDuringPollIsDropped) {
  machine.SerialPollBegin(&status);
  machine.RequestService(&status);
  machine.ClearRequest(&status);
  // Dropping the waiting request returns to the open poll, not to kIdle, because SerialPollEnd is
  // still to come. That end then finds nothing to assert.
  EXPECT_EQ(CServiceRequestStateMachine::kSerialPollActive, machine.GetState());
  machine.SerialPollEnd(&status);
  EXPECT_EQ(CServiceRequestStateMachine::kIdle, machine.GetState());
  EXPECT_TRUE(transport.calls.empty());
}

TEST_F(ServiceRequest, ClearRequestWithdrawsAnActiveRequest) {
  machine.RequestService(&status);
  machine.ClearRequest(&status);
  EXPECT_EQ(CServiceRequestStateMachine::kIdle, machine.GetState());
  EXPECT_FALSE(machine.IsRqsSet());
  EXPECT_EQ((std::vector<std::string>{"assert", "withdraw"}), transport.calls);
}

TEST_F(ServiceRequest, ApplicationAnswerWaitsForSetStatusByteOrUnregistering) {
  statusByte.EnableApplicationResponse(&status);
  statusByte.SetStatusByte(0x01, &status);
  machine.SerialPollBegin(&status);
  EXPECT_TRUE(transport.answers.empty());
  EXPECT_EQ((std::vector<std::string>{"ask-application"}), transport.calls);
  statusByte.SetStatusByte(0xFF, &status);  // bit 6 is the engine's: 0xBF
  ASSERT_EQ(1u, transport.answers.size());
  EXPECT_EQ(0xBF, transport.answers[0]);
  machine.SerialPollEnd(&status);

  machine.SerialPollBegin(&status);
  // The byte stored by the first answer is not sent again by itself: the second poll waits as
  // well, and the count stays at 1.
  EXPECT_EQ(1u, transport.answers.size());
  statusByte.DisableApplicationResponse(&status);  // the machine answers the waiting poll
  ASSERT_EQ(2u, transport.answers.size());
  EXPECT_EQ(0xBF, transport.answers[1]);
  EXPECT_EQ(0u, status);
}

// ------------------------------------------------- failed transport calls ---

// A transport call that fails must leave the machine where the caller's next
// attempt reaches the transport again: before, a failed assert left the
// machine Active with nothing asserted, and the next request reported success
// without asserting.
enum eSrqEvent { kRequest, kClear, kPollBegin, kPollEnd };

// One failure scenario. The calls list is the whole log of the case, including what the events in
// before caused.
struct sFailedCallCase {
  const char* name;
  std::vector<eSrqEvent> before;  // brings the machine to the state under test
  const char* failing;            // the transport call that fails once
  eSrqEvent event;                // the event whose call fails
  CServiceRequestStateMachine::eState afterFailure;
  eSrqEvent retry;  // the caller tries again
  CServiceRequestStateMachine::eState afterRetry;
  std::vector<std::string> calls;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// sFailedCallCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const sFailedCallCase& c, std::ostream* os) { *os << c.name; }

class FailedTransportCall : public ServiceRequest,
                            public ::testing::WithParamInterface<sFailedCallCase> {
 protected:
  void Apply(eSrqEvent event, uint32_t* st) {
    switch (event) {
      case kRequest:
        machine.RequestService(st);
        break;
      case kClear:
        machine.ClearRequest(st);
        break;
      case kPollBegin:
        machine.SerialPollBegin(st);
        break;
      case kPollEnd:
        machine.SerialPollEnd(st);
        break;
    }
  }
  // The machine is Active exactly while the bus has the request asserted.
  void ExpectStateMatchesTheBus() {
    EXPECT_EQ(transport.asserted, machine.GetState() == CServiceRequestStateMachine::kActive);
    EXPECT_EQ(transport.asserted, machine.IsRqsSet());
  }
};

TEST_P(FailedTransportCall, NextAttemptReachesTheTransportAgain) {
  const sFailedCallCase& c = GetParam();
  for (eSrqEvent event : c.before) Apply(event, &status);
  ASSERT_EQ(0u, status);
  // Armed after the setup events, so that a setup call of the same name cannot use up the single
  // failure.
  transport.failNext = c.failing;
  Apply(c.event, &status);
  EXPECT_EQ(kMxDriverFault, status) << "the failure is reported";
  EXPECT_EQ(c.afterFailure, machine.GetState());
  ExpectStateMatchesTheBus();
  // A fresh variable, because status still holds kMxDriverFault and could not show that the retry
  // itself succeeded.
  uint32_t retryStatus = 0;
  Apply(c.retry, &retryStatus);
  EXPECT_EQ(0u, retryStatus);
  EXPECT_EQ(c.afterRetry, machine.GetState());
  ExpectStateMatchesTheBus();
  EXPECT_EQ(c.calls, transport.calls);
}

// The state after a failure follows the bus. A failed assert ends in kIdle, even at the end of a
// poll: kPollBegin and kRequest lead to kWait, kPollEnd tries the assert, and the request is then
// gone until it is made again. A failed withdraw stays in kActive, because the request is still
// asserted and a second clear must find something to withdraw.
INSTANTIATE_TEST_SUITE_P(
    Calls, FailedTransportCall,
    ::testing::Values(sFailedCallCase{"AssertOfARequest",
                                      {},
                                      "assert",
                                      kRequest,
                                      CServiceRequestStateMachine::kIdle,
                                      kRequest,
                                      CServiceRequestStateMachine::kActive,
                                      {"assert-failed", "assert"}},
                      sFailedCallCase{"AssertAtTheEndOfAPoll",
                                      {kPollBegin, kRequest},
                                      "assert",
                                      kPollEnd,
                                      CServiceRequestStateMachine::kIdle,
                                      kRequest,
                                      CServiceRequestStateMachine::kActive,
                                      {"assert-failed", "assert"}},
                      sFailedCallCase{"WithdrawOfARequest",
                                      {kRequest},
                                      "withdraw",
                                      kClear,
                                      CServiceRequestStateMachine::kActive,
                                      kClear,
                                      CServiceRequestStateMachine::kIdle,
                                      {"assert", "withdraw-failed", "withdraw"}}),
    [](const ::testing::TestParamInfo<sFailedCallCase>& info) { return info.param.name; });

}  // namespace
