// Device initialisation of pulsed probes and of the three-head camera from
// every generated device fixture (memory block and query replies played by
// the scripted device link): the result the fixture manifest gives, and for
// the fixtures without a fault the decoded identity and physical
// information (a camera's after its limits narrowed them).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "PeripheralFixtures.h"
#include "VocabularyTree.h"
#include "parameters/BoundParameterNodes.h"
#include "peripherals/CNV3318PulsedCamera.h"
#include "peripherals/CNV3318PulsedProbe.h"
#include "support/peripherals/CScriptedDeviceLink.h"

namespace {

using Json = testjson::Value;

// Holds an index into the manifest's device array, so a test reads its fixture afresh. The name is
// already in the form GoogleTest accepts and serves as the test's suffix.
struct sDeviceCase {
  size_t index;
  std::string name;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace;
// without it a failure would print the parameter as raw bytes.
void PrintTo(const sDeviceCase& c, std::ostream* os) { *os << c.name; }

// Runs while GoogleTest generates the parameters, before any SetUp, so the manifest must be
// readable by then.
std::vector<sDeviceCase> AllDevices() {
  std::vector<sDeviceCase> cases;
  const Json& devices = peripheralfixtures::Manifest()["devices"];
  for (size_t i = 0; i < devices.size(); ++i) {
    cases.push_back({i, peripheralfixtures::TestName(devices[i]["name"].Str())});
  }
  return cases;
}

NV3318::CNV3318Channel InputPath() {
  const uint8_t input[] = {1};
  return NV3318::CNV3318Channel(input, 1);
}

class DeviceFixtureInit : public ::testing::TestWithParam<sDeviceCase> {
 protected:
  // The nodes are bound first because the two lines after it write through them. A failed ASSERT
  // here also keeps the test body from running.
  void SetUp() override {
    ASSERT_EQ(0, BindParameterNodes());
    ASSERT_EQ(0, CurrentProbeLimitedListNode->SetAttribute(Value, false));
    MeasureParmsSampleModeNode->SetStringAttribute(Value, "AUTO");
    const Json& device = Device();
    // The reply keys are hexadecimal text: "0x01" is parsed in base 16 and becomes query 1.
    for (const auto& [key, file] : device["replies"].Members()) {
      link.replies[static_cast<uint8_t>(std::stoul(key, nullptr, 16))] =
          peripheralfixtures::ReadFile(file.Str());
    }
    // A device without a memory block leaves the link's memory as constructed. The copy does no
    // bounds check, so a fixture's block must fit into link.memory.
    if (!device["memory"].IsNull()) {
      const std::vector<uint8_t> block = peripheralfixtures::ReadFile(device["memory"].Str());
      std::copy(block.begin(), block.end(), link.memory.begin());
    }
    const Json& topology = device["topology"];
    // The values are matched by position, so their order must follow the members of the identity.
    // The casts are needed because braces refuse narrowing conversions.
    identity = NV3318::sDeviceIdentity{static_cast<uint16_t>(topology["presence"].Int()),
                                       static_cast<uint32_t>(topology["type"].Int()),
                                       static_cast<uint16_t>(topology["identifier"].Int()),
                                       static_cast<uint32_t>(topology["serial"].Int()),
                                       static_cast<uint32_t>(topology["data_word"].Int())};
  }
  const Json& Device() const { return peripheralfixtures::Manifest()["devices"][GetParam().index]; }

  // Members are built in this order and destroyed in reverse, so the tree exists before SetUp
  // binds nodes and outlives the link.
  nvtest::ScopedVocabularyTree tree;
  nvtest::CScriptedDeviceLink link;
  NV3318::sDeviceIdentity identity;
};

TEST_P(DeviceFixtureInit, GivesTheManifestsResultAndValues) {
  const Json& device = Device();
  SCOPED_TRACE(device.Has("fault") ? device["fault"].Str() : "no fault");
  const Json& expect = device["expect"];
  const int wanted = static_cast<int>(expect["init"].Int());
  if (device["class"].Str() == "pulsed_probe") {
    NV3318::CNV3318PulsedProbe probe(InputPath(), identity);
    ASSERT_EQ(wanted, probe.Init());
    // A refused probe must publish no record, and the manifest's values are not compared for it.
    if (wanted != 0) {
      EXPECT_TRUE(probe.GetPhysicalInformation()->empty());
      return;
    }
    // Connect is tried only where the manifest states its result, and only after a successful
    // Init.
    if (expect.Has("connect")) {
      EXPECT_EQ(expect["connect"].Int(), probe.Connect());
    }
    if (!expect.Has("physical_information")) return;
    EXPECT_EQ(expect["identity"]["name"].Str(), probe.GetName());
    EXPECT_EQ(expect["identity"]["first"].Str(), probe.GetFirstIdentityString());
    ASSERT_EQ(1u, probe.GetPhysicalInformation()->size());
    peripheralfixtures::ExpectRecord(expect["physical_information"][0],
                                     *probe.GetPhysicalInformation()->at(0));
  } else {
    NV3318::CNV3318PulsedCamera camera(InputPath(), identity);
    ASSERT_EQ(wanted, camera.Init());
    // For a camera that fails, only the result code is compared.
    if (wanted != 0 || !expect.Has("physical_information_narrowed")) return;
    EXPECT_EQ(expect["identity"]["name"].Str(), camera.GetName());
    EXPECT_EQ(expect["child_count"].Int(), camera.GetChildCount());
    const Json& records = expect["physical_information_narrowed"];
    ASSERT_EQ(records.size(), camera.GetPhysicalInformation()->size());
    for (size_t i = 0; i < records.size(); ++i) {
      peripheralfixtures::ExpectRecord(records[i], *camera.GetPhysicalInformation()->at(i));
    }
    // These values are picked by position: 0 is the lowest frequency, 2 the highest and 3 the gyro
    // ratio. The comparison is exact, without tolerance.
    EXPECT_EQ(expect["camera_information"]["values"][0].Number(), camera.GetMinFreq());
    EXPECT_EQ(expect["camera_information"]["values"][2].Number(), camera.GetMaxFreq());
    EXPECT_EQ(expect["camera_information"]["values"][3].Number(), camera.GetGyroRatio());
  }
}

INSTANTIATE_TEST_SUITE_P(Manifest, DeviceFixtureInit, ::testing::ValuesIn(AllDevices()),
                         [](const ::testing::TestParamInfo<sDeviceCase>& info) {
                           return info.param.name;
                         });

}  // namespace
