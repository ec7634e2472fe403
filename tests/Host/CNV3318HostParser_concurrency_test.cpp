// CNV3318HostParser_concurrency_test.cpp - the dispatcher on a thread of its
// own, held inside a service fake while the test acts from another thread:
// the fakes' gates, and the initiated flag that the acquisition writes while
// the parser reads it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ParserTestFixture.h"
#include "parameters/eError.h"

namespace NV3318::test {
namespace {

class ParserThreads : public ParserTest {};

// A case held in InitiateTrigger: the parser waits there until the test
// releases it; the settings that follow in the message run after it.
TEST_F(ParserThreads, CaseHeldInTheAcquisitionUntilReleased) {
  m_parser.caseBody = [&](sParsedCommand& unit) {
    if (unit.commandIndex == kCmdInitiateImmediateAll) {
      const int result = m_acquisition.InitiateTrigger(m_host.GetStatusRecord(), {}, 0.0);
      if (result != 0) throw static_cast<eError>(result);
    }
  };
  m_acquisition.log.Hold("InitiateTrigger");
  std::thread parser([&] { m_run.Run("INIT;:UNIT GAUS"); });

  ASSERT_TRUE(m_acquisition.log.WaitForCalls("InitiateTrigger", 1));
  EXPECT_EQ(m_acquisition.AcquisitionInitiated(), 0);
  EXPECT_EQ(UnitsParmsSelectedNode->GetStringAttribute(Value), "T") << "still held in INIT";
  m_acquisition.log.Release("InitiateTrigger");
  parser.join();

  EXPECT_EQ(m_acquisition.AcquisitionInitiated(), 1);
  // INITiate does not change the unit while initiated: the UNIT setting
  // that follows is refused by its category.
  EXPECT_EQ(UnitsParmsSelectedNode->GetStringAttribute(Value), "T");
  EXPECT_EQ(m_host.TakeErrors(), std::vector<int16_t>{-221});
}

// The acquisition thread flips the initiated flag while the parser runs
// settings of category 3: each one is either accepted or refused whole.
TEST_F(ParserThreads, InitiatedFlagChangesWhileTheParserRuns) {
  std::atomic<bool> done{false};
  std::thread acquisition([&] {
    while (!done.load()) {
      m_acquisition.initiated.store(1);
      m_acquisition.initiated.store(0);
    }
  });
  int accepted = 0;
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    const int32_t count = 1 + i % 50;
    m_run.Run("TRIG:COUN " + std::to_string(count));
    const std::vector<int16_t> errors = m_host.TakeErrors();
    int32_t stored = 0;
    TriggerParmsTriggerInCountNode->GetAttribute(Value, stored);
    if (errors.empty()) {
      ++accepted;
      EXPECT_EQ(stored, count);
    } else {
      ++refused;
      EXPECT_EQ(errors, std::vector<int16_t>{-221});
    }
  }
  done.store(true);
  acquisition.join();
  EXPECT_EQ(accepted + refused, 200);
}

}  // namespace
}  // namespace NV3318::test
