// Decoders of the physical-information record, the camera's record set and
// the camera's limits record, against the generated device fixtures (values
// from the fixture manifest) and against hand-made golden bytes.
//
// Every decoder is handed a heap copy of exactly the bytes it may read, so a
// read past them is caught by AddressSanitizer in the sanitized build.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "ParamNames.h"
#include "PeripheralFixtures.h"
#include "peripherals/PeripheralByteOrder.h"
#include "peripherals/PhysicalInformationDecoders.h"

namespace {

using NV3318::DecodeCameraPhysicalInformation;
using NV3318::DecodePhysicalInformation;
using NV3318::DecodeShortPhysicalInformation;
using NV3318::sPhysicalLimits;
using NV3318::sPwPhysicalInformation;
using NV3318::sPwPhysicalInformationSet;
using testjson::Value;

// A record whose every field differs from what any fixture holds, to see
// that a refused decode leaves the target alone.
void FillSentinel(sPwPhysicalInformation& r) {
  // The scalars are distinct from one another, so a decoder that stored a value in the wrong field
  // would show as well.
  r.MinFreq = -1.0;
  r.MaxFreq = -2.0;
  r.MinIF = -3.0;
  r.MaxIF = -4.0;
  r.FreqMultiplier = -5.0;
  r.GyroRatio = -6.0;
  r.PulsePeriod = -7.0;
  r.T2 = -8.0;
  r.SampleLength = -9.0;
  r.DeadTime = 99;
  r.NoiseLevelCurve = {9, 9};
  r.TuningCurve = {8};
  r.MatchingCurve = {7, 7, 7};
  // This curve is empty in the sentinel, so for it the check notices only values that were added.
  r.PulseWidthCurve = {};
  r.FreqStepCurve = {6};
}

// Compares against a freshly filled sentinel, so a field added to the record needs a line in both
// functions. EXPECT rather than ASSERT lets one run report all the fields that were touched.
void ExpectSentinel(const sPwPhysicalInformation& r) {
  sPwPhysicalInformation s;
  FillSentinel(s);
  EXPECT_EQ(s.MinFreq, r.MinFreq);
  EXPECT_EQ(s.MaxFreq, r.MaxFreq);
  EXPECT_EQ(s.MinIF, r.MinIF);
  EXPECT_EQ(s.MaxIF, r.MaxIF);
  EXPECT_EQ(s.FreqMultiplier, r.FreqMultiplier);
  EXPECT_EQ(s.GyroRatio, r.GyroRatio);
  EXPECT_EQ(s.PulsePeriod, r.PulsePeriod);
  EXPECT_EQ(s.T2, r.T2);
  EXPECT_EQ(s.SampleLength, r.SampleLength);
  EXPECT_EQ(s.DeadTime, r.DeadTime);
  EXPECT_EQ(s.NoiseLevelCurve, r.NoiseLevelCurve);
  EXPECT_EQ(s.TuningCurve, r.TuningCurve);
  EXPECT_EQ(s.MatchingCurve, r.MatchingCurve);
  EXPECT_EQ(s.PulseWidthCurve, r.PulseWidthCurve);
  EXPECT_EQ(s.FreqStepCurve, r.FreqStepCurve);
}

// Searches the manifest in order and returns the first match. An unknown name throws, which
// GoogleTest reports as a failure with that name, so callers need no check of their own.
const Value& DeviceNamed(const std::string& name) {
  for (const Value& d : peripheralfixtures::Manifest()["devices"].Elements()) {
    if (d["name"].Str() == name) return d;
  }
  throw std::runtime_error("no fixture " + name);
}

// The expectations of a fixture's base (a mutation keeps its base's values
// where its fault does not reach).
const Value& BaseExpect(const Value& device) {
  // Only one step is followed: the base's own expectations are used even if that base names a
  // further one.
  return device.Has("base") ? DeviceNamed(device["base"].Str())["expect"] : device["expect"];
}

// ------------------------------------------------ every fixture's decodes --

struct sDecoderRun {
  // Two indexes locate a run: the device in the manifest, then the entry in that device's list of
  // decoders.
  size_t device;
  size_t run;
  std::string name;
};
void PrintTo(const sDecoderRun& run, std::ostream* os) { *os << run.name; }

// Flattens devices and their decoder entries into one list, one test per pair. The name joins
// both, so a device may list a decoder only once: GoogleTest refuses duplicate test names.
std::vector<sDecoderRun> AllDecoderRuns() {
  std::vector<sDecoderRun> runs;
  const Value& devices = peripheralfixtures::Manifest()["devices"];
  for (size_t d = 0; d < devices.size(); ++d) {
    const Value& decoders = devices[d]["decoders"];
    for (size_t k = 0; k < decoders.size(); ++k) {
      runs.push_back({d, k,
                      peripheralfixtures::TestName(devices[d]["name"].Str() + "_" +
                                                   decoders[k]["decoder"].Str())});
    }
  }
  return runs;
}

class FixtureDecode : public ::testing::TestWithParam<sDecoderRun> {
 protected:
  const Value& Device() const {
    return peripheralfixtures::Manifest()["devices"][GetParam().device];
  }
  const Value& Run() const { return Device()["decoders"][GetParam().run]; }
  // Exactly the bytes the decoder may read, in a block of their own.
  std::vector<uint8_t> Window() const {
    // The whole source is read first and the window is then copied out, so the bytes around the
    // item are not next to it in memory.
    const std::vector<uint8_t> all =
        peripheralfixtures::SourceBytes(Device(), Run()["source"].Str());
    const size_t offset = static_cast<size_t>(Run()["offset"].Int());
    const size_t length = static_cast<size_t>(Run()["length"].Int());
    // ASSERT_LE needs a function returning void, so this only records a failure. The copy below
    // relies on the range lying inside the source.
    EXPECT_LE(offset + length, all.size());
    return std::vector<uint8_t>(all.begin() + static_cast<long>(offset),
                                all.begin() + static_cast<long>(offset + length));
  }
};

// The manifest names the decoder as text and the branches map it to the function. A new decoder
// needs a branch here before fixtures can use it.
TEST_P(FixtureDecode, GivesTheManifestsResultAndValues) {
  const std::string decoder = Run()["decoder"].Str();
  const bool wanted = Run()["result"].Bool();
  const std::vector<uint8_t> window = Window();
  if (decoder == "DecodePhysicalInformation") {
    sPwPhysicalInformation record;
    FillSentinel(record);
    // An arbitrary start value that shows whether a refused decode wrote to the end position.
    size_t end = 12345;
    ASSERT_EQ(wanted, DecodePhysicalInformation(window.data(), window.size(), record, end));
    if (wanted) {
      // The decoder counts from the start of the window, the manifest from the start of the
      // source. With an offset of 100 and a record of 85 bytes the decoder gives 85 and the
      // manifest 185.
      EXPECT_EQ(Run()["end"].Int(), Run()["offset"].Int() + static_cast<int64_t>(end));
      peripheralfixtures::ExpectRecord(BaseExpect(Device())["physical_information"][0], record);
    } else {
      EXPECT_EQ(12345u, end);
      ExpectSentinel(record);
    }
  } else if (decoder == "DecodeCameraPhysicalInformation") {
    sPwPhysicalInformationSet set;
    // EXPECT lets the test go on after a wrong result, because a refused set can still hold the
    // records read before the fault. Their number and values are checked in both cases.
    EXPECT_EQ(wanted, DecodeCameraPhysicalInformation(window.data(), window.size(), set));
    // Must stop the test on a mismatch, since the loop below uses the same index for the set and
    // for the manifest's records.
    ASSERT_EQ(static_cast<size_t>(Run()["records_left"].Int()), set.Records.size());
    for (size_t i = 0; i < set.Records.size(); ++i) {
      peripheralfixtures::ExpectRecord(BaseExpect(Device())["physical_information"][i],
                                       *set.Records[i]);
    }
  } else if (decoder == "DecodeShortPhysicalInformation") {
    sPhysicalLimits limits;
    ASSERT_EQ(wanted, DecodeShortPhysicalInformation(window.data(), window.size(), limits));
    const Value& want = BaseExpect(Device())["limits"];
    // A refused decode must leave the limits as constructed, so a second untouched object supplies
    // the expected values.
    const sPhysicalLimits defaults;
    EXPECT_EQ(wanted ? want["MinFreqLimit"].Number() : defaults.MinFreqLimit, limits.MinFreqLimit);
    EXPECT_EQ(wanted ? want["MaxFreqLimit"].Number() : defaults.MaxFreqLimit, limits.MaxFreqLimit);
    EXPECT_EQ(wanted ? want["MinIFLimit"].Number() : defaults.MinIFLimit, limits.MinIFLimit);
    EXPECT_EQ(wanted ? want["MaxIFLimit"].Number() : defaults.MaxIFLimit, limits.MaxIFLimit);
    EXPECT_EQ(wanted ? want["FreqMultiplierFactor"].Number() : defaults.FreqMultiplierFactor,
              limits.FreqMultiplierFactor);
    EXPECT_EQ(wanted ? want["spare"].Int() : defaults.Spare, limits.Spare);
  } else {
    // A misspelt or new decoder name in the manifest fails here instead of passing without a
    // check.
    FAIL() << "unknown decoder " << decoder;
  }
}

INSTANTIATE_TEST_SUITE_P(Manifest, FixtureDecode, ::testing::ValuesIn(AllDecoderRuns()),
                         [](const ::testing::TestParamInfo<sDecoderRun>& info) {
                           return info.param.name;
                         });

// ------------------------------------------------------ shortened blocks --

// Every prefix of a good item is refused without touching the target: the
// decoders read nothing beyond the length they are given.
TEST(ShortenedBlock, EveryPrefixOfARecordIsRefused) {
  const Value& device = DeviceNamed("probe_v2_new_hall");
  const Value& item = device["items"]["physical_information"];
  const std::vector<uint8_t> block = peripheralfixtures::SourceBytes(device, "memory");
  const size_t offset = static_cast<size_t>(item["offset"].Int());
  const size_t length = static_cast<size_t>(item["length"].Int());
  // The full length is left out because that item decodes. The prefixes run from 0 bytes to one
  // byte short, which cuts through each field and each curve.
  for (size_t n = 0; n < length; ++n) {
    const std::vector<uint8_t> prefix(block.begin() + static_cast<long>(offset),
                                      block.begin() + static_cast<long>(offset + n));
    sPwPhysicalInformation record;
    FillSentinel(record);
    size_t end = 0;
    ASSERT_FALSE(DecodePhysicalInformation(prefix.data(), prefix.size(), record, end))
        << n << " bytes";
    ExpectSentinel(record);
  }
}

// Unlike a single record, a shortened set is refused but keeps the records that were complete
// before the cut.
TEST(ShortenedBlock, EveryPrefixOfARecordSetKeepsOnlyWholeRecords) {
  const Value& device = DeviceNamed("camera_three_heads");
  const Value& item = device["items"]["physical_information_set"];
  const std::vector<uint8_t> block = peripheralfixtures::SourceBytes(device, "memory");
  const size_t offset = static_cast<size_t>(item["offset"].Int());
  const size_t length = static_cast<size_t>(item["length"].Int());
  // The first record ends after the count byte and its own bytes.
  std::vector<uint8_t> whole(block.begin() + static_cast<long>(offset),
                             block.begin() + static_cast<long>(offset + length));
  sPwPhysicalInformation first;
  size_t firstEnd = 0;
  // Decodes the first record on its own, past the count byte, to learn its length. firstEnd
  // therefore counts from the second byte of the set, which is why the loop adds 1.
  ASSERT_TRUE(DecodePhysicalInformation(whole.data() + 1, whole.size() - 1, first, firstEnd));
  for (size_t n = 0; n < length; ++n) {
    const std::vector<uint8_t> prefix(whole.begin(), whole.begin() + static_cast<long>(n));
    sPwPhysicalInformationSet set;
    ASSERT_FALSE(DecodeCameraPhysicalInformation(prefix.data(), prefix.size(), set))
        << n << " bytes";
    // If the first record took 85 bytes, prefixes up to 85 would leave no record and those from 86
    // on would leave one. The expectation stops at one, so the fixture's item must end with its
    // second record.
    EXPECT_EQ(n >= 1 + firstEnd ? 1u : 0u, set.Records.size()) << n << " bytes";
  }
}

TEST(ShortenedBlock, EveryPrefixOfTheLimitsRecordIsRefused) {
  const std::vector<uint8_t> reply =
      peripheralfixtures::SourceBytes(DeviceNamed("camera_three_heads"), "0x01");
  // Ties the reply to the decoder's fixed size; with a longer reply some prefixes would already be
  // whole records and the loop would fail for the wrong reason.
  ASSERT_EQ(NV3318::kPhysicalLimitsBytes, reply.size());
  for (size_t n = 0; n < reply.size(); ++n) {
    const std::vector<uint8_t> prefix(reply.begin(), reply.begin() + static_cast<long>(n));
    sPhysicalLimits limits;
    // A marker in the first limit; the check after the decode shows that a refusal did not
    // overwrite it.
    limits.MinFreqLimit = 77.0;
    ASSERT_FALSE(DecodeShortPhysicalInformation(prefix.data(), prefix.size(), limits)) << n;
    EXPECT_EQ(77.0, limits.MinFreqLimit);
  }
}

// The pointer is null here, so the decoders must test the length before they read the version or
// the count.
TEST(ShortenedBlock, NoBytesAtAllAreRefused) {
  sPwPhysicalInformation record;
  size_t end = 0;
  EXPECT_FALSE(DecodePhysicalInformation(nullptr, 0, record, end));
  sPwPhysicalInformationSet set;
  EXPECT_FALSE(DecodeCameraPhysicalInformation(nullptr, 0, set));
  sPhysicalLimits limits;
  EXPECT_FALSE(DecodeShortPhysicalInformation(nullptr, 0, limits));
}

// ------------------------------------------------------- golden records --

// An 85-byte record with empty curves, written out byte by byte.
std::vector<uint8_t> GoldenEmptyCurves() {
  // The size adds up as 2 bytes of version, 9 doubles of 8 bytes, 1 byte of dead time and 5 counts
  // of 2 bytes: 2 + 72 + 1 + 10 = 85. The counts therefore start at 75, 77, 79, 81 and 83, which
  // other tests rely on when they patch these bytes.
  return {
      0x00, 0x01,                                      // version 1
      0x3F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // MinFreq 1.0
      0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // MaxFreq 2.0
      0xC0, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // MinIF -3.0
      0x40, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // MaxIF 4.0
      0x3F, 0xE0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // FreqMultiplier 0.5
      0x41, 0x84, 0x4D, 0x72, 0x34, 0x00, 0x00, 0x00,  // GyroRatio 42577478.5
      0x3E, 0xB0, 0xC6, 0xF7, 0xA0, 0xB5, 0xED, 0x8D,  // PulsePeriod 1e-6
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // T2 0.0
      0x7F, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // SampleLength: the largest double
      0xC8,                                            // DeadTime 200
      0x00, 0x00,                                      // NoiseLevelCurve: 0 values
      0x00, 0x00,                                      // TuningCurve: 0 values
      0x00, 0x00,                                      // MatchingCurve: 0 values
      0x00, 0x00,                                      // PulseWidthCurve: 0 values
      0x00, 0x00,                                      // FreqStepCurve: 0 values
  };
}

TEST(GoldenRecord, EmptyCurvesMakeAn85ByteRecord) {
  std::vector<uint8_t> bytes = GoldenEmptyCurves();
  ASSERT_EQ(NV3318::kPhysicalInformationFixedBytes, bytes.size());
  bytes.push_back(0xEE);  // the next record's first byte is not part of this one
  sPwPhysicalInformation record;
  FillSentinel(record);
  size_t end = 0;
  ASSERT_TRUE(DecodePhysicalInformation(bytes.data(), bytes.size(), record, end));
  // The block has 86 bytes, so an end of 85 shows that the decoder stops at the end of the record
  // and not at the end of the block.
  EXPECT_EQ(85u, end);
  EXPECT_EQ(1.0, record.MinFreq);
  EXPECT_EQ(2.0, record.MaxFreq);
  EXPECT_EQ(-3.0, record.MinIF);
  EXPECT_EQ(4.0, record.MaxIF);
  EXPECT_EQ(0.5, record.FreqMultiplier);
  // Exact comparison is right for all these fields: the bytes spell out the very doubles that the
  // literals give, and decoding only reorders bytes.
  EXPECT_EQ(42577478.5, record.GyroRatio);
  EXPECT_EQ(1e-6, record.PulsePeriod);
  EXPECT_EQ(0.0, record.T2);
  EXPECT_EQ(std::numeric_limits<double>::max(), record.SampleLength);
  EXPECT_EQ(200, record.DeadTime);
  // Curves a previous decode left are replaced, not kept.
  EXPECT_TRUE(record.NoiseLevelCurve.empty());
  EXPECT_TRUE(record.TuningCurve.empty());
  EXPECT_TRUE(record.MatchingCurve.empty());
  EXPECT_TRUE(record.PulseWidthCurve.empty());
  EXPECT_TRUE(record.FreqStepCurve.empty());
}

TEST(GoldenRecord, CurveValuesAreBigEndianWords) {
  std::vector<uint8_t> bytes = GoldenEmptyCurves();
  // TuningCurve (the second count, at 77) with the values 0x0102 and 0xFF00.
  const uint8_t tuning[] = {0x00, 0x02, 0x01, 0x02, 0xFF, 0x00};
  // The two bytes of the empty count give way to six: the count 2 and two words. The count is in
  // values, not bytes, and the record grows to 85 - 2 + 6 = 89 bytes.
  bytes.erase(bytes.begin() + 77, bytes.begin() + 79);
  bytes.insert(bytes.begin() + 77, std::begin(tuning), std::end(tuning));
  sPwPhysicalInformation record;
  size_t end = 0;
  ASSERT_TRUE(DecodePhysicalInformation(bytes.data(), bytes.size(), record, end));
  EXPECT_EQ(89u, end);
  EXPECT_EQ((std::vector<uint16_t>{0x0102, 0xFF00}), record.TuningCurve);
  // The neighbouring curves staying empty shows that the decoder finds the counts before and after
  // the longer curve in the right place.
  EXPECT_TRUE(record.NoiseLevelCurve.empty());
  EXPECT_TRUE(record.MatchingCurve.empty());
}

struct sVersionCase {
  uint16_t version;
  bool accepted;
};
void PrintTo(const sVersionCase& c, std::ostream* os) { *os << "version " << c.version; }
// Needs no state of its own; the class only gives the parameterised tests a suite name.
class RecordVersion : public ::testing::TestWithParam<sVersionCase> {};

TEST_P(RecordVersion, OnlyVersionOneIsRead) {
  std::vector<uint8_t> bytes = GoldenEmptyCurves();
  // Overwrites just the version in the first two bytes, so the rest of the record stays valid and
  // the version alone decides the result.
  plat::store_be16(bytes.data(), GetParam().version);
  sPwPhysicalInformation record;
  FillSentinel(record);
  size_t end = 0;
  EXPECT_EQ(GetParam().accepted,
            DecodePhysicalInformation(bytes.data(), bytes.size(), record, end));
  if (!GetParam().accepted) ExpectSentinel(record);

  // The limits record is all zero apart from its version. Version 1 must be accepted, so zero
  // limits are no reason for this decoder to refuse.
  std::vector<uint8_t> limits(NV3318::kPhysicalLimitsBytes, 0);
  plat::store_be16(limits.data(), GetParam().version);
  sPhysicalLimits target;
  EXPECT_EQ(GetParam().accepted,
            DecodeShortPhysicalInformation(limits.data(), limits.size(), target));
}

// 0x0100 is 1 with its bytes swapped: a reader taking the low byte first would accept it and
// refuse the real version 1. 0 and 2 are the direct neighbours of 1, and 0xFFFF is the top of the
// range.
INSTANTIATE_TEST_SUITE_P(Versions, RecordVersion,
                         ::testing::Values(sVersionCase{0, false}, sVersionCase{1, true},
                                           sVersionCase{2, false}, sVersionCase{0x0100, false},
                                           sVersionCase{0xFFFF, false}),
                         nvtest::ByPrintout{});

// ------------------------------------------------------------ record sets --

TEST(RecordSet, CountZeroSucceedsAndAddsNothing) {
  // The count byte itself is required: this one-byte block succeeds, while a block of no bytes is
  // refused.
  const uint8_t bytes[] = {0x00};
  sPwPhysicalInformationSet set;
  EXPECT_TRUE(DecodeCameraPhysicalInformation(bytes, sizeof bytes, set));
  EXPECT_TRUE(set.Records.empty());
}

TEST(RecordSet, RecordsAreAppendedToWhatTheSetHolds) {
  // The count is followed by the records back to back without padding, here 1 + 85 + 85 = 171
  // bytes.
  std::vector<uint8_t> bytes = {0x02};
  const std::vector<uint8_t> record = GoldenEmptyCurves();
  bytes.insert(bytes.end(), record.begin(), record.end());
  bytes.insert(bytes.end(), record.begin(), record.end());
  sPwPhysicalInformationSet set;
  // The record already in the set has a MinFreq of 0.0 and the decoded ones 1.0, so the values
  // below show that the old record stays first and the new ones follow it.
  set.Records.push_back(new sPwPhysicalInformation);
  ASSERT_TRUE(DecodeCameraPhysicalInformation(bytes.data(), bytes.size(), set));
  ASSERT_EQ(3u, set.Records.size());
  EXPECT_EQ(0.0, set.Records[0]->MinFreq);
  EXPECT_EQ(1.0, set.Records[1]->MinFreq);
  EXPECT_EQ(1.0, set.Records[2]->MinFreq);
}

// ------------------------------------------------------------ byte order --

TEST(RecordByteOrder, HelpersWriteAndReadMostSignificantByteFirst) {
  uint8_t b[8] = {};
  NV3318::PutBigEndianDouble(b, 1.0);
  // 1.0 has the biased exponent 1023 (0x3FF) and an empty fraction, which puts 3F F0 in front when
  // the most significant byte comes first.
  const uint8_t one[8] = {0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(b, one, 8));
  EXPECT_EQ(1.0, NV3318::GetBigEndianDouble(b));
  NV3318::PutBigEndianFloat(b, -2.5f);
  // -2.5 is -1.25 times 2: the sign bit, the biased exponent 128 and the fraction 0.25 give
  // 0xC0200000.
  const uint8_t minus25[4] = {0xC0, 0x20, 0x00, 0x00};
  EXPECT_EQ(0, std::memcmp(b, minus25, 4));
  EXPECT_EQ(-2.5f, NV3318::GetBigEndianFloat(b));
  plat::store_be32(b, 0x01020304);
  EXPECT_EQ(0x01, b[0]);
  EXPECT_EQ(0x04, b[3]);
  EXPECT_EQ(0x01020304u, plat::load_be32(b));
  // Reads only the first three of the four bytes 01 02 03 04, so the last one does not enter the
  // value.
  EXPECT_EQ(0x010203u, plat::load_be24(b));
  plat::store_be16(b, 0xBEEF);
  EXPECT_EQ(0xBE, b[0]);
  EXPECT_EQ(0xBEEFu, plat::load_be16(b));
}

TEST(RecordByteOrder, ReaderRefusesReadsPastTheBlockAndStaysPut) {
  // Three bytes are too few for a 32-bit read and leave one byte over after a 16-bit read, so both
  // kinds of refusal can be seen on one block.
  const uint8_t block[3] = {0x12, 0x34, 0x56};
  NV3318::CBigEndianReader in(block, sizeof block);
  uint32_t word = 7;
  EXPECT_FALSE(in.U32(word));
  EXPECT_EQ(7u, word);
  EXPECT_EQ(0u, in.Position());
  uint16_t half = 0;
  EXPECT_TRUE(in.U16(half));
  EXPECT_EQ(0x1234, half);
  // One byte is left, so the read is refused and the target keeps the value of the read before.
  EXPECT_FALSE(in.U16(half));
  EXPECT_EQ(0x1234, half);
  // The refused skip must not move the reader: the skip by 1 after it succeeds only if the last
  // byte is still unread, and it ends exactly at the end of the block.
  EXPECT_FALSE(in.Skip(2));
  EXPECT_TRUE(in.Skip(1));
  EXPECT_EQ(0u, in.Remaining());
}

}  // namespace
