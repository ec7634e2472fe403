// Tests of the search-limit operations: the resulting attributes, the order
// of the writes, and that unchanged attributes notify nobody.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "VocabularyTree.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/SearchLimits.h"

namespace {

// One notification as the subscriber saw it. Equality compares both fields, so a whole vector of
// these can be checked against an expected list in one step, order included.
struct sWrite {
  std::string node;
  int32_t event;
  bool operator==(const sWrite& other) const { return node == other.node && event == other.event; }
};
// Lets gtest print a mismatch as node:number, for example low:1, instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const sWrite& w) {
  return os << w.node << ":" << w.event;
}

// The list that receives notifications, or null while nothing is to be recorded. It is a global
// because the subscriptions pass nullptr as their context.
std::vector<sWrite>* g_writes = nullptr;

// The event number of an attribute write is the attribute's index, which is why the expected lists
// can name Minimum, Maximum, Default and Value directly.
void RecordWrite(CParameterNode* node, int32_t event, void*) {
  if (g_writes == nullptr) return;  // the tree's own teardown
  g_writes->push_back(sWrite{node->GetName(), event});
}

// The brace lists in the cases follow this field order: {0.3, 0.1, 5.0, 0.1} is value 0.3, limits
// 0.1 to 5.0 and default 0.1.
struct sAttributes {
  double value, minimum, maximum, defaultValue;
};

void Set(CParameterNode* node, sAttributes a) {
  node->SetFloat64Attribute(Value, a.value);
  node->SetFloat64Attribute(Minimum, a.minimum);
  node->SetFloat64Attribute(Maximum, a.maximum);
  node->SetFloat64Attribute(Default, a.defaultValue);
}

// The comparison is exact, with no tolerance, and the node's name is added to a failure. A NaN
// value cannot be checked here, since NaN is not equal to itself.
void ExpectAttributes(CParameterNode* node, sAttributes a) {
  EXPECT_EQ(a.value, node->GetFloat64Attribute(Value)) << node->GetName();
  EXPECT_EQ(a.minimum, node->GetFloat64Attribute(Minimum)) << node->GetName();
  EXPECT_EQ(a.maximum, node->GetFloat64Attribute(Maximum)) << node->GetName();
  EXPECT_EQ(a.defaultValue, node->GetFloat64Attribute(Default)) << node->GetName();
}

class SearchLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The three handles are globals that binding fills from the installed tree, so they can be
    // read only after this call has succeeded.
    ASSERT_EQ(0, BindParameterNodes());
    low = MeasureParmsSearchLowNode;
    high = MeasureParmsSearchHighNode;
    value = MeasureParmsSearchValueNode;
    for (CParameterNode* node : {low, high, value}) node->Subscribe(&RecordWrite, nullptr);
    g_writes = &writes;
  }
  // Runs before the fixture's members are destroyed. Without the reset, notifications from the
  // dying tree would be written into a vector that is already gone.
  void TearDown() override { g_writes = nullptr; }

  // Set the three nodes without recording.
  void Preset(sAttributes l, sAttributes h, sAttributes v) {
    Set(low, l);
    Set(high, h);
    Set(value, v);
    // The presets above notify the subscribers too, so their writes are dropped to leave just
    // those of the operation under test.
    writes.clear();
  }

  // Declared before the vector and therefore destroyed after it, which is why TearDown has to stop
  // the recording first.
  nvtest::ScopedVocabularyTree tree;
  CParameterNode* low = nullptr;
  CParameterNode* high = nullptr;
  CParameterNode* value = nullptr;
  std::vector<sWrite> writes;
};

// One operation on preset nodes: the three nodes' attributes after it and
// the writes it made, in order.
struct sOperationCase {
  const char* label;
  sAttributes low, high, value;  // before
  // A plain function pointer without arguments, so an operation that takes limits needs a small
  // wrapper.
  void (*operation)();
  sAttributes lowAfter, highAfter, valueAfter;
  std::vector<sWrite> writes;
};

class SearchLimitsOperation : public SearchLimitsTest,
                              public ::testing::WithParamInterface<sOperationCase> {};

TEST_P(SearchLimitsOperation, MovesTheAttributesInOrder) {
  const sOperationCase& c = GetParam();
  Preset(c.low, c.high, c.value);
  c.operation();
  ExpectAttributes(low, c.lowAfter);
  ExpectAttributes(high, c.highAfter);
  ExpectAttributes(value, c.valueAfter);
  EXPECT_EQ(c.writes, writes);
}

void RangeOneToTwo() { SetSearchRangeLimits(1.0, 2.0); }

// In HighBelowLowPullsLowAndValueDown high is 1.2 and low 1.5: low is written down to 1.2, the
// value's limits both become 1.2, and the value 1.4 is clamped to 1.2. Writes that would store an
// equal number are missing from the lists: with a value minimum already at 1.0, the second case
// expects just Maximum (9.0 to 2.0) and Value (7.0 to 2.0).
INSTANTIATE_TEST_SUITE_P(
    Cases, SearchLimitsOperation,
    ::testing::Values(
        // The range resets low's and high's limits, defaults and values and
        // clamps the value (its default stays).
        sOperationCase{"RangeResetsLowAndHighAndClampsTheValue",
                       {0.3, 0.1, 5.0, 0.1},
                       {4.0, 0.1, 5.0, 5.0},
                       {0.5, 0.3, 4.0, 0.5},
                       &RangeOneToTwo,
                       {1.0, 1.0, 2.0, 1.0},
                       {2.0, 1.0, 2.0, 2.0},
                       {1.0, 1.0, 2.0, 0.5},
                       {{"low", Minimum},
                        {"low", Maximum},
                        {"low", Default},
                        {"low", Value},
                        {"high", Minimum},
                        {"high", Maximum},
                        {"high", Default},
                        {"high", Value},
                        {"value", Minimum},
                        {"value", Maximum},
                        {"value", Value}}},
        sOperationCase{"RangeClampsAValueAboveTheRangeToItsTop",
                       {1.0, 1.0, 2.0, 1.0},
                       {2.0, 1.0, 2.0, 2.0},
                       {7.0, 1.0, 9.0, 0.0},
                       &RangeOneToTwo,
                       {1.0, 1.0, 2.0, 1.0},
                       {2.0, 1.0, 2.0, 2.0},
                       {2.0, 1.0, 2.0, 0.0},
                       {{"value", Maximum}, {"value", Value}}},
        sOperationCase{"HighBelowLowPullsLowAndValueDown",
                       {1.5, 0.1, 5.0, 0.1},
                       {1.2, 0.1, 5.0, 5.0},
                       {1.4, 1.5, 2.0, 0.0},
                       &SetSearchHighLimit,
                       {1.2, 0.1, 5.0, 0.1},
                       {1.2, 0.1, 5.0, 5.0},
                       {1.2, 1.2, 1.2, 0.0},
                       {{"low", Value}, {"value", Minimum}, {"value", Maximum}, {"value", Value}}},
        sOperationCase{"LowAboveHighPushesHighAndValueUp",
                       {1.8, 0.1, 5.0, 0.1},
                       {1.6, 0.1, 5.0, 5.0},
                       {1.7, 1.0, 1.6, 0.0},
                       &SetSearchLowLimit,
                       {1.8, 0.1, 5.0, 0.1},
                       {1.8, 0.1, 5.0, 5.0},
                       {1.8, 1.8, 1.8, 0.0},
                       {{"high", Value}, {"value", Minimum}, {"value", Maximum}, {"value", Value}}},
        sOperationCase{"OnlyTheValueLimitsMoveWhenTheyAreStale",
                       {1.0, 0.1, 5.0, 0.1},
                       {2.0, 0.1, 5.0, 5.0},
                       {1.5, 0.5, 3.0, 0.0},
                       &SetSearchLowLimit,
                       {1.0, 0.1, 5.0, 0.1},
                       {2.0, 0.1, 5.0, 5.0},
                       {1.5, 1.0, 2.0, 0.0},
                       {{"value", Minimum}, {"value", Maximum}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(SearchLimitsTest, NothingToMoveNotifiesNobody) {
  Preset({1.0, 0.1, 5.0, 0.1}, {2.0, 0.1, 5.0, 5.0}, {1.5, 1.0, 2.0, 0.0});
  SetSearchHighLimit();
  SetSearchLowLimit();
  SetSearchRangeLimits(1.0, 2.0);  // only low/high limits and defaults move
  // Low's value is already 1.0, high's already 2.0, and the value node already has the limits 1.0
  // and 2.0, so no Value write and no write to the value node is expected.
  EXPECT_EQ((std::vector<sWrite>{{"low", Minimum},
                                 {"low", Maximum},
                                 {"low", Default},
                                 {"high", Minimum},
                                 {"high", Maximum},
                                 {"high", Default}}),
            writes);
  writes.clear();
  // The same range a second time finds its numbers already stored, so even the limits and defaults
  // stay silent.
  SetSearchRangeLimits(1.0, 2.0);
  SetSearchHighLimit();
  EXPECT_TRUE(writes.empty());
}

TEST_F(SearchLimitsTest, NaNValueComparesFalseAndIsKept) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Preset({1.0, 0.1, 5.0, 0.1}, {2.0, 0.1, 5.0, 5.0}, {nan, 1.0, 2.0, 0.0});
  SetSearchHighLimit();
  // NaN is neither below the minimum nor above the maximum, so clamping by comparison leaves it
  // alone. The test needs isnan because an equality check would fail.
  EXPECT_TRUE(std::isnan(value->GetFloat64Attribute(Value)));
}

// Without all three search handles the operations must not touch the tree:
// the search nodes exist (a settings file is loaded) but are not bound, or
// only some of them are.
struct sUnboundCase {
  const char* label;
  bool low, high, value;  // which handles are bound
};

class SearchLimitsUnbound : public ::testing::TestWithParam<sUnboundCase> {};

TEST_P(SearchLimitsUnbound, LeaveTheTreeUnchanged) {
  nvtest::ScopedVocabularyTree tree;  // installed as the root, no handle bound
  CParameterNode* nodes[] = {tree.Node("measure_parms/search/low"),
                             tree.Node("measure_parms/search/high"),
                             tree.Node("measure_parms/search/value")};
  // The presets are out of step on purpose: low 1.5 lies above high 1.2, and the value 0.7 lies
  // outside both. An operation that ran in spite of a missing handle would therefore have
  // something to change.
  const sAttributes preset[] = {{1.5, 0.1, 5.0, 0.1}, {1.2, 0.1, 5.0, 5.0}, {0.7, 0.3, 4.0, 0.5}};
  for (int i = 0; i < 3; ++i) {
    Set(nodes[i], preset[i]);
    nodes[i]->Subscribe(&RecordWrite, nullptr);
  }
  if (GetParam().low) MeasureParmsSearchLowNode = nodes[0];
  if (GetParam().high) MeasureParmsSearchHighNode = nodes[1];
  if (GetParam().value) MeasureParmsSearchValueNode = nodes[2];
  std::vector<sWrite> writes;
  g_writes = &writes;
  SetSearchRangeLimits(2.0, 3.0);
  SetSearchHighLimit();
  SetSearchLowLimit();
  // Recording ends before the local vector and then the tree go out of scope, since the tree's
  // destruction notifies as well.
  g_writes = nullptr;
  EXPECT_EQ(std::vector<sWrite>{}, writes);
  for (int i = 0; i < 3; ++i) ExpectAttributes(nodes[i], preset[i]);
}

// The two partial cases catch an operation that tests some of the handles but goes on to use the
// others.
INSTANTIATE_TEST_SUITE_P(Handles, SearchLimitsUnbound,
                         ::testing::Values(sUnboundCase{"None", false, false, false},
                                           sUnboundCase{"LowAndHighOnly", true, true, false},
                                           sUnboundCase{"ValueOnly", false, false, true}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
