// CNV3318HostParser_route_test.cpp - the routing and topology commands and
// the probe information queries: whole program messages through the
// command processor on a scripted set of peripherals (response bytes in
// both data formats, error queue), and what reaches the peripherals and the
// status registers.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "HarnessExchangeTable.h"
#include "ParserTestFixture.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/eError.h"

namespace NV3318::test {
namespace {

using Errors = std::vector<int16_t>;
using namespace std::string_literals;  // binary answers hold zero bytes

// A multiplexer at the input (path 1) with two probes behind it, at 1!2
// and 1!3 (protons at 40 MHz/T: 4 MHz is 0.1 T, 80 MHz is 2 T).
void PlugMultiplexerWithTwoProbes(CFakePeripheralServices& peripherals) {
  CFakePeripheralDevice& multiplexer = peripherals.AddDevice("1");
  // The two probes below leave the type unset, and the scan records expect SinglePulsed for them,
  // so only this device has to name its type.
  multiplexer.deviceType = kDeviceMultiplexer;
  multiplexer.deviceId = 30;
  multiplexer.serialNumber = 300;
  multiplexer.childCount = 4;
  multiplexer.name = "MUX-4";
  // A multiplexer has no frequency range of its own. The identity queries still answer for this
  // path (model 30), while ROUT:PROB:MIN? on it expects -1 and error 204.
  multiplexer.minFreq = multiplexer.maxFreq = multiplexer.gyroRatio = 0.0;
  CFakePeripheralDevice& first = peripherals.AddDevice("1!2");
  first.deviceId = 7;
  first.serialNumber = 12345;
  first.name = "PW probe A";
  // The limits are kept in hertz, and the gyro ratio turns them into a field: 4e6 / 4e7 = 0.1 T,
  // which is the 1000 GAUSs expected after UNIT GAUS. With UNIT HZ the stored number itself is the
  // answer.
  first.minFreq = 4e6;
  first.maxFreq = 8e7;
  first.gyroRatio = 4e7;
  // This probe keeps the fake's own frequency limits, so a new case that asks 1!3 for its minimum
  // or maximum has to set them first. Its id and serial number differ from those of 1!2, so that a
  // mixed-up channel shows in the answer.
  CFakePeripheralDevice& second = peripherals.AddDevice("1!3");
  second.deviceId = 8;
  second.serialNumber = 54321;
  second.name = "PW probe B";
}

// Gives the set-up the signature a harness case takes, so a row can name it directly. Rows that
// need more call it first in a lambda and then change one thing.
void Plugged(HostHarness& h) { PlugMultiplexerWithTwoProbes(h.peripherals); }

// Writes the parameter node directly instead of sending FORM, so the set-up adds no message and no
// error to what the case expects. ASSERT_EQ needs a function returning void, and a failure here
// leaves this helper only, not its caller.
void SetFormat(const char* format) {
  ASSERT_EQ(0, HostIfParametersFormatNode->SetAttribute(Value, std::string(format)));
}

// "#6" announces six length digits, "000005" the five bytes that follow: 1!2 as 01 02, a zero byte
// as separator, 1!3 as 01 03. The s suffix keeps that zero; as a plain C string the text would end
// after 02.
const std::string kBothProbesBlock = "#6000005\x01\x02\x00\x01\x03"s;

// ---- whole messages ------------------------------------------------------
// (A query that answers nothing still takes its place in the response: the
// next answer follows its ";".)

class RouteMessages : public HarnessTable {};

// One body serves the three tables below. A row holds its name, the set-up, the messages with the
// exact response bytes ("" where no response is due) and the error codes expected in order.
TEST_P(RouteMessages, ResponsesAndErrorQueue) { RunCase(); }

// The colon after a ";" takes the next header back to the root of the command tree; without it
// FORM would be looked up below ROUTe. An empty routed list and an absent active path differ in
// block format: "#6000000" for the first, "#10" for the second.
INSTANTIATE_TEST_SUITE_P(
    Routing, RouteMessages,
    ::testing::Values(
        sHarnessCase{"RoutedListText",
                     Plugged,
                     {{"ROUT:CLOS (@1!2,1!3)", ""}, {"ROUT:CLOS:STAT?", "(@1!2,1!3)\n"}},
                     {}},
        sHarnessCase{"RoutedListBlock",
                     Plugged,
                     {{"ROUT:CLOS (@1!2,1!3);:FORM INT;:ROUT:CLOS:STAT?", kBothProbesBlock + "\n"}},
                     {}},
        sHarnessCase{"RangeExpanded",
                     Plugged,
                     {{"ROUT:CLOS (@1!2:1!3);:ROUT:CLOS:STAT?", "(@1!2,1!3)\n"}},
                     {}},
        sHarnessCase{"NothingRouted",
                     Plugged,
                     {{"ROUT:CLOS:STAT?", "(@)\n"}, {"FORM INT;:ROUT:CLOS:STAT?", "#6000000\n"}},
                     {}},
        // A multiplexer does not measure; the routed list is emptied.
        sHarnessCase{
            "RouteToAMultiplexer",
            Plugged,
            {{"ROUT:CLOS (@1!2)", ""}, {"ROUT:CLOS (@1,1!2)", ""}, {"ROUT:CLOS:STAT?", "(@)\n"}},
            {203}},
        sHarnessCase{"RouteToAnEmptyPath", Plugged, {{"ROUT:CLOS (@1!9)", ""}}, {203}},
        sHarnessCase{"PathCannotBeClosed",
                     [](HostHarness& h) { h.peripherals.routeResult = kErrorSelectFailed; },
                     {{"ROUT:CLOS (@1!2)", ""}},
                     {201}},
        sHarnessCase{"NoProbeSelected",
                     [](HostHarness& h) { h.peripherals.routeResult = kErrorNoProbe; },
                     {{"ROUT:CLOS (@1!2)", ""}},
                     {202}},
        // A probe that does not answer its first reading fails the device's
        // preparation, not the path: the routing's translation gives every
        // value but 29, 30 and 46 as a firmware error.
        sHarnessCase{"DeviceCannotBePrepared",
                     [](HostHarness& h) { h.peripherals.routeResult = kErrorNoData; },
                     {{"ROUT:CLOS (@1!2)", ""}},
                     {200}},
        // The generic step's -221, then the case's own.
        sHarnessCase{"RouteWhileInitiated",
                     [](HostHarness& h) {
                       Plugged(h);
                       // Setting the flag on the fake is enough to make the parser see a running
                       // acquisition. Both -221 errors come from the one ROUT:CLOS; the query
                       // after it is still answered, with a list that stayed empty.
                       h.acquisition.initiated = 1;
                     },
                     {{"ROUT:CLOS (@1!2)", ""}, {"ROUT:CLOS:STAT?", "(@)\n"}},
                     {-221, -221}},
        sHarnessCase{
            "ActivePathText", Plugged, {{"ROUT:CLOS (@1!3,1!2);:ROUT:CLOS:ACT?", "(@1!3)\n"}}, {}},
        sHarnessCase{"ActivePathBlock",
                     Plugged,
                     {{"ROUT:CLOS (@1!3,1!2);:FORM INT;:ROUT:CLOS:ACT?", "#6000002\x01\x03\n"}},
                     {}},
        sHarnessCase{"NoActivePath",
                     Plugged,
                     {{"ROUT:CLOS:ACT?", "(@)\n"}, {"FORM INT;:ROUT:CLOS:ACT?", "#10\n"}},
                     {}},
        // The closed path is not the current probe's: no answer.
        sHarnessCase{"ActivePathDiffers",
                     [](HostHarness& h) { h.peripherals.probePathResult = kErrorWrongDevice; },
                     {{"ROUT:CLOS:ACT?;:SYST:ERR?", ";200,\"Firmware error\"\n"}},
                     {}}),
    [](const ::testing::TestParamInfo<sHarnessCase>& info) { return info.param.name; });

// Every device type of a scan record, and one beyond the named types.
void PlugEveryDeviceType(HostHarness& h) {
  // Type 9 has no name, and its record leaves the name field out: (10,109,1009,0,1) has five
  // fields where the others have six.
  for (uint32_t type : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 9u}) {
    // Paths count from 1, so type 0 sits at path 1 and type 9 at path 10. Path, id and serial
    // number all derive from the type, so a record that mixes two devices cannot match.
    CFakePeripheralDevice& device = h.peripherals.AddDevice(std::to_string(type + 1));
    device.deviceType = type;
    device.deviceId = static_cast<uint16_t>(100 + type);
    device.serialNumber = 1000 + type;
  }
}

// A record reads path, type name, id, serial number, number of children and a last flag, which is
// 0 for multiplexers and 1 for the other types here. After a failed or refused scan the two
// queries differ: ROUT:ESC? may send nothing at all, ROUT:PROB:SCAN? still sends an empty channel
// list.
INSTANTIATE_TEST_SUITE_P(
    Topology, RouteMessages,
    ::testing::Values(
        sHarnessCase{"ScanRecords",
                     Plugged,
                     {{"ROUT:ESC?",
                       "(1,Multiplexer,30,300,4,0),(1!2,SinglePulsed,7,12345,0,1),"
                       "(1!3,SinglePulsed,8,54321,0,1)\n"}},
                     {}},
        sHarnessCase{"ScanRecordTypeNames",
                     PlugEveryDeviceType,
                     {{"ROUT:ESC?",
                       "(1,Undefined,100,1000,0,1),(2,SingleContinuous,101,1001,0,1),"
                       "(3,SinglePulsed,102,1002,0,1),(4,Multiplexer,103,1003,0,0),"
                       "(5,SwitchedContinuous,104,1004,0,1),(6,SwitchedPulsed,105,1005,0,1),"
                       "(7,CameraPulsed,106,1006,0,1),(10,109,1009,0,1)\n"}},
                     {}},
        sHarnessCase{"ScanOfNothing", {}, {{"ROUT:ESC?;:SYST:ERR?", ";0,\"No error\"\n"}}, {}},
        sHarnessCase{"ScanFails",
                     [](HostHarness& h) {
                       Plugged(h);
                       // The devices stay plugged, so the absent response comes from the failed
                       // scan and not from an empty set of peripherals.
                       h.peripherals.topologyResult = NV3318::kErrorNotAllowed;
                     },
                     {{"ROUT:ESC?", ""}},
                     {201}},
        // A link failure while comparing the topology has forgotten every
        // device: the answer is the empty list, and the scan failed (201).
        sHarnessCase{"ScanLinkFailureWhileComparing",
                     [](HostHarness& h) {
                       Plugged(h);
                       h.peripherals.topologyResult = kErrorSelectFailed;
                     },
                     {{"ROUT:ESC?", "\n"}},
                     {201}},
        sHarnessCase{"ScanWhileInitiated",
                     [](HostHarness& h) {
                       Plugged(h);
                       h.acquisition.initiated = 1;
                     },
                     {{"ROUT:ESC?", ""}},
                     {-221, -221}},
        sHarnessCase{"ProbeChannelsText", Plugged, {{"ROUT:PROB:SCAN?", "(@1!2,1!3)\n"}}, {}},
        sHarnessCase{"ProbeChannelsBlock",
                     Plugged,
                     {{"FORM INT;:ROUT:PROB:SCAN?", kBothProbesBlock + "\n"}},
                     {}},
        // Refused or failed, the query still answers: no channel.
        sHarnessCase{"ProbeScanWhileInitiated",
                     [](HostHarness& h) {
                       Plugged(h);
                       h.acquisition.initiated = 1;
                     },
                     {{"ROUT:PROB:SCAN?", "(@)\n"}},
                     {-221, -221}},
        sHarnessCase{"ProbeScanWhileInitiatedBlock",
                     [](HostHarness& h) {
                       Plugged(h);
                       // The format goes in before the acquisition counts as initiated, and
                       // through the node, so the two -221 errors can only come from the query.
                       // Its empty answer is "#10": one length digit, zero bytes.
                       SetFormat("INTeger");
                       h.acquisition.initiated = 1;
                     },
                     {{"ROUT:PROB:SCAN?", "#10\n"}},
                     {-221, -221}},
        sHarnessCase{"ProbeScanFails",
                     [](HostHarness& h) {
                       Plugged(h);
                       h.peripherals.topologyResult = NV3318::kErrorNotAllowed;
                     },
                     {{"ROUT:PROB:SCAN?", "(@)\n"}},
                     {201}},
        sHarnessCase{"ProbeScanLinkFailureWhileComparing",
                     [](HostHarness& h) {
                       Plugged(h);
                       // Both kinds of scan failure look the same through this query, "(@)" and
                       // 201, whereas ROUT:ESC? answers nothing for one and an empty line for the
                       // other.
                       h.peripherals.topologyResult = kErrorSelectFailed;
                     },
                     {{"ROUT:PROB:SCAN?", "(@)\n"}},
                     {201}}),
    [](const ::testing::TestParamInfo<sHarnessCase>& info) { return info.param.name; });

// A channel that cannot be answered takes -1 in its own place and the rest of the list is still
// answered, as in "7,-1". The error is posted once per query, not per channel: 203 for a path
// without a device, 204 for a value that is not available.
INSTANTIATE_TEST_SUITE_P(
    ProbeInformation, RouteMessages,
    ::testing::Values(
        sHarnessCase{"Model", Plugged, {{"ROUT:PROB:MOD? (@1!2,1!3)", "7,8\n"}}, {}},
        // The identity queries need no device information.
        sHarnessCase{"ModelOfAMultiplexer",
                     [](HostHarness& h) {
                       Plugged(h);
                       // The device exists but its information was not read. Its id is still 0,
                       // and the model query gives that 0 without an error.
                       h.peripherals.AddDevice("1!4").initialized = false;
                     },
                     {{"ROUT:PROB:MOD? (@1,1!4)", "30,0\n"}},
                     {}},
        sHarnessCase{"SerialNumber", Plugged, {{"ROUT:PROB:SER? (@1!3)", "54321\n"}}, {}},
        sHarnessCase{"Designation",
                     Plugged,
                     {{"ROUT:PROB:DES? (@1!2,1,1!3)", "PW probe A,MUX-4,PW probe B\n"}},
                     {}},
        sHarnessCase{
            "ChannelWithoutDevice", Plugged, {{"ROUT:PROB:MOD? (@1!2,1!9)", "7,-1\n"}}, {203}},
        sHarnessCase{
            "DesignationWithoutDevice", Plugged, {{"ROUT:PROB:DES? (@1!9)", "-1\n"}}, {203}},
        sHarnessCase{"MaximumInTesla", Plugged, {{"ROUT:PROB:MAX? (@1!2)", "2 T\n"}}, {}},
        sHarnessCase{
            "MinimumInGauss", Plugged, {{"UNIT GAUS;:ROUT:PROB:MIN? (@1!2)", "1000 GAUSs\n"}}, {}},
        sHarnessCase{"MaximumInHertzIsTheFrequency",
                     Plugged,
                     {{"UNIT HZ;:ROUT:PROB:MAX? (@1!2)", "80000000 HZ\n"}},
                     {}},
        sHarnessCase{
            "MinimumOfAMultiplexer", Plugged, {{"ROUT:PROB:MIN? (@1,1!2)", "-1,0.1 T\n"}}, {204}},
        sHarnessCase{"MaximumNotRead",
                     [](HostHarness& h) {
                       Plugged(h);
                       // The same kind of device as in ModelOfAMultiplexer, but a field limit does
                       // need the information that was not read: -1 and 204 instead of a number.
                       h.peripherals.AddDevice("1!4").initialized = false;
                     },
                     {{"ROUT:PROB:MAX? (@1!4)", "-1\n"}},
                     {204}},
        // Without a ppm reference there is no ppm value.
        sHarnessCase{"MaximumInPpmWithoutReference",
                     [](HostHarness& h) {
                       Plugged(h);
                       // A reference of zero stands for no reference. Both settings go through the
                       // nodes, so no command takes part before the query under test.
                       ASSERT_EQ(0, UnitsParmsPpmRefNode->SetAttribute(Value, 0.0));
                       ASSERT_EQ(0,
                                 UnitsParmsSelectedNode->SetAttribute(Value, std::string("PPM")));
                     },
                     {{"ROUT:PROB:MAX? (@1!2)", "-1\n"}},
                     {204}},
        // A missing device outranks missing information.
        sHarnessCase{"MissingDeviceAndInformation",
                     Plugged,
                     {{"ROUT:PROB:MAX? (@1,1!9)", "-1,-1\n"}},
                     {203}}),
    [](const ::testing::TestParamInfo<sHarnessCase>& info) { return info.param.name; });

// ---- calls and status events ---------------------------------------------

class RouteCases : public ParserTest {
 protected:
  // The fixture's members are built before SetUp runs, so the parser is constructed on peripherals
  // without these devices and finds them only when a command asks.
  void SetUp() override {
    ParserTest::SetUp();
    PlugMultiplexerWithTwoProbes(m_peripherals);
  }

  // Has to stay above m_exec, which takes a reference to it: members are built in the order of
  // declaration and destroyed in reverse.
  CNV3318HostParser m_cases{m_acquisition, m_peripherals, m_system};
  // Runs a command on behalf of m_host and returns the answer without the closing line feed that
  // the tables above include.
  ScpiCommandRunner m_exec{m_cases, m_host};
};

// Raised before the routing, so also when it fails.
TEST_F(RouteCases, RoutingEventRaisedWhateverTheOutcome) {
  m_exec.Run("ROUT:CLOS (@1!2)");
  EXPECT_TRUE(EventRaised(m_host, kStatusRoutingChanged));
  m_exec.Run("ROUT:CLOS (@1!9)");
  // Reading an event also takes it (the next test sees false right after a true), so this needs a
  // second event, raised by the routing that failed.
  EXPECT_TRUE(EventRaised(m_host, kStatusRoutingChanged));
  EXPECT_EQ(m_host.TakeErrors(), Errors{203});
}

// A refused routing raises nothing and leaves the routed list alone.
TEST_F(RouteCases, RefusedWhileInitiatedTouchesNothing) {
  // Leaves 1!2 as the routed list, so that a refused command which still changed or emptied it
  // would show below.
  m_exec.Run("ROUT:CLOS (@1!2)");
  EXPECT_TRUE(EventRaised(m_host, kStatusRoutingChanged));
  m_acquisition.initiated = 1;
  m_exec.Run("ROUT:CLOS (@1!3)");
  EXPECT_FALSE(EventRaised(m_host, kStatusRoutingChanged));
  // The one call is the first routing's; the refused one was stopped before it reached the
  // peripherals.
  EXPECT_EQ(m_peripherals.log.Count("RouteToChannel"), 1u);
  EXPECT_EQ(m_exec.Run("ROUT:CLOS:STAT?"), "(@1!2)");
  m_exec.Run("ROUT:ESC?;:ROUT:PROB:SCAN?");
  // Neither scan query may reach the link while the acquisition is initiated, although the second
  // of them still sends an answer.
  EXPECT_EQ(m_peripherals.log.Count("RetrieveTopology"), 0u);
}

// OPERation bit 2 is set for every host while the scan runs and cleared
// once it is over.
TEST_F(RouteCases, ScanConditionHeldDuringTheScan) {
  const uint16_t bit = StatusEventTable[kStatusChannelScan].bitMask;
  uint16_t duringScan = 0;
  // The hold has to be in place before the thread starts, or the scan could be over before the
  // condition is read.
  m_peripherals.log.Hold("RetrieveTopology");
  std::thread scan([&] { m_exec.Run("ROUT:ESC?"); });
  ASSERT_TRUE(m_peripherals.log.WaitForCalls("RetrieveTopology", 1));
  // Read straight from the other host's status record: m_exec is busy in the scan thread, and the
  // condition has to show for a host that did not ask for the scan.
  duringScan = CSCPIStatus::ReadCondition(m_otherHost.GetStatusRecord(), kSetOperation);
  // Must come before the join, which would otherwise wait for a scan that is still held.
  m_peripherals.log.Release("RetrieveTopology");
  scan.join();
  // Only the scan's bit is compared here, while the checks after the scan expect the whole
  // condition register to be zero.
  EXPECT_EQ(duringScan & bit, bit);
  EXPECT_EQ(m_exec.Run("STAT:OPER:COND?"), "0");
  m_peripherals.topologyResult = NV3318::kErrorNotAllowed;
  m_exec.Run("ROUT:PROB:SCAN?");
  EXPECT_EQ(m_exec.Run("STAT:OPER:COND?"), "0") << "cleared after a failed scan too";
}

}  // namespace
}  // namespace NV3318::test
