// Tests of the unit table and the conversions through tesla, against a
// vocabulary tree with the nominal proton ratio, the ppm reference and an
// optional selected probe.
#include "parameters/Units.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

#include "ParamNames.h"
#include "VocabularyTree.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/eError.h"

namespace {

constexpr double kNominal = 42577478.0;  // Hz/T, proton
// Far from the proton ratio, so a conversion that took the wrong one of the two would show: 1 T is
// 6.536 MHz for this probe but 42.577478 MHz for protons.
constexpr double kProbeRatio = 6.536e6;  // Hz/T, a non-proton nucleus
constexpr double kDefaultPpmRef = 1.5;   // T

// A probe source whose ratio is set once at construction, so a test knows in advance which number
// the conversion has to use.
class FixedProbe : public NV3318::CProbeRatioSource {
 public:
  explicit FixedProbe(double ratio) : m_ratio(ratio) {}
  double GetGyroRatio() const override { return m_ratio; }

 private:
  const double m_ratio;
};

// Members are built before SetUp runs, so the vocabulary tree exists when the nodes are bound.
// They are destroyed after TearDown in reverse order, the probes before the tree, which is why the
// selection has to be dropped in TearDown.
class UnitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Binding comes first because the next two lines go through the node handles. A failed
    // assertion returns from SetUp and GoogleTest then skips the test body, so no conversion runs
    // on a half-prepared tree.
    ASSERT_EQ(0, BindParameterNodes());
    UnitConversionNominalPGyroRatioNode->SetFloat64Attribute(Value, kNominal);
    UnitsParmsPpmRefNode->SetFloat64Attribute(Value, kDefaultPpmRef);
  }
  // Without this the node would keep a pointer to a probe member after the fixture has destroyed
  // it.
  void TearDown() override { PublishSelectedProbe(nullptr); }

  // Takes an int because eProbe is declared further down and converts to int by itself. 0 leaves
  // the selection untouched, which means no probe at the start of a test. The assertions return
  // from this helper alone, so the calling test goes on after a failure here.
  void Select(int which) {
    if (which == 1) {
      ASSERT_EQ(0, PublishSelectedProbe(&probe));
    } else if (which == 2) {
      ASSERT_EQ(0, PublishSelectedProbe(&zeroProbe));
    }
  }

  nvtest::ScopedVocabularyTree tree;
  FixedProbe probe{kProbeRatio};
  // Selected but with ratio 0, to keep that case apart from no selection: the coefficients for
  // tesla fail with 37 here and with 46 without a probe.
  FixedProbe zeroProbe{0.0};
};

// ------------------------------------------------------------ table ----

struct sKeywordCase {
  const char* keyword;
  // 0 is the result for a keyword that matches no unit.
  int unit;
};

// GoogleTest finds this overload by argument type. Without it a case would be printed as raw
// bytes, pointer included. PrintToString quotes and escapes the text, so the empty keyword and the
// one ending in a newline stay readable.
void PrintTo(const sKeywordCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(std::string(c.keyword)) << " unit " << c.unit;
}
// The keyword lookup needs no tree, nodes or probe, so this suite does without UnitsTest.
class UnitIndex : public ::testing::TestWithParam<sKeywordCase> {};

TEST_P(UnitIndex, MatchesWholeKeywordsCaseSensitively) {
  EXPECT_EQ(GetParam().unit, GetUnitIndex(GetParam().keyword)) << GetParam().keyword;
}

// The rows for 1 to 17 also pin the numbering that the tests below use as bare numbers, such as 5
// for gauss, 9 for ppm and 14 for hertz. The rest are near misses: another case, a missing letter,
// a trailing space or newline.
INSTANTIATE_TEST_SUITE_P(
    Keywords, UnitIndex,
    ::testing::Values(sKeywordCase{"T", 1}, sKeywordCase{"MT", 2}, sKeywordCase{"UT", 3},
                      sKeywordCase{"NT", 4}, sKeywordCase{"GAUSs", 5}, sKeywordCase{"KGAUss", 6},
                      sKeywordCase{"MGAUss", 7}, sKeywordCase{"UGAUss", 8}, sKeywordCase{"PPM", 9},
                      sKeywordCase{"HZP", 10}, sKeywordCase{"KHZP", 11}, sKeywordCase{"MAHZP", 12},
                      sKeywordCase{"GHZP", 13}, sKeywordCase{"HZ", 14}, sKeywordCase{"KHZ", 15},
                      sKeywordCase{"MAHZ", 16}, sKeywordCase{"GHZ", 17}, sKeywordCase{"t", 0},
                      sKeywordCase{"GAUSS", 0}, sKeywordCase{"GAUS", 0},
                      sKeywordCase{"Invalid Units", 0}, sKeywordCase{"", 0}, sKeywordCase{"T ", 0},
                      sKeywordCase{"TT", 0}, sKeywordCase{"HZP\n", 0}),
    nvtest::ByPrintout{});

TEST(UnitTable, FactorsAndTheMicrogaussProduct) {
  // Indexed by unit number. Entry 0 has the same factor as tesla, and the frequency units 10 to 13
  // and 14 to 17 repeat the same four factors, because the ratio that tells the two families apart
  // is not part of the table.
  const double expected[kUnitCount] = {1.0,  1.0, 1e-3, 1e-6, 1e-9, 1e-4, 0.1, 1e-7, 0.0,
                                       1e-6, 1.0, 1e3,  1e6,  1e9,  1.0,  1e3, 1e6,  1e9};
  for (int unit = 0; unit < kUnitCount; ++unit) {
    // The microgauss factor is a product of two rounded numbers and may differ in the last bit
    // from a literal, so it is compared separately below.
    if (unit == 8) continue;
    EXPECT_EQ(expected[unit], UnitFactorTable[unit].factor) << unit;
  }
  // volatile makes the multiplication happen at run time on two doubles, so the exact comparison
  // is with the rounded product and not with a constant worked out beforehand.
  volatile double gauss = 1e-4;
  volatile double micro = 1e-6;
  EXPECT_EQ(gauss * micro, UnitFactorTable[8].factor);
  EXPECT_STREQ("Invalid Units", UnitFactorTable[0].keyword);
}

// ------------------------------------------------------ ConvertUnits ----

enum eProbe { kNoProbe = 0, kProbe = 1, kZeroProbe = 2 };  // as UnitsTest::Select

struct sConvertCase {
  const char* name;
  double value;
  int from;
  int to;
  // Hertz per tesla for units 14 to 17. 0 means the selected probe's ratio is read; another value
  // is used in its place, and then no probe is needed.
  double ratio;
  eProbe probe;
  double ppmRef;
  int status;
  // What the variable holds after the call, also after a failure: a conversion that stops at its
  // second step has already replaced the input by its value in tesla.
  double expected;
  double tolerance;  // relative; 0 = exact
};

// Only the parameter interface is added, since UnitsTest already derives from testing::Test and
// TestWithParam would bring in a second copy of that base.
class Convert : public UnitsTest, public ::testing::WithParamInterface<sConvertCase> {};

TEST_P(Convert, ConvertsThroughTesla) {
  const sConvertCase& c = GetParam();
  // Replaces the 1.5 T written by SetUp, so a row states its own reference, zero included.
  UnitsParmsPpmRefNode->SetFloat64Attribute(Value, c.ppmRef);
  Select(c.probe);
  double value = c.value;
  EXPECT_EQ(c.status, ConvertUnits(&value, c.from, c.to, c.ratio));
  // The infinite result also needs this branch: inf minus inf is NaN, so a distance between the
  // two values would say nothing.
  if (c.tolerance == 0.0) {
    EXPECT_EQ(c.expected, value);
  } else {
    EXPECT_NEAR(c.expected, value, std::fabs(c.expected) * c.tolerance);
  }
}

// A double carries a relative rounding error of about 1e-16 per operation, so this leaves room for
// some tens of them.
constexpr double kUlps = 1e-14;  // relative: a few roundings
// Worked rows: 1500.003 mT is 1.500003 T, and (1.500003 - 1.5) / 1.5 is 2 ppm; 10 ppm above 2 T is
// 2.00002 T, or 20000.2 gauss. The conversions to ppm get the wider 1e-9 because subtracting the
// reference cancels the leading digits and enlarges the rounding error.
INSTANTIATE_TEST_SUITE_P(
    Cases, Convert,
    ::testing::Values(
        sConvertCase{"GaussToTesla", 10000.0, 5, 1, 0.0, kNoProbe, 1.0, 0, 1.0, kUlps},
        sConvertCase{"TeslaToMicrogauss", 1.0, 1, 8, 0.0, kNoProbe, 1.0, 0, 1e10, kUlps},
        sConvertCase{"KilogaussToMillitesla", 2.5, 6, 2, 0.0, kNoProbe, 1.0, 0, 250.0, kUlps},
        sConvertCase{"NanoteslaToMilligauss", 300.0, 4, 7, 0.0, kNoProbe, 1.0, 0, 3.0, kUlps},
        sConvertCase{"TeslaToPpm", 1.000001, 1, 9, 0.0, kNoProbe, 1.0, 0, 1.0, 1e-9},
        sConvertCase{"MilliteslaToPpm", 1500.003, 2, 9, 0.0, kNoProbe, 1.5, 0, 2.0, 1e-9},
        // A zero reference fails the second step: the value is left in tesla.
        sConvertCase{"ToPpmZeroReference", 1.000001, 1, 9, 0.0, kNoProbe, 0.0, 37, 1.000001, 0},
        sConvertCase{"MilliteslaToPpmZeroReference", 2.0, 2, 9, 0.0, kNoProbe, 0.0, 37, 2e-3, 0},
        sConvertCase{"PpmZeroToTeslaIsTheReference", 0.0, 9, 1, 0.0, kNoProbe, 1.5, 0, 1.5, 0},
        sConvertCase{"PpmToGauss", 10.0, 9, 5, 0.0, kNoProbe, 2.0, 0, 20000.2, kUlps},
        // From ppm with a zero reference is not checked: the field is 0 T.
        sConvertCase{"PpmFromZeroReference", 5.0, 9, 1, 0.0, kNoProbe, 0.0, 0, 0.0, 0},
        sConvertCase{"ProtonHertzToTesla", kNominal, 10, 1, 0.0, kNoProbe, 1.0, 0, 1.0, kUlps},
        sConvertCase{"TeslaToProtonMegahertz", 1.0, 1, 12, 0.0, kNoProbe, 1.0, 0, 42.577478, kUlps},
        sConvertCase{"ProtonGigahertzToKiloprotonHertz", 1e-3, 13, 11, 0.0, kNoProbe, 1.0, 0,
                     1000.0, kUlps},
        sConvertCase{"TeslaToHertzGivenRatio", 2.0, 1, 14, 42.0e6, kNoProbe, 1.0, 0, 84.0e6, 0},
        sConvertCase{"HertzToGigahertzGivenRatioReadsNoProbe", 2.0e9, 14, 17, 42.0e6, kNoProbe, 1.0,
                     0, 2.0, kUlps},
        sConvertCase{"MegahertzToTeslaWithProbe", 6.536, 16, 1, 0.0, kProbe, 1.0, 0, 1.0, kUlps},
        sConvertCase{"TeslaToKilohertzWithProbe", 1.0, 1, 15, 0.0, kProbe, 1.0, 0, 6536.0, kUlps},
        sConvertCase{"ProtonToProbeFrequency", kNominal, 10, 14, 0.0, kProbe, 1.0, 0, kProbeRatio,
                     kUlps},
        // No probe: from a frequency nothing moves; to a frequency the
        // value is left in tesla.
        sConvertCase{"FromHertzNoProbe", 5.0e6, 14, 1, 0.0, kNoProbe, 1.0, 46, 5.0e6, 0},
        sConvertCase{"MilliteslaToHertzNoProbe", 1000.0, 2, 14, 0.0, kNoProbe, 1.0, 46, 1.0, 0},
        // A zero probe ratio is not checked here: the division gives inf.
        sConvertCase{"FromHertzZeroProbe", 1.0, 14, 1, 0.0, kZeroProbe, 1.0, 0, INFINITY, 0},
        sConvertCase{"SameUnitInvalid", 3.25, 0, 0, 0.0, kNoProbe, 0.0, 0, 3.25, 0},
        sConvertCase{"SameFrequencyUnitNoProbe", 3.25, 14, 14, 0.0, kNoProbe, 0.0, 0, 3.25, 0},
        // An invalid number on either side is taken as tesla.
        sConvertCase{"FromInvalidIsTesla", 1.0, 0, 2, 0.0, kNoProbe, 1.0, 0, 1000.0, kUlps},
        sConvertCase{"ToInvalidLeavesTesla", 1000.0, 2, 18, 0.0, kNoProbe, 1.0, 0, 1.0, kUlps},
        sConvertCase{"NegativeUnitIsTesla", 1.0, -1, 5, 0.0, kNoProbe, 1.0, 0, 10000.0, kUlps}),
    [](const ::testing::TestParamInfo<sConvertCase>& info) { return info.param.name; });

// Every unit converts from 1 T and back to within rounding (families both
// directions).
TEST_F(UnitsTest, EveryUnitRoundTripsThroughTesla) {
  // Units 14 to 17 are converted with ratio 0 below, so without a selected probe the loop would
  // stop at 14 with status 46.
  ASSERT_EQ(0, PublishSelectedProbe(&probe));
  for (int unit = 1; unit < kUnitCount; ++unit) {
    // Differs from the 1.5 T reference, so the ppm step passes through about 133333 ppm and not
    // through zero, where a wrong factor would go unnoticed.
    double value = 1.7;
    ASSERT_EQ(0, ConvertUnits(&value, 1, unit, 0.0)) << unit;
    ASSERT_EQ(0, ConvertUnits(&value, unit, 1, 0.0)) << unit;
    EXPECT_NEAR(1.7, value, 1.7 * 1e-12) << UnitFactorTable[unit].keyword;
  }
}

// ---------------------------------------------- ConvertUnitsWithProbe ----

TEST_F(UnitsTest, CoefficientsAgreeWithConvertingFromHertz) {
  ASSERT_EQ(0, PublishSelectedProbe(&probe));
  const double frequency = 12.3456e6;
  for (int unit = 1; unit < kUnitCount; ++unit) {
    double scale = 0.0;
    double offset = 0.0;
    // The coefficients describe a line from hertz of the selected probe to the unit: value =
    // frequency * scale + offset.
    ASSERT_EQ(0, ConvertUnitsWithProbe(unit, &scale, &offset)) << unit;
    double converted = frequency;
    ASSERT_EQ(0, ConvertUnits(&converted, 14, unit, 0.0)) << unit;
    // For tesla this is 12.3456e6 / 6.536e6, about 1.8889. For ppm at 1.5 T the product is about
    // 1259241 and the offset -1000000, which leaves about 259241.
    const double line = frequency * scale + offset;
    // ppm subtracts two large numbers: compare with an absolute bound there.
    const double bound = unit == 9 ? 1e-6 : std::fabs(converted) * 1e-12;
    EXPECT_NEAR(converted, line, bound) << UnitFactorTable[unit].keyword;
  }
}

struct sCoefficientCase {
  const char* name;
  eProbe probe;
  double ppmRef;
  int unit;
  int status;
  // Compared when status is 0; in the failing rows scale and offset are not looked at.
  double scale;
  double offset;
};
class Coefficients : public UnitsTest, public ::testing::WithParamInterface<sCoefficientCase> {};

TEST_P(Coefficients, ComputeTheLineOrLeaveTheOutputs) {
  const sCoefficientCase& c = GetParam();
  UnitsParmsPpmRefNode->SetFloat64Attribute(Value, c.ppmRef);
  Select(c.probe);
  // A value that no row expects, so a failed call that wrote to either output would be caught.
  double scale = -99.0;
  double offset = -99.0;
  EXPECT_EQ(c.status, ConvertUnitsWithProbe(c.unit, &scale, &offset));
  if (c.status == 0) {
    // The scale may be off by a few last bits, as the factors can be multiplied in another order.
    // The offset is 0 or -1000000 and has to match exactly.
    EXPECT_DOUBLE_EQ(c.scale, scale);
    EXPECT_EQ(c.offset, offset);
  } else {
    EXPECT_EQ(-99.0, scale);
    EXPECT_EQ(-99.0, offset);
  }
}

// The ppm row at 2 T has scale 1 / (1e-6 * 6.536e6 * 2) = 1 / 13.072 per hertz. A missing probe is
// reported before an invalid unit: unit 20 gives 46 without a probe and 36 with one. Plain hertz
// units accept a zero ratio, since the ratio cancels out. Unlike in ConvertUnits, an invalid unit
// is refused and not taken as tesla.
INSTANTIATE_TEST_SUITE_P(
    Cases, Coefficients,
    ::testing::Values(
        sCoefficientCase{"Tesla", kProbe, 1.0, 1, 0, 1.0 / kProbeRatio, 0.0},
        sCoefficientCase{"Gauss", kProbe, 1.0, 5, 0, 1.0 / (1e-4 * kProbeRatio), 0.0},
        sCoefficientCase{"Ppm", kProbe, 2.0, 9, 0, 1.0 / (1e-6 * kProbeRatio * 2.0), -1000000.0},
        sCoefficientCase{"ProtonHertz", kProbe, 1.0, 10, 0, kNominal / kProbeRatio, 0.0},
        sCoefficientCase{"ProtonMegahertz", kProbe, 1.0, 12, 0, kNominal / (1e6 * kProbeRatio),
                         0.0},
        sCoefficientCase{"Hertz", kProbe, 1.0, 14, 0, 1.0, 0.0},
        sCoefficientCase{"Gigahertz", kProbe, 1.0, 17, 0, 1e-9, 0.0},
        sCoefficientCase{"UnitZero", kProbe, 1.0, 0, 36, 0, 0},
        sCoefficientCase{"Unit20", kProbe, 1.0, 20, 36, 0, 0},
        sCoefficientCase{"PpmZeroReference", kProbe, 0.0, 9, 37, 0, 0},
        sCoefficientCase{"TeslaZeroReferenceIsFine", kProbe, 0.0, 1, 0, 1.0 / kProbeRatio, 0.0},
        sCoefficientCase{"TeslaZeroRatio", kZeroProbe, 1.0, 1, 37, 0, 0},
        sCoefficientCase{"PpmZeroRatio", kZeroProbe, 1.0, 9, 37, 0, 0},
        sCoefficientCase{"ProtonZeroRatio", kZeroProbe, 1.0, 11, 37, 0, 0},
        sCoefficientCase{"HertzZeroRatioIsFine", kZeroProbe, 1.0, 15, 0, 1e-3, 0.0},
        sCoefficientCase{"NoProbeTesla", kNoProbe, 1.0, 1, 46, 0, 0},
        sCoefficientCase{"NoProbePpm", kNoProbe, 1.0, 9, 46, 0, 0},
        sCoefficientCase{"NoProbeHertz", kNoProbe, 1.0, 14, 46, 0, 0},
        sCoefficientCase{"NoProbeInvalidUnit", kNoProbe, 1.0, 20, 46, 0, 0}),
    [](const ::testing::TestParamInfo<sCoefficientCase>& info) { return info.param.name; });

// ------------------------------------------------ selected probe access ----

TEST_F(UnitsTest, PublishedProbeIsReadUntilUnpublished) {
  // An impossible ratio, so the check after the failed read shows that the output was left alone.
  double ratio = -1.0;
  EXPECT_EQ(NV3318::kErrorNoProbe, ReadSelectedProbeRatio(&ratio));
  EXPECT_EQ(-1.0, ratio);
  ASSERT_EQ(0, PublishSelectedProbe(&probe));
  void* stored = nullptr;
  ASSERT_EQ(0, CurrentProbeObjectNode->GetAttribute(Value, stored));
  // The node holds the interface pointer itself.
  EXPECT_EQ(static_cast<void*>(static_cast<NV3318::CProbeRatioSource*>(&probe)), stored);
  EXPECT_EQ(0, ReadSelectedProbeRatio(&ratio));
  EXPECT_EQ(kProbeRatio, ratio);
  ASSERT_EQ(0, PublishSelectedProbe(nullptr));
  EXPECT_EQ(NV3318::kErrorNoProbe, ReadSelectedProbeRatio(&ratio));
}

// A plain TEST without the fixture, so no tree is created and no node gets bound here.
TEST(SelectedProbe, UnboundNodeMeansNoProbe) {
  // Handles are shared by the whole process, so those bound by an earlier test have to be cleared
  // first.
  nvtest::ResetBoundHandles();
  FixedProbe probe(1.0);
  // Publishing fails with 5 and stores nothing, so the local probe needs no unpublishing before it
  // goes out of scope.
  EXPECT_EQ(5, PublishSelectedProbe(&probe));
  double ratio = 0.0;
  EXPECT_EQ(NV3318::kErrorNoProbe, ReadSelectedProbeRatio(&ratio));
  double value = 1.0;
  // Ratio 0 sends the conversion to the selected probe, where an unbound node has the same result
  // as an empty one.
  EXPECT_EQ(NV3318::kErrorNoProbe, ConvertUnits(&value, kUnitTesla, kUnitHertz, 0.0));
}

}  // namespace
