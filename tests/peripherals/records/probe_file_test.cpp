// The probe parameter file: every generated file (its expected result and
// record from the fixture manifest) loaded from "/yaffs/user/probe.xml" of a
// scratch instance; the start-up step and its flag; the copy of the file's
// record into a probe's physical information.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "PeripheralFixtures.h"
#include "parameters/CLogger.h"
#include "parameters/eError.h"
#include "peripherals/ProbeXml.h"
#include "platform/files.h"

namespace {

using NV3318::sProbeCurve;
using NV3318::sProbeFileRecord;
using testjson::Value;

// A scratch instance with "/yaffs/user" mounted; removed afterwards.
class ProbeFileInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X characters, so the pattern has to be a writable
    // array and not a string literal.
    char pattern[] = "/tmp/nv_probe_file_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    m_dir = pattern;
    ASSERT_TRUE(plat::fs::set_instance(m_dir));
    ASSERT_EQ(0, plat::fs::mount("onboard/0", "/yaffs", "yaffs"));
    ASSERT_EQ(0, plat::fs::mkdir("/yaffs/user"));
    // The record is one global shared by all these tests, so it starts from its defaults here and
    // no value left by another test can satisfy a check.
    NV3318::ProbeFileRecord = sProbeFileRecord{};
  }
  void TearDown() override {
    // The file system is unmounted before its backing directory is deleted, and the error_code
    // overload keeps a failed removal from throwing out of TearDown.
    plat::fs::umount("/yaffs");
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
    NV3318::ProbeFileRecord = sProbeFileRecord{};
    // Some tests store 0 in this flag or load a file that clears it; putting back 1 keeps that
    // from reaching the next test.
    NV3318::UseProbeMemory.store(1);
  }

  // The host's own path to the mounted file. Tests write and read it with plain streams, so their
  // checks do not depend on the file layer the loader uses.
  std::string HostPath() const { return m_dir + "/yaffs/user/probe.xml"; }
  // Binary mode keeps the bytes exactly as given, and truncation removes any longer file from
  // before. The stream closes on return, so the file is complete when the loader opens it.
  void PlaceFile(const std::vector<uint8_t>& bytes) {
    std::ofstream out(HostPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
  }
  void PlaceText(const std::string& text) {
    PlaceFile(std::vector<uint8_t>(text.begin(), text.end()));
  }
  // A missing file gives an empty vector, not an error, since the stream then yields no
  // characters.
  std::vector<uint8_t> FileOnFlash() const {
    std::ifstream in(HostPath(), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
  }

  std::string m_dir;
};

// Compares every slot of the array, also those beyond Count, so the manifest has to list the
// unused values too. The size assertion returns from this helper before the loop could index past
// the array; the calling test carries on.
void ExpectCurve(const Value& expected, const sProbeCurve& actual, const char* name) {
  EXPECT_EQ(expected["count"].Int(), actual.Count) << name;
  const Value& values = expected["values"];
  ASSERT_EQ(NV3318::kProbeCurveValues, values.size()) << name;
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i].Int(), actual.Values[i]) << name << " value " << i;
  }
}

// The numbers are compared for exact equality without a tolerance, so the loader has to arrive at
// the very same value as the manifest's reader.
void ExpectFileRecord(const Value& expected, const sProbeFileRecord& actual) {
  EXPECT_EQ(expected["StructVersion"].Int(), actual.StructVersion);
  EXPECT_EQ(expected["MinFreq"].Number(), actual.MinFreq);
  EXPECT_EQ(expected["MaxFreq"].Number(), actual.MaxFreq);
  EXPECT_EQ(expected["MinIF"].Number(), actual.MinIF);
  EXPECT_EQ(expected["MaxIF"].Number(), actual.MaxIF);
  EXPECT_EQ(expected["FreqMultiplier"].Number(), actual.FreqMultiplier);
  EXPECT_EQ(expected["GyroRatio"].Number(), actual.GyroRatio);
  EXPECT_EQ(expected["PulsePeriod"].Number(), actual.PulsePeriod);
  EXPECT_EQ(expected["T2"].Number(), actual.T2);
  EXPECT_EQ(expected["SampleLength"].Number(), actual.SampleLength);
  EXPECT_EQ(expected["DeadTime"].Int(), actual.DeadTime);
  ExpectCurve(expected["NoiseLevelCurve"], actual.NoiseLevelCurve, "NoiseLevelCurve");
  ExpectCurve(expected["TuningCurve"], actual.TuningCurve, "TuningCurve");
  ExpectCurve(expected["MatchingCurve"], actual.MatchingCurve, "MatchingCurve");
  ExpectCurve(expected["PulseWidthCurve"], actual.PulseWidthCurve, "PulseWidthCurve");
  ExpectCurve(expected["FreqStepCurve"], actual.FreqStepCurve, "FreqStepCurve");
}

// --------------------------------------------------- every generated file --

struct sProbeFileCase {
  // Position in the manifest's "probe_files" array. The fixture finds its entry by this and not by
  // the name, which has been through TestName.
  size_t index;
  std::string name;
};
// gtest finds this by argument-dependent lookup and prints the name in place of the raw bytes of
// the struct.
void PrintTo(const sProbeFileCase& c, std::ostream* os) { *os << c.name; }

// Runs while gtest registers the parameterized tests, before any fixture has been set up, so it
// reads nothing but the manifest.
std::vector<sProbeFileCase> AllProbeFiles() {
  std::vector<sProbeFileCase> cases;
  const Value& files = peripheralfixtures::Manifest()["probe_files"];
  for (size_t i = 0; i < files.size(); ++i) {
    cases.push_back({i, peripheralfixtures::TestName(files[i]["name"].Str())});
  }
  return cases;
}

class ProbeFileFixture : public ProbeFileInstance,
                         public ::testing::WithParamInterface<sProbeFileCase> {
 protected:
  const Value& Entry() const {
    return peripheralfixtures::Manifest()["probe_files"][GetParam().index];
  }
};

TEST_P(ProbeFileFixture, LoadsOrIsRefusedAsTheManifestSays) {
  SCOPED_TRACE(Entry()["about"].Str());
  const std::vector<uint8_t> bytes = peripheralfixtures::ReadFile(Entry()["file"].Str());
  PlaceFile(bytes);
  // A sentinel that a refused load must leave alone.
  NV3318::ProbeFileRecord.MinFreq = -42.0;
  // One sentinel sits in a plain field and one inside a curve, so a load that wrote either kind
  // before refusing the file would show.
  NV3318::ProbeFileRecord.TuningCurve.Count = 77;
  const int expected = static_cast<int>(Entry()["expect"]["result"].Int());
  // A wrong result ends the test here, because the checks below depend on which of the two
  // outcomes was expected.
  ASSERT_EQ(expected, NV3318::ProbeXmlLoad());
  if (expected == 0) {
    ExpectFileRecord(Entry()["expect"]["record"], NV3318::ProbeFileRecord);
  } else {
    EXPECT_EQ(-42.0, NV3318::ProbeFileRecord.MinFreq);
    EXPECT_EQ(77, NV3318::ProbeFileRecord.TuningCurve.Count);
  }
  // Accepted or refused, the user's file stays on the flash as it was.
  EXPECT_EQ(bytes, FileOnFlash());
}

INSTANTIATE_TEST_SUITE_P(Manifest, ProbeFileFixture, ::testing::ValuesIn(AllProbeFiles()),
                         [](const ::testing::TestParamInfo<sProbeFileCase>& info) {
                           // gtest accepts only unique names of letters, digits and underscores
                           // here.
                           return info.param.name;
                         });

// ---------------------------------------------------------- the start-up --

TEST_F(ProbeFileInstance, WithoutAFileProbesUseTheirMemory) {
  // Starting from 0 means the 1 found at the end was stored by LoadProbeFile and is not a
  // leftover.
  NV3318::UseProbeMemory.store(0);
  EXPECT_FALSE(NV3318::ProbeXmlExists());
  EXPECT_EQ(9, NV3318::LoadProbeFile());
  EXPECT_EQ(1u, NV3318::UseProbeMemory.load());
}

TEST_F(ProbeFileInstance, ALoadedFileReplacesTheProbesMemory) {
  // Only three elements are given. Elements that are absent do not make the loader refuse the
  // file.
  PlaceText(
      "<p><StructVersion>1</StructVersion><GyroRatio>2.5e7</GyroRatio>"
      "<TuningCurve count=\"3\">10,20,30</TuningCurve></p>");
  EXPECT_TRUE(NV3318::ProbeXmlExists());
  EXPECT_EQ(0, NV3318::LoadProbeFile());
  EXPECT_EQ(0u, NV3318::UseProbeMemory.load());
  EXPECT_EQ(2.5e7, NV3318::ProbeFileRecord.GyroRatio);
  EXPECT_EQ(3, NV3318::ProbeFileRecord.TuningCurve.Count);
}

TEST_F(ProbeFileInstance, ARefusedFileIsKeptLoggedAndLeavesTheProbesMemoryInUse) {
  // The XML is well formed, so the version number 2 is the sole ground for refusing it.
  PlaceText("<p><StructVersion>2</StructVersion></p>");
  NV3318::UseProbeMemory.store(0);
  EXPECT_EQ(NV3318::kErrorBadXml, NV3318::LoadProbeFile());
  EXPECT_EQ(1u, NV3318::UseProbeMemory.load());
  EXPECT_TRUE(NV3318::ProbeXmlExists());
  // The copy belongs to the caller, and the array form of unique_ptr releases it with delete[].
  std::unique_ptr<char[]> log(Logger.CopyBuffer());
  EXPECT_NE(nullptr,
            std::strstr(log.get(),
                        "THE GIVEN XML FILE IS CORRUPTED OR CONTAINS A VERSION OF PARAMETERS "
                        "THAT IS NOT HANDLED BY THIS FIRMWARE!\n"));
}

TEST_F(ProbeFileInstance, AFileThatCannotBeReadAnswers9) {
  ASSERT_EQ(0, plat::fs::mkdir("/yaffs/user/probe.xml"));  // a directory in its place
  EXPECT_EQ(9, NV3318::ProbeXmlLoad());
  EXPECT_EQ(9, NV3318::LoadProbeFile());
  // A file that is present but unreadable ends the same way as a missing one: result 9 and the
  // flag at 1.
  EXPECT_EQ(1u, NV3318::UseProbeMemory.load());
}

// A file delivered in pieces to the character-data handler: text split at
// block boundaries is joined before it is read.
TEST_F(ProbeFileInstance, TextAcrossBlockBoundariesIsJoined) {
  // The XML comment opened here is padding: it carries no data and only moves the curve's values
  // to a chosen offset.
  std::string text = "<p><StructVersion>1</StructVersion><!--";
  const std::string open = "--><NoiseLevelCurve count=\"4\">";
  // The text so far has 39 characters and the closing part 30, so 951 fill characters are added.
  // The values then occupy bytes 1020 onwards, and the two digits of 22 land on bytes 1023 and
  // 1024, either side of a boundary at 1024.
  text += std::string(1020 - text.size() - open.size(), 'x');  // the values start at byte 1020
  text += open + "11,22,333,4444</NoiseLevelCurve>";
  text += "<MaxFreq>123456.75</MaxFreq></p>";
  PlaceText(text);
  ASSERT_EQ(0, NV3318::ProbeXmlLoad());
  const sProbeCurve& curve = NV3318::ProbeFileRecord.NoiseLevelCurve;
  EXPECT_EQ(4, curve.Count);
  EXPECT_EQ(11, curve.Values[0]);
  // Pieces read separately would give 2 and 2 here instead of 22.
  EXPECT_EQ(22, curve.Values[1]);
  EXPECT_EQ(333, curve.Values[2]);
  EXPECT_EQ(4444, curve.Values[3]);
  // The element after the split one must start with fresh text, without remains of the joined
  // curve.
  EXPECT_EQ(123456.75, NV3318::ProbeFileRecord.MaxFreq);
}

// ------------------------------------------------- the copy into a probe --

TEST(ApplyProbeFileRecord, CopiesEveryFieldAndCountValuesPerCurve) {
  sProbeFileRecord file;
  file.StructVersion = 1;
  // Each scalar gets a different value, so two fields swapped in the copy would be noticed.
  file.MinFreq = 1.0;
  file.MaxFreq = 2.0;
  file.MinIF = 3.0;
  file.MaxIF = 4.0;
  file.FreqMultiplier = 5.0;
  file.GyroRatio = 6.0;
  file.PulsePeriod = 7.0;
  file.T2 = 8.0;
  file.SampleLength = 9.0;
  file.DeadTime = 10;
  file.NoiseLevelCurve.Count = 5;  // three values given, two left 0
  file.NoiseLevelCurve.Values[0] = 100;
  file.NoiseLevelCurve.Values[1] = 200;
  file.NoiseLevelCurve.Values[2] = 300;
  file.TuningCurve.Count = 0;
  file.TuningCurve.Values[0] = 55;  // beyond the count: not copied
  file.MatchingCurve.Count = 128;
  file.PulseWidthCurve.Count = 1000;  // never more than the 128 the record holds
  file.FreqStepCurve.Count = 1;
  file.FreqStepCurve.Values[0] = 0xFFFF;
  NV3318::sPwPhysicalInformation record;
  // Filled beforehand so that the empty result below shows a count of 0 replacing the old curve,
  // not leaving it alone.
  record.TuningCurve = {1, 2, 3};
  ASSERT_TRUE(NV3318::ApplyProbeFileRecord(file, record));
  EXPECT_EQ(1.0, record.MinFreq);
  EXPECT_EQ(2.0, record.MaxFreq);
  EXPECT_EQ(3.0, record.MinIF);
  EXPECT_EQ(4.0, record.MaxIF);
  EXPECT_EQ(5.0, record.FreqMultiplier);
  EXPECT_EQ(6.0, record.GyroRatio);
  EXPECT_EQ(7.0, record.PulsePeriod);
  EXPECT_EQ(8.0, record.T2);
  EXPECT_EQ(9.0, record.SampleLength);
  EXPECT_EQ(10, record.DeadTime);
  // The length comes from Count, not from how many values were set: five entries, the last two
  // from the zeros of a fresh file record.
  EXPECT_EQ((std::vector<uint16_t>{100, 200, 300, 0, 0}), record.NoiseLevelCurve);
  EXPECT_TRUE(record.TuningCurve.empty());
  EXPECT_EQ(128u, record.MatchingCurve.size());
  EXPECT_EQ(128u, record.PulseWidthCurve.size());
  EXPECT_EQ((std::vector<uint16_t>{0xFFFF}), record.FreqStepCurve);
}

TEST(ApplyProbeFileRecord, ARecordOfAnotherVersionChangesNothing) {
  sProbeFileRecord file;
  file.StructVersion = 2;
  file.MinFreq = 1.0;
  NV3318::sPwPhysicalInformation record;
  // Differs from the file's 1.0, so a copy made despite the version would be visible.
  record.MinFreq = 7.0;
  EXPECT_FALSE(NV3318::ApplyProbeFileRecord(file, record));
  EXPECT_EQ(7.0, record.MinFreq);
}

}  // namespace
