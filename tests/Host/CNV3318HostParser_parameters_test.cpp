// CNV3318HostParser_parameters_test.cpp - the typed parameter helpers: the
// Float64 range check with its scaled tolerance, the argument readers, the
// setting dependencies and the node writers, on the factory tree.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

#include "Host/CNV3318HostParser.h"
#include "ParamNames.h"
#include "ScopedFactoryTree.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/Units.h"

namespace NV3318::test {
namespace {

// ---- range check with tolerance ------------------------------------------

struct sRangeCase {
  double value;
  double minimum;
  double maximum;
  bool accepted;
};

// The stream shows six digits by default, so 1 - 1e-15 is printed as 1; go by the index of the
// case when one near a limit fails.
void PrintTo(const sRangeCase& c, std::ostream* os) {
  *os << c.value << " in [" << c.minimum << ", " << c.maximum << "]";
}

class RangeTolerance : public ::testing::TestWithParam<sRangeCase> {};

TEST_P(RangeTolerance, ScalesWithTheCrossedLimit) {
  const sRangeCase& c = GetParam();
  EXPECT_EQ(CNV3318HostParser::IsInRangeWithTolerance(c.value, c.minimum, c.maximum), c.accepted);
}

// The tolerance is 1e-14 times the largest power of two not above the absolute value of the
// crossed limit; a limit of 0 counts as 1. For the maximum 10 that is 8 * 1e-14 = 8e-14, so 10 +
// 7e-14 passes and 10 + 1e-13 does not. For 1e-3 the scale 2^-10 gives about 9.8e-18, between the
// two offsets 4e-18 and 1e-17. All but the last two cases come in such pairs, one within the
// tolerance and one beyond it.
INSTANTIATE_TEST_SUITE_P(
    Limits, RangeTolerance,
    ::testing::Values(
        // a minimum in [1, 2): the tolerance is 1e-14
        sRangeCase{1.0 - 1e-15, 1.0, 10.0, true}, sRangeCase{1.0 - 1e-13, 1.0, 10.0, false},
        sRangeCase{1.5 - 0.9e-14, 1.5, 10.0, true}, sRangeCase{1.5 - 2e-14, 1.5, 10.0, false},
        // a minimum of 0: the scale is 1
        sRangeCase{-1e-15, 0.0, 1.0, true}, sRangeCase{-1e-13, 0.0, 1.0, false},
        // a minimum of 100: scale 64, tolerance 6.4e-13
        sRangeCase{100.0 - 5e-13, 100.0, 1e6, true}, sRangeCase{100.0 - 1e-12, 100.0, 1e6, false},
        // a maximum of 10: scale 8
        sRangeCase{10.0 + 7e-14, 1.0, 10.0, true}, sRangeCase{10.0 + 1e-13, 1.0, 10.0, false},
        // a small maximum: scale 2^-10 for 1e-3
        sRangeCase{1e-3 + 4e-18, 0.0, 1e-3, true}, sRangeCase{1e-3 + 1e-17, 0.0, 1e-3, false},
        // a negative minimum: scale 2 for -3
        sRangeCase{-3.0 - 1.5e-14, -3.0, 0.0, true}, sRangeCase{-3.0 - 3e-14, -3.0, 0.0, false},
        // only the crossed limit counts; NaN is never in range
        sRangeCase{5.0, 1.0, 10.0, true},
        sRangeCase{std::numeric_limits<double>::quiet_NaN(), 0.0, 1.0, false}),
    nvtest::ByIndexAndPrintout{});

// ---- argument readers -----------------------------------------------------

// The factory tree with every handle bound.
class TreeTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, which would otherwise use unbound
  // node handles. Each test loads its own tree, so values changed by one do not carry over to the
  // next.
  void SetUp() override { ASSERT_TRUE(m_tree.Loaded()); }
  ScopedFactoryTree m_tree;
};

class Readers : public TreeTest {
 protected:
  // Hands out the same object each time, emptied. The names u, v, w and x in one test are thus
  // references to one unit: the next call wipes the status, so it has to be checked before.
  sParsedCommand& Unit() {
    m_unit.Reset();
    return m_unit;
  }
  // Has to stand before m_unit, which is constructed from it; members are built in the order of
  // their declaration.
  std::string m_response;
  sParsedCommand m_unit{m_response};
};

// Integers pass as they are, reals are rounded to the nearest integer, and keywords and a missing
// argument are looked up in the node. A value out of range is still returned, so a caller has to
// look at the status and not at the result.
TEST_F(Readers, Int32TakesIntegersLimitsAndRoundedReals) {
  CParameterNode* points = MeasureParmsMeasurementPointsNode;  // 64..4096, default 1024
  sParsedCommand& u = Unit();
  u.SetNumber(0, 100, 0);
  EXPECT_EQ(CNV3318HostParser::GetInt32Argument(u, 0, points), 100);
  EXPECT_EQ(u.status, 0);

  u.SetNumberPair(0, 100.5, 0);
  EXPECT_EQ(CNV3318HostParser::GetInt32Argument(u, 0, points), 101);
  u.SetNumberPair(0, 99.4, 0);
  EXPECT_EQ(CNV3318HostParser::GetInt32Argument(u, 0, points), 99);
  EXPECT_EQ(u.status, 0);

  u.SetNumberPair(0, 1e12, 0);  // no 32-bit integer holds it
  CNV3318HostParser::GetInt32Argument(u, 0, points);
  EXPECT_EQ(u.status, kUnitDataOutOfRange);

  sParsedCommand& v = Unit();
  v.slotKind[0] = kSlotKeyword;
  v.slotString[0] = "MAXimum";
  EXPECT_EQ(CNV3318HostParser::GetInt32Argument(v, 0, points), 4096);
  // Without an argument this reader takes the Default attribute, 1024; the Float64 reader further
  // down takes the current value instead.
  v.slotKind[0] = kSlotNone;
  EXPECT_EQ(CNV3318HostParser::GetInt32Argument(v, 0, points), 1024);
  EXPECT_EQ(v.status, 0);
  v.SetNumber(0, 63, 0);
  EXPECT_EQ(CNV3318HostParser::GetInt32Argument(v, 0, points), 63) << "returned all the same";
  EXPECT_EQ(v.status, kUnitDataOutOfRange);

  sParsedCommand& w = Unit();
  w.slotKind[0] = kSlotKeyword;
  w.slotString[0] = "INFinity";
  CNV3318HostParser::GetInt32Argument(w, 0, points);
  EXPECT_EQ(w.status, kUnitFirmware);
  sParsedCommand& x = Unit();
  CNV3318HostParser::GetInt32Argument(x, 0, nullptr);  // the default of no node
  EXPECT_EQ(x.status, kUnitFirmware);
}

TEST_F(Readers, BooleanTakesBytesAndTheDefault) {
  CParameterNode* reject = MeasureParmsMeasurementRejectNode;  // default false
  // The factory default is false, which is also what a failed read returns below; true makes the
  // two distinguishable.
  ASSERT_EQ(0, reject->SetAttribute(Default, true));
  sParsedCommand& u = Unit();
  EXPECT_TRUE(CNV3318HostParser::GetBooleanArgument(u, 0, reject)) << "no argument: the default";
  u.SetByte(0, 0);
  EXPECT_FALSE(CNV3318HostParser::GetBooleanArgument(u, 0, reject));
  u.slotKind[0] = kSlotKeyword;
  u.slotString[0] = "DEFault";
  EXPECT_TRUE(CNV3318HostParser::GetBooleanArgument(u, 0, reject));
  EXPECT_EQ(u.status, 0);
  u.SetNumber(0, 1, 0);  // a number that did not go through the boolean parser
  EXPECT_FALSE(CNV3318HostParser::GetBooleanArgument(u, 0, reject));
  EXPECT_EQ(u.status, kUnitFirmware);
}

TEST_F(Readers, Float64WithoutArgumentTakesTheValueAndKeywordsTheLimits) {
  CParameterNode* level = MeasureParmsSearchLevelNode;  // value 0.5 in [0, 5]
  sParsedCommand& u = Unit();
  EXPECT_EQ(CNV3318HostParser::GetFloat64Argument(u, 0, level, true), 0.5);
  u.slotKind[0] = kSlotKeyword;
  u.slotString[0] = "MAXimum";
  EXPECT_EQ(CNV3318HostParser::GetFloat64Argument(u, 0, level, true), 5.0);
  EXPECT_EQ(u.status, 0);
  u.slotString[0] = "INFinity";
  EXPECT_EQ(CNV3318HostParser::GetFloat64Argument(u, 0, level, true), 0.0);
  EXPECT_EQ(u.status, kUnitFirmware);

  sParsedCommand& v = Unit();
  // 6.0 is above the maximum of 5. Both calls return it, and only the last argument decides
  // whether the status reports it. The unchecked call comes first, while the status is still 0.
  v.SetNumberPair(0, 6.0, 0);
  EXPECT_EQ(CNV3318HostParser::GetFloat64Argument(v, 0, level, false), 6.0);
  EXPECT_EQ(v.status, 0) << "no range check asked";
  EXPECT_EQ(CNV3318HostParser::GetFloat64Argument(v, 0, level, true), 6.0);
  EXPECT_EQ(v.status, kUnitDataOutOfRange);
}

// The first unit index is the one selected for bare numbers, the second the unit of the result. A
// flux density with a suffix arrives with its quantity set and already in tesla, so the selected
// unit is not applied to it. The range check works on the converted value.
TEST_F(Readers, ConvertedFloat64TakesTheSuffixOrTheSelectedUnit) {
  CParameterNode* value = MeasureParmsSearchValueNode;  // tesla, [0.04, 14]
  const int tesla = GetUnitIndex("T");
  sParsedCommand& u = Unit();
  u.SetNumberPair(0, 0.002, kQuantityFluxDensity);  // 20 GAUSS arrives as 0.002 (tesla)
  EXPECT_DOUBLE_EQ(
      CNV3318HostParser::GetFloat64ArgumentConverted(u, 0, value, GetUnitIndex("GAUSs"), tesla),
      0.002);
  EXPECT_EQ(u.status, kUnitDataOutOfRange) << "0.002 T is below 0.04 T";

  sParsedCommand& v = Unit();
  v.SetNumber(0, 1000, kQuantityNone);  // bare: in the selected unit
  EXPECT_DOUBLE_EQ(
      CNV3318HostParser::GetFloat64ArgumentConverted(v, 0, value, GetUnitIndex("GAUSs"), tesla),
      0.1);
  EXPECT_EQ(v.status, 0);

  sParsedCommand& w = Unit();
  w.slotKind[0] = kSlotKeyword;  // a keyword is in the node's own unit
  w.slotString[0] = "MAXimum";
  EXPECT_EQ(
      CNV3318HostParser::GetFloat64ArgumentConverted(w, 0, value, GetUnitIndex("GAUSs"), tesla),
      14.0);

  sParsedCommand& x = Unit();
  // A frequency becomes a field only through the factor of a probe; its absence has a status of
  // its own, apart from the other conversion failures.
  x.SetNumber(0, 85000000, kQuantityFrequency);  // no probe for the frequency unit
  CNV3318HostParser::GetFloat64ArgumentConverted(x, 0, value, tesla, tesla);
  EXPECT_EQ(x.status, kUnitNoProbe);

  // Any other conversion failure: into ppm with a zero ppm reference.
  ASSERT_EQ(0, UnitsParmsPpmRefNode->SetAttribute(Value, 0.0));
  // A ppm value is relative to the reference, so a reference of 0 leaves nothing to divide by.
  // This is how the test reaches the general failure status, as opposed to kUnitNoProbe above.
  sParsedCommand& y = Unit();
  y.SetNumber(0, 1, kQuantityFluxDensity);
  CNV3318HostParser::GetFloat64ArgumentConverted(y, 0, value, tesla, GetUnitIndex("PPM"));
  EXPECT_EQ(y.status, kUnitWrongUnits);
}

// A keyword outside the choices is returned but marked, as with the numeric readers. DEFault is
// replaced by the node's default only when it comes as a keyword; given as a text it remains the
// word itself.
TEST_F(Readers, StringChecksTheNodesChoices) {
  CParameterNode* type = MeasureParmsAveragingSignalTypeNode;  // choices "EXPonential|REPeat"
  sParsedCommand& u = Unit();
  u.slotKind[0] = kSlotKeyword;
  u.slotString[0] = "MOVing";
  EXPECT_EQ(CNV3318HostParser::GetStringArgument(u, 0, type), "MOVing");
  EXPECT_EQ(u.status, kUnitDataOutOfRange);

  sParsedCommand& v = Unit();
  v.slotKind[0] = kSlotKeyword;
  v.slotString[0] = "DEFault";
  EXPECT_EQ(CNV3318HostParser::GetStringArgument(v, 0, TriggerParmsTriggerInSourceNode),
            "IMMediate");
  v.SetString(0, "DEFault");  // a text is taken as written
  EXPECT_EQ(CNV3318HostParser::GetStringArgument(v, 0, CommParmsEthernetIdNode), "DEFault");
  // A text needs no lookup, so even a missing node is accepted here, whereas the integer reader
  // has to report one when it needs the default.
  EXPECT_EQ(CNV3318HostParser::GetStringArgument(v, 0, nullptr), "DEFault");
  EXPECT_EQ(v.status, 0);
}

// ---- setting dependencies ---------------------------------------------------

struct sDependencyCase {
  const char* name;
  // The address of the handle, not the handle: the table of cases is built before the fixture
  // loads a tree, and the pointer is read only inside the test, once the handles are bound.
  CParameterNode** node;
  CParameterNode** mode;  // the node the rule reads
  // Only a bool or a string is written to the mode node by the test; a case with another type
  // would leave the factory value in place.
  NodeValue modeValue;
  NodeValue newValue;
  // 0 allows the setting, 1 refuses it because the mode node rules it out, 3 is the conflict
  // between the external trigger input and the trigger output.
  int expected;
};

// TreeTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class Dependencies : public TreeTest, public ::testing::WithParamInterface<sDependencyCase> {};

TEST_P(Dependencies, FollowTheModeNodes) {
  const sDependencyCase& c = GetParam();
  CParameterNode* mode = *c.mode;
  if (const bool* b = std::get_if<bool>(&c.modeValue)) {
    ASSERT_EQ(0, mode->SetAttribute(Value, *b));
  }
  if (const std::string* s = std::get_if<std::string>(&c.modeValue)) {
    ASSERT_EQ(0, mode->SetAttribute(Value, *s));
  }
  std::string response;
  sParsedCommand unit(response);
  // Needs the mode node set first, since the rule reads it from the tree. The new value is passed
  // along, as some rules depend on it as well.
  EXPECT_EQ(CNV3318HostParser::CheckSettingDependencies(unit, *c.node, c.newValue), c.expected);
}

using S = std::string;
// With the search mode CUSTom the step is allowed and the value refused; with MANual it is the
// other way round. For the trigger output the new value counts too: with the source EXTernal,
// switching it on gives 3 and switching it off 0. That rule holds from both sides, so choosing
// EXTernal while the output is on gives 3 as well, but BUS is allowed. The S wrapper matters, as a
// bare literal is a pointer, which can convert to bool.
INSTANTIATE_TEST_SUITE_P(
    Rules, Dependencies,
    ::testing::Values(
        sDependencyCase{"FstepCustom", &MeasureParmsSearchFstepNode, &MeasureParmsSearchModeNode,
                        S("CUSTom"), 1.0, 0},
        sDependencyCase{"FstepManual", &MeasureParmsSearchFstepNode, &MeasureParmsSearchModeNode,
                        S("MANual"), 1.0, 1},
        sDependencyCase{"ValueManual", &MeasureParmsSearchValueNode, &MeasureParmsSearchModeNode,
                        S("MANual"), 1.0, 0},
        sDependencyCase{"ValueCustom", &MeasureParmsSearchValueNode, &MeasureParmsSearchModeNode,
                        S("CUSTom"), 1.0, 1},
        sDependencyCase{"LevelAuto", &MeasureParmsSearchLevelNode, &MeasureParmsSearchModeNode,
                        S("AUTO"), 1.0, 1},
        sDependencyCase{"LevelCustom", &MeasureParmsSearchLevelNode, &MeasureParmsSearchModeNode,
                        S("CUSTom"), 1.0, 0},
        sDependencyCase{"TuningAuto", &MeasureParmsProbeTuningNode,
                        &MeasureParmsProbeMatchingTuningModeNode, S("AUTO"), 1.0, 1},
        sDependencyCase{"MatchingManual", &MeasureParmsProbeMatchingNode,
                        &MeasureParmsProbeMatchingTuningModeNode, S("MANual"), 1.0, 0},
        sDependencyCase{"SignalCountOff", &MeasureParmsAveragingSignalCountNode,
                        &MeasureParmsAveragingSignalActiveNode, false, int32_t{3}, 1},
        sDependencyCase{"SignalTypeOn", &MeasureParmsAveragingSignalTypeNode,
                        &MeasureParmsAveragingSignalActiveNode, true, S("REPeat"), 0},
        sDependencyCase{"MeasurementCountOff", &MeasureParmsAveragingMeasurementCountNode,
                        &MeasureParmsAveragingMeasurementActiveNode, false, int32_t{3}, 1},
        sDependencyCase{"MeasurementTypeOn", &MeasureParmsAveragingMeasurementTypeNode,
                        &MeasureParmsAveragingMeasurementActiveNode, true, S("MOVing"), 0},
        sDependencyCase{"SampleRateAuto", &MeasureParmsSampleRateNode, &MeasureParmsSampleModeNode,
                        S("AUTO"), 1.0, 1},
        sDependencyCase{"SampleOffsetManual", &MeasureParmsSampleOffsetNode,
                        &MeasureParmsSampleModeNode, S("MANual"), 1.0, 0},
        sDependencyCase{"PulseWidthAuto", &MeasureParmsPulseWidthNode, &MeasureParmsPulseModeNode,
                        S("AUTO"), 1.0, 1},
        sDependencyCase{"PulsePeriodManual", &MeasureParmsPulsePeriodNode,
                        &MeasureParmsPulseModeNode, S("MANual"), 1.0, 0},
        sDependencyCase{"RejectAuto", &MeasureParmsMeasurementRejectNode,
                        &MeasureParmsMeasurementModeNode, S("AUTO"), true, 1},
        sDependencyCase{"TrackingMinManual", &MeasureParmsTrackingMinFreqNode,
                        &MeasureParmsMeasurementModeNode, S("MANual"), 1.0, 0},
        sDependencyCase{"TrackingHysteresisAuto", &MeasureParmsTrackingHysteresisNode,
                        &MeasureParmsMeasurementModeNode, S("AUTO"), int32_t{1}, 1},
        sDependencyCase{"TimerWithTimer", &TriggerParmsTriggerInTimerNode,
                        &TriggerParmsTriggerInSourceNode, S("TIMer"), 1.0, 0},
        sDependencyCase{"TimerWithBus", &TriggerParmsTriggerInTimerNode,
                        &TriggerParmsTriggerInSourceNode, S("BUS"), 1.0, 1},
        sDependencyCase{"OutputOnExternal", &TriggerParmsTriggerOutStateNode,
                        &TriggerParmsTriggerInSourceNode, S("EXTernal"), true, 3},
        sDependencyCase{"OutputOffExternal", &TriggerParmsTriggerOutStateNode,
                        &TriggerParmsTriggerInSourceNode, S("EXTernal"), false, 0},
        sDependencyCase{"OutputOnBus", &TriggerParmsTriggerOutStateNode,
                        &TriggerParmsTriggerInSourceNode, S("BUS"), true, 0},
        sDependencyCase{"SlopeExternal", &TriggerParmsTriggerInSlopeNode,
                        &TriggerParmsTriggerInSourceNode, S("EXTernal"), S("NEGative"), 0},
        sDependencyCase{"SlopeImmediate", &TriggerParmsTriggerInSlopeNode,
                        &TriggerParmsTriggerInSourceNode, S("IMMediate"), S("NEGative"), 1},
        sDependencyCase{"ExternalWithOutputOn", &TriggerParmsTriggerInSourceNode,
                        &TriggerParmsTriggerOutStateNode, true, S("EXTernal"), 3},
        sDependencyCase{"BusWithOutputOn", &TriggerParmsTriggerInSourceNode,
                        &TriggerParmsTriggerOutStateNode, true, S("BUS"), 0},
        sDependencyCase{"ExternalWithOutputOff", &TriggerParmsTriggerInSourceNode,
                        &TriggerParmsTriggerOutStateNode, false, S("EXTernal"), 0},
        sDependencyCase{"OutLevelOff", &TriggerParmsTriggerOutLevelNode,
                        &TriggerParmsTriggerOutStateNode, false, 1.0, 1},
        sDependencyCase{"OutDelayOn", &TriggerParmsTriggerOutDelayNode,
                        &TriggerParmsTriggerOutStateNode, true, 0.1, 0},
        sDependencyCase{"OutShapeOff", &TriggerParmsTriggerOutShapeNode,
                        &TriggerParmsTriggerOutStateNode, false, S("DC"), 1},
        sDependencyCase{"NoRule", &UnitsParmsSelectedNode, &TriggerParmsTriggerOutStateNode, false,
                        S("MT"), 0}),
    [](const ::testing::TestParamInfo<sDependencyCase>& info) { return info.param.name; });

// ---- node writers -------------------------------------------------------------

struct sNotification {
  CParameterNode* node;
  int32_t event;
};

// Has the signature Subscribe expects; context must point to the vector that collects the
// notifications and has to live as long as the subscription.
void Record(CParameterNode* node, int32_t event, void* context) {
  static_cast<std::vector<sNotification>*>(context)->push_back({node, event});
}

class Writers : public Readers {};

TEST_F(Writers, WriteNotifiesOnlyOnAChange) {
  // The subscriber outlives the tree (its deletion notifies it too).
  static std::vector<sNotification> seen;
  // Static storage keeps its content if the test is run again in the same process.
  seen.clear();
  CParameterNode* level = MeasureParmsSearchLevelNode;
  level->Subscribe(&Record, &seen);
  CNV3318HostParser::SetNodeFloat64(Unit(), level, Value, 0.5);  // the value it holds
  EXPECT_TRUE(seen.empty());
  CNV3318HostParser::SetNodeFloat64(Unit(), level, Value, 1.5);
  // Fatal, as the lines below read the first element; it also proves that one write gives one
  // notification.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].node, level);
  EXPECT_EQ(seen[0].event, Value);
}

TEST_F(Writers, RefusesOutOfRangeAndAfterAnEarlierError) {
  CParameterNode* level = MeasureParmsSearchLevelNode;  // [0, 5]
  sParsedCommand& u = Unit();
  CNV3318HostParser::SetNodeFloat64(u, level, Value, 5.5);
  EXPECT_EQ(u.status, kUnitDataOutOfRange);
  EXPECT_EQ(level->GetFloat64Attribute(Value), 0.5);

  sParsedCommand& v = Unit();
  // The 1.0 written below is within the range, so only the status set here can stop the write;
  // that status must also survive unchanged.
  v.SetStatus(kUnitNoProbe);
  CNV3318HostParser::SetNodeFloat64(v, level, Value, 1.0);
  EXPECT_EQ(level->GetFloat64Attribute(Value), 0.5) << "an earlier error of the unit";
  EXPECT_EQ(v.status, kUnitNoProbe);

  sParsedCommand& w = Unit();
  CNV3318HostParser::SetNodeInt32(w, MeasureParmsMeasurementPointsNode, Value, 5000);
  EXPECT_EQ(w.status, kUnitDataOutOfRange);

  sParsedCommand& x = Unit();
  // The writer reports a firmware error where GetStringArgument reports data out of range for a
  // text outside the choices; the node keeps PULSe.
  CNV3318HostParser::SetNodeString(x, TriggerParmsTriggerOutShapeNode, Value, "SINE");
  EXPECT_EQ(x.status, kUnitFirmware) << "a text outside the choices";
  EXPECT_EQ(TriggerParmsTriggerOutShapeNode->GetStringAttribute(Value), "PULSe");
}

TEST_F(Writers, MissingNodeOrAttributeIsAFirmwareError) {
  sParsedCommand& u = Unit();
  CNV3318HostParser::SetNodeBoolean(u, nullptr, Value, true);
  EXPECT_EQ(u.status, kUnitFirmware);
  sParsedCommand& v = Unit();
  CNV3318HostParser::SetNodeBoolean(v, MeasureParmsMeasurementRejectNode, Minimum, true);
  EXPECT_EQ(v.status, kUnitFirmware);
  sParsedCommand& w = Unit();
  CNV3318HostParser::SetNodeInt32(w, MeasureParmsSearchLevelNode, Value, 1);  // a Float64 node
  EXPECT_EQ(w.status, kUnitFirmware);
  sParsedCommand& x = Unit();
  // Limits are written without the range check.
  CNV3318HostParser::SetNodeFloat64(x, MeasureParmsSearchLevelNode, Maximum, 50.0);
  EXPECT_EQ(x.status, 0);
  // 50 is ten times the old maximum of 5, and the write still goes through: a check against the
  // old limits would make it impossible to widen them.
  EXPECT_EQ(MeasureParmsSearchLevelNode->GetFloat64Attribute(Maximum), 50.0);
}

}  // namespace
}  // namespace NV3318::test
