// CNV3318HostParser_dispatch_test.cpp - the dispatcher's shared steps: the
// remote lock, query admission, the initiated flag handed to the generic
// handler, the cases that run after a refusal, the translation of what a
// case throws, and the unit status -> SCPI error map.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>

#include "ParamNames.h"
#include "ParserTestFixture.h"
#include "parameters/CLogger.h"
#include "parameters/eError.h"

namespace NV3318::test {
namespace {

using Errors = std::vector<int16_t>;

// Sends program messages through the parser against fake hosts, then checks what they left behind:
// response text, queued SCPI errors, numbers of the cases run, the query-check count, status
// events and parameter nodes. The remote lock, the selected unit and the search mode are nodes
// that the tests share with the parser, so a test sets them, the initiated flag or a case body
// before it runs the message. TakeErrors empties the queue it returns, so each call reports just
// the errors posted since the one before. The status map at the end is called directly, without
// this fixture.
class Dispatcher : public ParserTest {
 protected:
  // Writes the owner value of the holder straight into the lock node, with no lock command
  // involved. A failed ASSERT in this helper ends the helper only; the calling test goes on.
  void HoldLock(CFakeCommandHost& holder) {
    ASSERT_EQ(0, HostIfParametersLockNode->SetAttribute(Value, holder.LockOwnerValue()));
  }
  std::string Selected() { return UnitsParmsSelectedNode->GetStringAttribute(Value); }
};

// ---- remote lock --------------------------------------------------------

struct sLockCase {
  const char* message;
  bool runs;  // the command runs while the other host holds the lock
};

void PrintTo(const sLockCase& c, std::ostream* os) { *os << c.message; }

class LockedByOtherHost : public Dispatcher, public ::testing::WithParamInterface<sLockCase> {};

// m_run sends as m_host while m_otherHost owns the lock, so each command is judged as coming from
// a locked-out host.
TEST_P(LockedByOtherHost, RunsOnlyWhatTheLockAllows) {
  HoldLock(m_otherHost);
  m_run.Run(GetParam().message);
  const Errors errors = m_host.TakeErrors();
  if (GetParam().runs) {
    EXPECT_EQ(errors, Errors{});
    // One case run rules out both a command that was silently dropped and one that was dispatched
    // twice.
    EXPECT_EQ(m_parser.casesRun.size(), 1u);
  } else {
    EXPECT_EQ(errors, Errors{-221});
    EXPECT_TRUE(m_parser.casesRun.empty()) << "nothing of a refused command runs";
    EXPECT_EQ(m_host.queryChecks.load(), 0u) << "a refused query is not admitted";
  }
}

// The refused rows mix settings and queries, so a query gets no exemption for only reading: MEAS?
// is refused just as *RST is, while *IDN? passes.
INSTANTIATE_TEST_SUITE_P(
    Commands, LockedByOtherHost,
    ::testing::Values(sLockCase{"*IDN?", true}, sLockCase{"STAT:OPER:ENAB 1024", true},
                      sLockCase{"*CLS", true}, sLockCase{"STAT:OPER:BIT11:PTR 4", true},
                      sLockCase{"*RST", false}, sLockCase{"MEAS?", false},
                      sLockCase{"*TST?", false}, sLockCase{"ROUT:PROB:SCAN?", false},
                      sLockCase{"SYST:POFF", false}),
    nvtest::ByPrintout{});

// The refusal is per unit, not per message: UNIT GAUS posts -221 and writes nothing, then UNIT?
// still runs and answers the unchanged T.
TEST_F(Dispatcher, LockedGenericSettingIsRefusedAndLaterUnitsStillRun) {
  HoldLock(m_otherHost);
  EXPECT_EQ(m_run.Run("UNIT GAUS;UNIT?"), "T");
  EXPECT_EQ(m_host.TakeErrors(), Errors{-221});
  EXPECT_EQ(Selected(), "T");
  EXPECT_FALSE(EventRaised(m_host, kStatusUnitsChanged)) << "no status event for a locked-out unit";
}

// The counterpart of the refusals above: the lock is held, but by the sender. Only *RST adds to
// casesRun, as number 7, because both UNIT forms are served by the generic handler.
TEST_F(Dispatcher, LockHolderRunsEverything) {
  HoldLock(m_host);
  EXPECT_EQ(m_run.Run("UNIT GAUS;UNIT?;*RST"), "GAUSs");
  EXPECT_EQ(m_host.TakeErrors(), Errors{});
  EXPECT_EQ(m_parser.casesRun, std::vector<int>{7});
  // The other host is now the one locked out.
  m_runOther.Run("UNIT T");
  // The error lands in the queue of the host that sent the command, not in that of the lock
  // holder.
  EXPECT_EQ(m_otherHost.TakeErrors(), Errors{-221});
  EXPECT_EQ(Selected(), "GAUSs");
}

// ---- query admission ----------------------------------------------------

TEST_F(Dispatcher, RefusedQueryStopsTheMessage) {
  // The three units give three outcomes: UNIT GAUS is written, UNIT? is refused with -400, and
  // UNIT MT is never reached. A lock refusal, by contrast, lets the later units run.
  m_host.refuseQueries = true;
  EXPECT_EQ(m_run.Run("UNIT GAUS;UNIT?;UNIT MT"), "");
  EXPECT_EQ(m_host.TakeErrors(), Errors{-400});
  EXPECT_EQ(Selected(), "GAUSs") << "the unit before the query ran, the one after did not";
  // The refused query counts as a check too; a second one would mean the dispatcher had asked
  // again or gone on.
  EXPECT_EQ(m_host.queryChecks.load(), 1u);
}

// The counter is cumulative, so the 2 at the end stands for one check per query only because the
// settings before left it at 0. A generic query and one with its own case are both counted.
TEST_F(Dispatcher, SettingsAreNotAdmittedAsQueries) {
  m_run.Run("UNIT GAUS;*CLS");
  EXPECT_EQ(m_host.queryChecks.load(), 0u);
  m_run.Run("UNIT?;*IDN?");
  EXPECT_EQ(m_host.queryChecks.load(), 2u);
}

// ---- the initiated flag -------------------------------------------------

struct sInitiatedCase {
  const char* message;
  const char* searchMode;  // measure_parms/search/mode before the message
  bool accepted;
};

void PrintTo(const sInitiatedCase& c, std::ostream* os) {
  *os << c.message << " (search mode " << c.searchMode << ")";
}

class WhileInitiated : public Dispatcher, public ::testing::WithParamInterface<sInitiatedCase> {};

// Only a refusal is visible here, as -221; an accepted message has to leave the queue empty.
TEST_P(WhileInitiated, CategoryDecides) {
  const sInitiatedCase& c = GetParam();
  // The mode has to be in place before the message runs, since a category 2 setting is judged by
  // the mode the node holds at that moment.
  ASSERT_EQ(0, MeasureParmsSearchModeNode->SetAttribute(Value, std::string(c.searchMode)));
  m_acquisition.initiated = 1;
  m_run.Run(c.message);
  EXPECT_EQ(m_host.TakeErrors(), c.accepted ? Errors{} : Errors{-221});
}

// CONF:SEAR:VAL 2 stands in the table twice, refused under AUTO and accepted under MANual, so the
// search mode alone makes the difference. Its query form passes under AUTO, where the setting is
// refused.
INSTANTIATE_TEST_SUITE_P(Categories, WhileInitiated,
                         ::testing::Values(
                             // category 3: refused whatever the search mode
                             sInitiatedCase{"UNIT GAUS", "MANual", false},
                             sInitiatedCase{"CONF:POIN 128", "AUTO", false},
                             sInitiatedCase{"TRIG:COUN 5", "MANual", false},
                             // category 2: only in the manual search mode
                             sInitiatedCase{"CONF:SEAR:VAL 2", "AUTO", false},
                             sInitiatedCase{"CONF:PROB:MATC 3", "CUSTom", false},
                             sInitiatedCase{"CONF:SEAR:VAL 2", "MANual", true},
                             sInitiatedCase{"PULS:PER 0.2", "MANual", true},
                             // category 0 and queries: no rule
                             sInitiatedCase{"SYST:COMM:MODB:NCON 3", "AUTO", true},
                             sInitiatedCase{"FORM INT", "AUTO", true},
                             sInitiatedCase{"UNIT?", "AUTO", true},
                             sInitiatedCase{"CONF:SEAR:VAL?", "AUTO", true}),
                         nvtest::ByPrintout{});

// The same command runs again with the flag cleared. That second half shows that the write and the
// event do happen otherwise, so their absence in the first half is due to the refusal.
TEST_F(Dispatcher, RefusalWhileInitiatedWritesNothingAndRaisesNoEvent) {
  m_acquisition.initiated = 1;
  m_run.Run("UNIT GAUS");
  EXPECT_EQ(Selected(), "T");
  EXPECT_FALSE(EventRaised(m_host, kStatusUnitsChanged));
  m_acquisition.initiated = 0;
  m_run.Run("UNIT GAUS");
  EXPECT_EQ(Selected(), "GAUSs");
  EXPECT_TRUE(EventRaised(m_host, kStatusUnitsChanged));
}

// ---- cases after the generic handler ------------------------------------

TEST_F(Dispatcher, NodeFirstCommandRunsItsCaseAfterTheWrite) {
  // Starts at a value other than 12, so the check below can pass only if the case body ran and
  // read the new node value.
  double seenInCase = 0.0;
  m_parser.caseBody = [&](sParsedCommand&) {
    MeasureParmsSearchHighNode->GetAttribute(Value, seenInCase);
  };
  m_run.Run("CONF:SEAR:HIGH 12");
  EXPECT_EQ(m_parser.casesRun, std::vector<int>{62});
  EXPECT_EQ(seenInCase, 12.0) << "the case starts with the node already written";
  EXPECT_TRUE(EventRaised(m_host, kStatusMeasurementChanged));
}

// A refusal by the generic handler stops the write and the event but not the case. A case
// therefore cannot take it for granted that its node holds the value just sent; here it runs while
// the output state is still false.
TEST_F(Dispatcher, RefusedNodeFirstCommandStillRunsItsCase) {
  // Trigger source EXTernal and the trigger output exclude each other.
  m_run.Run("TRIG:SOUR EXT");
  // An ASSERT, because the refusal below proves nothing unless the external source was really
  // accepted.
  ASSERT_EQ(m_host.TakeErrors(), Errors{});
  // Drops whatever the setup message recorded, so the list compared below belongs to OUTP ON
  // alone.
  m_parser.casesRun.clear();
  m_run.Run("OUTP ON");
  EXPECT_EQ(m_host.TakeErrors(), Errors{-221});
  EXPECT_EQ(m_parser.casesRun, std::vector<int>{113});
  // Starts as true, so reading false proves that the node was read and was not switched on.
  bool state = true;
  TriggerParmsTriggerOutStateNode->GetAttribute(Value, state);
  EXPECT_FALSE(state);
  EXPECT_FALSE(EventRaised(m_host, kStatusTriggerOutputChanged));

  // A category refusal while initiated does not stop the case either.
  m_acquisition.initiated = 1;
  m_parser.casesRun.clear();
  m_run.Run("OUTP:WIDT 0.01");
  EXPECT_EQ(m_host.TakeErrors(), Errors{-221});
  EXPECT_EQ(m_parser.casesRun, std::vector<int>{120});
}

// Covers settings and queries alike. The leading colon of the last unit restarts at the root of
// the command tree, so SYST is not looked up below CONF.
TEST_F(Dispatcher, GenericCommandsRunNoCase) {
  m_run.Run("UNIT GAUS;UNIT?;CONF:POIN?;:SYST:TEMP?");
  EXPECT_TRUE(m_parser.casesRun.empty());
}

TEST_F(Dispatcher, WaitDoesNothing) {
  // A plain CNV3318HostParser takes the place of m_parser, so that the real case for *WAI runs
  // instead of the one the test can substitute.
  CNV3318HostParser parser(m_acquisition, m_peripherals, m_system);
  ScpiCommandRunner run(parser, m_host);
  EXPECT_EQ(run.Run("*WAI"), "");
  EXPECT_EQ(m_host.TakeErrors(), Errors{});
}

// Each restart reaches the network thread's starter (which merges the ones
// that come during a run).
TEST_F(Dispatcher, EthernetRestartStartsTheNetworkThreadEachTime) {
  CNV3318HostParser parser(m_acquisition, m_peripherals, m_system);
  ScpiCommandRunner run(parser, m_host);
  // The second REST is resolved from the path of the first, SYST:COMM:ETH, so the message holds
  // two full restart commands and the log has to count two starts.
  EXPECT_EQ(run.Run("SYST:COMM:ETH:REST;REST"), "");
  EXPECT_EQ(m_host.TakeErrors(), Errors{});
  EXPECT_EQ(2u, m_system.log.Count("StartNetworkThread"));
}

// CopyBuffer hands over an array that the caller must free, which the unique_ptr does after the
// text is copied. Building the string needs a non-null, zero-terminated buffer.
std::string LogText() {
  std::unique_ptr<char[]> copy(Logger.CopyBuffer());
  return copy.get();
}

TEST_F(Dispatcher, LogsEachUnitAndUnhandledCommands) {
  CNV3318HostParser parser(m_acquisition, m_peripherals, m_system);
  sParsedCommand unit(m_host.response);
  // The unit is built by hand and given to _DispatchCommand directly, so a number can be tried
  // without a command text that leads to it.
  unit.commandIndex = 250;
  parser._DispatchCommand(unit, m_host);
  EXPECT_NE(LogText().find("Unhandled command number: 250"), std::string::npos);

  // A generic command whose node slot holds no node.
  UnitsParmsSelectedNode = nullptr;
  ScpiCommandRunner run(parser, m_host);
  EXPECT_EQ(run.Run("UNIT?"), "");
  EXPECT_EQ(m_host.TakeErrors(), Errors{});
  const std::string log = LogText();
  EXPECT_NE(log.find("CNV3318HostParser::_DispatchCommand: UNIT?\n"), std::string::npos);
  EXPECT_NE(log.find("Unhandled command number: 241"), std::string::npos);
}

// ---- exception translation ----------------------------------------------

enum eThrown { kThrowError, kThrowScpi, kThrowBadAlloc, kThrowStd, kThrowOther };

// The kind decides how value is read: as an eError, as an eSCPIErrorEvent, or not at all, in which
// case the rows give 0.
struct sThrowCase {
  const char* message;
  eThrown kind;
  uint32_t value;
  int16_t code;  // the SCPI error posted
};

void PrintTo(const sThrowCase& c, std::ostream* os) {
  *os << c.message << " throws kind " << c.kind << " value " << c.value;
}

class CaseThrows : public Dispatcher, public ::testing::WithParamInterface<sThrowCase> {};

TEST_P(CaseThrows, BecomesItsScpiErrorAndTheMessageGoesOn) {
  const sThrowCase& c = GetParam();
  m_parser.caseBody = [&](sParsedCommand& unit) {
    // Without this return *WAI would throw as well and post a second error, and the comparison
    // with a single code would fail.
    if (unit.commandIndex == kCmdWai) return;  // the *WAI after it
    switch (c.kind) {
      case kThrowError:
        // The cast matters because a handler is chosen by the thrown type: the bare uint32_t would
        // not match a handler for eError.
        throw static_cast<eError>(c.value);
      case kThrowScpi:
        throw static_cast<eSCPIErrorEvent>(c.value);
      case kThrowBadAlloc:
        throw std::bad_alloc();
      case kThrowStd:
        throw std::out_of_range("Access to a CNV3318Channel out of bounds");
      case kThrowOther:
        // An int is neither of the two enums nor a std::exception, so it stands for a type with no
        // handler of its own.
        throw 5;
    }
  };
  m_run.Run(std::string(c.message) + ";*WAI");
  EXPECT_EQ(m_host.TakeErrors(), Errors{c.code});
  EXPECT_EQ(m_parser.casesRun.size(), 2u) << "the unit after the throwing one still runs";
}

// The mapping is many to one: a DSP timeout and a thread that is not running both give -200, so
// the queued code does not always tell which error was thrown.
INSTANTIATE_TEST_SUITE_P(
    Standard, CaseThrows,
    ::testing::Values(sThrowCase{"INIT", kThrowError, NV3318::kErrorNoUsableChannel, 203},
                      sThrowCase{"INIT", kThrowError, NV3318::kErrorSelectFailed, 201},
                      sThrowCase{"INIT", kThrowError, NV3318::kErrorNoProbe, 202},
                      sThrowCase{"INIT", kThrowError, NV3318::kErrorAlreadyInitiated, -221},
                      sThrowCase{"INIT", kThrowError, NV3318::kErrorNmrPathBroken, 205},
                      sThrowCase{"INIT", kThrowError, NV3318::kErrorDspTimeout, -200},
                      sThrowCase{"INIT", kThrowError, NV3318::kErrorNotRunning, -200},
                      sThrowCase{"INIT", kThrowError, NV3318::kErrorNoData, 200},
                      sThrowCase{"READ?", kThrowError, NV3318::kErrorAlreadyInitiated, -221},
                      sThrowCase{"INP:CLOC EXT", kThrowError, NV3318::kErrorDspTimeout, -200}),
    nvtest::ByPrintout{});

// The same thrown value can give another code here: kErrorNmrPathBroken is 205 from INIT, but 200
// from ROUT:CLOS and 201 from ROUT:PROB:SCAN?. Changing the shared mapping therefore does not
// settle these commands.
INSTANTIATE_TEST_SUITE_P(
    PerCase, CaseThrows,
    ::testing::Values(
        // MEASure[:SCALar][:FLUX]?: 49 is a firmware error there
        sThrowCase{"MEAS?", kThrowError, NV3318::kErrorAlreadyInitiated, 200},
        sThrowCase{"MEAS?", kThrowError, 46, 202},
        sThrowCase{"MEAS:ARR? 2", kThrowError, NV3318::kErrorAlreadyInitiated, -221},
        // ROUTe:CLOSe and the Hall queries: only the channel errors are standard
        sThrowCase{"ROUT:CLOS (@1)", kThrowError, NV3318::kErrorNoUsableChannel, 203},
        sThrowCase{"ROUT:CLOS (@1)", kThrowError, NV3318::kErrorSelectFailed, 201},
        sThrowCase{"ROUT:CLOS (@1)", kThrowError, NV3318::kErrorNoProbe, 202},
        sThrowCase{"ROUT:CLOS (@1)", kThrowError, NV3318::kErrorNmrPathBroken, 200},
        sThrowCase{"ROUT:CLOS (@1)", kThrowError, NV3318::kErrorNoData, 200},
        sThrowCase{"ROUT:PROB:HALL?", kThrowError, NV3318::kErrorNoData, 200},
        sThrowCase{"ROUT:PROB:HALL?", kThrowError, NV3318::kErrorDspTimeout, 200},
        sThrowCase{"ROUT:PROB:HALL:RAW?", kThrowError, NV3318::kErrorSelectFailed, 201},
        // ROUTe:ESCan? and ROUTe:PROBe:SCAN?: every value is "No probe"
        sThrowCase{"ROUT:ESC?", kThrowError, NV3318::kErrorNoUsableChannel, 201},
        sThrowCase{"ROUT:PROB:SCAN?", kThrowError, NV3318::kErrorNmrPathBroken, 201}),
    nvtest::ByPrintout{});

// A thrown SCPI code is posted as it is, but 4000 becomes 200. std::bad_alloc derives from
// std::exception yet has its own code, -225, so it must be told apart before the general handler,
// which gives 200.
INSTANTIATE_TEST_SUITE_P(
    OtherThrows, CaseThrows,
    ::testing::Values(sThrowCase{"MMEM:DEL 'x'", kThrowScpi, kScpiErrorFileNameNotFound, -256},
                      sThrowCase{"INIT", kThrowScpi, kScpiErrorDataOutOfRange, -222},
                      sThrowCase{"INIT", kThrowScpi, 4000, 200},
                      sThrowCase{"INIT", kThrowBadAlloc, 0, -225},
                      sThrowCase{"ROUT:CLOS (@1)", kThrowStd, 0, 200},
                      sThrowCase{"INIT", kThrowOther, 0, 200}),
    nvtest::ByPrintout{});

// ---- unit status -> SCPI error --------------------------------------------

struct sStatusCase {
  uint8_t status;
  int16_t code;  // 0: nothing posted
};

// The conversion to int is needed because a stream prints a uint8_t as a character, not as a
// number.
void PrintTo(const sStatusCase& c, std::ostream* os) { *os << "status " << int(c.status); }

class StatusMap : public ::testing::TestWithParam<sStatusCase> {};

TEST_P(StatusMap, PostsTheErrorOfTheStatus) {
  CFakeCommandHost host;
  std::string response;
  sParsedCommand unit(response);
  unit.status = GetParam().status;
  // Called through the class name, so no parser object is needed, only a status record to post to
  // and a unit that carries the status.
  CNV3318HostParser::MapEngineStatus(host.GetStatusRecord(), unit);
  const Errors errors = host.TakeErrors();
  EXPECT_EQ(errors, GetParam().code == 0 ? Errors{} : Errors{GetParam().code});
}

// Several statuses share a code: 5 and 14 give 105, 17 and 210 give 103. Both 0 and 10 post
// nothing, while 1 and 200 give the same 200 as 254.
INSTANTIATE_TEST_SUITE_P(
    Codes, StatusMap,
    ::testing::Values(sStatusCase{0, 0}, sStatusCase{10, 0}, sStatusCase{5, 105},
                      sStatusCase{14, 105}, sStatusCase{16, 101}, sStatusCase{17, 103},
                      sStatusCase{210, 103}, sStatusCase{20, -123}, sStatusCase{30, 102},
                      sStatusCase{40, -104}, sStatusCase{50, -115}, sStatusCase{60, -151},
                      sStatusCase{65, -171}, sStatusCase{70, -102}, sStatusCase{248, 104},
                      sStatusCase{249, 201}, sStatusCase{250, -440}, sStatusCase{251, 204},
                      sStatusCase{252, -221}, sStatusCase{253, -222}, sStatusCase{254, 200},
                      sStatusCase{255, -225}, sStatusCase{200, 200}, sStatusCase{1, 200}),
    nvtest::ByPrintout{});

}  // namespace
}  // namespace NV3318::test
