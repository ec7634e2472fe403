// peripheral_classes_test.cpp - the peripheral class family against a
// scripted device link: identities and paths, camera heads, the FCA
// presence, initialisation of multiplexers, probes and cameras from small
// device images (and the refusals of short or inconsistent data),
// connection sequences and the sample timing sent to the devices.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

#include "ChannelPath.h"
#include "DeviceImages.h"
#include "ParamNames.h"
#include "VocabularyTree.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/eError.h"
#include "peripherals/CNV3318Multiplexer.h"
#include "peripherals/CNV3318PulsedCamera.h"
#include "peripherals/CNV3318PulsedCameraHead.h"
#include "peripherals/CNV3318PulsedProbe.h"
#include "peripherals/ProbeXml.h"
#include "support/peripherals/CScriptedDeviceLink.h"

using namespace NV3318;
using namespace nvtest;

namespace {

using nvtest::Path;

// Puts the arguments into the identity's order, with the first field fixed at 1. Without a
// capability the device has no Hall sensor.
sDeviceIdentity Identity(uint32_t type, uint16_t id, uint32_t serial, uint32_t capability = 0) {
  return sDeviceIdentity{1, type, id, serial, capability};
}

using Trace = std::vector<std::string>;

class Peripherals : public ::testing::Test {
 protected:
  // Gives the tests the same starting settings. Binding comes first because the lines after it
  // write through the bound nodes.
  void SetUp() override {
    ASSERT_EQ(0, BindParameterNodes());
    // With these values the timing word is (0.0005 + 0.0001) x 10^6 x 1.1 = 660, the figure the
    // camera's connection test expects. AUTO takes the sample length from the device's record.
    SetSampleSettings("AUTO", 0.0001, 0.0005, 0.001);
    // False selects the full head list of a camera, true the limited one.
    ASSERT_EQ(0, CurrentProbeLimitedListNode->SetAttribute(Value, false));
  }
  // Changes the four settings that make up the sample timing. They are read when the timing is
  // sent, so a test may change them before it creates a device.
  void SetSampleSettings(const char* mode, double offset, double shortDuration, double length) {
    MeasureParmsSampleModeNode->SetStringAttribute(Value, mode);
    MeasureParmsSampleOffsetNode->SetFloat64Attribute(Value, offset);
    SystemAcquisitionShortDurationNode->SetFloat64Attribute(Value, shortDuration);
    MeasureParmsSampleLengthNode->SetFloat64Attribute(Value, length);
  }

  ScopedVocabularyTree tree;
  CScriptedDeviceLink link;
};

// ----------------------------------------------------------- multiplexer --

TEST_F(Peripherals, MultiplexerInitReadsVersionAndIdentityOnce) {
  // The child count of 4 is given to the constructor; Init does not ask the device for it.
  CNV3318Multiplexer mux(Path({1, 2}), Identity(3, 0x1B86, 77), 4);
  link.replies[0x0B] = {0x01, 0x05};
  link.replies[0x02] = IdentityBytes("MUX-4", "Multiplexer");
  // Before Init there is no name from the device, and a dash stands in for it.
  EXPECT_EQ("-", mux.GetName());
  ASSERT_EQ(0, mux.Init());
  EXPECT_TRUE(mux.IsInitialised());
  EXPECT_EQ("Multiplexer", mux.GetName());
  EXPECT_EQ("MUX-4", mux.GetFirstIdentityString());
  EXPECT_EQ(0x0105, mux.GetInterfaceVersion());
  EXPECT_EQ((Trace{"query 0x0b", "query 0x02"}), link.Trace());
  // The first number of the path does not reach the link: {1, 2} arrives as "2".
  EXPECT_EQ("2", link.calls[0].path);
  // A second Init succeeds without asking again, so the number of calls stays at two.
  EXPECT_EQ(0, mux.Init());
  EXPECT_EQ(2u, link.calls.size());
  EXPECT_EQ(4, mux.GetChildCount());
  EXPECT_FALSE(mux.IsMeasuring());
}

struct sMuxFault {
  const char* name;
  std::vector<uint8_t> version;   // reply of 0x0B
  std::vector<uint8_t> identity;  // reply of 0x02
  // Zero means that the device accepted the command, so the cases with cut data fail because of
  // their data alone.
  uint32_t deviceResult;          // result code of 0x02
};

class MultiplexerFault : public Peripherals, public ::testing::WithParamInterface<sMuxFault> {};

TEST_P(MultiplexerFault, InitFailsWithNoDataAndStaysUninitialised) {
  CNV3318Multiplexer mux(Path({1}), Identity(3, 1, 2), 2);
  // Each case spoils one thing and leaves the others valid, so the refusal can be traced to it.
  link.replies[0x0B] = GetParam().version;
  link.replies[0x02] = GetParam().identity;
  link.deviceResult[0x02] = GetParam().deviceResult;
  EXPECT_EQ(kErrorNoData, mux.Init());
  EXPECT_FALSE(mux.IsInitialised());
}

// A string is a length word followed by its characters. IdentityCut announces five characters and
// holds two. NameCut has a complete first string, but the second announces four and holds one. In
// DeviceRefused the bytes are complete and just the result code 4 makes Init fail.
INSTANTIATE_TEST_SUITE_P(
    Replies, MultiplexerFault,
    ::testing::Values(sMuxFault{"VersionOneByte", {0x01}, IdentityBytes("a", "b"), 0},
                      sMuxFault{"IdentityCut", {0, 1}, {0x00, 0x05, 'a', 'b'}, 0},
                      sMuxFault{"NameCut", {0, 1}, {0x00, 0x01, 'a', 0x00, 0x04, 'b'}, 0},
                      sMuxFault{"DeviceRefused", {0, 1}, IdentityBytes("a", "b"), 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Peripherals, MemoryOfHeadsAndMultiplexersIsNotReachable) {
  CNV3318Multiplexer mux(Path({1}), Identity(3, 1, 2), 2);
  std::vector<uint8_t> bytes;
  EXPECT_EQ(kErrorNoData, mux.ReadMemory(bytes));
  EXPECT_EQ(kErrorNoData, mux.WriteMemory({1, 2}));
  // The refusal comes without asking the device, so nothing may have reached the link.
  EXPECT_TRUE(link.calls.empty());
}

TEST_F(Peripherals, FCAPresenceFollowsTheList) {
  // Two things have to match. The second multiplexer differs just in its identifier, and the probe
  // has the right identifier but is not a multiplexer, so neither counts.
  CNV3318Multiplexer fca(Path({1}), Identity(3, 0x1B86, 1), 2);
  CNV3318Multiplexer other(Path({1}), Identity(3, 0x1B87, 1), 2);
  CNV3318PulsedProbe probe(Path({1, 1}), Identity(2, 0x1B86, 1));
  CNV3318Peripheral::UpdateFCAPresence({&other, &probe});
  EXPECT_FALSE(CNV3318Peripheral::IsFCAPresent());
  CNV3318Peripheral::UpdateFCAPresence({&other, &fca});
  EXPECT_TRUE(CNV3318Peripheral::IsFCAPresent());
  // The presence belongs to the class and not to an object. The update works it out from the list
  // given, so an empty list clears it again, which also leaves no trace for later tests.
  CNV3318Peripheral::UpdateFCAPresence({});
  EXPECT_FALSE(CNV3318Peripheral::IsFCAPresent());
}

// ----------------------------------------------------------------- probe --

struct sProbeImage {
  // Contents of the probe's replies. They are turned into bytes when OldInterface or
  // MemoryInterface is called, so a test changes them before that or sets the reply again.
  sRecordSpec record;
  sHallSpec hall;
  // Both bits that a usable Hall sensor needs.
  uint8_t hallHeader = 0x03;
};

class Probe : public Peripherals {
 protected:
  // An old-interface probe (below 0x200): strings, record and Hall table by
  // device command.
  void OldInterface(uint16_t version = 0x01FF) {
    // The default 0x01FF is the last version below the change to the memory block at 0x200. The
    // high byte goes first.
    link.replies[0x0B] = {static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version)};
    link.replies[0x02] = IdentityBytes("P-OLD", "Old probe");
    link.replies[0x01] = RecordBytes(image.record);
    link.replies[0x08] = HallTableSingle(image.hallHeader, image.hall);
  }
  // A probe with its memory block.
  void MemoryInterface(const Bytes& hallTable) {
    // 0x0200 is the first version whose data is read from the memory block and not by single
    // commands.
    link.replies[0x0B] = {0x02, 0x00};
    const Bytes block =
        ProbeBlock(IdentityBytes("P-NEW", "New probe"), RecordBytes(image.record), hallTable);
    // The block starts at address 0 of the link's memory. PatchBlock counts its positions from
    // there.
    std::copy(block.begin(), block.end(), link.memory.begin());
  }

  sProbeImage image;
};

TEST_F(Probe, BelowInterface0x200ReadsItsDataByCommand) {
  CNV3318PulsedProbe probe(Path({1, 3}), Identity(2, 0x0A01, 0x010203, 0x1));
  // Differs from the default so that the value read back must come from this record; the upper
  // limit and the ratio below are the defaults of sRecordSpec.
  image.record.minFreq = 2.5e6;
  OldInterface();
  ASSERT_EQ(0, probe.Init());
  // Init opens the route itself before it asks anything. The version comes first because it
  // decides how the remaining data is read.
  EXPECT_EQ((Trace{"select ", "select 3", "query 0x0b", "query 0x02", "query 0x01", "query 0x08"}),
            link.Trace());
  EXPECT_EQ("Old probe", probe.GetName());
  ASSERT_EQ(1u, probe.GetPhysicalInformation()->size());
  EXPECT_EQ(2.5e6, probe.GetMinFreq());
  EXPECT_EQ(10.0e6, probe.GetMaxFreq());
  EXPECT_EQ(42.57e6, probe.GetGyroRatio());
  EXPECT_EQ(0x1234, probe.GetHallCalibration().at(0).configurationWord);
  // Starts as true, so the older interface has to clear it actively.
  bool newer = true;
  EXPECT_TRUE(probe.HasHallSensor(newer));
  EXPECT_FALSE(newer);
  // The routes: every route opened (empty path, 0, 0), then the probe's.
  EXPECT_EQ(0, link.calls[0].identifier);
  EXPECT_EQ(0x0A01, link.calls[1].identifier);
  EXPECT_EQ(0x010203u, link.calls[1].serial);
}

TEST_F(Probe, WithoutAHallSensorTheTableIsNotAsked) {
  // Capability 0x0 means no Hall sensor. OldInterface scripts a reply for the table all the same,
  // so a query would have been answered and would show in the calls.
  CNV3318PulsedProbe probe(Path({1}), Identity(2, 1, 2, 0x0));
  OldInterface();
  ASSERT_EQ(0, probe.Init());
  EXPECT_TRUE(link.Calls(sLinkCall::kQuery, 0x08).empty());
}

TEST_F(Probe, FromInterface0x200ReadsItsMemoryBlock) {
  CNV3318PulsedProbe probe(Path({1}), Identity(2, 1, 2, 0x1));
  image.record.curves[1] = {1, 2, 3};
  MemoryInterface(HallTableSingle(0x03, image.hall));
  ASSERT_EQ(0, probe.Init());
  // The path {1} has nothing behind its first number, so the second selection has an empty path
  // too. One send and one query of 0x0c replace the queries for identity, record and Hall table.
  EXPECT_EQ((Trace{"select ", "select ", "query 0x0b", "send 0x0c", "query 0x0c"}), link.Trace());
  EXPECT_EQ("New probe", probe.GetName());
  EXPECT_EQ(2, probe.GetMemoryHeader().version);
  // Comes from the header that ProbeBlock writes.
  EXPECT_EQ(0x5A5A, probe.GetMemoryHeader().secondWord);
  const sPwPhysicalInformation& record = *probe.GetPhysicalInformation()->at(0);
  EXPECT_EQ((std::vector<uint16_t>{1, 2, 3}), record.TuningCurve);
  EXPECT_EQ(7, record.DeadTime);
  EXPECT_EQ(1u, probe.GetHallCalibration().size());
}

TEST_F(Probe, NewerHallInterfaceKeepsTheSelectorsOfItsRecords) {
  CNV3318PulsedProbe probe(Path({1}), Identity(2, 1, 2, 0x3));
  sHallSpec a, b, c;
  a.selector = 0;
  b.selector = 2;
  c.selector = 1;
  // The order 0, 2, 1 is neither rising nor falling, so a sorted list would be noticed below.
  MemoryInterface(HallTableSelectors(0x03, {a, b, c}));
  // Version word 1, the value word 0xBEEF and the selector count 3. The count is above the highest
  // selector used, as Init requires.
  link.replies[0x10] = {0x00, 0x01, 0xBE, 0xEF, 3};
  ASSERT_EQ(0, probe.Init());
  EXPECT_EQ(0xBEEFu, probe.GetHallValue());
  EXPECT_EQ(3, probe.GetHallSelectorCount());
  EXPECT_EQ((std::vector<uint8_t>{0, 2, 1}), probe.GetHallSelectors());
}

// One way to spoil a device that would otherwise initialise, for a newer Hall interface with a
// memory block.
struct sProbeFault {
  const char* name;
  void (*arrange)(CScriptedDeviceLink&);
};

class ProbeFault : public Probe, public ::testing::WithParamInterface<sProbeFault> {};

// A failed Init keeps no record and can be tried again.
TEST_P(ProbeFault, InitFailsWithNoDataWithoutARecord) {
  CNV3318PulsedProbe probe(Path({1}), Identity(2, 1, 2, 0x3));
  sHallSpec a;
  // Selector 1 is valid with the count of 2 set below, so the unspoiled script would pass.
  // SelectorAtTheCount lowers the count to 1 to break exactly this rule.
  a.selector = 1;
  MemoryInterface(HallTableSelectors(0x03, {a}));
  link.replies[0x10] = {0x00, 0x01, 0x00, 0x00, 2};
  // The fault is applied last, since it replaces parts of a complete script.
  GetParam().arrange(link);
  EXPECT_EQ(kErrorNoData, probe.Init());
  EXPECT_FALSE(probe.IsInitialised());
  // The record set exists but is empty. Records read before the failure must not stay behind, or a
  // second attempt would add to them.
  EXPECT_TRUE(probe.GetPhysicalInformation()->empty());
}

// Changes one byte of the block. Without the corrected check byte a header patch would be refused
// for its checksum, and the case would not test the value it is about.
void PatchBlock(CScriptedDeviceLink& link, size_t at, uint8_t value) {
  // Keep the header's XOR when the patch lies inside it.
  if (at < 17) link.memory[16] ^= link.memory[at] ^ value;
  // Has to follow the correction, which still needs the old byte. Changing 2 to 1, for instance,
  // alters the check byte by 2 ^ 1 = 3.
  link.memory[at] = value;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ProbeFault,
    ::testing::Values(
        sProbeFault{"RouteRefused",
                    [](CScriptedDeviceLink& l) {
                      // The results are used in turn: the opening of the routes succeeds and the
                      // selection of the probe's own route fails.
                      l.selectResults = {0, kErrorSelectFailed};
                    }},
        sProbeFault{"OpeningRefused",
                    [](CScriptedDeviceLink& l) { l.selectResults = {kErrorShortRead}; }},
        sProbeFault{"NoVersion",
                    [](CScriptedDeviceLink& l) { l.linkFailure[0x0B] = kErrorShortRead; }},
        // Selector 1 with a selector count of 1.
        sProbeFault{"SelectorAtTheCount",
                    [](CScriptedDeviceLink& l) {
                      // Selectors count from 0, so with a count of 1 only selector 0 would be
                      // valid.
                      l.replies[0x10] = {0, 1, 0, 0, 1};
                    }},
        sProbeFault{"HallInfoVersion2",
                    [](CScriptedDeviceLink& l) {
                      // Complete in length; the version word 2 is the reason for the refusal.
                      l.replies[0x10] = {0, 2, 0, 0, 2};
                    }},
        sProbeFault{"HallInfoShort",
                    [](CScriptedDeviceLink& l) {
                      // The byte with the selector count is missing.
                      l.replies[0x10] = {0, 1, 0, 0};
                    }},
        sProbeFault{"BlockVersion1", [](CScriptedDeviceLink& l) { PatchBlock(l, 1, 1); }},
        // A directory announcing more entries than the block holds.
        sProbeFault{"DirectoryPastBlock", [](CScriptedDeviceLink& l) { PatchBlock(l, 18, 200); }},
        // The record entry pointing past the block's end.
        sProbeFault{"EntryPastBlock", [](CScriptedDeviceLink& l) { PatchBlock(l, 23, 0xF0); }},
        // The identity strings announcing more than the block holds.
        sProbeFault{"IdentityPastBlock",
                    [](CScriptedDeviceLink& l) {
                      // Bytes 20 and 21 give the position of the identity strings, high byte
                      // first. Setting the first byte there to 0xFF makes the first string's
                      // length at least 0xFF00, far more than the block holds.
                      const size_t at = l.memory[20] << 8 | l.memory[21];
                      PatchBlock(l, at, 0xFF);
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Probe, AShortOrBadRecordByCommandFailsInit) {
  CNV3318PulsedProbe probe(Path({1}), Identity(2, 1, 2, 0x0));
  OldInterface();
  // The last byte is cut off, which must be enough for a refusal.
  Bytes record = RecordBytes(image.record);
  link.replies[0x01] = Bytes(record.begin(), record.end() - 1);
  EXPECT_EQ(kErrorNoData, probe.Init());
  // A curve may have up to 128 values. 129 is refused and 128 accepted below, so both sides of the
  // limit are tried.
  image.record.curves[4].assign(129, 1);
  // The reply holds bytes made earlier and does not follow the image, so it has to be built again
  // after each change.
  link.replies[0x01] = RecordBytes(image.record);
  EXPECT_EQ(kErrorNoData, probe.Init());
  image.record.curves[4].assign(128, 1);
  link.replies[0x01] = RecordBytes(image.record);
  EXPECT_EQ(0, probe.Init());
  EXPECT_EQ(128u, probe.GetPhysicalInformation()->at(0)->FreqStepCurve.size());
  // One record after two refused attempts and a successful one: failed attempts on the same probe
  // left nothing behind.
  EXPECT_EQ(1u, probe.GetPhysicalInformation()->size());
}

// While a probe parameter file is loaded its values replace the probe's own.
TEST_F(Probe, ALoadedProbeFileReplacesTheRecord) {
  // Puts the global switch and the file record back when the test ends. A destructor does this
  // even when an ASSERT leaves the test early; otherwise later tests would read the file's values.
  struct Restore {
    ~Restore() {
      UseProbeMemory.store(1);
      ProbeFileRecord = sProbeFileRecord{};
    }
  } restore;
  ProbeFileRecord = sProbeFileRecord{};
  // 1 is the version accepted here. The second half of the test uses 2, which is refused.
  ProbeFileRecord.StructVersion = 1;
  ProbeFileRecord.MinFreq = 3.0e6;
  ProbeFileRecord.GyroRatio = 40.0e6;
  // Count says how many of the values are valid, so the curve in the probe's record has two
  // entries.
  ProbeFileRecord.TuningCurve.Count = 2;
  ProbeFileRecord.TuningCurve.Values[0] = 11;
  ProbeFileRecord.TuningCurve.Values[1] = 12;
  // 0 makes the probes take the record from the file, 1 from their own memory.
  UseProbeMemory.store(0);
  OldInterface();
  CNV3318PulsedProbe probe(Path({1}), Identity(2, 1, 2, 0x0));
  ASSERT_EQ(0, probe.Init());
  EXPECT_EQ(3.0e6, probe.GetMinFreq());
  EXPECT_EQ(40.0e6, probe.GetGyroRatio());
  EXPECT_EQ((std::vector<uint16_t>{11, 12}), probe.GetPhysicalInformation()->at(0)->TuningCurve);
  // The identity still comes from the probe.
  EXPECT_EQ("Old probe", probe.GetName());

  ProbeFileRecord.StructVersion = 2;
  // A new probe is needed, because the first one is initialised and its Init would answer 0
  // without looking at the record again.
  CNV3318PulsedProbe other(Path({1}), Identity(2, 1, 2, 0x0));
  EXPECT_EQ(kErrorNoData, other.Init());
  EXPECT_TRUE(other.GetPhysicalInformation()->empty());
}

TEST_F(Probe, ConnectTellsAnOlderHallSensorItsConfigurationWord) {
  CNV3318PulsedProbe probe(Path({1, 2}), Identity(2, 1, 2, 0x1));
  image.hall.configuration = 0xC0DE;
  OldInterface();
  ASSERT_EQ(0, probe.Connect());
  // The routes appear twice: Connect opens them itself and then calls Init, which does the same.
  // The Hall word goes out before the sample timing.
  EXPECT_EQ((Trace{"select ", "select 2", "select ", "select 2", "query 0x0b", "query 0x02",
                   "query 0x01", "query 0x08", "send 0x0f", "send 0x07"}),
            link.Trace());
  EXPECT_EQ((Bytes{0xC0, 0xDE}), link.Calls(sLinkCall::kSend, 0x0F).at(0).data);
  // Connected again: routes, Hall and timing only.
  link.calls.clear();
  ASSERT_EQ(0, probe.Connect());
  // The probe is initialised now, so one pair of selections remains and no data is read again. The
  // configuration word and the timing are sent on each connection.
  EXPECT_EQ((Trace{"select ", "select 2", "send 0x0f", "send 0x07"}), link.Trace());
}

TEST_F(Probe, ConnectWritesTheSelectorListToANewerHallSensor) {
  CNV3318PulsedProbe probe(Path({1}), Identity(2, 1, 2, 0x3));
  sHallSpec a, b;
  // The list goes out in the order of the table, here 1 before 0, with the count in front.
  a.selector = 1;
  b.selector = 0;
  MemoryInterface(HallTableSelectors(0x03, {a, b}));
  link.replies[0x10] = {0, 1, 0, 0, 2};
  ASSERT_EQ(0, probe.Connect());
  EXPECT_EQ((Bytes{0x20, 0x00, 2, 1, 0}), link.Calls(sLinkCall::kSend, 0x11).at(0).data);
}

// An older-interface Hall sensor whose table holds no record has no
// configuration word to send.
TEST_F(Probe, ConnectRefusesAnOlderHallSensorWithoutCalibration) {
  CNV3318PulsedProbe probe(Path({1}), Identity(2, 1, 2, 0x1));
  OldInterface();
  // Has to follow OldInterface, which scripts a table with one record for the same command.
  link.replies[0x08] = HallTableSelectors(0x03, {});
  EXPECT_EQ(kErrorNoData, probe.Connect());
  // Connect stops before the Hall word, so the sample timing is not sent either.
  EXPECT_TRUE(link.Calls(sLinkCall::kSend).empty());
}

TEST_F(Probe, ConnectReturnsTheRouteResultUnchanged) {
  CNV3318PulsedProbe probe(Path({1}), Identity(2, 1, 2, 0x0));
  // The second selection is refused with 30. Connect hands this number on, whereas Init turns a
  // refused route into kErrorNoData.
  link.selectResults = {0, 30};
  EXPECT_EQ(30, probe.Connect());
  link.selectResults = {0, 0};
  // Now the routes work and the last step, the sample timing, fails in the link. Its 11 is passed
  // on as well.
  link.linkFailure[0x07] = 11;
  OldInterface();
  EXPECT_EQ(11, probe.Connect());
}

TEST_F(Probe, ReportsItsPortAndOneChannel) {
  CNV3318PulsedProbe probe(Path({1, 4, 2}), Identity(2, 1, 2));
  // A nonzero start, so the 0 expected below must have been written by the call.
  uint16_t value = 9;
  uint8_t port = 0;
  EXPECT_EQ(0, probe.GetPortInfo(value, port));
  EXPECT_EQ(0, value);
  // The port is the last number of the path; the device is not asked for it.
  EXPECT_EQ(2, port);
  const auto channels = probe.GetMeasurementChannels();
  ASSERT_EQ(1u, channels.size());
  EXPECT_EQ(1, channels[0].channel);
  EXPECT_EQ(0, channels[0].recordIndex);
  EXPECT_EQ(0u, channels[0].normalisation);
  // Not a number stands for "no frequency yet". It compares unequal to any value, so a comparison
  // with the last frequency cannot match by accident before the first one is set.
  EXPECT_TRUE(std::isnan(probe.GetLastFrequency()));
  EXPECT_FALSE(probe.GetLastFrequency() == 1.0e6);
  probe.SetLastFrequency(2.0e6);
  EXPECT_EQ(2.0e6, probe.GetLastFrequency());
}

// ----------------------------------------------------------- sample timing --

struct sTiming {
  const char* mode;
  // With mode "AUTO" the sample word uses recordLength, otherwise length. The timing word uses
  // shortDuration in either mode, and the offset is added to both.
  double offset, shortDuration, length, recordLength;
  uint32_t timing, sample;
};

// Mode and length are enough to tell the cases apart in the output.
void PrintTo(const sTiming& c, std::ostream* os) { *os << c.mode << " length " << c.length; }

class SampleTiming : public Probe, public ::testing::WithParamInterface<sTiming> {};

TEST_P(SampleTiming, ProbeSendsTimingAndSampleWords) {
  const sTiming& c = GetParam();
  SetSampleSettings(c.mode, c.offset, c.shortDuration, c.length);
  CNV3318PulsedProbe probe(Path({1}), Identity(2, 1, 2));
  // Set before OldInterface and Init, because the probe takes the length from the record it read
  // there.
  image.record.sampleLength = c.recordLength;
  OldInterface();
  ASSERT_EQ(0, probe.Init());
  ASSERT_EQ(0, probe.SendSampleTiming());
  // Eight bytes: the timing word, then the sample word.
  Bytes expected;
  Put32(expected, c.timing);
  Put32(expected, c.sample);
  EXPECT_EQ(expected, link.Calls(sLinkCall::kSend, 0x07).at(0).data);
}

// The mode is compared with case, so "auto" uses the setting: 0.004 x 1.1e6 = 4400. With the
// offset -0.01 the first sum is -0.0095 and the second -0.008, so both words are 0. In the last
// case 5000 x 1.1e6 = 5.5e9 exceeds the largest 32-bit value, 4294967295, and is held there.
INSTANTIATE_TEST_SUITE_P(
    Words, SampleTiming,
    ::testing::Values(
        // (0.0005 + 0.0001) x 10^6 x 1.1 = 660; (0.002 + 0.0001) x 10^6 x 1.1 = 2310.
        sTiming{"AUTO", 0.0001, 0.0005, 0.5, 0.002, 660, 2310},
        // Not "AUTO": the setting's length; (0.003 + 0.0001) x 1.1e6 = 3410.
        sTiming{"MANUAL", 0.0001, 0.0005, 0.003, 0.002, 660, 3410},
        sTiming{"auto", 0.0, 0.001, 0.004, 0.002, 1100, 4400},
        // Negative times give 0; times past the word's range its largest value.
        sTiming{"AUTO", -0.01, 0.0005, 0.0, 0.002, 0, 0},
        sTiming{"MANUAL", 0.0, 1.0e6, 5000.0, 0.0, 0xFFFFFFFF, 0xFFFFFFFF}),
    nvtest::ByPrintout{});

// --------------------------------------------------------------- camera --

class Camera : public Peripherals {
 protected:
  void SetUp() override {
    // The override hides the base's SetUp, so it is called here; without it the nodes would stay
    // unbound.
    Peripherals::SetUp();
    info.values[0] = 1.0e6;
    info.values[1] = 5.0e6;
    info.values[2] = 9.0e6;
    info.values[3] = 42.0e6;
    // Reaches beyond the device's limits at both ends, so each of its range values has to be
    // narrowed. The second record lies inside the frequency limits and must come through
    // unchanged.
    sRecordSpec wide;
    wide.minFreq = 0.5e6;
    wide.maxFreq = 20.0e6;
    wide.minIF = 100.0;
    wide.maxIF = 9000.0;
    wide.freqMultiplier = 2.0;
    wide.sampleLength = 0.002;
    sRecordSpec narrow;
    narrow.minFreq = 3.0e6;
    narrow.maxFreq = 4.0e6;
    narrow.sampleLength = 0.001;
    records = {wide, narrow};
    // The third value of an entry is the index of the record that serves the head: head 2 uses
    // record 1, the others record 0.
    heads = {{0xA1, 0xA2, 0}, {0xB1, 0xB2, 1}, {0xC1, 0xC2, 0}};
  }

 public:
  // The camera's image, changed by the fault cases before Install.
  void Install() {
    link.replies[0x0B] = {0x01, 0x00};
    // The camera's limits: frequency 1.0e6 to 15.0e6, intermediate frequency 500 to 8000, and a
    // factor of 1.5 for the frequency multiplier of the records.
    link.replies[0x01] = Limits(1.0e6, 15.0e6, 500.0, 8000.0, 1.5);
    const Bytes block = Block(
        CameraHeaderStart(identity),
        {IdentityBytes("CAM-3", "Camera"), HeadTable(heads), HeadList(limited), HeadList(full),
         CameraInformation(info.values, "three heads", normalisation), RecordSet(records)});
    std::copy(block.begin(), block.end(), link.memory.begin());
  }

  // These fields are public because the fault cases change them through lambdas, which are not
  // members of the fixture.
  sCameraIdentity identity;
  std::vector<sHeadEntry> heads;
  std::vector<uint8_t> limited{2};
  std::vector<uint8_t> full{1, 2, 3};
  // One value per head, in the order of the head table. Init refuses a different number of values.
  std::vector<uint32_t> normalisation{100, 200, 300};
  std::vector<sRecordSpec> records;
  struct {
    double values[4];
  } info;
};

TEST_F(Camera, InitReadsTheBlockNarrowsTheRecordsAndSendsTheHeadTable) {
  CNV3318PulsedCamera camera(Path({1, 2}), Identity(6, 0x0C01, 0x123456));
  // Goes into the block, not into the identity given to the constructor, so GetIdentity shows what
  // was read.
  identity.capability = 0x1;
  Install();
  ASSERT_EQ(0, camera.Init());
  // Unlike a probe, the camera does not select a route in Init. The head table is sent last, once
  // the block has been read and accepted.
  EXPECT_EQ((Trace{"query 0x0b", "query 0x01", "send 0x0c", "query 0x0c", "send 0x0d"}),
            link.Trace());
  EXPECT_EQ("2", link.calls[0].path);
  EXPECT_EQ(3, camera.GetChildCount());
  EXPECT_EQ("Camera", camera.GetName());
  EXPECT_EQ(0x1u, camera.GetIdentity().capability);
  EXPECT_EQ(1.0e6, camera.GetMinFreq());
  // The camera's own range comes from its information item; the records have their separate
  // limits, here up to 15.0e6.
  EXPECT_EQ(9.0e6, camera.GetMaxFreq());
  EXPECT_EQ(42.0e6, camera.GetGyroRatio());
  const auto& set = *camera.GetPhysicalInformation();
  ASSERT_EQ(2u, set.size());
  EXPECT_EQ(1.0e6, set[0]->MinFreq);  // raised to the limit
  EXPECT_EQ(15.0e6, set[0]->MaxFreq);
  EXPECT_EQ(500.0, set[0]->MinIF);
  EXPECT_EQ(8000.0, set[0]->MaxIF);
  EXPECT_EQ(3.0, set[0]->FreqMultiplier);  // 2.0 x 1.5
  EXPECT_EQ(3.0e6, set[1]->MinFreq);       // inside the limits: kept
  EXPECT_EQ(4.0e6, set[1]->MaxFreq);
  // Behind the leading bytes stand the number of heads and three bytes for each: the two values of
  // its entry and the record index.
  EXPECT_EQ((Bytes{0, 2, 0x01, 0x02, 3, 0xA1, 0xA2, 0, 0xB1, 0xB2, 1, 0xC1, 0xC2, 0}),
            link.Calls(sLinkCall::kSend, 0x0D).at(0).data);
  // Initialised once.
  EXPECT_EQ(0, camera.Init());
  EXPECT_EQ(5u, link.calls.size());
}

TEST_F(Camera, HeadsAnswerForTheCamera) {
  CNV3318PulsedCamera camera(Path({1, 2}), Identity(6, 0x0C01, 0x123456));
  Install();
  ASSERT_EQ(0, camera.Init());
  std::vector<std::unique_ptr<CNV3318PulsedCameraHead>> list;
  // Heads are numbered from 1, so the loop includes the child count itself.
  for (uint8_t k = 1; k <= camera.GetChildCount(); ++k) {
    list.push_back(CNV3318PulsedCameraHead::Create(camera, k));
    ASSERT_NE(nullptr, list.back());
    ASSERT_EQ(0, list.back()->Init());
  }
  const char* paths[] = {"1/2/1", "1/2/2", "1/2/3"};
  for (size_t i = 0; i < list.size(); ++i) {
    const CNV3318PulsedCameraHead& head = *list[i];
    EXPECT_EQ(paths[i], head.GetChannel().GetText());
    // The head reports the device type of a probe, although the camera's is 6. Identifier, serial
    // number and name are the camera's.
    EXPECT_EQ(2u, head.GetDeviceType());
    EXPECT_EQ(0x0C01, head.GetDeviceId());
    EXPECT_EQ(0x123456u, head.GetSerialNumber());
    EXPECT_EQ("Camera", head.GetName());
    EXPECT_TRUE(head.IsInitialised());
    EXPECT_EQ(0, head.GetChildCount());
  }
  // Head 2 is served by record 1, heads 1 and 3 by record 0 (narrowed).
  EXPECT_EQ(3.0e6, list[1]->GetMinFreq());
  EXPECT_EQ(1.0e6, list[0]->GetMinFreq());
  EXPECT_EQ(15.0e6, list[2]->GetMaxFreq());
  const auto channels = list[2]->GetMeasurementChannels();
  ASSERT_EQ(1u, channels.size());
  // The channel is the head's number and not its position in a list, and 300 is the third
  // normalisation value.
  EXPECT_EQ(3, channels[0].channel);
  EXPECT_EQ(300u, channels[0].normalisation);
  // There are three heads, so number 4 gets the constant that stands for no value.
  EXPECT_EQ(CNV3318PulsedCamera::kNoNormalisation, camera.GetHeadNormalisation(4));
  std::vector<uint8_t> bytes;
  link.calls.clear();
  EXPECT_EQ(kErrorNoData, list[0]->ReadMemory(bytes));
  EXPECT_EQ(kErrorNoData, list[0]->WriteMemory({1}));
  EXPECT_TRUE(link.calls.empty());
}

TEST_F(Camera, NoHeadBeyondTheHeadCountOrThePathsRoom) {
  // A head's path is the camera's with the head number added. Five numbers leave no room for a
  // sixth, so no head can be made, while the camera itself initialises.
  CNV3318PulsedCamera deep(Path({1, 2, 3, 4, 5}), Identity(6, 1, 2));
  Install();
  ASSERT_EQ(0, deep.Init());
  EXPECT_EQ(nullptr, CNV3318PulsedCameraHead::Create(deep, 1));
  CNV3318PulsedCamera camera(Path({1, 2, 3, 4}), Identity(6, 1, 2));
  ASSERT_EQ(0, camera.Init());
  // The numbers 0 and 4 lie just outside the valid range of 1 to 3.
  EXPECT_EQ(nullptr, CNV3318PulsedCameraHead::Create(camera, 0));
  EXPECT_EQ(nullptr, CNV3318PulsedCameraHead::Create(camera, 4));
  const auto head = CNV3318PulsedCameraHead::Create(camera, 3);
  ASSERT_NE(nullptr, head);
  EXPECT_EQ("1/2/3/4/3", head->GetChannel().GetText());
}

TEST_F(Camera, ChannelsFollowTheChosenHeadList) {
  CNV3318PulsedCamera camera(Path({1}), Identity(6, 1, 2));
  Install();
  ASSERT_EQ(0, camera.Init());
  auto channels = camera.GetMeasurementChannels();
  ASSERT_EQ(3u, channels.size());
  EXPECT_EQ(2, channels[1].channel);
  EXPECT_EQ(1, channels[1].recordIndex);
  EXPECT_EQ(200u, channels[1].normalisation);
  // The camera reads the setting on each call, so the switch takes effect without another Init.
  ASSERT_EQ(0, CurrentProbeLimitedListNode->SetAttribute(Value, true));
  channels = camera.GetMeasurementChannels();
  ASSERT_EQ(1u, channels.size());
  EXPECT_EQ(2, channels[0].channel);
}

// Head numbers in the lists are not compared with the head count: the
// camera initialises, and its channels leave out 0 and numbers above the
// count.
TEST_F(Camera, HeadNumbersThatNameNoHeadAreLeftOutOfTheChannels) {
  // Both lists are changed before Install. The full one keeps a single usable number, the limited
  // one none.
  full = {0, 1, 4};
  limited = {4};
  CNV3318PulsedCamera camera(Path({1}), Identity(6, 1, 2));
  Install();
  ASSERT_EQ(0, camera.Init());
  EXPECT_TRUE(camera.IsInitialised());
  // The stored list still holds the numbers that name no head; they are left out when the channels
  // are made.
  EXPECT_EQ(full, camera.GetFullHeadList());
  auto channels = camera.GetMeasurementChannels();
  ASSERT_EQ(1u, channels.size());
  EXPECT_EQ(1, channels[0].channel);
  EXPECT_EQ(0, channels[0].recordIndex);
  EXPECT_EQ(100u, channels[0].normalisation);
  ASSERT_EQ(0, CurrentProbeLimitedListNode->SetAttribute(Value, true));
  EXPECT_TRUE(camera.GetMeasurementChannels().empty());
}

TEST_F(Camera, HeadValuesAreReplacedOnlyOnePerHead) {
  CNV3318PulsedCamera camera(Path({1}), Identity(6, 1, 2));
  Install();
  ASSERT_EQ(0, camera.Init());
  // Two values for three heads. The refusal must leave the old values whole, which the next lines
  // check.
  EXPECT_EQ(kErrorNoData, camera.SetHeadValues({7, 8}));
  std::vector<uint32_t> values;
  ASSERT_EQ(0, camera.GetHeadValues(values));
  EXPECT_EQ(normalisation, values);
  EXPECT_EQ(0, camera.SetHeadValues({7, 8, 9}));
  ASSERT_EQ(0, camera.GetHeadValues(values));
  EXPECT_EQ((std::vector<uint32_t>{7, 8, 9}), values);
}

struct sCameraFault {
  const char* name;
  // Receives the fixture and not the link, since it changes the image's fields before they become
  // bytes.
  void (*arrange)(Camera&);
};

class CameraInitFault : public Camera, public ::testing::WithParamInterface<sCameraFault> {};

TEST_P(CameraInitFault, InitFailsWithNoData) {
  CNV3318PulsedCamera camera(Path({1}), Identity(6, 1, 2));
  // The fault must come before Install, or the image would be built without it.
  GetParam().arrange(*this);
  Install();
  EXPECT_EQ(kErrorNoData, camera.Init());
  EXPECT_FALSE(camera.IsInitialised());
  // The head table is the last step of Init, so none may reach a camera whose data was refused.
  EXPECT_TRUE(link.Calls(sLinkCall::kSend, 0x0D).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CameraInitFault,
    ::testing::Values(
        sCameraFault{"FourEntriesThreeValues",
                     [](Camera& c) {
                       // The fourth entry is valid in itself, with record index 0. What fails is
                       // the count: four heads against three normalisation values.
                       c.heads.push_back({0, 0, 0});
                     }},
        sCameraFault{"LimitedListLongerThanHeads",
                     [](Camera& c) {
                       // The numbers name existing heads; the list is refused for having four
                       // entries where the camera has three heads.
                       c.limited = {1, 2, 3, 1};
                     }},
        sCameraFault{"RecordIndexOutsideSet", [](Camera& c) { c.heads[2].recordIndex = 2; }},
        sCameraFault{"SecondRecordVersion2", [](Camera& c) { c.records[1].version = 2; }},
        sCameraFault{"CurveOf129", [](Camera& c) { c.records[0].curves[2].assign(129, 5); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Camera, RepliesAndItemsShorterThanTheirLayoutFailInit) {
  Install();
  const Bytes limits = link.replies[0x01];
  // From an empty reply up to 43 bytes, which is still too short.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{43}}) {
    CNV3318PulsedCamera camera(Path({1}), Identity(6, 1, 2));
    link.replies[0x01] = Bytes(limits.begin(), limits.begin() + static_cast<ptrdiff_t>(cut));
    EXPECT_EQ(kErrorNoData, camera.Init()) << cut;
  }
  link.replies[0x01] = limits;
  // The block cut right behind its last item's first byte: the record set
  // announces two records it does not hold.
  const size_t length = link.memory[4] << 8 | link.memory[5];
  const size_t cutLength = length - 100;
  // Byte 28 is the check byte of the camera's header. Both length bytes are folded in with their
  // old and new values, so this has to happen before they are overwritten. The refusal then comes
  // from the shortened block and not from the checksum.
  link.memory[28] ^= link.memory[4] ^ static_cast<uint8_t>(cutLength >> 8);
  link.memory[28] ^= link.memory[5] ^ static_cast<uint8_t>(cutLength);
  link.memory[4] = static_cast<uint8_t>(cutLength >> 8);
  link.memory[5] = static_cast<uint8_t>(cutLength);
  CNV3318PulsedCamera camera(Path({1}), Identity(6, 1, 2));
  EXPECT_EQ(kErrorNoData, camera.Init());
}

TEST_F(Camera, AFailedInitCanBeRepeatedWithoutDuplicatingRecords) {
  CNV3318PulsedCamera camera(Path({1}), Identity(6, 1, 2));
  Install();
  // The head table is sent after the records have been read. A failure there is the one most
  // likely to leave records behind, and a second Init would then show four and not two.
  link.deviceResult[0x0D] = 2;
  EXPECT_EQ(kErrorNoData, camera.Init());
  link.deviceResult.clear();
  ASSERT_EQ(0, camera.Init());
  EXPECT_EQ(2u, camera.GetPhysicalInformation()->size());
}

TEST_F(Camera, ConnectSendsTimingPerRecordThenTheChosenHeads) {
  CNV3318PulsedCamera camera(Path({1, 3}), Identity(6, 0x0C01, 0x123456));
  Install();
  ASSERT_EQ(0, camera.Connect());
  // The routes appear once here, because the camera's Init does not open them again. The timing
  // goes before the list of heads.
  EXPECT_EQ((Trace{"select ", "select 3", "query 0x0b", "query 0x01", "send 0x0c", "query 0x0c",
                   "send 0x0d", "send 0x07", "send 0x0e"}),
            link.Trace());
  // 660 for the timing; the records' sample lengths 0.002 and 0.001 give
  // 2310 and 1210.
  Bytes timing{2};
  for (uint32_t sample : {2310u, 1210u}) {
    Put32(timing, 660);
    Put32(timing, sample);
  }
  EXPECT_EQ(timing, link.Calls(sLinkCall::kSend, 0x07).at(0).data);
  // The number of heads, then their numbers from the full list, which SetUp selected.
  EXPECT_EQ((Bytes{3, 1, 2, 3}), link.Calls(sLinkCall::kSend, 0x0E).at(0).data);
}

TEST_F(Camera, ConnectWithAnEmptyHeadListAnswersNotAllowedAfterTheTiming) {
  CNV3318PulsedCamera camera(Path({1}), Identity(6, 1, 2));
  limited.clear();
  Install();
  ASSERT_EQ(0, CurrentProbeLimitedListNode->SetAttribute(Value, true));
  // The empty list is noticed after the timing has gone out, so a refused connection can still
  // have changed the device's timing.
  EXPECT_EQ(kErrorNotAllowed, camera.Connect());
  EXPECT_EQ(1u, link.Calls(sLinkCall::kSend, 0x07).size());
  EXPECT_TRUE(link.Calls(sLinkCall::kSend, 0x0E).empty());
}

TEST_F(Camera, TimingOfACameraWithoutRecordsAnswersNotAllowedWithoutTraffic) {
  // Without Init the camera has no records, and so nothing to send a timing for.
  CNV3318PulsedCamera camera(Path({1}), Identity(6, 1, 2));
  EXPECT_EQ(kErrorNotAllowed, camera.SendSampleTiming());
  EXPECT_TRUE(link.calls.empty());
}

TEST_F(Camera, HeadConnectRoutesToTheHeadAndPreparesTheCamera) {
  CNV3318PulsedCamera camera(Path({1, 3}), Identity(6, 0x0C01, 0x123456));
  Install();
  // The camera has to be initialised first: the head count that Create checks against comes from
  // its block.
  ASSERT_EQ(0, camera.Init());
  const auto head = CNV3318PulsedCameraHead::Create(camera, 2);
  link.calls.clear();
  ASSERT_EQ(0, head->Connect());
  // The route leads to the head, but the timing is the camera's. No head list follows, unlike when
  // the camera itself connects.
  EXPECT_EQ((Trace{"select ", "select 3/2", "send 0x07"}), link.Trace());
  EXPECT_EQ(0x0C01, link.calls[1].identifier);
  EXPECT_EQ(0x123456u, link.calls[1].serial);
  // A head takes port and value from the link, whereas a probe answers from its path with the
  // value 0.
  link.port = 4;
  link.portValue = 0x0321;
  uint16_t value = 0;
  uint8_t port = 0;
  EXPECT_EQ(0, head->GetPortInfo(value, port));
  EXPECT_EQ(0x0321, value);
  EXPECT_EQ(4, port);
}

TEST_F(Camera, CameraHasNoHallReadings) {
  CNV3318PulsedCamera camera(Path({1}), Identity(6, 1, 2, 0x3));
  bool newer = false;
  // The camera is not initialised here, so the answer rests on the capability bits of the identity
  // alone. Reading is refused all the same.
  EXPECT_TRUE(camera.HasHallSensor(newer));
  EXPECT_TRUE(newer);
  uint16_t a, b, c, d;
  float x = 1, y = 1, z = 1, m = 1, s = 1;
  std::vector<sHallRawReading> readings;
  EXPECT_EQ(kErrorNoData, camera.ReadHallRaw(a, b, c, d));
  EXPECT_EQ(kErrorNoData, camera.ReadHallCalibrated(x, y, z, m, s));
  EXPECT_EQ(kErrorNoData, camera.ReadAllHallRaw(readings));
  EXPECT_TRUE(link.calls.empty());
}

}  // namespace
