// CNV3318HostParser_routememory_test.cpp - the peripheral memory commands
// of the ROUTe group: a device's memory block and a camera's head values,
// read and written as IEEE 488.2 definite-length blocks through the
// command processor (response bytes, error queue), and what a refused
// write leaves alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HarnessExchangeTable.h"
#include "ParserTestFixture.h"
#include "parameters/eError.h"

namespace NV3318::test {
namespace {

using Errors = std::vector<int16_t>;
using namespace std::string_literals;

// The probe's memory: 512 bytes counting up, so 0x00 and 0x0A occur.
std::vector<uint8_t> CountingBytes() {
  std::vector<uint8_t> bytes(512);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

// The head values and their block body (least significant byte first).
const std::vector<uint32_t> kHeadValues = {1, 0x01020304, 0xFFFFFFFF, 0};
const std::string kHeadBytes = "\x01\x00\x00\x00\x04\x03\x02\x01\xFF\xFF\xFF\xFF\x00\x00\x00\x00"s;

// A camera of four heads at 1!2 and a probe at 1!3.
void PlugCameraAndProbe(CFakePeripheralServices& peripherals) {
  CFakePeripheralDevice& camera = peripherals.AddDevice("1!2");
  camera.deviceType = kDeviceCamera;
  camera.childCount = 4;
  camera.headValues = kHeadValues;
  peripherals.AddDevice("1!3").memory = CountingBytes();
}

void Plugged(HostHarness& h) { PlugCameraAndProbe(h.peripherals); }

std::string CountingBlock() {
  const std::vector<uint8_t> bytes = CountingBytes();
  return "#3512" + std::string(bytes.begin(), bytes.end());
}

class RouteMemoryMessages : public HarnessTable {};

TEST_P(RouteMemoryMessages, ResponsesAndErrorQueue) { RunCase(); }

INSTANTIATE_TEST_SUITE_P(
    DeviceMemory, RouteMemoryMessages,
    ::testing::Values(
        sHarnessCase{"Read", Plugged, {{"ROUT:MMEM:DATA? (@1!3)", CountingBlock() + "\n"}}, {}},
        sHarnessCase{"ReadTwoChannels", Plugged, {{"ROUT:MMEM:DATA? (@1!2,1!3)", ""}}, {203}},
        // No device object and nothing at the path either.
        sHarnessCase{"ReadNothing", Plugged, {{"ROUT:MMEM:DATA? (@1!9)", ""}}, {-311}},
        // The memory written becomes the device's; the objects are let go
        // (the next scan builds them from the new memory).
        sHarnessCase{"WriteLetsGoOfTheObjects",
                     Plugged,
                     {{"ROUT:MMEM:DATA (@1!3),#15\x00\x0A\x0Dz\xFF"s, ""},
                      {"ROUT:MMEM:DATA? (@1!3);:ROUT:PROB:SCAN?", ";(@)\n"}},
                     {-311}},
        sHarnessCase{"WriteEmptyBlock",
                     Plugged,
                     {{"ROUT:MMEM:DATA (@1!3),#10", ""}, {"ROUT:PROB:SCAN?", "(@)\n"}},
                     {}},
        sHarnessCase{"WriteTwoChannels",
                     Plugged,
                     {{"ROUT:MMEM:DATA (@1!2,1!3),#11x", ""}, {"ROUT:PROB:SCAN?", "(@1!2,1!3)\n"}},
                     {203}},
        // The acquisition measures with the objects: refused, nothing
        // written, nothing let go.
        sHarnessCase{"WriteWhileInitiated",
                     [](HostHarness& h) {
                       Plugged(h);
                       h.acquisition.initiated = 1;
                     },
                     {{"ROUT:MMEM:DATA (@1!3),#13abc", ""},
                      {"ROUT:MMEM:DATA? (@1!3)", CountingBlock() + "\n"}},
                     {-221, -221, -221}}),
    [](const ::testing::TestParamInfo<sHarnessCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    HeadValues, RouteMemoryMessages,
    ::testing::Values(
        sHarnessCase{"Read", Plugged, {{"ROUT:MMEM:NORM? (@1!2)", "#216" + kHeadBytes + "\n"}}, {}},
        sHarnessCase{"ReadFromAProbe", Plugged, {{"ROUT:MMEM:NORM? (@1!3)", ""}}, {203}},
        sHarnessCase{"ReadWithoutDevice", Plugged, {{"ROUT:MMEM:NORM? (@1!9)", ""}}, {203}},
        sHarnessCase{"Write",
                     Plugged,
                     {{"ROUT:MMEM:NORM (@1!2),#216" + std::string(16, '\x07'), ""},
                      {"ROUT:MMEM:NORM? (@1!2)", "#216" + std::string(16, '\x07') + "\n"}},
                     {}},
        // Three values for four heads: refused, the values stay.
        sHarnessCase{"WriteTooFewValues",
                     Plugged,
                     {{"ROUT:MMEM:NORM (@1!2),#212" + std::string(12, '\x07'), ""},
                      {"ROUT:MMEM:NORM? (@1!2)", "#216" + kHeadBytes + "\n"}},
                     {204}},
        // A block that does not divide into whole values is malformed.
        sHarnessCase{"WriteIncompleteValue",
                     Plugged,
                     {{"ROUT:MMEM:NORM (@1!2),#215" + std::string(15, '\x07'), ""},
                      {"ROUT:MMEM:NORM? (@1!2)", "#216" + kHeadBytes + "\n"}},
                     {-161}},
        sHarnessCase{"WriteToAProbe", Plugged, {{"ROUT:MMEM:NORM (@1!3),#14abcd", ""}}, {203}}),
    [](const ::testing::TestParamInfo<sHarnessCase>& info) { return info.param.name; });

class RouteMemoryCases : public ParserTest {
 protected:
  void SetUp() override {
    ParserTest::SetUp();
    PlugCameraAndProbe(m_peripherals);
  }

  CNV3318HostParser m_cases{m_acquisition, m_peripherals, m_system};
  ScpiCommandRunner m_exec{m_cases, m_host};
};

// Letting go of the peripheral objects while the acquisition measures with
// them would leave it holding deleted devices.
TEST_F(RouteMemoryCases, RefusedWriteWhileInitiatedKeepsThePeripherals) {
  m_acquisition.initiated = 1;
  m_exec.Run("ROUT:MMEM:DATA (@1!3),#13abc");
  EXPECT_EQ(m_peripherals.log.Count("ClearPeripherals"), 0u);
  EXPECT_EQ(m_peripherals.log.Count("WriteMemory"), 0u);
  EXPECT_NE(m_peripherals.FindByChannel(MakeChannel("1!3")), nullptr);
}

// The device object writes its own memory; the link-level write is the
// fallback for a path without one.
TEST_F(RouteMemoryCases, WriteThroughTheDeviceThenAtThePath) {
  auto* probe =
      static_cast<CFakePeripheralDevice*>(m_peripherals.FindByChannel(MakeChannel("1!3")));
  ASSERT_NE(probe, nullptr);
  m_exec.Run("ROUT:MMEM:DATA (@1!3),#14\x00\x01\x0A\x02"s);
  EXPECT_EQ(probe->memory, (std::vector<uint8_t>{0x00, 0x01, 0x0A, 0x02}));
  EXPECT_EQ(m_peripherals.log.Count("WriteMemory"), 0u);
  EXPECT_EQ(m_peripherals.log.Count("ClearPeripherals"), 1u);
  m_exec.Run("ROUT:MMEM:DATA (@1!3),#12ab");
  EXPECT_EQ(m_peripherals.log.Count("WriteMemory"), 1u) << "no object left: written at the path";
  EXPECT_EQ(m_host.TakeErrors(), Errors{-311}) << "nothing at the path either";
}

}  // namespace
}  // namespace NV3318::test
