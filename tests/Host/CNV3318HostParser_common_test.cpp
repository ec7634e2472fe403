// CNV3318HostParser_common_test.cpp - the cases of the IEEE 488.2 common
// commands, SYSTem:ERRor? and SYSTem:VERSion?, and the STATus commands,
// run as whole program messages on the factory tree with the real cases:
// answers and their formats, the limit nodes, the status events of the
// settings, the bus trigger and *RST.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ParamNames.h"
#include "ParserTestFixture.h"
#include "parameters/eError.h"

namespace NV3318::test {
namespace {

using Errors = std::vector<int16_t>;

class CommonCommands : public ParserTest {
 protected:
  CNV3318HostParser m_cases{m_acquisition, m_peripherals, m_system};
  ScpiCommandRunner m_exec{m_cases, m_host};
  ScpiCommandRunner m_execOther{m_cases, m_otherHost};
};

// ---- exchanges -------------------------------------------------------------

struct sExchangeCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> exchanges;  // message -> response
  Errors errors;  // left in the queue after the last exchange
};

void PrintTo(const sExchangeCase& c, std::ostream* os) { *os << c.name; }

class Exchange : public CommonCommands, public ::testing::WithParamInterface<sExchangeCase> {};

TEST_P(Exchange, AnswersAndErrors) {
  for (const auto& [message, response] : GetParam().exchanges) {
    EXPECT_EQ(m_exec.Run(message), response) << "message " << message;
  }
  EXPECT_EQ(m_host.TakeErrors(), GetParam().errors);
}

const char* const kIdentification =
    "Varnholt,NV3318,0,elHWA0-arm1.21-dsp0.0-cpld0.0-pa3.7-opt00000000";

INSTANTIATE_TEST_SUITE_P(
    Common, Exchange,
    ::testing::Values(
        // A new connection reports power-on once.
        sExchangeCase{"PowerOnOnce", {{"*ESR?", "128"}, {"*ESR?", "0"}}, {}},
        sExchangeCase{"PowerOnClearedByCls", {{"*CLS;*ESR?", "0"}}, {}},
        sExchangeCase{"OperationComplete", {{"*ESR?", "128"}, {"*OPC;*ESR?", "1"}}, {}},
        sExchangeCase{"EventEnable", {{"*ESE 36;*ESE?", "36"}}, {}},
        // Bit 6 of the service request enable is dropped.
        sExchangeCase{"ServiceRequestEnable", {{"*SRE 255;*SRE?", "191"}}, {}},
        // Power-on (ESR bit 7) enabled: ESB, then MSS once ESB is enabled too.
        sExchangeCase{
            "StatusByte", {{"*STB?", "0"}, {"*ESE 128;*STB?", "32"}, {"*SRE 32;*STB?", "96"}}, {}},
        sExchangeCase{"FixedAnswers", {{"*OPC?;*TST?;SYST:VERS?", "1;0;1999.0"}}, {}},
        sExchangeCase{"Identification", {{"*IDN?", kIdentification}}, {}},
        // Nothing may follow the identification in the same message.
        sExchangeCase{"IdentificationEndsTheResponse", {{"*IDN?;*OPC?", kIdentification}}, {-440}},
        sExchangeCase{"EmptyErrorQueue", {{"SYST:ERR?", "0,\"No error\""}}, {}},
        sExchangeCase{"SyntaxErrorThenEmpty",
                      {{"FOO", ""},
                       {"SYST:ERR?", "-102,\"Syntax error\""},
                       {"SYSTEM:ERROR:NEXT?", "0,\"No error\""}},
                      {}},
        sExchangeCase{
            "ClsEmptiesTheQueue", {{"FOO", ""}, {"*CLS;SYST:ERR?", "0,\"No error\""}}, {}},
        // Out of the limit node's range: -222, the register unchanged.
        sExchangeCase{"EventEnableOutOfRange", {{"*ESE 4;*ESE 256;*ESE?", "4"}}, {-222}},
        sExchangeCase{"ServiceRequestEnableNegative", {{"*SRE -1;*SRE?", "0"}}, {-222}},
        sExchangeCase{"RealArgumentIsRounded", {{"*ESE 35.6;*ESE?", "36"}}, {}}),
    nvtest::ByCaseName{});

INSTANTIATE_TEST_SUITE_P(
    Status, Exchange,
    ::testing::Values(
        sExchangeCase{"OperationEnable", {{"STAT:OPER:ENAB 1024;ENAB?", "1024"}}, {}},
        sExchangeCase{"OperationEnableOutOfRange",
                      {{"STAT:OPER:ENAB 8;:STAT:OPER:ENAB 65536;:STAT:OPER:ENAB?", "8"}},
                      {-222}},
        // The compound path carries the register set to the next unit.
        sExchangeCase{"OperationFilters",
                      {{"STAT:OPER:NTR 4;NTR?;PTR 3;PTR?", "4;3"}, {"STAT:OPER:ENAB?", "0"}},
                      {}},
        sExchangeCase{"QuestionableFilters",
                      {{"STAT:QUES:NTR 17;NTR?;PTR 9;PTR?;ENAB 2;ENAB?", "17;9;2"}},
                      {}},
        sExchangeCase{"SubRegisters",
                      {{"STAT:OPER:BIT11:ENAB 6;ENAB?;NTR 5;NTR?;PTR 1;PTR?", "6;5;1"},
                       {"STAT:OPER:BIT12:ENAB 9;ENAB?;NTR 8;NTR?;PTR 7;PTR?", "9;8;7"},
                       {"STAT:QUES:BIT12:ENAB 3;ENAB?;NTR 2;NTR?;PTR 4;PTR?", "3;2;4"}},
                      {}},
        // A new record: PTR 0xFF/0xFFFF, NTR 0, sub-register enables 0xFFFF.
        sExchangeCase{
            "PowerOnRegisters", {{"STAT:OPER:PTR?;NTR?;ENAB?;BIT11:ENAB?", "65535;0;0;65535"}}, {}},
        // The limits are what the registers hold: every enable and filter
        // takes the 16 bits it reports (an enable keeps bit 15 clear), and
        // refuses one bit more.
        sExchangeCase{
            "RegisterLimits",
            {{"STAT:OPER:BIT11:ENAB 65535;ENAB?", "32767"},
             {"STAT:OPER:BIT12:PTR 65535;PTR?;NTR 65535;NTR?", "65535;65535"},
             {"STAT:QUES:BIT12:ENAB 65535;ENAB?;NTR 65535;NTR?", "32767;65535"},
             {"STAT:OPER:ENAB 65535;ENAB?;NTR 65535;NTR?;PTR 65535;PTR?", "32767;65535;65535"},
             {"STAT:QUES:ENAB 65535;ENAB?;NTR 65535;NTR?", "32767;65535"},
             {"STAT:QUES:BIT12:ENAB 65536;ENAB?", "32767"},
             {"STAT:OPER:BIT11:PTR 65536;PTR?", "65535"}},
            {-222, -222}},
        sExchangeCase{"Preset",
                      {{"STAT:OPER:ENAB 5;NTR 4;BIT11:ENAB 1;:STAT:PRES;*SRE 8", ""},
                       {"STAT:OPER:ENAB?;NTR?;BIT11:ENAB?;*SRE?", "0;0;65535;8"}},
                      {}},
        sExchangeCase{"Conditions", {{"STAT:OPER:COND?;:STAT:QUES:COND?", "0;0"}}, {}}),
    nvtest::ByCaseName{});

// ---- status events and the registers they reach -----------------------------

struct sEventCase {
  const char* message;
  bool raises;  // OPERation:BIT11 bit 1 ("status-reporting settings changed")
};

void PrintTo(const sEventCase& c, std::ostream* os) { *os << c.message; }

class SettingEvent : public CommonCommands, public ::testing::WithParamInterface<sEventCase> {};

TEST_P(SettingEvent, RaisedOnEveryConnectionOnlyByAcceptedStatusSettings) {
  m_exec.Run(GetParam().message);
  EXPECT_EQ(EventRaised(m_host, kStatusStatusReportingChanged), GetParam().raises);
  EXPECT_EQ(EventRaised(m_otherHost, kStatusStatusReportingChanged), GetParam().raises);
  // A pulse: the condition does not persist.
  EXPECT_EQ(m_exec.Run("STAT:OPER:BIT11:COND?"), "0");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SettingEvent,
    ::testing::Values(
        sEventCase{"STAT:OPER:ENAB 1024", true}, sEventCase{"STAT:QUES:ENAB 1", true},
        sEventCase{"STAT:OPER:NTR 1", true}, sEventCase{"STAT:OPER:PTR 1", true},
        sEventCase{"STAT:OPER:BIT11:ENAB 1", true}, sEventCase{"STAT:OPER:BIT11:NTR 1", true},
        // (the filter of OPERation:BIT11 itself must let bit 1 pass)
        sEventCase{"STAT:OPER:BIT11:PTR 2", true}, sEventCase{"STAT:OPER:BIT12:ENAB 1", true},
        sEventCase{"STAT:OPER:BIT12:NTR 1", true}, sEventCase{"STAT:OPER:BIT12:PTR 1", true},
        sEventCase{"STAT:QUES:NTR 1", true}, sEventCase{"STAT:QUES:PTR 1", true},
        sEventCase{"STAT:QUES:BIT12:ENAB 1", true}, sEventCase{"STAT:QUES:BIT12:NTR 1", true},
        sEventCase{"STAT:QUES:BIT12:PTR 1", true},
        // Refused: nothing changed, nothing raised.
        sEventCase{"STAT:OPER:ENAB 65536", false}, sEventCase{"STAT:QUES:BIT12:PTR -3", false},
        // Their attribute records name the event, but these raise none.
        sEventCase{"*ESE 4", false}, sEventCase{"*SRE 4", false}, sEventCase{"*CLS", false},
        sEventCase{"*OPC", false}, sEventCase{"STAT:PRES", false}, sEventCase{"*ESE?", false}),
    nvtest::ByPrintout{});

TEST_F(CommonCommands, EnableReachesTheSummaryChain) {
  // OPERation:BIT11 bit 1 -> OPERation bit 11 -> status byte bit 7.
  EXPECT_EQ(m_exec.Run("STAT:OPER:ENAB 2048;BIT11:ENAB 2;*STB?"), "128");
  EXPECT_EQ(m_exec.Run("STAT:OPER:BIT11?;:STAT:OPER:EVEN?"), "2;2048");
  EXPECT_EQ(m_exec.Run("STAT:OPER:BIT11?;:STAT:OPER:EVEN?"), "0;0");
  // The other connection's enables are its own.
  EXPECT_EQ(m_execOther.Run("STAT:OPER:ENAB?;*STB?"), "0;0");
}

TEST_F(CommonCommands, EventQueryReadsOnceConditionQueryKeeps) {
  CSCPIStatus::SetCondition(m_host.GetStatusRecord(), kStatusInitiated, true, false);
  EXPECT_EQ(m_exec.Run("STAT:OPER:EVEN?"), "1024");
  EXPECT_EQ(m_exec.Run("STAT:OPER:EVEN?"), "0") << "read once, then cleared";
  EXPECT_EQ(m_exec.Run("STAT:OPER:COND?;COND?"), "1024;1024");
  // Transitions latch only through their filters.
  CSCPIStatus::SetCondition(m_host.GetStatusRecord(), kStatusInitiated, false, false);
  m_exec.Run("STAT:OPER:PTR 0");
  CSCPIStatus::SetCondition(m_host.GetStatusRecord(), kStatusInitiated, true, false);
  CSCPIStatus::SetCondition(m_host.GetStatusRecord(), kStatusInitiated, false, false);
  EXPECT_EQ(m_exec.Run("STAT:OPER?"), "0");
  m_exec.Run("STAT:OPER:NTR 1024");
  CSCPIStatus::SetCondition(m_host.GetStatusRecord(), kStatusInitiated, true, false);
  EXPECT_EQ(m_exec.Run("STAT:OPER?"), "0");
  CSCPIStatus::SetCondition(m_host.GetStatusRecord(), kStatusInitiated, false, false);
  EXPECT_EQ(m_exec.Run("STAT:OPER?"), "1024");
}

// ---- bus trigger and reset -------------------------------------------------

TEST_F(CommonCommands, AcceptedBusTriggerPostsNothing) {
  EXPECT_EQ(m_exec.Run("*TRG"), "");
  EXPECT_EQ(m_acquisition.log.Count("SendBusTrigger"), 1u);
  EXPECT_EQ(m_host.TakeErrors(), Errors{});
}

// -210 goes out at once: the record is brought up to date (error queue bit
// of the status byte) without waiting for the end of the message.
TEST_F(CommonCommands, RefusedBusTriggerIsReportedAtOnce) {
  m_acquisition.busTrigger.result = NV3318::kErrorNotRunning;
  sParsedCommand unit(m_host.response);
  unit.commandIndex = kCmdTrg;
  m_cases._DispatchCommand(unit, m_host);
  const sStatusRegisters registers = CSCPIStatus::Registers(m_host.GetStatusRecord());
  EXPECT_NE(registers.condition[kSetStatusByte] & 0x04, 0) << "status byte not updated";
  EXPECT_EQ(m_host.TakeErrors(), Errors{-210});
}

TEST_F(CommonCommands, ResetRequestsTheRestartAndStopsTheParser) {
  EXPECT_EQ(m_exec.Run("*ESR?"), "128");
  EXPECT_EQ(m_exec.Run("*OPC?;*RST;*OPC"), "") << "no answer after *RST";
  EXPECT_EQ(m_system.shutdownReasons, std::vector<uint32_t>{kShutdownReset});
  EXPECT_TRUE(m_cases.IsSuspendRequested());
  // The *OPC after *RST did not run, and no later message runs.
  EXPECT_EQ(m_exec.Run("*ESR?"), "");
  EXPECT_EQ(CSCPIStatus::ReadEvent(m_host.GetStatusRecord(), kSetStandardEvent), 0);
  EXPECT_EQ(m_host.TakeErrors(), Errors{});
}

}  // namespace
}  // namespace NV3318::test
