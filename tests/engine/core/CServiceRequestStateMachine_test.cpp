// CServiceRequestStateMachine_test.cpp - service request and serial poll
// (IEEE 488.2 §11.3): the state table, the RQS bit of the poll answer, and
// polls answered by the application.
#include "engine/core/CServiceRequestStateMachine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/CStatusByteStateMachine.h"

namespace {

// The transport's side: records assert, withdraw and poll answers.
class CRecordingTransport : public CServiceRequestStateMachineEventObserver,
                            public CStatusByteStateMachineEventObserver {
 public:
  void AssertServiceRequest(uint32_t*) override { calls.push_back("assert"); }
  void ClearServiceRequest(uint32_t*) override { calls.push_back("withdraw"); }
  void SetStatusByteResponse(uint8_t statusByte, uint32_t*) override {
    answers.push_back(statusByte);
  }
  void StatusByteRequested(uint32_t*) override { calls.push_back("ask-application"); }
  std::vector<std::string> calls;
  std::vector<uint8_t> answers;
};

class ServiceRequest : public ::testing::Test {
 protected:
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
  EXPECT_EQ((std::vector<uint8_t>{0x00}), transport.answers);
}

TEST_F(ServiceRequest, RequestClearedDuringPollIsDropped) {
  machine.SerialPollBegin(&status);
  machine.RequestService(&status);
  machine.ClearRequest(&status);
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
  EXPECT_EQ(1u, transport.answers.size());
  statusByte.DisableApplicationResponse(&status);  // the machine answers the waiting poll
  ASSERT_EQ(2u, transport.answers.size());
  EXPECT_EQ(0xBF, transport.answers[1]);
  EXPECT_EQ(0u, status);
}

}  // namespace
