// hall_sensor_test.cpp - a probe's Hall sensor: the calibration arithmetic
// against values worked out by hand, the calibration table encodings, and
// the probe's Hall operations over a scripted device link (older and newer
// interface, selectors, the selector list written back).
#include <gtest/gtest.h>

#include <ostream>

#include "DeviceImages.h"
#include "ParamNames.h"
#include "VocabularyTree.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/eError.h"
#include "peripherals/CNV3318PulsedCameraHead.h"
#include "peripherals/CNV3318PulsedProbe.h"
#include "peripherals/HallCalibration.h"
#include "support/peripherals/CScriptedDeviceLink.h"

using namespace NV3318;
using namespace nvtest;

namespace {

// ------------------------------------------------------------ arithmetic --

struct sCalibrationCase {
  // Becomes the last part of the test's name, so it has to be unique in the suite and made of
  // letters and digits (or underscores).
  const char* name;
  // Words in the order x, y, z, temperature. The fourth matters only together with the record's
  // reference temperature and drift terms.
  sHallRawReading raw;
  sHallCalibration record;
  // The expected results. The magnitude is that of the calibrated axes, not of the raw words.
  float x, y, z, magnitude, scale;
};

// Builds a record with one gain for the three axes. The drift terms are not touched here and keep
// the defaults of sHallCalibration; WithDrift sets them.
sHallCalibration Record(std::initializer_list<uint16_t> offsets, float gain = 1.0f,
                        uint16_t reference = 0, uint8_t scale = 0) {
  sHallCalibration r;
  // Copies as many offsets as the list holds, with no check against the array, so a caller must
  // not pass more than three.
  std::copy(offsets.begin(), offsets.end(), r.offset);
  r.gain[0] = r.gain[1] = r.gain[2] = gain;
  r.referenceTemperature = reference;
  r.scale = scale;
  return r;
}

// Takes the record by value, so it can wrap a Record(...) call inside the case table. The same two
// drifts go to the three axes.
sHallCalibration WithDrift(sHallCalibration r, float offsetDrift, float gainDrift) {
  for (int a = 0; a < 3; ++a) {
    r.temperatureOffset[a] = offsetDrift;
    r.temperatureGain[a] = gainDrift;
  }
  return r;
}

class Calibration : public ::testing::TestWithParam<sCalibrationCase> {};

// The comparisons allow the few units in the last place that EXPECT_FLOAT_EQ permits. Factors such
// as 0.01 have no exact binary form, so an exact comparison could fail on a correct result.
TEST_P(Calibration, GivesTheWorkedValues) {
  const sCalibrationCase& c = GetParam();
  const sHallCalibrated v = CalibrateHall(c.raw, c.record);
  EXPECT_FLOAT_EQ(c.x, v.x);
  EXPECT_FLOAT_EQ(c.y, v.y);
  EXPECT_FLOAT_EQ(c.z, v.z);
  EXPECT_FLOAT_EQ(c.magnitude, v.magnitude);
  EXPECT_FLOAT_EQ(c.scale, v.scale);
}

// In the last case y and z have a raw value of 0 and still end at 18: (0 - (-10 x 2)) x (1 + (-10
// x 0.01)) = 20 x 0.9. The drift thus applies to an axis that reads nothing. Scale250 fixes the
// scale as a hundredth of the record's byte, 250 giving 2.5.
INSTANTIATE_TEST_SUITE_P(
    Worked, Calibration,
    ::testing::Values(
        sCalibrationCase{"ZeroAtTheOffset",
                         {0x8000, 0x8000, 0x8000, 0},
                         Record({0x8000, 0x8000, 0x8000}),
                         0,
                         0,
                         0,
                         0,
                         0},
        // (0x9000 - 0x8000) x 0.5 = 2048.
        sCalibrationCase{"HalfGain",
                         {0x9000, 0x8000, 0x8000, 300},
                         Record({0x8000, 0x8000, 0x8000}, 0.5f, 300),
                         2048,
                         0,
                         0,
                         2048,
                         0},
        sCalibrationCase{"BelowTheOffsetIsNegative",
                         {0x7000, 0x8000, 0x8000, 0},
                         Record({0x8000, 0x8000, 0x8000}),
                         -4096,
                         0,
                         0,
                         4096,
                         0},
        sCalibrationCase{"Magnitude345", {3, 4, 0, 0}, Record({0, 0, 0}), 3, 4, 0, 5, 0},
        sCalibrationCase{
            "Scale250", {0, 0, 0, 0}, Record({0, 0, 0}, 1.0f, 0, 250), 0, 0, 0, 0, 2.5f},
        // Raw temperature 10 below the reference: dT = -10, not 65526.
        // x: (100 - (-10 x 2)) x (1 + (-10 x 0.01)) = 120 x 0.9 = 108.
        sCalibrationCase{"TemperatureBelowReference",
                         {100, 0, 0, 90},
                         WithDrift(Record({0, 0, 0}, 1.0f, 100), 2.0f, 0.01f),
                         108.0f,
                         18.0f,
                         18.0f,
                         110.95946f /* sqrt(108² + 18² + 18²) = sqrt(12312) */,
                         0}),
    [](const auto& info) { return std::string(info.param.name); });

// -------------------------------------------------------- table decoding --

TEST(HallTable, Version2LeavesExactlyOneRecordKeepingItsSelector) {
  // Starts with more records than the table describes, so the decoder has to shrink the list to
  // one as well as fill it.
  std::vector<sHallCalibration> records(3);
  // The 5 is set here and nowhere in the spec. Finding it afterwards shows that record 0 was
  // updated in place and not built anew.
  records[0].selector = 5;
  sHallSpec spec;
  // The values differ from one another and sit on different axes, so a field read from the wrong
  // position shows up. The floats are exact binary fractions, which allows the plain EXPECT_EQ
  // below.
  spec.configuration = 0xBEEF;
  spec.scale = 42;
  spec.offset[1] = 0x7F00;
  spec.gain[2] = 0.25f;
  spec.reference = 0x0123;
  spec.temperatureOffset[0] = -1.5f;
  spec.temperatureGain[1] = 0.125f;
  const Bytes table = HallTableSingle(0x03, spec);
  // Checks the image builder first; a table of the wrong length would make the decoder's answer
  // meaningless.
  ASSERT_EQ(kHallTableSingleSize, table.size());
  uint8_t header = 0;
  ASSERT_TRUE(DecodeHallCalibrationTable(table.data(), table.size(), header, records));
  EXPECT_EQ(0x03, header);
  ASSERT_EQ(1u, records.size());
  const sHallCalibration& r = records[0];
  EXPECT_EQ(5, r.selector);
  EXPECT_EQ(0xBEEF, r.configurationWord);
  EXPECT_EQ(42, r.scale);
  EXPECT_EQ(0x7F00, r.offset[1]);
  EXPECT_EQ(0.25f, r.gain[2]);
  EXPECT_EQ(0x0123, r.referenceTemperature);
  EXPECT_EQ(-1.5f, r.temperatureOffset[0]);
  EXPECT_EQ(0.125f, r.temperatureGain[1]);
}

TEST(HallTable, SelectorTableReplacesTheRecordsWithoutConfigurationWords) {
  std::vector<sHallCalibration> records(1);
  // A nonzero word that must be gone afterwards. Here the records are replaced, unlike the
  // single-record table, which keeps what it does not carry.
  records[0].configurationWord = 9;
  sHallSpec a, b;
  // The selectors run downwards, so the result shows that records keep the table's order and are
  // neither sorted nor indexed by selector.
  a.selector = 4;
  a.scale = 10;
  b.selector = 1;
  b.gain[0] = 3.0f;
  const Bytes table = HallTableSelectors(0x02, {a, b});
  // Four bytes come before the two records.
  ASSERT_EQ(4 + 2 * kHallSelectorRecordSize, table.size());
  uint8_t header = 0;
  ASSERT_TRUE(DecodeHallCalibrationTable(table.data(), table.size(), header, records));
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(4, records[0].selector);
  EXPECT_EQ(10, records[0].scale);
  EXPECT_EQ(0, records[0].configurationWord);
  EXPECT_EQ(1, records[1].selector);
  EXPECT_EQ(3.0f, records[1].gain[0]);
}

// A table the decoder has to refuse, with the name its test gets.
struct sBadTable {
  const char* name;
  Bytes table;
};

class BadHallTable : public ::testing::TestWithParam<sBadTable> {};

TEST_P(BadHallTable, IsRefusedLeavingTheRecords) {
  // The record count and the header value 0x55 are markers: a refusal must be decided before
  // either output is changed.
  std::vector<sHallCalibration> records(2);
  uint8_t header = 0x55;
  const Bytes& table = GetParam().table;
  EXPECT_FALSE(DecodeHallCalibrationTable(table.data(), table.size(), header, records));
  EXPECT_EQ(2u, records.size());
  EXPECT_EQ(0x55, header);
}

// Drops bytes from the end. The number must not exceed the size of the table, or the end iterator
// would lie before the beginning.
Bytes Cut(Bytes b, size_t less) { return Bytes(b.begin(), b.end() - static_cast<ptrdiff_t>(less)); }
// Overwrites the version word, high byte first, and leaves the rest intact, so the version is the
// only reason for a refusal. 0x0103 becomes the bytes 0x01, 0x03. The table needs at least two
// bytes.
Bytes Versioned(Bytes b, uint16_t version) {
  b[0] = static_cast<uint8_t>(version >> 8);
  b[1] = static_cast<uint8_t>(version);
  return b;
}

// Two tables of full length with a version that is refused, two that lack just their last byte,
// and one that ends right after the version word.
INSTANTIATE_TEST_SUITE_P(
    Tables, BadHallTable,
    ::testing::Values(sBadTable{"Version1", Versioned(HallTableSingle(3, {}), 1)},
                      sBadTable{"Version0x0103", Versioned(HallTableSelectors(3, {{}}), 0x0103)},
                      sBadTable{"SingleCut", Cut(HallTableSingle(3, {}), 1)},
                      sBadTable{"SelectorsCut", Cut(HallTableSelectors(3, {{}, {}}), 1)},
                      sBadTable{"HeaderOnly", Bytes{0x01, 0x02}}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------- probe operations --

class ProbeHall : public ::testing::Test {
 protected:
  // The nodes are bound before a probe exists. A failed ASSERT in SetUp keeps the test body from
  // running.
  void SetUp() override { ASSERT_EQ(0, BindParameterNodes()); }

  // An old-interface probe with the Hall table given.
  std::unique_ptr<CNV3318PulsedProbe> OlderProbe(const Bytes& table, uint32_t capability = 0x1) {
    // Capability 0x1 stands for a Hall sensor of the older interface; NewerProbe passes 0x3 for
    // the newer one.
    auto probe = std::make_unique<CNV3318PulsedProbe>(CNV3318Channel(),
                                                      sDeviceIdentity{1, 2, 5, 6, capability});
    // Interface version 0x0010 is below 0x200, so Init asks for identity, record and Hall table by
    // commands 0x02, 0x01 and 0x08 and reads no memory block. The replies have to be in place
    // before Init.
    link.replies[0x0B] = {0x00, 0x10};
    link.replies[0x02] = IdentityBytes("a", "b");
    link.replies[0x01] = RecordBytes({});
    link.replies[0x08] = table;
    // EXPECT and not ASSERT, because an ASSERT can only stand in a function returning void. After
    // a failed Init the test therefore runs on with the probe.
    EXPECT_EQ(0, probe->Init());
    // Forgets the traffic of Init, so the tests see just what the Hall operation itself sends.
    link.calls.clear();
    return probe;
  }

  // A newer-interface probe with records of the selectors given.
  std::unique_ptr<CNV3318PulsedProbe> NewerProbe(const std::vector<sHallSpec>& specs,
                                                 uint8_t selectorCount) {
    // Version word 1, a value word, then the selector count. It is set before OlderProbe because
    // Init asks for it there. The selectors in the specs have to be below the count, or Init
    // fails.
    link.replies[0x10] = {0x00, 0x01, 0x00, 0x07, selectorCount};
    auto probe = OlderProbe(HallTableSelectors(0x03, specs), 0x3);
    return probe;
  }

  ScopedVocabularyTree tree;
  // Probes are not handed this link, yet its replies answer their traffic. gtest builds a new
  // fixture for each test, so a script does not carry over.
  CScriptedDeviceLink link;
};

struct sHallStatus {
  uint32_t capability;
  uint8_t header;
  // The expected answers. The newer flag is meaningful even where no sensor is present.
  bool present, newer;
};

// Capability and header together tell the cases apart. The header is widened to unsigned because a
// uint8_t would be streamed as a character.
void PrintTo(const sHallStatus& c, std::ostream* os) {
  *os << "capability " << c.capability << " header " << unsigned{c.header};
}

class HallStatus : public ProbeHall, public ::testing::WithParamInterface<sHallStatus> {};

TEST_P(HallStatus, NeedsCapabilityAndBothHeaderBits) {
  const sHallStatus& c = GetParam();
  auto probe = std::make_unique<CNV3318PulsedProbe>(CNV3318Channel(),
                                                    sDeviceIdentity{1, 2, 5, 6, c.capability});
  link.replies[0x0B] = {0x00, 0x10};
  link.replies[0x02] = IdentityBytes("a", "b");
  link.replies[0x01] = RecordBytes({});
  link.replies[0x08] = HallTableSingle(c.header, {});
  // Scripted for all cases, although a probe with capability 0x1 does not ask for it.
  link.replies[0x10] = {0x00, 0x01, 0x00, 0x00, 1};
  ASSERT_EQ(0, probe->Init());
  // Starts as the opposite of what is expected, so the call has to write the flag even when it
  // answers false.
  bool newer = !c.newer;
  EXPECT_EQ(c.present, probe->HasHallSensor(newer));
  EXPECT_EQ(c.newer, newer);
}

// Capability bit 0 says that there is a sensor and bit 1 that its interface is the newer one.
// Headers 0x01 and 0x02 each carry one of the two bits needed. Capability 0x2 alone reports the
// newer interface but no sensor.
INSTANTIATE_TEST_SUITE_P(
    Bits, HallStatus,
    ::testing::Values(sHallStatus{0x1, 0x03, true, false}, sHallStatus{0x3, 0x03, true, true},
                      sHallStatus{0x1, 0x01, false, false}, sHallStatus{0x1, 0x02, false, false},
                      sHallStatus{0x0, 0x03, false, false}, sHallStatus{0x2, 0x03, false, true}),
    nvtest::ByPrintout{});

TEST_F(ProbeHall, RawReadingOfTheOlderInterface) {
  auto probe = OlderProbe(HallTableSingle(0x03, {}));
  // Version word 1, then x, y, z and temperature, high byte first. The digits are distinct, so
  // swapped bytes or axes would be noticed.
  link.replies[0x09] = {0x00, 0x01, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  uint16_t x = 0, y = 0, z = 0, t = 0;
  ASSERT_EQ(0, probe->ReadHallRaw(x, y, z, t));
  EXPECT_EQ(0x1234, x);
  EXPECT_EQ(0x5678, y);
  EXPECT_EQ(0x9ABC, z);
  EXPECT_EQ(0xDEF0, t);
}

struct sBadRaw {
  const char* name;
  Bytes reply;
};

class BadRawReading : public ProbeHall, public ::testing::WithParamInterface<sBadRaw> {};

TEST_P(BadRawReading, AnswersNoDataAndLeavesTheOutputs) {
  auto probe = OlderProbe(HallTableSingle(0x03, {}));
  link.replies[0x09] = GetParam().reply;
  // Different nonzero markers, since zeros could not show whether a refused reading wrote to the
  // outputs.
  uint16_t x = 1, y = 2, z = 3, t = 4;
  EXPECT_EQ(kErrorNoData, probe->ReadHallRaw(x, y, z, t));
  EXPECT_EQ(1, x);
  EXPECT_EQ(4, t);
  // The calibrated reading behaves differently from the raw one on failure: it clears its outputs,
  // so the nines must turn into 0.
  float fx = 9, fy = 9, fz = 9, m = 9, s = 9;
  EXPECT_EQ(kErrorNoData, probe->ReadHallCalibrated(fx, fy, fz, m, s));
  EXPECT_EQ(0.0f, fx);
  EXPECT_EQ(0.0f, m);
  EXPECT_EQ(0.0f, s);
}

// The complete reply has ten bytes. NewerVersion holds eleven and so is not too short; Short holds
// nine.
INSTANTIATE_TEST_SUITE_P(
    Replies, BadRawReading,
    ::testing::Values(sBadRaw{"NewerVersion", {0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                      sBadRaw{"Short", {0x00, 0x01, 0, 0, 0, 0, 0, 0, 0}}, sBadRaw{"Empty", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProbeHall, CalibratedReadingOfTheOlderInterfaceUsesRecordZero) {
  sHallSpec spec;
  spec.gain[0] = 0.5f;
  spec.scale = 250;
  auto probe = OlderProbe(HallTableSingle(0x03, spec));
  // x is (0x9000 - 0x8000) x 0.5 = 2048, and y at 0x8000 gives 0. The scale of 2.5 is reported
  // beside the magnitude, which stays 2048.
  link.replies[0x09] = {0x00, 0x01, 0x90, 0x00, 0x80, 0x00, 0x80, 0x00, 0x00, 0x00};
  float x = 0, y = 0, z = 0, m = 0, s = 0;
  ASSERT_EQ(0, probe->ReadHallCalibrated(x, y, z, m, s));
  EXPECT_FLOAT_EQ(2048.0f, x);
  EXPECT_FLOAT_EQ(0.0f, y);
  EXPECT_FLOAT_EQ(2048.0f, m);
  EXPECT_FLOAT_EQ(2.5f, s);
}

TEST_F(ProbeHall, TheLastRecordOfTheSelectorInUseCalibrates) {
  sHallSpec a, b, c;
  // Two records share selector 1 with different gains. The raw x lies 1 above 0x8000, so the
  // result names the record used: 2 for the first, 3 for the last.
  a.selector = 0;
  b.selector = 1;
  b.gain[0] = 2.0f;
  c.selector = 1;
  c.gain[0] = 3.0f;
  auto probe = NewerProbe({a, b, c}, 3);
  // The device's readings are kept by selector, and hallSelector says which one it answers with.
  link.hallReadings[1] = {0x8001, 0x8000, 0x8000, 0};
  link.hallSelector = 1;
  float x = 0, y = 0, z = 0, m = 0, s = 0;
  ASSERT_EQ(0, probe->ReadHallCalibrated(x, y, z, m, s));
  EXPECT_FLOAT_EQ(3.0f, x);
  // A reading with selector 2, which no record carries.
  link.hallReadings[2] = {0x8001, 0x8000, 0x8000, 0};
  // The selector count of 3 makes selector 2 valid for the device although the table has no record
  // for it. x still holds 3 from the first reading, so the zeros below show that the outputs are
  // cleared.
  link.hallSelector = 2;
  EXPECT_EQ(kErrorNoData, probe->ReadHallCalibrated(x, y, z, m, s));
  EXPECT_EQ(0.0f, x);
  EXPECT_EQ(0.0f, m);
}

TEST_F(ProbeHall, SeriesOfTheOlderInterfaceIsOneReading) {
  auto probe = OlderProbe(HallTableSingle(0x03, {}));
  // A small number per word; the 4 in the last place must arrive as the temperature.
  link.replies[0x09] = {0x00, 0x01, 0, 1, 0, 2, 0, 3, 0, 4};
  std::vector<sHallRawReading> readings;
  ASSERT_EQ(0, probe->ReadAllHallRaw(readings));
  ASSERT_EQ(1u, readings.size());
  EXPECT_EQ(4, readings[0].temperature);
}

TEST_F(ProbeHall, SeriesReadsEverySelectorAndWritesTheListBack) {
  sHallSpec a, b;
  a.selector = 2;
  b.selector = 0;
  // The probe's own list is 2, 0 while the device has three selectors, so the series also covers
  // selector 1, which has no record.
  auto probe = NewerProbe({a, b}, 3);
  // y carries the selector plus 10, which ties each reading to its selector.
  for (uint8_t s = 0; s < 3; ++s) link.hallReadings[s] = {s, uint16_t(s + 10), 0, 0};
  std::vector<sHallRawReading> readings;
  ASSERT_EQ(0, probe->ReadAllHallRaw(readings));
  ASSERT_EQ(3u, readings.size());
  for (uint8_t s = 0; s < 3; ++s) EXPECT_EQ(s + 10, readings[s].y);
  // One command per selector, then one that restores the list. The data is 0x20, 0x00, the number
  // of selectors and the selectors themselves.
  const auto sends = link.Calls(sLinkCall::kSend, 0x11);
  ASSERT_EQ(4u, sends.size());
  EXPECT_EQ((Bytes{0x20, 0x00, 1, 0}), sends[0].data);
  EXPECT_EQ((Bytes{0x20, 0x00, 1, 2}), sends[2].data);
  EXPECT_EQ((Bytes{0x20, 0x00, 2, 2, 0}), sends[3].data);  // the probe's own list again
}

struct sSeriesFault {
  const char* name;
  // A plain function pointer, which a lambda without captures converts to. It runs after Init, so
  // the fault meets the series alone.
  void (*arrange)(CScriptedDeviceLink&);
  int result;
};

class SeriesFault : public ProbeHall, public ::testing::WithParamInterface<sSeriesFault> {};

TEST_P(SeriesFault, EndsWithTheListWrittenBack) {
  sHallSpec a;
  a.selector = 1;
  auto probe = NewerProbe({a}, 2);
  link.hallReadings[0] = {1, 1, 1, 1};
  link.hallReadings[1] = {2, 2, 2, 2};
  GetParam().arrange(link);
  std::vector<sHallRawReading> readings;
  EXPECT_EQ(GetParam().result, probe->ReadAllHallRaw(readings));
  const auto sends = link.Calls(sLinkCall::kSend, 0x11);
  ASSERT_FALSE(sends.empty());
  // The probe's own list is the single selector 1, hence count 1 and selector 1. It must be the
  // last command even though the series failed.
  EXPECT_EQ((Bytes{0x20, 0x00, 1, 1}), sends.back().data);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SeriesFault,
    ::testing::Values(
        // The raw query fails for selector 1.
        sSeriesFault{"QueryFails", [](CScriptedDeviceLink& l) { l.hallReadings.erase(1); }, 48},
        // The device stays on selector 1 and reports it for selector 0.
        sSeriesFault{"WrongSelector",
                     [](CScriptedDeviceLink& l) {
                       // Both settings are needed: the first puts the device on selector 1, the
                       // second keeps it there when the series asks for selector 0.
                       l.hallSelector = 1;
                       l.ignoreSelectorCommand = true;
                     },
                     47},
        sSeriesFault{"SelectorNotTaken", [](CScriptedDeviceLink& l) { l.deviceResult[0x11] = 8; },
                     47}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProbeHall, WithoutAUsableSensorTheSeriesAnswersNoData) {
  // Header 0x01 has one of the two bits a usable sensor needs. The probe decides this from what
  // Init read, so the refusal causes no traffic.
  auto probe = OlderProbe(HallTableSingle(0x01, {}));
  std::vector<sHallRawReading> readings;
  EXPECT_EQ(kErrorNoData, probe->ReadAllHallRaw(readings));
  EXPECT_TRUE(readings.empty());
  EXPECT_TRUE(link.calls.empty());
}

}  // namespace
