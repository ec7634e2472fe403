// HostAcceptance_test.cpp - whole program messages through the instrument's
// command processor as a controller sees it: written on the fake bus into
// the Ethernet host object, executed by the parser thread on the factory
// tree, answered on the bus. Each case is a sequence of exchanges (the
// response bytes, or no response) and the error queue left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "HostHarness.h"
#include "TestWatchdog.h"
#include "parameters/BoundParameterNodes.h"

namespace NV3318::test {
namespace {

struct sStep {
  std::string message;
  // The whole response, new line included, "<IDN>" standing for the
  // identification (read once with *IDN? alone); empty: the message is
  // answered by nothing.
  std::string response;
};

struct sAcceptanceCase {
  const char* name;
  std::vector<sStep> steps;
  std::vector<int16_t> errors;  // left in the queue, oldest first
};

// Replaces every "<IDN>" of the expected text.
std::string WithIdentification(std::string text, const std::string& identification) {
  for (size_t at = text.find("<IDN>"); at != std::string::npos; at = text.find("<IDN>")) {
    text.replace(at, 5, identification);
  }
  return text;
}

// The identification as *IDN? gives it alone: maker, model, serial number
// and the version field.
std::string ReadIdentification(HostHarness& h) {
  std::string identification = h.Exchange(h.EthernetBus(), "*IDN?");
  EXPECT_EQ(4, std::count(identification.begin(), identification.end(), ',') + 1) << identification;
  if (!identification.empty()) identification.pop_back();
  return identification;
}

std::string Repeated(const std::string& unit, int count) {
  std::string message;
  for (int i = 0; i < count; ++i) message += (i == 0 ? "" : ";") + unit;
  return message;
}

std::vector<sStep> ErrorQueueReadOut() {
  std::vector<sStep> steps{{Repeated("*ESE 300", 11), ""}};
  for (int i = 0; i < 9; ++i) steps.push_back({"SYST:ERR?", "-222,\"Data out of range\"\n"});
  steps.push_back({"SYST:ERR?", "-350,\"Queue overflow\"\n"});
  steps.push_back({"SYST:ERR?", "0,\"No error\"\n"});
  return steps;
}

void PrintTo(const sAcceptanceCase& c, std::ostream* out) { *out << c.name; }

class Acceptance : public ::testing::TestWithParam<sAcceptanceCase> {
 protected:
  CWatchdog watchdog{std::chrono::seconds(120), "acceptance test"};
  HostHarness h;
};

TEST_P(Acceptance, ResponsesAndErrorQueue) {
  ASSERT_TRUE(h.Ready());
  CFakePhysicalInterface& bus = h.EthernetBus();
  const sAcceptanceCase& c = GetParam();
  const std::string identification = ReadIdentification(h);
  size_t messages = 1;
  for (const sStep& step : c.steps) {
    if (step.response.empty()) {
      ASSERT_TRUE(h.Send(bus, step.message)) << step.message;
      ASSERT_TRUE(h.WaitForMessagesEnded(++messages)) << step.message;
    } else {
      ++messages;
      EXPECT_EQ(WithIdentification(step.response, identification), h.Exchange(bus, step.message))
          << step.message;
    }
  }
  EXPECT_EQ(c.errors, h.TakeErrors(h.Ethernet()));
}

INSTANTIATE_TEST_SUITE_P(
    Messages, Acceptance,
    ::testing::Values(
        sAcceptanceCase{"QueriesJoined", {{"*OPC?;*IDN?", "1;<IDN>\n"}}, {}},
        sAcceptanceCase{"QueryAfterIdentification", {{"*IDN?;*OPC?", "<IDN>\n"}}, {-440}},
        sAcceptanceCase{"ParameterOnAQueryExecutesNothing",
                        {{"*ESE 8", ""}, {"*ESE 16;*ESE? 5", ""}, {"*ESE?", "8\n"}},
                        {-115}},
        sAcceptanceCase{
            "CompoundPath", {{"SYST:COMM:ETH:ADDR?;MASK?", "192.168.1.100;255.255.255.0\n"}}, {}},
        sAcceptanceCase{"ErrorQueueOverflow", ErrorQueueReadOut(), {}},
        sAcceptanceCase{"PowerOnOnce", {{"*ESR?", "128\n"}, {"*ESR?", "0\n"}}, {}},
        sAcceptanceCase{"ServiceRequestEnableDropsBit6", {{"*SRE 255;*SRE?", "191\n"}}, {}},
        sAcceptanceCase{
            "ThreeQueriesOneResponse", {{"*OPC?;*TST?;SYST:VERS?", "1;0;1999.0\n"}}, {}},
        // fstep's minimum is 1 Hz: 1e-15 below it is accepted, 1e-13 not.
        sAcceptanceCase{"RangeToleranceAtTheMinimum",
                        {{"CONF:SEAR:FSTE 0.999999999999999;FSTE?", "0.999999999999999 Hz\n"},
                         {"CONF:SEAR:FSTE 0.9999999999999;FSTE?", "0.999999999999999 Hz\n"}},
                        {-222}},
        sAcceptanceCase{
            "ParseErrorAnswersNothing",
            {{"*OPC?;*ESE", ""}, {"SYST:ERR?", "-115,\"Unexpected number of parameters\"\n"}},
            {}}),
    [](const ::testing::TestParamInfo<sAcceptanceCase>& info) { return info.param.name; });

// The remote lock held by the other connection: settings are refused with
// -221, queries that the lock allows are still answered.
TEST(AcceptanceLock, HeldByTheOtherHost) {
  CWatchdog watchdog{std::chrono::seconds(120), "acceptance lock test"};
  HostHarness h;
  ASSERT_TRUE(h.Ready());
  CNV3318HostUsb& usb = h.AddUsb();
  ASSERT_EQ(0, HostIfParametersLockNode->SetAttribute(Value, usb.LockOwnerValue()));
  CFakePhysicalInterface& bus = h.EthernetBus();
  const std::string identification = ReadIdentification(h);
  EXPECT_EQ(identification + "\n", h.Exchange(bus, "SYST:COMM:ETH:AUTO OFF;*IDN?"));
  EXPECT_EQ(std::vector<int16_t>{-221}, h.TakeErrors(h.Ethernet()));
  EXPECT_EQ("1\n", h.Exchange(h.UsbBus(), "SYST:COMM:ETH:AUTO?"))
      << "the refused setting did not run";
  // The holder itself is not refused.
  EXPECT_EQ("0\n", h.Exchange(h.UsbBus(), "SYST:COMM:ETH:AUTO OFF;AUTO?"));
}

// *RST asks for a restart without saving and the parser executes nothing
// more: no answer, later messages wait unanswered.
TEST(AcceptanceReset, RestartRequestedAndParserSuspended) {
  CWatchdog watchdog{std::chrono::seconds(120), "acceptance reset test"};
  HostHarness h;
  ASSERT_TRUE(h.Ready());
  CFakePhysicalInterface& bus = h.EthernetBus();
  ASSERT_TRUE(h.Send(bus, "*RST;*OPC?"));
  ASSERT_TRUE(h.system.log.WaitForCalls("RequestShutdown", 1));
  EXPECT_EQ(std::vector<std::string>{"RequestShutdown(3)"}, h.system.log.Calls());
  // The case suspends the parser right after its request (bounded wait).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!h.Parser().IsSuspendRequested() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  EXPECT_TRUE(h.Parser().IsSuspendRequested());
  EXPECT_EQ(0u, h.MessagesEnded()) << "the message never ended";
}

}  // namespace
}  // namespace NV3318::test
