// CNV3318HostParser_peripheral_test.cpp - the peripheral memory, low-level
// and Hall queries through the in-process harness, on the fake peripherals:
// the definite-length blocks with their 16-bit counts, the instrument byte
// order of the normalization values, the error queue, and what reached the
// peripherals.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "HarnessSteps.h"
#include "TestWatchdog.h"
#include "parameters/eError.h"

namespace NV3318::test {
namespace {

using namespace std::string_literals;

// Puts a four-head camera at the path and returns the fake device itself, so a case can go on
// changing it. The normalization cases take these head values as the state before their first
// command.
CFakePeripheralDevice& AddCamera(HostHarness& h, const std::string& path) {
  CFakePeripheralDevice& camera = h.peripherals.AddDevice(path);
  camera.deviceType = kDeviceCamera;
  // Agrees with the four entries of headValues below; the replies expected of this camera are 16
  // bytes long, four values of four bytes.
  camera.childCount = 4;
  // Chosen so that the bytes count up from 1 to 16 when each value goes out least significant byte
  // first: 0x04030201 becomes 01 02 03 04. A swapped byte or a swapped head therefore shows in the
  // reply.
  camera.headValues = {0x04030201u, 0x08070605u, 0x0C0B0A09u, 0x100F0E0Du};
  return camera;
}

// The head values above as the instrument sends them.
const std::string kHeadBytes = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10"s;

// Builds 512 bytes in which neighbours differ, long enough that the block header needs a
// three-digit length, "#3512".
std::string MemoryPattern() {
  std::string bytes;
  // The cast keeps the low eight bits: index 36 gives 252, index 37 gives 259, stored as 3. As 7
  // is odd, the values run through all 256 bytes, zero and line feed included, before they repeat
  // at index 256.
  for (int i = 0; i < 512; ++i) bytes += static_cast<char>(i * 7);
  return bytes;
}

// The device type is left as the fake sets it; the memory cases need only a device with contents
// at the path.
CFakePeripheralDevice& AddProbeWithMemory(HostHarness& h, const std::string& path) {
  CFakePeripheralDevice& probe = h.peripherals.AddDevice(path);
  // Held in a named string because both iterators below must come from the same object; two calls
  // of MemoryPattern() would give iterators into two different temporaries.
  const std::string pattern = MemoryPattern();
  probe.memory.assign(pattern.begin(), pattern.end());
  return probe;
}

// A probe routed to the input, with a Hall sensor.
CFakePeripheralDevice& AddHallProbe(HostHarness& h) {
  CFakePeripheralDevice& probe = h.peripherals.AddDevice("1");
  probe.hall = true;
  // 65535 is the largest 16-bit count; treated as signed it would come out as -1.
  probe.hallRaw = {1, 2, 3, 65535};
  // Two readings of four values, expected in the reply as one flat list from 1 to 8. The first
  // ends in 4 where hallRaw ends in 65535, so the cases can tell a series from a single reading.
  probe.hallRawSeries = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  // Values in tesla: 0.001 is expected back as 0.001, or as 10 once gauss is selected.
  probe.hallCalibrated[0] = 0.001f;
  probe.hallCalibrated[1] = 0.002f;
  probe.hallCalibrated[2] = 0.002f;
  probe.hallCalibrated[3] = 0.003f;
  // A fifth value that the expected replies leave out: they hold four numbers, so 0.5 appearing
  // there would fail the case.
  probe.hallCalibrated[4] = 0.5f;
  // The routed channel must name the same path as the device added above.
  h.peripherals.routed = {MakeChannel("1")};
  return probe;
}

// One row of the tables below. The rows are filled by position, so a field added or moved here
// shifts the meaning of the initializers in all of them.
struct sPeripheralCase {
  const char* name;
  // Prepares the fakes before the first command. May be left empty, as in the cases without a
  // device; the test checks for that, since calling an empty std::function throws.
  std::function<void(HostHarness&)> setUp;
  bool initiated;
  // Command and expected reply, run in order on one harness, so a later query sees what an earlier
  // command stored. Commands that are not queries expect an empty reply; a failed query still
  // answers with a bare line feed.
  std::vector<sHarnessStep> steps;
  // The errors of all steps together, in order: three refused commands need three entries, and an
  // empty list demands that none was raised.
  std::vector<int16_t> errors;
  // The complete log, so an unexpected call fails the case as well. Memory read or written through
  // a device object leaves no entry of its own; only access at a bare path is logged, as
  // ReadMemory or WriteMemory.
  std::vector<std::string> peripheralCalls;  // in order
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failure would print the row as raw bytes.
void PrintTo(const sPeripheralCase& c, std::ostream* out) { *out << c.name; }

// GoogleTest builds a new fixture for each row, so device objects, logs and queued errors do not
// carry over between cases.
class PeripheralCommands : public ::testing::TestWithParam<sPeripheralCase> {
 protected:
  // Declared before the harness, so it is constructed first and destroyed last: its time also
  // covers starting and stopping the harness.
  CWatchdog watchdog{std::chrono::seconds(120), "peripheral commands test"};
  HostHarness h;
};

TEST_P(PeripheralCommands, BlocksErrorsAndCalls) {
  ASSERT_TRUE(h.Ready());
  const sPeripheralCase& c = GetParam();
  if (c.setUp) c.setUp(h);
  // Set after setUp, so the row's flag has the last word.
  h.acquisition.initiated = c.initiated ? 1 : 0;
  RunSteps(h, c.steps);
  // Read only after the last step, which is why a row lists its errors for the whole sequence and
  // not per command.
  EXPECT_EQ(c.errors, h.TakeErrors(h.Ethernet()));
  EXPECT_EQ(c.peripheralCalls, h.peripherals.log.Calls());
}

// GoogleTest accepts only letters, digits and underscores here, and the names must be unique
// within one instantiation.
std::string PeripheralCaseName(const ::testing::TestParamInfo<sPeripheralCase>& info) {
  return info.param.name;
}

// The s suffix keeps the leading zero byte; as a plain C string this would be empty. The line feed
// inside shows that the announced length, not a terminator, ends the block.
const std::string kNineBytes = "\x00\x0A\x01\x02\x03\x04\x05\x06\xFF"s;

// The reply block is the status byte followed by the data, if there is any. An empty request is
// refused with -161 before the peripherals are called, while a link failure comes after the call
// and is reported as 204.
INSTANTIATE_TEST_SUITE_P(
    LowLevel, PeripheralCommands,
    ::testing::Values(
        // Bit 0 of the first byte clear: no reply, the status byte alone.
        sPeripheralCase{"StatusByteOnly",
                        [](HostHarness& h) { h.peripherals.lowLevelStatus = 0; },
                        false,
                        {{"ROUT:LOWL? #12\x02\x00"s, "#11\x00\n"s}},
                        {},
                        {"LowLevelQuery(2)"}},
        sPeripheralCase{"NineByteReply",
                        [](HostHarness& h) {
                          // Bit 0 of 7 is set, so the data follows the status byte: 1 + 9 bytes
                          // give the header "#210".
                          h.peripherals.lowLevelStatus = 7;
                          h.peripherals.lowLevelReply.assign(kNineBytes.begin(), kNineBytes.end());
                        },
                        false,
                        {{"ROUT:LOWL? #11\x01", "#210\x07" + kNineBytes + "\n"}},
                        {},
                        {"LowLevelQuery(1)"}},
        sPeripheralCase{"EmptyRequest", {}, false, {{"ROUT:LOWL? #10", "\n"}}, {-161}, {}},
        sPeripheralCase{"LinkRefuses",
                        [](HostHarness& h) { h.peripherals.linkResult = NV3318::kErrorNoData; },
                        false,
                        {{"ROUT:LOWL? #11\x01", "\n"}},
                        {204},
                        {"LowLevelQuery(1)"}}),
    PeripheralCaseName);

// A successful write, even of no bytes, ends in ClearPeripherals; a refused or failed one must
// not. Without a device object the access goes to the path itself, logged as 1/3 for 1!3. The
// oversized block has 65537 bytes, one more than 16 bits can address.
INSTANTIATE_TEST_SUITE_P(
    DeviceMemory, PeripheralCommands,
    ::testing::Values(
        sPeripheralCase{"ReadThroughTheDevice",
                        [](HostHarness& h) { AddProbeWithMemory(h, "1!2"); },
                        false,
                        {{"ROUT:MMEM:DATA? (@1!2)", "#3512" + MemoryPattern() + "\n"}},
                        {},
                        {}},
        sPeripheralCase{"ReadNeedsExactlyOneChannel",
                        [](HostHarness& h) { AddProbeWithMemory(h, "1"); },
                        false,
                        {{"ROUT:MMEM:DATA? (@1,1!2)", "\n"}},
                        {203},
                        {}},
        // No device object: read at the path, which fails too.
        sPeripheralCase{"ReadAtAPathWithoutDevice",
                        {},
                        false,
                        {{"ROUT:MMEM:DATA? (@1!3)", "\n"}},
                        {-311},
                        {"ReadMemory(1/3)"}},
        // The peripheral objects are rebuilt from the new memory.
        sPeripheralCase{"WriteThenObjectsCleared",
                        [](HostHarness& h) { AddProbeWithMemory(h, "1"); },
                        false,
                        {{"ROUT:MMEM:DATA (@1),#14abcd", ""}},
                        {},
                        {"ClearPeripherals"}},
        sPeripheralCase{"WriteEmptyBlock",
                        [](HostHarness& h) { AddProbeWithMemory(h, "1"); },
                        false,
                        {{"ROUT:MMEM:DATA (@1),#10", ""}},
                        {},
                        {"ClearPeripherals"}},
        // Clearing the objects under a measurement would pull them from
        // under it: refused after the category rule's own -221.
        sPeripheralCase{"WriteWhileInitiated",
                        [](HostHarness& h) { AddProbeWithMemory(h, "1"); },
                        true,
                        {{"ROUT:MMEM:DATA (@1),#14abcd", ""}},
                        {-221, -221},
                        {}},
        // 16-bit addresses: a block beyond 64 KiB cannot be placed.
        sPeripheralCase{"WriteBeyondTheAddressRange",
                        [](HostHarness& h) { AddProbeWithMemory(h, "1"); },
                        false,
                        {{"ROUT:MMEM:DATA (@1),#565537" + std::string(65537, 'm'), ""}},
                        {-223},
                        {}},
        sPeripheralCase{"WriteAtAPathWithoutDevice",
                        {},
                        false,
                        {{"ROUT:MMEM:DATA (@1!3),#11x", ""}},
                        {-311},
                        {"WriteMemory(1/3)"}}),
    PeripheralCaseName);

// Values travel as four bytes each. Setting sends the bytes reversed, so the read-back cannot pass
// on the initial values. Twelve bytes make three whole values and reach the peripherals, which
// refuse them with 204; fourteen leave two bytes over and are refused with -161 before any call. A
// device of another type and a path without a device both give 203.
INSTANTIATE_TEST_SUITE_P(
    Normalization, PeripheralCommands,
    ::testing::Values(
        sPeripheralCase{"HeadValuesLeastSignificantByteFirst",
                        [](HostHarness& h) { AddCamera(h, "1!2"); },
                        false,
                        {{"ROUT:MMEM:NORM? (@1!2)", "#216" + kHeadBytes + "\n"}},
                        {},
                        {"GetHeadValues"}},
        sPeripheralCase{"NotACamera",
                        [](HostHarness& h) { h.peripherals.AddDevice("1"); },
                        false,
                        {{"ROUT:MMEM:NORM? (@1)", "\n"},
                         {"ROUT:MMEM:NORM? (@1!5)", "\n"},
                         {"ROUT:MMEM:NORM (@1),#14abcd", ""}},
                        {203, 203, 203},
                        {}},
        sPeripheralCase{
            "SetAndReadBack",
            [](HostHarness& h) { AddCamera(h, "1!2"); },
            false,
            {{"ROUT:MMEM:NORM (@1!2),#216" + std::string(kHeadBytes.rbegin(), kHeadBytes.rend()),
              ""},
             {"ROUT:MMEM:NORM? (@1!2)",
              "#216" + std::string(kHeadBytes.rbegin(), kHeadBytes.rend()) + "\n"}},
            {},
            {"SetHeadValues(4)", "GetHeadValues"}},
        // Three values for four heads: refused, the values kept.
        sPeripheralCase{"WrongNumberOfValues",
                        [](HostHarness& h) { AddCamera(h, "1!2"); },
                        false,
                        {{"ROUT:MMEM:NORM (@1!2),#212" + kHeadBytes.substr(0, 12), ""},
                         {"ROUT:MMEM:NORM? (@1!2)", "#216" + kHeadBytes + "\n"}},
                        {204},
                        {"SetHeadValues(3)", "GetHeadValues"}},
        // A last value cut short is refused, not completed.
        sPeripheralCase{"LengthNotAMultipleOfFour",
                        [](HostHarness& h) { AddCamera(h, "1!2"); },
                        false,
                        {{"ROUT:MMEM:NORM (@1!2),#214" + kHeadBytes.substr(0, 14), ""},
                         {"ROUT:MMEM:NORM? (@1!2)", "#216" + kHeadBytes + "\n"}},
                        {-161},
                        {"GetHeadValues"}}),
    PeripheralCaseName);

// Each query asks for the current probe path first, even when it then fails, so two queries leave
// two log entries. The failures stay distinct: 201 without a probe, 204 for a probe without a
// usable sensor, 200 when the path differs. A series needs both the ON parameter and a probe with
// hallSeries set.
INSTANTIATE_TEST_SUITE_P(
    Hall, PeripheralCommands,
    ::testing::Values(sPeripheralCase{"CalibratedInTesla",
                                      [](HostHarness& h) { AddHallProbe(h); },
                                      false,
                                      {{"ROUT:PROB:HALL?", "0.001,0.002,0.002,0.003\n"}},
                                      {},
                                      {"GetCurrentProbePath"}},
                      sPeripheralCase{"CalibratedInTheSelectedUnit",
                                      [](HostHarness& h) { AddHallProbe(h); },
                                      false,
                                      {{"UNIT GAUS;:ROUT:PROB:HALL:CAL?", "10,20,20,30\n"}},
                                      {},
                                      {"GetCurrentProbePath"}},
                      sPeripheralCase{"RawReading",
                                      [](HostHarness& h) { AddHallProbe(h); },
                                      false,
                                      {{"ROUT:PROB:HALL:RAW?", "1,2,3,65535\n"}},
                                      {},
                                      {"GetCurrentProbePath"}},
                      sPeripheralCase{"RawSeries",
                                      [](HostHarness& h) { AddHallProbe(h).hallSeries = true; },
                                      false,
                                      {{"ROUT:PROB:HALL:RAW? ON", "1,2,3,4,5,6,7,8\n"},
                                       {"ROUT:PROB:HALL:RAW? OFF", "1,2,3,65535\n"}},
                                      {},
                                      {"GetCurrentProbePath", "GetCurrentProbePath"}},
                      // A probe that cannot deliver a series gives one reading.
                      sPeripheralCase{"SeriesAskedOfAProbeWithout",
                                      [](HostHarness& h) { AddHallProbe(h); },
                                      false,
                                      {{"ROUT:PROB:HALL:RAW? 1", "1,2,3,65535\n"}},
                                      {},
                                      {"GetCurrentProbePath"}},
                      sPeripheralCase{"NoUsableSensor",
                                      [](HostHarness& h) { AddHallProbe(h).hall = false; },
                                      false,
                                      {{"ROUT:PROB:HALL?", "\n"}, {"ROUT:PROB:HALL:RAW?", "\n"}},
                                      {204, 204},
                                      {"GetCurrentProbePath", "GetCurrentProbePath"}},
                      sPeripheralCase{"NoProbe",
                                      {},
                                      false,
                                      {{"ROUT:PROB:HALL?", "\n"}, {"ROUT:PROB:HALL:RAW?", "\n"}},
                                      {201, 201},
                                      {"GetCurrentProbePath", "GetCurrentProbePath"}},
                      // The closed path is not the current probe's.
                      sPeripheralCase{"PathDiffers",
                                      [](HostHarness& h) { h.peripherals.currentProbeResult = 35; },
                                      false,
                                      {{"ROUT:PROB:HALL?", "\n"}},
                                      {200},
                                      {"GetCurrentProbePath"}}),
    PeripheralCaseName);

}  // namespace
}  // namespace NV3318::test
