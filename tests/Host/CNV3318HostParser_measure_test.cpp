// CNV3318HostParser_measure_test.cpp - the measurement control commands
// (ABORt, INITiate, INITiate:CONTinuous, MEASure?, READ? and their ARRay
// forms) driven as whole program messages through the command processor in
// process: response bytes, error queue, the order of the calls made to the
// acquisition and the peripherals, and the trigger settings left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "HostHarness.h"
#include "TestWatchdog.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/eError.h"

namespace NV3318::test {
namespace {

using Errors = std::vector<int16_t>;
using Calls = std::vector<std::string>;

// The instrument before the messages run.
struct sSetup {
  std::vector<std::string> devices{"1"};  // measuring devices on the input
  std::vector<std::string> selection;     // the routed list
  size_t measurements = 1;                // in the record: 1.0 T, 1.5 T, 2.0 T, ...
  int abortResult = 0;
  int initiateResult = 0;
  uint32_t initiateThrows = 0;
  int topologyResult = 0;
  bool initiated = false;

  // Chained set-up of the fields that differ from the defaults.
  sSetup& Devices(std::vector<std::string> paths) {
    devices = std::move(paths);
    return *this;
  }
  sSetup& Selection(std::vector<std::string> paths) {
    selection = std::move(paths);
    return *this;
  }
  sSetup& Measurements(size_t n) {
    measurements = n;
    return *this;
  }
  sSetup& AbortResult(int r) {
    abortResult = r;
    return *this;
  }
  sSetup& InitiateResult(int r) {
    initiateResult = r;
    return *this;
  }
  sSetup& InitiateThrows(uint32_t e) {
    initiateThrows = e;
    return *this;
  }
  sSetup& TopologyResult(int r) {
    topologyResult = r;
    return *this;
  }
  sSetup& Initiated() {
    initiated = true;
    return *this;
  }
};

struct sMeasureExchange {
  const char* message;
  const char* response;  // nullptr: the message holds no query
};

struct sControlCase {
  const char* name;
  sSetup setup;
  std::vector<sMeasureExchange> exchanges;
  Errors errors;
  Calls acquisitionCalls;  // aborts, mode resets and initiates, in order
  Calls peripheralCalls;   // every call, in order
  // "continuous,source,count" of the trigger afterwards; before the
  // messages it is "1,BUS,5".
  const char* trigger = "1,BUS,5";
  double expectedValue = NAN;  // given to InitiateTrigger (NaN: not checked)
};

void PrintTo(const sControlCase& c, std::ostream* os) { *os << c.name; }

class MeasurementControl : public ::testing::TestWithParam<sControlCase> {
 protected:
  void Prepare(const sSetup& setup) {
    for (const std::string& path : setup.devices) h.peripherals.AddDevice(path);
    for (const std::string& path : setup.selection)
      h.peripherals.routed.push_back(MakeChannel(path));
    for (size_t i = 0; i < setup.measurements; ++i) {
      sFakeResult result;
      result.flux = 1.0 + 0.5 * static_cast<double>(i);
      h.acquisition.results.push_back(result);
    }
    h.acquisition.abort.result = setup.abortResult;
    h.acquisition.initiate.result = setup.initiateResult;
    h.acquisition.initiate.throwError = setup.initiateThrows;
    h.peripherals.topologyResult = setup.topologyResult;
    h.acquisition.initiated = setup.initiated ? 1 : 0;
    ASSERT_EQ(0, TriggerParmsTriggerInContinuousNode->SetAttribute(Value, true));
    ASSERT_EQ(0, TriggerParmsTriggerInSourceNode->SetAttribute(Value, "BUS"));
    ASSERT_EQ(0, TriggerParmsTriggerInCountNode->SetAttribute(Value, int32_t{5}));
  }

  // Runs the exchanges: a query waits for its response, a setting for the
  // end of its message.
  void Run(const std::vector<sMeasureExchange>& exchanges) {
    for (const sMeasureExchange& exchange : exchanges) {
      if (exchange.response != nullptr) {
        ++m_messages;
        EXPECT_EQ(h.Exchange(h.EthernetBus(), exchange.message), exchange.response)
            << exchange.message;
      } else {
        ASSERT_TRUE(h.Send(h.EthernetBus(), exchange.message)) << exchange.message;
        ASSERT_TRUE(h.WaitForMessagesEnded(++m_messages)) << exchange.message;
      }
    }
  }

  Calls ControlCalls() {
    Calls control;
    for (const std::string& call : h.acquisition.log.Calls()) {
      if (call.rfind("Abort", 0) == 0 || call.rfind("SetDefault", 0) == 0 ||
          call.rfind("Initiate", 0) == 0) {
        control.push_back(call);
      }
    }
    return control;
  }

  static std::string Trigger() {
    bool continuous = false;
    int32_t count = 0;
    TriggerParmsTriggerInContinuousNode->GetAttribute(Value, continuous);
    TriggerParmsTriggerInCountNode->GetAttribute(Value, count);
    char text[64];
    std::snprintf(text, sizeof text, "%d,%s,%d", continuous ? 1 : 0,
                  TriggerParmsTriggerInSourceNode->GetStringAttribute(Value).c_str(), count);
    return text;
  }

  CWatchdog m_watchdog{std::chrono::seconds(120), "measurement control test"};
  HostHarness h;
  size_t m_messages = 0;
};

TEST_P(MeasurementControl, ResponsesErrorsAndCalls) {
  ASSERT_TRUE(h.Ready());
  const sControlCase& c = GetParam();
  Prepare(c.setup);
  Run(c.exchanges);
  EXPECT_EQ(h.TakeErrors(h.Ethernet()), c.errors);
  EXPECT_EQ(ControlCalls(), c.acquisitionCalls);
  EXPECT_EQ(h.peripherals.log.Calls(), c.peripheralCalls);
  EXPECT_EQ(Trigger(), c.trigger);
  if (!std::isnan(c.expectedValue)) {
    EXPECT_DOUBLE_EQ(h.acquisition.lastExpectedValue, c.expectedValue);
  }
}

std::string MeasureCaseName(const ::testing::TestParamInfo<sControlCase>& info) {
  return info.param.name;
}

const Calls kMeasureCalls{"AbortTrigger(reset)", "SetDefaultModes", "InitiateTrigger(1)"};
const Calls kReadCalls{"AbortTrigger(reset)", "InitiateTrigger(1)"};
const Calls kRescan{"RetrieveTopology", "GetProbeChannels", "RouteToChannel(1)"};

INSTANTIATE_TEST_SUITE_P(
    Measure, MeasurementControl,
    ::testing::Values(
        // Without a list: rescan, every measuring device, the modes' defaults,
        // one immediate sequence.
        sControlCase{"Rescans",
                     {},
                     {{"MEAS?", "1.000000 T\n"}},
                     {},
                     kMeasureCalls,
                     kRescan,
                     "0,IMMediate,1",
                     0.0},
        sControlCase{"IgnoresTheSelection",
                     sSetup().Devices({"1", "1!2"}).Selection({"1"}),
                     {{"MEAS?", "1.000000 T\n"}},
                     {},
                     {"AbortTrigger(reset)", "SetDefaultModes", "InitiateTrigger(2)"},
                     {"RetrieveTopology", "GetProbeChannels", "RouteToChannel(2)"},
                     "0,IMMediate,1"},
        sControlCase{"GivenList",
                     sSetup().Devices({"1", "1!2"}),
                     {{"MEAS? 0,3,(@1!2)", "1.000 T\n"}},
                     {},
                     kMeasureCalls,
                     {"RouteToChannel(1)"},
                     "0,IMMediate,1"},
        // Every flux value of the record; fewer than the count adds 204.
        sControlCase{"Array",
                     sSetup().Measurements(3),
                     {{"MEAS:ARR? 10,0,2", "1.00 T,1.50 T,2.00 T\n"}},
                     {204},
                     kMeasureCalls,
                     kRescan,
                     "0,IMMediate,10"},
        // The expected value in the selected unit; a suffix converts it.
        sControlCase{"ExpectedValue",
                     {},
                     {{"MEAS? 1.5", "1.000000 T\n"}},
                     {},
                     kMeasureCalls,
                     kRescan,
                     "0,IMMediate,1",
                     1.5},
        sControlCase{"ExpectedValueWithSuffix",
                     {},
                     {{"UNIT GAUS;:MEAS? 1T,1", "10000.0 GAUSs\n"}},
                     {},
                     kMeasureCalls,
                     kRescan,
                     "0,IMMediate,1",
                     10000.0},
        // No measuring device on the input: the route fails.
        sControlCase{"NoProbe",
                     sSetup().Devices({}),
                     {{"MEAS?", "\n"}},
                     {201},
                     {"AbortTrigger(reset)"},
                     {"RetrieveTopology", "GetProbeChannels", "RouteToChannel(0)"}},
        sControlCase{"ListWithoutDevice",
                     {},
                     {{"MEAS? 0,6,(@1!3)", "\n"}},
                     {201},
                     {"AbortTrigger(reset)"},
                     {"RouteToChannel(1)"}},
        sControlCase{"ScanFails",
                     sSetup().TopologyResult(kErrorNotAllowed),
                     {{"MEAS?", "\n"}},
                     {201},
                     {"AbortTrigger(reset)"},
                     {"RetrieveTopology", "GetProbeChannels"}},
        sControlCase{"AcquisitionNotRunning",
                     sSetup().AbortResult(kErrorNotRunning),
                     {{"MEAS?", "\n"}},
                     {200},
                     {"AbortTrigger(reset)"},
                     {}},
        // A refused initiate: 200 for the scalar form, -221 for the ARRay form.
        sControlCase{"InitiateRefused",
                     sSetup().InitiateResult(kErrorAlreadyInitiated),
                     {{"MEAS?", "\n"}},
                     {200},
                     kMeasureCalls,
                     kRescan,
                     "0,IMMediate,1"},
        sControlCase{"ArrayInitiateRefused",
                     sSetup().InitiateResult(kErrorAlreadyInitiated),
                     {{"MEAS:ARR? 1", "\n"}},
                     {-221},
                     kMeasureCalls,
                     kRescan,
                     "0,IMMediate,1"},
        sControlCase{"NmrPathBroken",
                     sSetup().InitiateThrows(kErrorNmrPathBroken),
                     {{"MEAS?", "\n"}},
                     {205},
                     kMeasureCalls,
                     kRescan,
                     "0,IMMediate,1"},
        // A refused count or decimals is reported and the query measures:
        // the decimals as asked (none below none), the count bounded by the
        // result store (a count of 2^30 would arm 0 triggers modulo 65536).
        sControlCase{"DecimalsRefused",
                     {},
                     {{"MEAS? 0,13", "1.0000000000000 T\n"}},
                     {-222},
                     kMeasureCalls,
                     kRescan,
                     "0,IMMediate,1"},
        sControlCase{"DecimalsBeyondTheText",
                     {},
                     {{"MEAS? 0,20", "1.00000000000000000 T\n"}},
                     {-222},
                     kMeasureCalls,
                     kRescan,
                     "0,IMMediate,1"},
        sControlCase{"NegativeDecimalsRefused",
                     {},
                     {{"MEAS? 0,-1", "1 T\n"}},
                     {-222},
                     kMeasureCalls,
                     kRescan,
                     "0,IMMediate,1"},
        sControlCase{"CountRefused",
                     sSetup().Measurements(2),
                     {{"MEAS:ARR? 70000", "1.000000 T,1.500000 T\n"}},
                     {204, -222},
                     kMeasureCalls,
                     kRescan,
                     "0,IMMediate,1000"},
        sControlCase{"CountOf2To30",
                     {},
                     {{"MEAS:ARR? 1073741824,0,2", "1.00 T\n"}},
                     {204, -222},
                     kMeasureCalls,
                     kRescan,
                     "0,IMMediate,1000"},
        // Other refusals still start nothing.
        sControlCase{"FrequencyWithoutProbe", {}, {{"MEAS? 42 MAHZ", "\n"}}, {201}, {}, {}}),
    MeasureCaseName);

INSTANTIATE_TEST_SUITE_P(
    Read, MeasurementControl,
    ::testing::Values(sControlCase{"OnTheSelection",
                                   sSetup().Devices({"1", "1!2"}).Selection({"1"}),
                                   {{"READ?", "1.000000 T\n"}},
                                   {},
                                   kReadCalls,
                                   {"GetCurrentChannelList", "RouteToChannel(1)"},
                                   "0,IMMediate,1"},
                      sControlCase{"RescansWithoutSelection",
                                   {},
                                   {{"READ?", "1.000000 T\n"}},
                                   {},
                                   kReadCalls,
                                   {"GetCurrentChannelList", "RetrieveTopology", "GetProbeChannels",
                                    "RouteToChannel(1)"},
                                   "0,IMMediate,1"},
                      sControlCase{"Array",
                                   sSetup().Selection({"1"}).Measurements(3),
                                   {{"READ:ARR? 2,0,1", "1.0 T,1.5 T,2.0 T\n"}},
                                   {},
                                   kReadCalls,
                                   {"GetCurrentChannelList", "RouteToChannel(1)"},
                                   "0,IMMediate,2"},
                      // A refused initiate is a firmware error for both forms.
                      sControlCase{"InitiateRefused",
                                   sSetup().Selection({"1"}).InitiateResult(kErrorAlreadyInitiated),
                                   {{"READ:ARR? 1", "\n"}},
                                   {200},
                                   kReadCalls,
                                   {"GetCurrentChannelList", "RouteToChannel(1)"},
                                   "0,IMMediate,1"},
                      sControlCase{"CountRefused",
                                   sSetup().Selection({"1"}),
                                   {{"READ:ARR? 0,0,3", "1.000 T\n"}},
                                   {-222},
                                   kReadCalls,
                                   {"GetCurrentChannelList", "RouteToChannel(1)"},
                                   "0,IMMediate,1"}),
    MeasureCaseName);

INSTANTIATE_TEST_SUITE_P(
    AbortAndInitiate, MeasurementControl,
    ::testing::Values(
        // ABORt leaves continuous triggering as it was.
        sControlCase{"Abort", {}, {{"ABOR", nullptr}}, {}, {"AbortTrigger"}, {}},
        sControlCase{"AbortNotRunning",
                     sSetup().AbortResult(kErrorNotRunning),
                     {{"ABOR", nullptr}},
                     {-200},
                     {"AbortTrigger"},
                     {}},
        sControlCase{"Initiate",
                     sSetup().Selection({"1"}),
                     {{"INIT", nullptr}},
                     {},
                     {"InitiateTrigger(1)"},
                     {"GetCurrentChannelList"},
                     "1,BUS,5",
                     0.0},
        sControlCase{"InitiateWithoutSelection",
                     sSetup().InitiateThrows(kErrorNoProbe),
                     {{"INIT", nullptr}},
                     {202},
                     {"InitiateTrigger(0)"},
                     {"GetCurrentChannelList"}},
        // Refused twice: by the initiated state, then by the acquisition.
        sControlCase{"InitiateWhileInitiated",
                     sSetup().Selection({"1"}).InitiateResult(kErrorAlreadyInitiated).Initiated(),
                     {{"INIT", nullptr}},
                     {-221, -221},
                     {"InitiateTrigger(1)"},
                     {"GetCurrentChannelList"}},
        sControlCase{"InitiateNotRunning",
                     sSetup().Selection({"1"}).InitiateResult(kErrorNotRunning),
                     {{"INIT", nullptr}},
                     {-200},
                     {"InitiateTrigger(1)"},
                     {"GetCurrentChannelList"}},
        sControlCase{"ContinuousOn",
                     sSetup().Selection({"1"}),
                     {{"INIT:CONT OFF", nullptr}, {"INIT:CONT ON", nullptr}},
                     {},
                     {"InitiateTrigger(1)"},
                     {"GetCurrentChannelList"}},
        sControlCase{"ContinuousOff",
                     sSetup().Selection({"1"}),
                     {{"INIT:CONT OFF", nullptr}},
                     {},
                     {},
                     {},
                     "0,BUS,5"},
        // A BUS-triggered measurement: armed, triggered, fetched.
        sControlCase{"BusTriggerThenFetch",
                     sSetup().Selection({"1"}),
                     {{"TRIG:SOUR BUS;:INIT", nullptr}, {"*TRG;:FETC?", "1.000000 T\n"}},
                     {},
                     {"InitiateTrigger(1)"},
                     {"GetCurrentChannelList"}}),
    MeasureCaseName);

// A count beyond the store measures as many as the store holds (the
// trigger count kept within its bounds) and answers them all; that they
// are fewer than asked for is reported (204) beside the refusal. A
// negative count asks for more than any record holds.
TEST_F(MeasurementControl, CountBeyondTheStoreIsMissingData) {
  ASSERT_TRUE(h.Ready());
  sSetup setup;
  Prepare(setup.Measurements(1000));
  for (const char* message : {"MEAS:ARR? 5000", "READ:ARR? 1001", "MEAS:ARR? -1"}) {
    const std::string answer = h.Exchange(h.EthernetBus(), message);
    EXPECT_EQ(std::count(answer.begin(), answer.end(), 'T'), 1000) << message;
    EXPECT_EQ(h.TakeErrors(h.Ethernet()), (Errors{204, -222})) << message;
  }
  EXPECT_EQ(Trigger(), "0,IMMediate,1");
}

// OPERation bit 2 is set while MEASure? rescans the input and cleared at
// once after it; the trigger settings changed are announced (OPERation:BIT11
// bit 10) at the end of the message.
TEST(MeasurementStatus, ChannelScanAndTriggerChange) {
  CWatchdog watchdog{std::chrono::seconds(120), "measurement status test"};
  HostHarness h;
  ASSERT_TRUE(h.Ready());
  h.peripherals.AddDevice("1");
  h.acquisition.results.resize(1);
  CSCPIStatus& record = h.Ethernet().GetStatusRecord();
  h.peripherals.log.Hold("RetrieveTopology");
  ASSERT_TRUE(h.Send(h.EthernetBus(), "MEAS?"));
  ASSERT_TRUE(h.peripherals.log.WaitForCalls("RetrieveTopology", 1));
  EXPECT_EQ(CSCPIStatus::ReadCondition(record, kSetOperation) & 0x4, 0x4) << "during the scan";
  h.peripherals.log.Release("RetrieveTopology");
  EXPECT_EQ(h.Read(h.EthernetBus()), "0.000000 T\n");
  EXPECT_EQ(CSCPIStatus::ReadCondition(record, kSetOperation) & 0x4, 0) << "after the scan";
  EXPECT_EQ(h.Exchange(h.EthernetBus(), "STAT:OPER:BIT11?;:STAT:OPER?"), "1024;2052\n");
}

}  // namespace
}  // namespace NV3318::test
