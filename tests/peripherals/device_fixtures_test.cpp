// device_fixtures_test.cpp - device initialisation from the generated device
// fixtures (probe memory images with the newer and the older Hall layout,
// an older-interface probe answering by device query, a camera with three
// heads): every base fixture initialises to the manifest's decoded values,
// every one-fault mutation is refused with the manifest's code.
//
// The fixtures come from an independent builder; the scripted device link
// plays each fixture as its device (memory at address 0, query replies).
#include <gtest/gtest.h>

#include <memory>

#include "PeripheralFixtures.h"
#include "VocabularyTree.h"
#include "parameters/BoundParameterNodes.h"
#include "peripherals/CNV3318PulsedCamera.h"
#include "peripherals/CNV3318PulsedCameraHead.h"
#include "peripherals/CNV3318PulsedProbe.h"
#include "support/peripherals/CScriptedDeviceLink.h"

using namespace NV3318;
using peripheralfixtures::Manifest;
using Json = testjson::Value;

namespace {

// Runs while gtest registers the parameterised tests, so the manifest is read before any test body
// starts. The names, not the JSON values, become the parameters, and each test looks its device up
// again.
std::vector<std::string> DeviceNames() {
  std::vector<std::string> names;
  for (const Json& device : Manifest()["devices"].Elements()) names.push_back(device["name"].Str());
  return names;
}

// Linear search by name. The result refers into the manifest and is not a copy; an unknown name
// throws, so a mistyped fixture cannot pass as an empty one.
const Json& Device(const std::string& name) {
  for (const Json& device : Manifest()["devices"].Elements()) {
    if (device["name"].Str() == name) return device;
  }
  throw std::runtime_error("no fixture " + name);
}

// Built by a lambda called on the spot, because the channel's constructor wants a pointer and a
// length. The path reads 1/2, and probes are created on it as well as cameras.
const CNV3318Channel kCameraPath = [] {
  const uint8_t bytes[] = {1, 2};
  return CNV3318Channel(bytes, 2);
}();

// Plays one manifest device per test. SetUp turns the fixture's topology entry into the identity
// and loads its files into the scripted link; the test then creates the device, whose Init has to
// find everything there. The tree is declared before the link, so it is built first and destroyed
// last.
class DeviceFixture : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, BindParameterNodes());
    const Json& device = Device(GetParam());
    const Json& topology = device["topology"];
    // The identity comes from the topology entry and not from the memory image, as a scan would
    // report it before any memory is read.
    identity = sDeviceIdentity{static_cast<uint16_t>(topology["presence"].Int()),
                               static_cast<uint32_t>(topology["type"].Int()),
                               static_cast<uint16_t>(topology["identifier"].Int()),
                               static_cast<uint32_t>(topology["serial"].Int()),
                               static_cast<uint32_t>(topology["data_word"].Int())};
    for (const auto& [key, file] : device["replies"].Members()) {
      // The keys are hexadecimal text, hence base 16: "2D" becomes 0x2D, which is 45. Text that is
      // no number makes stoul throw and fails the test.
      link.replies[static_cast<uint8_t>(std::stoul(key, nullptr, 16))] =
          peripheralfixtures::ReadFile(file.Str());
    }
    // A device that answers by query replies alone has a null memory entry, and the link's memory
    // then stays as it was constructed.
    if (!device["memory"].IsNull()) {
      const std::vector<uint8_t> block = peripheralfixtures::ReadFile(device["memory"].Str());
      // Must come before the copy, which has no bound of its own and would run past the end of the
      // link's memory.
      ASSERT_LE(block.size(), link.memory.size());
      std::copy(block.begin(), block.end(), link.memory.begin());
    }
  }

  const Json& Expect() const { return Device(GetParam())["expect"]; }
  // Picks both the class to create and the set of checks to run; any class text other than
  // pulsed_camera is handled as a probe.
  bool IsCamera() const { return Device(GetParam())["class"].Str() == "pulsed_camera"; }

  nvtest::ScopedVocabularyTree tree;
  nvtest::CScriptedDeviceLink link;
  sDeviceIdentity identity;
};

// Compares the decoded Hall records one by one, in stored order. The ASSERT on the count protects
// the indexing below, but it ends only this helper and not the test that called it.
void ExpectHall(const Json& expected, const CNV3318PulsedProbe& probe) {
  EXPECT_EQ(expected["header_byte"].Int(), probe.GetHallHeaderByte());
  const std::vector<sHallCalibration>& records = probe.GetHallCalibration();
  ASSERT_EQ(expected["records"].size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const Json& want = expected["records"][i];
    const sHallCalibration& got = records[i];
    EXPECT_EQ(want["selector"].Int(), got.selector) << i;
    EXPECT_EQ(want["configuration_word"].Int(), got.configurationWord) << i;
    EXPECT_EQ(want["scale"].Int(), got.scale) << i;
    EXPECT_EQ(want["reference_temperature"].Int(), got.referenceTemperature) << i;
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(want["offset"][a].Int(), got.offset[a]) << i;
      // The gains and temperature coefficients are compared without tolerance, so the manifest has
      // to hold exactly the value that decoding yields, rounding included.
      EXPECT_EQ(want["gain"][a].Number(), got.gain[a]) << i;
      EXPECT_EQ(want["temperature_offset_coefficient"][a].Number(), got.temperatureOffset[a]) << i;
      EXPECT_EQ(want["temperature_gain_coefficient"][a].Number(), got.temperatureGain[a]) << i;
    }
  }
  // Fixtures whose manifest entry lacks these keys skip the selector checks; the records above are
  // compared for both kinds.
  if (expected.Has("selector_count")) {
    EXPECT_EQ(expected["selector_count"].Int(), probe.GetHallSelectorCount());
    EXPECT_EQ(expected["value"].Int(), probe.GetHallValue());
    std::vector<uint8_t> selectors;
    for (const Json& s : expected["selectors"].Elements())
      selectors.push_back(static_cast<uint8_t>(s.Int()));
    EXPECT_EQ(selectors, probe.GetHallSelectors());
  }
}

void ExpectProbe(const Json& expect, const CNV3318PulsedProbe& probe) {
  EXPECT_EQ(expect["identity"]["name"].Str(), probe.GetName());
  EXPECT_EQ(expect["identity"]["first"].Str(), probe.GetFirstIdentityString());
  // A probe has exactly one physical record; the ASSERT also keeps the at(0) below from throwing.
  ASSERT_EQ(1u, probe.GetPhysicalInformation()->size());
  peripheralfixtures::ExpectRecord(expect["physical_information"][0],
                                   *probe.GetPhysicalInformation()->at(0));
  // The header and Hall checks depend on the manifest's keys, so an entry without them is checked
  // on its identity and physical record alone.
  if (expect.Has("header")) {
    const Json& header = expect["header"];
    const sProbeMemoryHeader& got = probe.GetMemoryHeader();
    EXPECT_EQ(header["version"].Int(), got.version);
    EXPECT_EQ(header["second_word"].Int(), got.secondWord);
    EXPECT_EQ(header["block_length"].Int(), got.blockLength);
    EXPECT_EQ(header["check_byte"].Int(), got.check);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(header["stored"][i].Int(), got.stored[i]);
  }
  if (expect.Has("hall")) ExpectHall(expect["hall"], probe);
}

// Narrows each number to a byte so the list can be compared with a byte vector. A manifest value
// above 255 would wrap, 256 becoming 0, so the lists must hold byte values.
std::vector<uint8_t> Bytes(const Json& list) {
  std::vector<uint8_t> out;
  for (const Json& v : list.Elements()) out.push_back(static_cast<uint8_t>(v.Int()));
  return out;
}

// Expects a camera whose Init succeeded. It goes from the memory header through limits, head table
// and head lists to the records, and finally creates the heads from the camera. The camera is not
// const because it is handed to the heads' Create.
void ExpectCamera(const Json& expect, CNV3318PulsedCamera& camera) {
  EXPECT_EQ(expect["identity"]["name"].Str(), camera.GetName());
  EXPECT_EQ(expect["child_count"].Int(), camera.GetChildCount());
  const Json& header = expect["header"];
  const sCameraMemoryHeader& got = camera.GetMemoryHeader();
  EXPECT_EQ(header["block_length"].Int(), got.blockLength);
  EXPECT_EQ(header["check_byte"].Int(), got.check);
  // These four header fields are compared with what the camera reports as its identity, so the
  // image and the topology entry of a fixture have to agree.
  EXPECT_EQ(header["identifier"].Int(), camera.GetDeviceId());
  EXPECT_EQ(header["serial"].Int(), camera.GetSerialNumber());
  EXPECT_EQ(header["device_type"].Int(), camera.GetDeviceType());
  EXPECT_EQ(header["capability"].Int(), camera.GetIdentity().capability);

  const Json& limits = expect["limits"];
  EXPECT_EQ(limits["MinFreqLimit"].Number(), camera.GetLimits().MinFreqLimit);
  EXPECT_EQ(limits["FreqMultiplierFactor"].Number(), camera.GetLimits().FreqMultiplierFactor);
  EXPECT_EQ(limits["spare"].Int(), camera.GetLimits().Spare);

  const sHeadTable& table = camera.GetHeadTable();
  EXPECT_EQ(expect["head_table"]["second_word"].Int(), table.secondWord);
  ASSERT_EQ(expect["head_table"]["entries"].size(), table.entries.size());
  for (size_t i = 0; i < table.entries.size(); ++i) {
    const Json& entry = expect["head_table"]["entries"][i];
    // Entry order matters: entry i of the manifest is compared with entry i of the decoded table.
    EXPECT_EQ(entry["record"].Int(), table.entries[i].recordIndex);
    EXPECT_EQ(entry["stored"][0].Int(), table.entries[i].stored[0]);
    EXPECT_EQ(entry["stored"][1].Int(), table.entries[i].stored[1]);
  }
  EXPECT_EQ(Bytes(expect["limited_head_list"]), camera.GetLimitedHeadList());
  EXPECT_EQ(Bytes(expect["full_head_list"]), camera.GetFullHeadList());

  const Json& info = expect["camera_information"];
  EXPECT_EQ(info["text"].Str(), camera.GetCameraInformation().text);
  // Of the information's values, index 0 is the lower frequency, 2 the upper one and 3 the ratio;
  // index 1 is not compared here.
  EXPECT_EQ(info["values"][0].Number(), camera.GetMinFreq());
  EXPECT_EQ(info["values"][2].Number(), camera.GetMaxFreq());
  EXPECT_EQ(info["values"][3].Number(), camera.GetGyroRatio());
  std::vector<uint32_t> values;
  camera.GetHeadValues(values);
  ASSERT_EQ(info["normalisation"].size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(info["normalisation"][i].Int(), values[i]);

  const auto& records = *camera.GetPhysicalInformation();
  // These are the records after the camera's limits have been applied. With a lower limit of 5
  // MHz, for example, a record starting at 4.2 MHz is expected to start at 5 MHz.
  ASSERT_EQ(expect["physical_information_narrowed"].size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    peripheralfixtures::ExpectRecord(expect["physical_information_narrowed"][i], *records[i]);
  }

  for (const Json& want : expect["heads"].Elements()) {
    const uint8_t k = static_cast<uint8_t>(want["head"].Int());
    const auto head = CNV3318PulsedCameraHead::Create(camera, k);
    // Create can return null, so this has to stop the helper before the head is used.
    ASSERT_NE(nullptr, head) << int(k);
    ASSERT_EQ(0, head->Init());
    // The head's path is the camera's path plus one more number: suffix 3 on camera 1/2 gives
    // 1/2/3.
    EXPECT_EQ(kCameraPath.GetText() + "/" + std::to_string(want["path_suffix"].Int()),
              head->GetChannel().GetText());
    EXPECT_EQ(want["MinFreq"].Number(), head->GetMinFreq()) << int(k);
    EXPECT_EQ(want["MaxFreq"].Number(), head->GetMaxFreq()) << int(k);
    EXPECT_EQ(want["GyroRatio"].Number(), head->GetGyroRatio()) << int(k);
    EXPECT_EQ(want["normalisation"].Int(), head->GetMeasurementChannels().at(0).normalisation);
  }
}

// One body serves good and faulty fixtures alike. The manifest's init code decides how far it
// goes: a refusal ends after the state checks, a success goes on to the decoded values.
TEST_P(DeviceFixture, InitialisesAsTheManifestSays) {
  const Json& expect = Expect();
  std::unique_ptr<CNV3318PwMeasuringPeripheral> device;
  if (IsCamera()) {
    // Both classes are held through their common base, so Init, Connect and the state checks below
    // are written once.
    device = std::make_unique<CNV3318PulsedCamera>(kCameraPath, identity);
  } else {
    device = std::make_unique<CNV3318PulsedProbe>(kCameraPath, identity);
  }
  ASSERT_EQ(expect["init"].Int(), device->Init());
  // The flag has to follow the result: set after code 0, and still clear after any refusal.
  EXPECT_EQ(expect["init"].Int() == 0, device->IsInitialised());
  if (expect.Has("connect")) {
    EXPECT_EQ(expect["connect"].Int(), device->Connect());
  }
  if (expect["init"].Int() != 0) {
    // A refused probe keeps no record; a refused camera is not listed.
    if (!IsCamera()) {
      EXPECT_TRUE(device->GetPhysicalInformation()->empty());
    }
    return;
  }
  // An entry may state result codes alone; without an identity there are no decoded values to
  // compare.
  if (!expect.Has("identity")) return;
  if (IsCamera()) {
    // The static_cast is valid because the same IsCamera() answer chose the class created above.
    ExpectCamera(expect, static_cast<CNV3318PulsedCamera&>(*device));
  } else {
    ExpectProbe(expect, static_cast<CNV3318PulsedProbe&>(*device));
  }
}

// gtest accepts only letters, digits and underscores in a test name, so the fixture's name goes
// through TestName first.
INSTANTIATE_TEST_SUITE_P(Manifest, DeviceFixture, ::testing::ValuesIn(DeviceNames()),
                         [](const auto& info) { return peripheralfixtures::TestName(info.param); });

}  // namespace
