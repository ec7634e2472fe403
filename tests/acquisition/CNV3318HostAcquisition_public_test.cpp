// The acquisition's public operations while its thread does not run: every
// operation that needs the thread refuses with 43 and changes nothing, the
// start-up waits write their outputs on a time-out, the result getters'
// rules on the shared result store (index bounds, channel length clamped),
// and the search-mode condition of OnStatusNodeChanged.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include "Host/CSCPIStatus.h"
#include "Host/acquisition/AcquisitionStores.h"
#include "Host/acquisition/CNV3318HostAcquisition.h"
#include "ParamNames.h"
#include "VocabularyTree.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CParameterNode.h"
#include "parameters/eError.h"

namespace {

using NV3318::AcqResultStore;
using NV3318::CNV3318HostAcquisition;

// Runs the acquisition's static operations and getters against the shared result store while no
// acquisition thread exists. The store and the reader's hold on a record outlive a single test, so
// they are reset both before and after each case. Tests that need data call CompleteRecord, which
// plays the writer's part: it takes a record, fills it and releases it for the getters to find.
// The derived fixtures add table rows for the refusals and for the search condition.
class PublicOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    m_tree = std::make_unique<nvtest::ScopedVocabularyTree>();
    // Binding follows the creation of the tree because the nodes are looked up in it; a failure
    // here ends the case before its body runs.
    ASSERT_EQ(0, BindParameterNodes());
    AcqResultStore.Resize(4);
    AcqResultStore.Clear();
    CNV3318HostAcquisition::ReleaseResults();
  }
  void TearDown() override {
    // A getter may have left a record with the reader, so it is given back before the store is
    // cleared.
    CNV3318HostAcquisition::ReleaseResults();
    AcqResultStore.Clear();
    m_tree.reset();
  }

  // A completed record of `count` measurements, handed to the reader side.
  void CompleteRecord(uint32_t count) {
    NV3318::sAcqResults* record = AcqResultStore.TryTake(NV3318::kAcqWriter);
    // A fatal assertion in a helper returns from the helper alone; the calling test carries on and
    // fails at its getters.
    ASSERT_NE(nullptr, record);
    for (uint32_t i = 0; i < count; ++i) {
      // Values follow from the index: measurement 1 has flux 2.5 and path {1, 3}. The loop does
      // not check count against the store's size, so callers keep it small.
      record->flux[i] = 1.5 + i;
      const uint8_t path[2] = {1, static_cast<uint8_t>(i + 2)};
      record->channels[i] = NV3318::CNV3318Channel(path, 2);
    }
    // The count is set before the release, since from then on the record belongs to the reader
    // side.
    record->count = count;
    AcqResultStore.ReleaseRecord(record);
  }

  std::unique_ptr<nvtest::ScopedVocabularyTree> m_tree;
};

// Before the DSP program runs nothing may wait for the acquisition thread.
struct sRefusalCase {
  // Becomes part of the test's name, so it must be unique and free of spaces and punctuation.
  const char* name;
  // A plain function pointer: lambdas without captures convert to it, so each row fixes its own
  // arguments.
  uint32_t (*call)();
};
class NotRunning : public PublicOperations, public ::testing::WithParamInterface<sRefusalCase> {};

TEST_P(NotRunning, RefusesWithNotRunning) {
  // Without this precondition a 43 below would prove nothing about the refusal.
  ASSERT_FALSE(CNV3318HostAcquisition::DspRunning());
  EXPECT_EQ(NV3318::kErrorNotRunning, GetParam().call());
  EXPECT_EQ(0, CNV3318HostAcquisition::Initiated());
}

// AbortTrigger appears with both values of its flag. InitiateTrigger gets a null pointer and an
// empty argument, yet 43 is expected: the running state is answered first.
INSTANTIATE_TEST_SUITE_P(
    Operations, NotRunning,
    ::testing::Values(
        sRefusalCase{"Clear", [] { return CNV3318HostAcquisition::Clear(); }},
        sRefusalCase{"SendBusTrigger", [] { return CNV3318HostAcquisition::SendBusTrigger(); }},
        sRefusalCase{"TriggerOut", [] { return CNV3318HostAcquisition::TriggerOut(1); }},
        sRefusalCase{"AbortTrigger", [] { return CNV3318HostAcquisition::AbortTrigger(false); }},
        sRefusalCase{"AbortTriggerReset",
                     [] { return CNV3318HostAcquisition::AbortTrigger(true); }},
        sRefusalCase{"InitiateTrigger",
                     [] { return CNV3318HostAcquisition::InitiateTrigger(nullptr, {}, 0.0); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PublicOperations, ClearWhileNotRunningKeepsTheResults) {
  CompleteRecord(1);
  EXPECT_EQ(NV3318::kErrorNotRunning, CNV3318HostAcquisition::Clear());
  uint32_t count = 0;
  EXPECT_EQ(0u, CNV3318HostAcquisition::GetResultCount(count));
  EXPECT_EQ(1u, count);
}

// A time-out must not leave the caller's start status bytes undefined.
TEST_F(PublicOperations, WaitForDspStartedLeavesItsOutputsOnATimeOut) {
  // The pattern 0xAA is expected to survive the time-out, so a caller that gets false sees
  // whatever it stored beforehand.
  uint8_t dsp = 0xAA;
  uint8_t cpld = 0xAA;
  EXPECT_FALSE(CNV3318HostAcquisition::WaitForDspStarted(1, dsp, cpld));
  EXPECT_EQ(0xAA, dsp);
  EXPECT_EQ(0xAA, cpld);
  EXPECT_FALSE(CNV3318HostAcquisition::WaitForAcqStarted(1));
}

TEST_F(PublicOperations, GettersWithoutARecordAnswer48) {
  // Preset to 7 so that an output left alone can be told from one set to zero; compare
  // EmptyRecordCountsZero, where a completed record does write 0.
  uint32_t count = 7;
  double flux = 0.0;
  EXPECT_EQ(NV3318::kErrorNoData, CNV3318HostAcquisition::GetResultCount(count));
  EXPECT_EQ(7u, count);
  EXPECT_EQ(NV3318::kErrorNoData, CNV3318HostAcquisition::GetFlux(0, flux));
}

TEST_F(PublicOperations, IndexBoundsAndTheSameRecordUntilReleased) {
  CompleteRecord(2);
  double flux = 0.0;
  EXPECT_EQ(0u, CNV3318HostAcquisition::GetFlux(1, flux));
  EXPECT_DOUBLE_EQ(2.5, flux);
  // Valid indexes run from 0 to count - 1, here 0 and 1.
  EXPECT_EQ(NV3318::kErrorNoData, CNV3318HostAcquisition::GetFlux(2, flux));  // index == count
  uint32_t count = 0;
  EXPECT_EQ(0u, CNV3318HostAcquisition::GetResultCount(count));
  EXPECT_EQ(2u, count);
  // Nothing newer arrived: the next message reads the same record again.
  CNV3318HostAcquisition::ReleaseResults();
  EXPECT_EQ(0u, CNV3318HostAcquisition::GetFlux(0, flux));
  EXPECT_DOUBLE_EQ(1.5, flux);
}

TEST_F(PublicOperations, EmptyRecordCountsZero) {
  CompleteRecord(0);
  uint32_t count = 9;
  EXPECT_EQ(0u, CNV3318HostAcquisition::GetResultCount(count));
  EXPECT_EQ(0u, count);
}

TEST_F(PublicOperations, GetChannelCopiesTheStoredPath) {
  CompleteRecord(2);
  NV3318::CNV3318Channel channel;
  ASSERT_EQ(0u, CNV3318HostAcquisition::GetChannel(1, channel));
  // Index 1 was stored as {1, 1 + 2}, which reads as "1/3".
  EXPECT_EQ("1/3", channel.GetText());
  EXPECT_EQ(NV3318::kErrorNoData, CNV3318HostAcquisition::GetChannel(2, channel));
}

struct sConditionCase {
  const char* mode;
  bool detected;
  bool locked;
  // Expected result: set for MANual whatever the clock does, and for AUTO when the external clock
  // is detected but not locked.
  bool questionable;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// sConditionCase. A row prints as, for example, "AUTO detected locked".
void PrintTo(const sConditionCase& c, std::ostream* os) {
  *os << c.mode << (c.detected ? " detected" : "") << (c.locked ? " locked" : "");
}
class SearchCondition : public PublicOperations,
                        public ::testing::WithParamInterface<sConditionCase> {};

TEST_P(SearchCondition, SetsQuestionableBit11) {
  const sConditionCase& c = GetParam();
  ASSERT_EQ(0, MeasureParmsSearchModeNode->SetAttribute(Value, c.mode));
  ASSERT_EQ(0, RefClockExternalDetectedNode->SetAttribute(Value, c.detected));
  ASSERT_EQ(0, RefClockExternalLockedNode->SetAttribute(Value, c.locked));
  // Called after all three nodes hold the row's values, so the condition read next reflects the
  // complete row.
  CNV3318HostAcquisition::OnStatusNodeChanged(MeasureParmsSearchModeNode, Value, nullptr);
  const uint16_t condition = NV3318::CSCPIStatus::ReadCondition(NV3318::CSCPIStatus::DeviceRecord(),
                                                                NV3318::kSetQuestionable);
  // 0x800 is 1 << 11; the other condition bits are ignored.
  EXPECT_EQ(c.questionable, (condition & 0x800) != 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, SearchCondition,
                         ::testing::Values(sConditionCase{"MANual", false, false, true},
                                           sConditionCase{"MANual", true, true, true},
                                           sConditionCase{"AUTO", true, false, true},
                                           sConditionCase{"AUTO", true, true, false},
                                           sConditionCase{"AUTO", false, true, false}),
                         nvtest::ByPrintout{});

}  // namespace
