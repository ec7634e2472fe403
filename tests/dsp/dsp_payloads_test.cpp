// Tests of the DSP request payloads against the parameter vocabulary: every
// field of every request at its byte offset, written from the protocol's
// tables; the keyword codes; the probe description of PW_PROBE_CONNECT with
// its offsets; and the refusals (no suitable probe, lists over 128, failed
// unit conversions).
//
// The buffer is filled with a sentinel before each build, so a field the
// builder fails to write shows up, and padding stays the interface's to set.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "CTestProbe.h"
#include "LogCapture.h"
#include "ParamNames.h"
#include "VocabularyTree.h"
#include "dsp/CNV3318DSP.h"
#include "dsp/DSPMessage.h"
#include "dsp/DSPRequestPayloads.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/Units.h"
#include "parameters/eError.h"

namespace {

using namespace NV3318;
using dsptest::CTestProbe;

// Fills the buffer before each build, so a field that must be 0 can be told apart from one that
// was left unwritten.
constexpr uint32_t kSentinel = 0xEEEEEEEEu;
// Slightly off the probe's ratio on purpose of the check: 1.5 T gives 63866217 Hz with this ratio
// and 63866218.38 Hz with the probe's, so a conversion that took the wrong one misses the expected
// double.
constexpr double kNominal = 42577478.0;  // Hz/T
// Must equal what CTestProbe reports by default; the tests compare against it without setting it
// on the probe.
constexpr double kProbeRatio = 42.57747892e6;

// The outcome of one build. The unit starts at 0xFFFF so that an index of 0, as an unknown unit
// gives, is seen to have been written.
struct sBuilt {
  uint32_t result = 0;
  uint32_t variable = 0;
  uint32_t unit = 0xFFFF;
  std::vector<uint32_t> words;

  // Offsets count from the start of the message, as in the protocol's tables, and must be
  // multiples of 4: byte 16 is words[4].
  uint32_t At(uint32_t byte) const { return words[byte / 4]; }
  // Joins two consecutive words, so the field after a double at byte 16 starts at byte 24.
  double DoubleAt(uint32_t byte) const { return DSPGetDouble(&words[byte / 4]); }
};

// Base of the other fixtures here. The bound node handles and the selected probe are shared beyond
// the fixture object, so SetUp binds the handles afresh and TearDown withdraws the probe.
class Payloads : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the two lines below, which go through the bound handles. If it fails, the
    // assertion ends SetUp and gtest skips the test body.
    ASSERT_EQ(0, BindParameterNodes());
    UnitConversionNominalPGyroRatioNode->SetFloat64Attribute(Value, kNominal);
    // The reference field in tesla against which the PPM case of MeasurementUnit works out its
    // factor.
    UnitsParmsPpmRefNode->SetFloat64Attribute(Value, 1.5);
  }
  // Without this a later test could find the probe of an earlier one;
  // FailedConversionSendsTheValueItLeft depends on none being selected.
  void TearDown() override { PublishSelectedProbe(nullptr); }

  // Runs the builder alone, on a fresh buffer per call. The total length is not worked out here;
  // tests that need it pass the words on to DSPFinishRequest.
  sBuilt Build(uint32_t id, const sDSPRequestParameters& parameters = {}) {
    sBuilt b;
    // The full buffer size, not the size of the request, because
    // LargestDescriptionFitsTheRequestBuffer writes some 176 KB into it.
    b.words.assign(kDSPBufferWords, kSentinel);
    b.words[0] = id;
    b.result = DSPBuildRequestPayload(id, parameters, b.words.data(), &b.variable, &b.unit);
    return b;
  }

  CParameterNode* Node(const std::string& path) { return tree.Node(path); }
  void SetText(const std::string& path, const char* text, int attribute = Value) {
    // The std::string is made explicitly because a bare const char* converts to bool ahead of
    // std::string in overload resolution. A failed assertion leaves this helper but not the
    // calling test.
    ASSERT_EQ(0, Node(path)->SetAttribute(attribute, std::string(text))) << path;
  }
  // Lets the tables keep all numbers as double: the node's own type picks the SetAttribute
  // overload, and a node that is not numeric fails the test instead of being set wrongly.
  void SetNumber(const std::string& path, double value, int attribute = Value) {
    CParameterNode* node = Node(path);
    switch (node->GetType()) {
      case Float64:
        ASSERT_EQ(0, node->SetAttribute(attribute, value)) << path;
        break;
      case Int32:
        // The cast keeps the sign, so -3 for the measurement hysteresis is expected on the wire as
        // 0xFFFFFFFD.
        ASSERT_EQ(0, node->SetAttribute(attribute, static_cast<int32_t>(value))) << path;
        break;
      case Boolean:
        ASSERT_EQ(0, node->SetAttribute(attribute, value != 0.0)) << path;
        break;
      default:
        FAIL() << path << " is not numeric";
    }
  }
  // Publishes the address, so the probe has to stay alive for the builds that follow.
  void SelectProbe(CTestProbe& probe) { ASSERT_EQ(0, PublishSelectedProbe(&probe)); }

  // A member, so it exists before SetUp binds the nodes and outlasts TearDown; gtest makes a new
  // fixture, and with it a new tree, for each test.
  nvtest::ScopedVocabularyTree tree;
};

// One field of a request: its byte offset, the node and the value set there,
// and the word expected on the wire.
struct sField {
  uint32_t byte;
  const char* path;
  // Ignored when text is set; the tables put 0 there.
  double number;      // numeric nodes
  const char* text;   // String nodes (nullptr: numeric)
  uint32_t expected;  // the word at `byte`
};

// Narrows to float first, so the expected word carries the same rounding as a single-precision
// field; 0.1, for one, has no exact float.
uint32_t F(double value) { return DSPFloatWord(static_cast<float>(value)); }

// ---------------------------------------------------- PW_MEASURE_PARMS --

const sField kMeasureParameters[] = {
    {16, "trigger_parms/trigger_in/source", 0, "EXTernal", 2},
    {20, "trigger_parms/trigger_in/slope", 0, "EITHer", 2},
    {24, "measure_parms/probe/matching_tuning_mode", 0, "AUTO", 1},
    {28, "measure_parms/probe/matching", 0.25, nullptr, F(0.25)},
    {32, "measure_parms/probe/tuning", 0.75, nullptr, F(0.75)},
    {36, "measure_parms/pulse/mode", 0, "MANual", 0},
    {40, "measure_parms/pulse/width", 3.5e-6, nullptr, F(3.5e-6)},
    {44, "measure_parms/pulse/period", 0.05, nullptr, F(0.05)},
    {48, "measure_parms/sample/mode", 0, "AUTO", 1},
    {52, "measure_parms/sample/length", 0.002, nullptr, F(0.002)},
    {56, "measure_parms/sample/rate", 1.25e6, nullptr, F(1.25e6)},
    {60, "measure_parms/sample/offset", -0.5, nullptr, F(-0.5)},
    {64, "measure_parms/averaging/signal/active", 1, nullptr, 1},
    {68, "measure_parms/averaging/signal/type", 0, "REPeat", 1},
    {72, "measure_parms/averaging/signal/count", 16, nullptr, 16},
    {76, "measure_parms/averaging/measurement/active", 0, nullptr, 0},
    {80, "measure_parms/averaging/measurement/type", 0, "MOVing", 2},
    {84, "measure_parms/averaging/measurement/count", 8, nullptr, 8},
    {88, "measure_parms/measurement/mode", 0, "AUTO", 1},
    {92, "measure_parms/measurement/level", 0.1, nullptr, F(0.1)},
    {96, "measure_parms/measurement/hysteresis", -3, nullptr, 0xFFFFFFFDu},
    {100, "measure_parms/measurement/reject", 1, nullptr, 1},
    {104, "measure_parms/measurement/bandwidth", 2500.0, nullptr, F(2500.0)},
    {108, "measure_parms/measurement/points", 64, nullptr, 64},
    {112, "measure_parms/tracking/min_freq", 1.0e6, nullptr, F(1.0e6)},
    {116, "measure_parms/tracking/max_freq", 2.0e6, nullptr, F(2.0e6)},
    {120, "measure_parms/tracking/hysteresis", 5, nullptr, 5},
};

// All nodes are set before the one build, so a value that lands at a neighbour's offset is caught,
// as long as the two words differ.
TEST_F(Payloads, MeasureParametersFieldByField) {
  for (const sField& f : kMeasureParameters) {
    if (f.text != nullptr) {
      SetText(f.path, f.text);
    } else {
      SetNumber(f.path, f.number);
    }
  }
  const sBuilt b = Build(PW_MEASURE_PARMS);
  ASSERT_EQ(0u, b.result);
  EXPECT_EQ(0u, b.variable);
  for (const sField& f : kMeasureParameters) {
    EXPECT_EQ(f.expected, b.At(f.byte)) << "byte " << f.byte << " " << f.path;
  }
  // The last field starts at byte 120 and takes one word, so 124 is the first byte past the
  // request.
  EXPECT_EQ(kSentinel, b.At(124)) << "nothing beyond the request";
}

// ------------------------------------------------------- keyword codes --

struct sKeywordCase {
  uint32_t request;
  uint32_t byte;
  const char* path;
  const char* text;
  // 0 stands both for a real keyword, such as IMMediate, and for a text that matches none.
  uint32_t code;
};
// gtest finds this by argument-dependent lookup and prints a case by its path and text rather than
// as raw bytes.
void PrintTo(const sKeywordCase& c, std::ostream* os) { *os << c.path << " \"" << c.text << "\""; }

class KeywordCodes : public Payloads, public ::testing::WithParamInterface<sKeywordCase> {};

// The match is on the whole text with its case: "bus" and "NEG" give 0 where "BUS" and "NEGative"
// give 1. An unknown keyword does not fail the build.
TEST_P(KeywordCodes, ExactKeywordGivesItsCodeAnythingElseZero) {
  const sKeywordCase& c = GetParam();
  SetText(c.path, c.text);
  const sBuilt b = Build(c.request);
  ASSERT_EQ(0u, b.result);
  // An expected 0 also proves that the word was written, since the buffer held the sentinel.
  EXPECT_EQ(c.code, b.At(c.byte));
}

// The codes belong to the field, not to the word: MOVing is 0 for signal averaging, yet
// kMeasureParameters expects 2 for measurement averaging. TIMer and BUS share code 1.
INSTANTIATE_TEST_SUITE_P(
    Tables, KeywordCodes,
    ::testing::Values(
        sKeywordCase{PW_MEASURE_PARMS, 16, "trigger_parms/trigger_in/source", "IMMediate", 0},
        sKeywordCase{PW_MEASURE_PARMS, 16, "trigger_parms/trigger_in/source", "TIMer", 1},
        sKeywordCase{PW_MEASURE_PARMS, 16, "trigger_parms/trigger_in/source", "BUS", 1},
        sKeywordCase{PW_MEASURE_PARMS, 16, "trigger_parms/trigger_in/source", "EXTernal", 2},
        sKeywordCase{PW_MEASURE_PARMS, 16, "trigger_parms/trigger_in/source", "bus", 0},
        sKeywordCase{PW_MEASURE_PARMS, 16, "trigger_parms/trigger_in/source", "", 0},
        sKeywordCase{PW_MEASURE_PARMS, 20, "trigger_parms/trigger_in/slope", "POSitive", 0},
        sKeywordCase{PW_MEASURE_PARMS, 20, "trigger_parms/trigger_in/slope", "NEGative", 1},
        sKeywordCase{PW_MEASURE_PARMS, 20, "trigger_parms/trigger_in/slope", "NEG", 0},
        sKeywordCase{PW_MEASURE_PARMS, 24, "measure_parms/probe/matching_tuning_mode", "auto", 0},
        sKeywordCase{PW_MEASURE_PARMS, 68, "measure_parms/averaging/signal/type", "EXPonential", 0},
        sKeywordCase{PW_MEASURE_PARMS, 68, "measure_parms/averaging/signal/type", "MOVing", 0},
        sKeywordCase{PW_MEASURE_PARMS, 80, "measure_parms/averaging/measurement/type", "REPeat", 1},
        sKeywordCase{PW_MEASURE_PARMS, 80, "measure_parms/averaging/measurement/type",
                     "EXPonential", 0},
        sKeywordCase{TRIGGER_OUT, 28, "trigger_parms/trigger_out/slope", "EITHer", 2},
        sKeywordCase{TRIGGER_OUT, 32, "trigger_parms/trigger_out/shape", "DC", 0},
        sKeywordCase{TRIGGER_OUT, 32, "trigger_parms/trigger_out/shape", "PULSe", 1},
        sKeywordCase{TRIGGER_OUT, 36, "trigger_parms/trigger_out/polarity", "NORMal", 0},
        sKeywordCase{TRIGGER_OUT, 36, "trigger_parms/trigger_out/polarity", "INVerted", 1},
        sKeywordCase{EXTERNAL_REFERENCE, 16, "ref_clock_parms/mode", "EXTernal", 1},
        sKeywordCase{EXTERNAL_REFERENCE, 16, "ref_clock_parms/mode", "INTernal", 0},
        sKeywordCase{EXTERNAL_REFERENCE, 16, "ref_clock_parms/mode", "EXTERNAL", 0}),
    nvtest::ByPrintout{});

// ---------------------------------------------- PW_DEFAULT_CONFIGURATION --

TEST_F(Payloads, DefaultConfigurationUsesTheDefaults) {
  // The third character gives the letter's place in the alphabet, B being 2, and the fourth gives
  // its digit, 3.
  SetText("system/versions/hardware", "HWB3");
  // Values differ from the defaults: only the defaults may be sent.
  const sField defaults[] = {
      {24, "measure_parms/sample/rate", 250000.5, nullptr, F(250000.5)},
      {28, "measure_parms/measurement/reject", 1, nullptr, 1},
      {32, "measure_parms/measurement/bandwidth", 12.5, nullptr, F(12.5)},
      {36, "measure_parms/measurement/points", 17, nullptr, 17},
      {40, "measure_parms/tracking/hysteresis", 3, nullptr, 3},
      {44, "measure_parms/measurement/hysteresis", 4, nullptr, 4},
  };
  for (const sField& f : defaults) {
    SetNumber(f.path, f.number, Default);
    // Makes the current value differ from the default: 17 becomes 35 and 12.5 becomes 26. A 1
    // becomes 0 because the Boolean reject would still be true at 3.
    SetNumber(f.path, f.number == 1 ? 0 : f.number * 2 + 1);
  }
  const sBuilt b = Build(PW_DEFAULT_CONFIGURATION);
  ASSERT_EQ(0u, b.result);
  EXPECT_EQ(2u, b.At(16)) << "B";
  EXPECT_EQ(3u, b.At(20)) << "3";
  for (const sField& f : defaults) EXPECT_EQ(f.expected, b.At(f.byte)) << f.path;
}

struct sHardwareCase {
  const char* text;
  // Counts from 1 for A, so 0 means that there is no third character.
  uint32_t letter;
  // 0 for a missing character as well as for the digit 0: "HWC" and "HWA0" both give it.
  uint32_t digit;
};
void PrintTo(const sHardwareCase& c, std::ostream* os) { *os << "\"" << c.text << "\""; }

class HardwareVersion : public Payloads, public ::testing::WithParamInterface<sHardwareCase> {};

// A missing character gives 0 (the text is read no further than it goes).
TEST_P(HardwareVersion, ThirdAndFourthCharacter) {
  SetText("system/versions/hardware", GetParam().text);
  const sBuilt b = Build(PW_DEFAULT_CONFIGURATION);
  ASSERT_EQ(0u, b.result);
  EXPECT_EQ(GetParam().letter, b.At(16));
  EXPECT_EQ(GetParam().digit, b.At(20));
}

INSTANTIATE_TEST_SUITE_P(Texts, HardwareVersion,
                         ::testing::Values(sHardwareCase{"HWA0", 1, 0}, sHardwareCase{"HWB3", 2, 3},
                                           sHardwareCase{"HWC", 3, 0}, sHardwareCase{"HW", 0, 0},
                                           sHardwareCase{"", 0, 0}),
                         nvtest::ByPrintout{});

// ------------------------------------------------------------ search ----

TEST_F(Payloads, InitiateSearchCarriesTheParametersAndTheSearchSettings) {
  SetText("measure_parms/search/mode", "AUTO");
  SetNumber("measure_parms/search/fstep", 0.001);
  SetNumber("measure_parms/search/level", 0.3);
  // Bytes 16 to 28 come from this structure, while bytes 32 to 40 come from the search nodes set
  // above.
  sDSPRequestParameters p;
  p.searchLow = 1.5f;
  p.searchHigh = 2.5f;
  p.searchCentre = 2.0f;
  p.searchKind = 1;
  const sBuilt b = Build(INITIATE_SEARCH, p);
  ASSERT_EQ(0u, b.result);
  EXPECT_EQ(DSPFloatWord(1.5f), b.At(16));
  EXPECT_EQ(DSPFloatWord(2.5f), b.At(20));
  EXPECT_EQ(DSPFloatWord(2.0f), b.At(24));
  EXPECT_EQ(1u, b.At(28));
  EXPECT_EQ(1u, b.At(32));
  EXPECT_EQ(F(0.001), b.At(36));
  EXPECT_EQ(F(0.3), b.At(40));
  EXPECT_EQ(kSentinel, b.At(44)) << "padding";
}

TEST_F(Payloads, InitiateMeasurementSendsTheDoubleHighWordFirst) {
  sDSPRequestParameters p;
  // Equals 1995625 x 32, which needs few enough mantissa bits to leave the low word zero; a
  // swapped pair would put 0 at byte 16.
  p.measurementValue = 63.86e6;
  const sBuilt b = Build(INITIATE_MEASUREMENT, p);
  ASSERT_EQ(0u, b.result);
  EXPECT_EQ(0x418E7369u, b.At(16));  // 63.86e6 = 0x418E7369_00000000
  EXPECT_EQ(0x00000000u, b.At(20));
  EXPECT_EQ(63.86e6, b.DoubleAt(16));
}

// --------------------------------------------------------- conversions --

TEST_F(Payloads, FixedMeasurementConvertsTheSearchValueToTheProbesFrequency) {
  // Must be selected before the build, as the conversion from tesla to hertz takes its ratio from
  // the selected probe.
  CTestProbe probe;
  SelectProbe(probe);
  SetNumber("measure_parms/search/value", 1.5);
  SetText("measure_parms/probe/matching_tuning_mode", "AUTO");
  SetNumber("measure_parms/probe/matching", 0.4);
  SetNumber("measure_parms/probe/tuning", 0.6);
  SetText("measure_parms/pulse/mode", "AUTO");
  SetNumber("measure_parms/pulse/width", 2e-6);
  SetNumber("measure_parms/pulse/period", 0.02);
  const sBuilt b = Build(INITIATE_FIXED_MEASUREMENT);
  ASSERT_EQ(0u, b.result);
  // 1.5 T x 42577478.92 Hz/T is about 63866218.38 Hz. The double fills bytes 16 to 23, which is
  // why the tuning mode follows at 24.
  EXPECT_DOUBLE_EQ(1.5 * kProbeRatio, b.DoubleAt(16));
  EXPECT_EQ(1u, b.At(24));
  EXPECT_EQ(F(0.4), b.At(28));
  EXPECT_EQ(F(0.6), b.At(32));
  EXPECT_EQ(1u, b.At(36));
  EXPECT_EQ(F(2e-6), b.At(40));
  EXPECT_EQ(F(0.02), b.At(44));
}

TEST_F(Payloads, TriggerOutFieldByField) {
  CTestProbe probe;
  SelectProbe(probe);
  SetNumber("trigger_parms/trigger_out/level", 1.25);
  SetNumber("trigger_parms/trigger_out/state", 1);
  SetText("trigger_parms/trigger_out/slope", "NEGative");
  SetText("trigger_parms/trigger_out/shape", "PULSe");
  SetText("trigger_parms/trigger_out/polarity", "INVerted");
  SetNumber("trigger_parms/trigger_out/delay", 0.01);
  SetNumber("trigger_parms/trigger_out/width", 0.002);
  sDSPRequestParameters p;
  // Goes to byte 48 and is separate from the trigger_out/state node, which goes to byte 24.
  p.triggerOut = 1;
  const sBuilt b = Build(TRIGGER_OUT, p);
  ASSERT_EQ(0u, b.result);
  // The level is held in tesla and sent in hertz: 1.25 x 42577478.92 is about 53221848.65.
  EXPECT_DOUBLE_EQ(1.25 * kProbeRatio, b.DoubleAt(16));
  EXPECT_EQ(1u, b.At(24));
  EXPECT_EQ(1u, b.At(28));
  EXPECT_EQ(1u, b.At(32));
  EXPECT_EQ(1u, b.At(36));
  EXPECT_EQ(F(0.01), b.At(40));
  EXPECT_EQ(F(0.002), b.At(44));
  EXPECT_EQ(1u, b.At(48));
  EXPECT_EQ(kSentinel, b.At(52)) << "padding";
}

// Without a selected probe the conversion fails (46): the value it left,
// the flux density in tesla, is sent, and the request is still built (the
// start-up TRIGGER_OUT comes before any probe is selected).
TEST_F(Payloads, FailedConversionSendsTheValueItLeft) {
  SetNumber("trigger_parms/trigger_out/level", 1.25);
  SetNumber("measure_parms/search/value", 1.5);
  const struct {
    uint32_t id;
    double sent;
  } cases[] = {{TRIGGER_OUT, 1.25}, {INITIATE_FIXED_MEASUREMENT, 1.5}};
  for (const auto& c : cases) {
    // Made anew in each round, so a line logged for one request is not charged to the next.
    nvtest::LogCapture log;
    const sBuilt b = Build(c.id);
    EXPECT_EQ(0u, b.result) << c.id;
    // Compared exactly, since a value that was never multiplied has no rounding to allow for.
    EXPECT_EQ(c.sent, b.DoubleAt(16)) << c.id;
    EXPECT_EQ("", log.Text()) << c.id;
  }
}

struct sUnitCase {
  const char* unit;
  bool probe;
  // 0, or the error number of the conversion: 46 without a probe, 36 for an unknown unit. The
  // factor and offset of the case count only when this is 0.
  uint32_t result;
  uint32_t index;
  double factor;
  double offset;
};
// The probe flag is printed too, because unit "T" occurs in two cases that would otherwise read
// the same.
void PrintTo(const sUnitCase& c, std::ostream* os) {
  *os << c.unit << (c.probe ? " with probe" : " without probe");
}

class MeasurementUnit : public Payloads, public ::testing::WithParamInterface<sUnitCase> {};

TEST_P(MeasurementUnit, FactorAndOffsetOrTheConversionsError) {
  const sUnitCase& c = GetParam();
  CTestProbe probe;
  // The probe object exists in either case; leaving it unpublished is what makes the "without
  // probe" case.
  if (c.probe) SelectProbe(probe);
  SetText("units_parms/selected", c.unit);
  const sBuilt b = Build(GET_PW_MEASUREMENT);
  EXPECT_EQ(c.result, b.result);
  EXPECT_EQ(c.index, b.unit) << "the index is kept whatever the result";
  if (c.result == 0) {
    EXPECT_DOUBLE_EQ(c.factor, b.DoubleAt(16));
    EXPECT_EQ(c.offset, b.DoubleAt(24));
  } else {
    // Covers both doubles, at 16 and 24: a refused unit must leave neither of them half written.
    for (uint32_t byte = 16; byte < 32; byte += 4) EXPECT_EQ(kSentinel, b.At(byte)) << byte;
  }
}

// The factors turn hertz into the unit. For PPM, 1 ppm of 1.5 T is about 63.866 Hz, so the
// reference frequency divided by that gives 1000000, and the offset brings it to 0. MAHZ needs no
// ratio, hence plain 1e-6.
INSTANTIATE_TEST_SUITE_P(
    Units, MeasurementUnit,
    ::testing::Values(sUnitCase{"T", true, 0, 1, 1.0 / kProbeRatio, 0.0},
                      sUnitCase{"PPM", true, 0, 9, 1.0 / (1e-6 * kProbeRatio * 1.5), -1000000.0},
                      sUnitCase{"MAHZ", true, 0, 16, 1e-6, 0.0}, sUnitCase{"T", false, 46, 1, 0, 0},
                      sUnitCase{"nonsense", true, 36, 0, 0, 0}),
    nvtest::ByPrintout{});

TEST_F(Payloads, ExternalReferenceAndLowLevelRequests) {
  SetText("ref_clock_parms/mode", "EXTernal");
  EXPECT_EQ(1u, Build(EXTERNAL_REFERENCE).At(16));

  sDSPRequestParameters p;
  p.lowLevelFrequency[0] = 7;
  p.lowLevelFrequency[1] = 8;
  p.lowLevelVoltages[0] = 9;
  p.lowLevelVoltages[1] = 10;
  // Build returns a new buffer each time, so words of the previous request cannot satisfy the
  // checks after a reassignment.
  sBuilt b = Build(LL_SET_FREQUENCY, p);
  EXPECT_EQ(7u, b.At(16));
  EXPECT_EQ(8u, b.At(20));
  b = Build(LL_SET_VOLTAGES, p);
  EXPECT_EQ(9u, b.At(16));
  EXPECT_EQ(10u, b.At(20));

  // Three values take three words from byte 24, which makes the 12 variable bytes; the spare word
  // follows at 24 + 12 = 36.
  p.pulseSequence = {10, 20, 30};
  b = Build(LL_ARBITRARY_PLS_SEQUENCE, p);
  ASSERT_EQ(0u, b.result);
  EXPECT_EQ(12u, b.variable);  // 28 + 12 = 40 bytes
  EXPECT_EQ(3u, b.At(16));
  EXPECT_EQ(0u, b.At(20));
  EXPECT_EQ(10u, b.At(24));
  EXPECT_EQ(30u, b.At(32));
  EXPECT_EQ(0u, b.At(36)) << "the spare word";
  // 128 is the longest sequence accepted. One more gives error 3, and byte 16 still holds the
  // sentinel, so the length is checked before the count is written.
  p.pulseSequence.assign(128, 1);
  EXPECT_EQ(0u, Build(LL_ARBITRARY_PLS_SEQUENCE, p).result);
  p.pulseSequence.assign(129, 1);
  b = Build(LL_ARBITRARY_PLS_SEQUENCE, p);
  EXPECT_EQ(3u, b.result);
  EXPECT_EQ(kSentinel, b.At(16));
}

TEST_F(Payloads, HeaderOnlyRequestsCarryNothing) {
  for (const uint32_t id :
       {GET_SEARCH_RESULT, TRIGGER, ABORT, REQUEST_SIGNAL, RELEASE_SIGNAL, QUIT}) {
    const sBuilt b = Build(id);
    EXPECT_EQ(0u, b.result) << id;
    EXPECT_EQ(0u, b.variable) << id;
    // Byte 16 is the first payload byte in the other requests; here it stays untouched.
    EXPECT_EQ(kSentinel, b.At(16)) << id;
  }
  // An identifier for which the builder has no request to build is refused rather than sent with
  // an empty payload.
  EXPECT_EQ(kErrorNotAllowed, Build(TRIGGER_ACK).result);
}

// An unbound node is a programming error: the builder throws its error number
// (the interface turns it into 47).
TEST_F(Payloads, UnboundNodeIsThrown) {
  // Undoes the binding made in SetUp; the next test's SetUp binds again, so the reset does not
  // spread.
  nvtest::ResetBoundHandles();
  // The type has to match exactly: gtest catches a uint32_t here, and a thrown int would count as
  // a failure.
  EXPECT_THROW(Build(PW_MEASURE_PARMS), uint32_t);
  // No probe is selected either, so the throw must come ahead of the kErrorNotAllowed that a
  // missing probe gives.
  EXPECT_THROW(Build(PW_PROBE_CONNECT), uint32_t);
}

// ----------------------------------------------------- PW_PROBE_CONNECT --

// The one-probe example: channel entry {1, 0, 0}, one record whose noise,
// tuning, matching, pulse width and frequency step curves hold 3, 4, 0, 1
// and 2 values; 180 bytes in all.
class ProbeConnect : public Payloads {
 protected:
  void SetUp() override {
    // Called explicitly because the override hides it; without it the nodes would stay unbound and
    // the builder would throw.
    Payloads::SetUp();
    SetNumber("system/acquisition/short_duration", 0.001);
    // The probe's own limits differ from those of its record below, so a mix-up of the two pairs
    // shows.
    probe.minFreq = 1.5e6;
    probe.maxFreq = 9.5e6;
    sPwPhysicalInformation& r = probe.AddRecord();
    r.MinFreq = 2e6;
    r.MaxFreq = 8e6;
    r.GyroRatio = 42.577e6;
    r.FreqMultiplier = 2.0;
    r.T2 = 0.03;
    r.MinIF = 1e3;
    r.MaxIF = 5e4;
    r.PulsePeriod = 0.1;
    r.SampleLength = 0.004;
    r.DeadTime = 200;
    // The tens digit differs from curve to curve, so a value found in the wrong array tells where
    // it came from.
    r.NoiseLevelCurve = {11, 12, 13};
    r.TuningCurve = {21, 22, 23, 24};
    // An empty curve takes no space but still gets an offset, the one where the next array starts:
    // 104, shared with the pulse width.
    r.MatchingCurve = {};
    r.PulseWidthCurve = {41};
    r.FreqStepCurve = {51, 52};
  }

  // A fixture member, so it is still alive when TearDown withdraws it.
  CTestProbe probe;
};

// Array and record offsets count from byte 56. Records start at 56 + 8 = 64 and the tuning values
// at 56 + 96 = 152. Values are half-words, low half first, and each array is rounded up to whole
// words: one pulse width takes 4 bytes, so the offset moves from 104 to 108.
TEST_F(ProbeConnect, OneProbeExampleWithItsOffsets) {
  SelectProbe(probe);
  sBuilt b = Build(PW_PROBE_CONNECT);
  ASSERT_EQ(0u, b.result);
  // 8 bytes for the channel entry, 88 for the record and 24 for the arrays: tuning 8, matching 0,
  // pulse width 4, frequency step 4 and noise 8.
  ASSERT_EQ(120u, b.variable);

  // The two doubles, at bytes 32 and 72, span two words and are checked after the loop.
  const struct {
    uint32_t byte;
    uint32_t word;
    const char* what;
  } expected[] = {
      {16, 0, "device kind: pulsed probe"},
      {24, F(1.5e6), "GetMinFreq"},
      {28, F(9.5e6), "GetMaxFreq"},
      {40, 1, "channel entries"},
      {44, 0, "their offset"},
      {48, 1, "records"},
      {52, 8, "their offset"},
      {56, 1 | (0u << 16), "channel 1, record 0"},
      {60, 0, "normalisation"},
      {64, F(2e6), "MinFreq"},
      {68, F(8e6), "MaxFreq"},
      {80, F(2.0), "FreqMultiplier"},
      {84, F(0.03), "T2"},
      {88, F(1e3), "MinIF"},
      {92, F(5e4), "MaxIF"},
      {96, F(0.1), "PulsePeriod"},
      {100, F(0.004), "SampleLength"},
      {104, F(0.001), "short_duration"},
      {108, DSPFloatWord(0.0002f), "DeadTime 200 x 1e-6"},
      {112, 1, "PulseWidthCurve count"},
      {116, 104, "PulseWidthCurve offset"},
      {120, 0, "MatchingCurve count"},
      {124, 104, "MatchingCurve offset"},
      {128, 4, "TuningCurve count"},
      {132, 96, "TuningCurve offset"},
      {136, 2, "FreqStepCurve count"},
      {140, 108, "FreqStepCurve offset"},
      {144, 3, "NoiseLevelCurve count"},
      {148, 112, "NoiseLevelCurve offset"},
      {152, 21 | (22u << 16), "tuning 0, 1"},
      {156, 23 | (24u << 16), "tuning 2, 3"},
      {160, 41, "pulse width, the half-word 162-163 zero"},
      {164, 51 | (52u << 16), "frequency step"},
      {168, 11 | (12u << 16), "noise 0, 1"},
      {172, 13, "noise 2"},
      {176, 0, "the spare word"},
  };
  for (const auto& e : expected)
    EXPECT_EQ(e.word, b.At(e.byte)) << "byte " << e.byte << ": " << e.what;
  EXPECT_EQ(kProbeRatio, b.DoubleAt(32)) << "GetGyroRatio, unconverted";
  EXPECT_EQ(42.577e6, b.DoubleAt(72));

  uint32_t length = 0;
  ASSERT_EQ(0u, DSPFinishRequest(b.words.data(), b.variable, 0, &length));
  // 60 fixed bytes, the spare word among them, plus the 120 variable ones.
  EXPECT_EQ(180u, length);
}

TEST_F(ProbeConnect, CameraWithTwoHeadsAndTwoRecords) {
  probe.deviceType = 6;
  // Each entry holds channel, record and normalisation. The first two share a word, so {2, 1,
  // 0x100} is sent as 0x00010002 and then 0x100.
  probe.channels = {{2, 1, 0x100}, {3, 0, 0x200}};
  sPwPhysicalInformation& second = probe.AddRecord();
  second.MinFreq = 3e6;
  second.TuningCurve = {7};
  SelectProbe(probe);
  const sBuilt b = Build(PW_PROBE_CONNECT);
  ASSERT_EQ(0u, b.result);
  EXPECT_EQ(1u, b.At(16)) << "pulsed camera";
  EXPECT_EQ(2u, b.At(40));
  EXPECT_EQ(2u, b.At(48));
  // Two channel entries of 8 bytes come first, so the records begin at 56 + 16 = 72.
  EXPECT_EQ(16u, b.At(52));
  EXPECT_EQ(2 | (1u << 16), b.At(56));
  EXPECT_EQ(0x100u, b.At(60));
  EXPECT_EQ(3u, b.At(64));
  EXPECT_EQ(0x200u, b.At(68));
  // Records at 72 and 160; the arrays from 16 + 176 = 192 (byte 248): the
  // first record's five arrays take 6 words, then the second's tuning value.
  EXPECT_EQ(F(3e6), b.At(72 + 88));
  EXPECT_EQ(1u, b.At(72 + 88 + 64)) << "second record's tuning count";
  EXPECT_EQ(192u + 24u, b.At(72 + 88 + 68)) << "second record's tuning offset";
  EXPECT_EQ(7u, b.At(56 + 192 + 24));
  // The 28 are the first record's 24 bytes of arrays and one word for the second record's single
  // tuning value.
  EXPECT_EQ(16u + 176u + 28u, b.variable);
}

TEST_F(ProbeConnect, LargestDescriptionFitsTheRequestBuffer) {
  probe.channels.assign(128, {1, 0, 0});
  // Drops the record added in SetUp, which would make 129 with those below and have the probe
  // refused.
  probe.ClearRecords();
  for (int i = 0; i < 128; ++i) {
    sPwPhysicalInformation& r = probe.AddRecord();
    for (auto* curve : {&r.NoiseLevelCurve, &r.TuningCurve, &r.MatchingCurve, &r.PulseWidthCurve,
                        &r.FreqStepCurve}) {
      curve->assign(128, static_cast<uint16_t>(i));
    }
  }
  SelectProbe(probe);
  sBuilt b = Build(PW_PROBE_CONNECT);
  ASSERT_EQ(0u, b.result);
  // 128 half-words take 64 words, or 256 bytes, so the sum is 1024 + 11264 + 163840 = 176128
  // bytes.
  EXPECT_EQ(8u * 128 + 88u * 128 + 128u * 5 * 64 * 4, b.variable);
  uint32_t length = 0;
  EXPECT_EQ(kErrorNotAllowed, DSPFinishRequest(b.words.data(), b.variable, 0, &length))
      << "too long to send, refused later";
}

struct sProbeRefusal {
  const char* what;
  // A plain function pointer, which the lambdas of the table convert to because they capture
  // nothing. It changes the probe that SetUp has already made valid, so each case has one defect.
  void (*spoil)(CTestProbe&);
  uint32_t result;
};
void PrintTo(const sProbeRefusal& c, std::ostream* os) { *os << c.what; }

class ProbeConnectRefusal : public ProbeConnect,
                            public ::testing::WithParamInterface<sProbeRefusal> {};

TEST_P(ProbeConnectRefusal, NothingIsWritten) {
  GetParam().spoil(probe);
  SelectProbe(probe);
  const sBuilt b = Build(PW_PROBE_CONNECT);
  EXPECT_EQ(GetParam().result, b.result);
  // Runs past the 180 bytes that the unspoiled probe would have taken, so a partly written
  // description is caught.
  for (uint32_t byte = 16; byte < 200; byte += 4) ASSERT_EQ(kSentinel, b.At(byte)) << byte;
}

INSTANTIATE_TEST_SUITE_P(
    Probes, ProbeConnectRefusal,
    ::testing::Values(
        sProbeRefusal{"omits its physical information", [](CTestProbe& p) { p.omits = true; }, 47},
        sProbeRefusal{"a multiplexer's type", [](CTestProbe& p) { p.deviceType = 3; }, 47},
        sProbeRefusal{"129 channels",
                      [](CTestProbe& p) {
                        p.channels.assign(129, {1, 0, 0});
                      },
                      3},
        sProbeRefusal{"129 records",
                      [](CTestProbe& p) {
                        // Adds to the one record from SetUp, which makes 129.
                        for (int i = 0; i < 128; ++i) p.AddRecord();
                      },
                      3},
        sProbeRefusal{"a curve of 129 values",
                      [](CTestProbe& p) { p.AddRecord().FreqStepCurve.assign(129, 1); }, 3}),
    nvtest::ByPrintout{});

// Can serve unit conversions but is no peripheral, so it has nothing from which a probe
// description could be built.
class RatioOnly : public CProbeRatioSource {
 public:
  double GetGyroRatio() const override { return 1.0; }
};

TEST_F(ProbeConnect, NoProbeOrNoPeripheralIsRefused) {
  EXPECT_EQ(kErrorNotAllowed, Build(PW_PROBE_CONNECT).result);
  RatioOnly ratio;
  ASSERT_EQ(0, PublishSelectedProbe(&ratio));
  EXPECT_EQ(kErrorNotAllowed, Build(PW_PROBE_CONNECT).result);
}

TEST_F(ProbeConnect, SampleLengthForThePeripherals) {
  SetNumber("measure_parms/sample/length", 0.125);
  // The setting comes from the node, while the physical length below comes from the probe's
  // record; the different numbers keep the two apart.
  EXPECT_EQ(0.125, CNV3318DSP::GetSampleLengthSetting());
  EXPECT_EQ(0.004, CNV3318DSP::GetPhysicalSampleLength(probe, 0));
  // SetUp added one record, so index 1 lies just past the end and gives 0 instead of an error.
  EXPECT_EQ(0.0, CNV3318DSP::GetPhysicalSampleLength(probe, 1)) << "no such record";
  probe.omits = true;
  EXPECT_EQ(0.0, CNV3318DSP::GetPhysicalSampleLength(probe, 0));
}

}  // namespace
