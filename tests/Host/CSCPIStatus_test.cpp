// CSCPIStatus_test.cpp - the status registers and error/event queue: the two
// tables (rows the other subsystems rely on, and the error classes as a
// second formulation), power-on and template state, the queue and its
// overflow, every-record errors and events, pulses and transition filters,
// *CLS and STATus:PRESet, the status byte and the service request through a
// recording device double and through a real C4882Device on the fake bus.
#include "Host/CSCPIStatus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "CEchoDevice.h"
#include "CFakePhysicalInterfaceFactory.h"
#include "ParamNames.h"
#include "engine/core/MxDevice.h"

namespace {

using namespace NV3318;
using S = CSCPIStatus;

// An engine device double: counts RequestService calls, answers `result`.
class CRecordingDevice {
 public:
  // Zero stands for an accepted request and any other result for a refused one. The record keeps a
  // refused request pending and calls again at a later update, so `calls` counts attempts, not
  // accepted requests.
  uint32_t RequestService() {
    ++calls;
    return result;
  }
  uint32_t result = 0;
  uint32_t calls = 0;
};

// A host connection's record with its device and response slot (declared
// first, so that the record closes before they go).
struct sHost {
  CRecordingDevice device;
  std::atomic<bool> response{false};
  CSCPIStatus status;

  // Binds the record to this host's own device and response slot, so a test steers the record by
  // writing `response` and `device.result` and observes it through `device.calls`. Without a
  // template the record starts from the plain power-on state.
  explicit sHost(const CSCPIStatus* templateRecord = nullptr) {
    S::Open(status, CServiceRequestTarget(device), CMessageAvailableSource(response),
            templateRecord);
  }
};

// Every test starts with the device record in its power-on state and
// leaves no record of its own in the list.
class StatusTest : public ::testing::Test {
 protected:
  // Reopening the device record resets it without listing it a second time. The start-up record
  // must exist before the baseline is taken: if a test body were the first to create it, the list
  // would grow by one and TearDown would report a leak.
  void SetUp() override {
    S::Open(S::DeviceRecord(), CServiceRequestTarget(), CMessageAvailableSource(), nullptr);
    StartupStatusSet();  // exists before any host, as in the instrument
    m_baseline = S::OpenRecordCount();
  }
  // Runs after the test body has returned, when its local sHost objects are already destroyed and
  // their records closed, so the count has to be back at the baseline.
  void TearDown() override {
    EXPECT_EQ(m_baseline, S::OpenRecordCount()) << "a record was left in the list";
  }

 private:
  size_t m_baseline = 0;
};

// Pops until the queue answers 0 and keeps that 0 in the result, so an expected list has to end
// with 0. A full queue needs 11 pops, ten entries and the 0; the limit of 12 turns a queue that
// never runs dry into a mismatch instead of an endless loop.
std::vector<uint32_t> Drain(CSCPIStatus& record) {
  std::vector<uint32_t> popped;
  for (int i = 0; i < 12; ++i) {
    const uint32_t error = S::PopError(record);
    popped.push_back(error);
    if (error == 0) break;
  }
  return popped;
}

// ---------------------------------------------------------------- tables ----

struct sEventRowCase {
  // Index into StatusEventTable, not a bit number.
  uint32_t event;
  uint32_t set;
  // Register value rather than a bit position; it may cover several bits, as 0x7FFF does for event
  // 63.
  uint16_t mask;
  bool pulse;
  bool everyRecord;
};

void PrintTo(const sEventRowCase& c, std::ostream* os) { *os << "event " << c.event; }

class EventRow : public ::testing::TestWithParam<sEventRowCase> {};

// The event number is looked up with at(), so a number past the table's end throws and fails the
// test instead of reading foreign memory. The two flags are stored as numbers in the table and are
// compared as zero or non-zero.
TEST_P(EventRow, MatchesTheRegisterBitOtherSubsystemsUse) {
  const sEventRowCase& c = GetParam();
  const sStatusEvent& row = StatusEventTable.at(c.event);
  EXPECT_EQ(c.set, row.registerSet);
  EXPECT_EQ(c.mask, row.bitMask);
  EXPECT_EQ(c.pulse, row.pulse != 0);
  EXPECT_EQ(c.everyRecord, row.everyRecord != 0);
}

// To read a row: {7, 1, 0x01, true, false} says that event 7 is bit 0 of register set 1, is a
// pulse, and stays in the record it was set on. Changing a row of the table means changing the
// code that refers to it by number as well.
INSTANTIATE_TEST_SUITE_P(
    Rows, EventRow,
    ::testing::Values(sEventRowCase{3, 0, 0x40, false, false},   // request service
                      sEventRowCase{7, 1, 0x01, true, false},    // *OPC
                      sEventRowCase{11, 1, 0x10, true, true},    // execution error
                      sEventRowCase{14, 1, 0x80, false, true},   // power on
                      sEventRowCase{17, 2, 0x04, false, true},   // channel scan
                      sEventRowCase{18, 2, 0x08, false, true},   // acquisition state
                      sEventRowCase{23, 2, 0x100, true, true},   // sequence partial
                      sEventRowCase{25, 2, 0x400, false, true},  // initiated
                      sEventRowCase{39, 3, 0x200, false, true},  // acquisition error
                      sEventRowCase{40, 3, 0x400, true, false},  // not in effect
                      sEventRowCase{41, 3, 0x800, false, true},  // search mode
                      sEventRowCase{45, 4, 0x01, false, true},   // external reference
                      sEventRowCase{47, 4, 0x04, true, true},    // DSP status bit 19
                      sEventRowCase{48, 5, 0x01, true, true},    // communication
                      sEventRowCase{49, 5, 0x02, true, true},    // status reporting
                      sEventRowCase{58, 5, 0x400, true, true},   // trigger
                      sEventRowCase{61, 5, 0x2000, true, true},  // units
                      sEventRowCase{63, 5, 0x7FFF, true, true},  // all settings
                      sEventRowCase{64, 6, 0x01, false, true},   // DSP start problem
                      sEventRowCase{66, 6, 0x10, true, true},    // DSP status 20/21
                      sEventRowCase{69, 6, 0x80, true, true}),   // front-end remote
    nvtest::ByPrintout{});

struct sErrorRowCase {
  // Position in SCPIErrorTable, which is what PostError takes and PopError returns; the SCPI
  // number is `code`.
  uint32_t index;
  int16_t code;
  const char* text;
  // Event in StatusEventTable that is set when the error is posted, for example 12 for a command
  // error.
  uint32_t classEvent;
  bool everyRecord;
};

void PrintTo(const sErrorRowCase& c, std::ostream* os) { *os << c.code << " " << c.text; }

class ErrorRow : public ::testing::TestWithParam<sErrorRowCase> {};

// The lookup is made on a record that was never opened, so it must not depend on the record being
// open. `code` starts at 1, a value no row expects, so an output left unwritten shows up even for
// index 0, whose code is 0.
TEST_P(ErrorRow, MatchesTheIndexOtherSubsystemsPost) {
  const sErrorRowCase& c = GetParam();
  CSCPIStatus unused;
  int16_t code = 1;
  const char* text = nullptr;
  ASSERT_TRUE(S::GetErrorText(unused, c.index, code, text));
  EXPECT_EQ(c.code, code);
  EXPECT_STREQ(c.text, text);
  EXPECT_EQ(c.classEvent, SCPIErrorTable[c.index].classEvent);
  EXPECT_EQ(c.everyRecord, SCPIErrorTable[c.index].everyRecord != 0);
}

// Class and spread are separate columns: indexes 41 and 43 are both execution errors of class 11,
// yet the first goes to every record and the second stays in its own.
INSTANTIATE_TEST_SUITE_P(
    Rows, ErrorRow,
    ::testing::Values(sErrorRowCase{0, 0, "No error", 0, false},
                      sErrorRowCase{3, -102, "Syntax error", 12, false},
                      sErrorRowCase{15, -120, "Numeric data error", 12, false},
                      sErrorRowCase{29, -151, "Invalid string data", 12, false},
                      sErrorRowCase{41, -200, "Execution error", 11, true},
                      sErrorRowCase{43, -202, "Settings lost due to rtl", 11, false},
                      sErrorRowCase{45, -210, "Trigger error", 11, true},
                      sErrorRowCase{52, -221, "Settings conflict", 11, true},
                      sErrorRowCase{53, -222, "Data out of range", 11, true},
                      sErrorRowCase{56, -225, "Out of memory", 11, true},
                      sErrorRowCase{71, -257, "File name error", 11, true},
                      sErrorRowCase{98, -311, "Memory error", 10, true},
                      sErrorRowCase{107, -350, "Queue overflow", 10, false},
                      sErrorRowCase{112, -365, "Time out error", 10, true},
                      sErrorRowCase{113, -400, "Query error", 9, false},
                      sErrorRowCase{114, -410, "Query INTERRUPTED", 9, false},
                      sErrorRowCase{115, -420, "Query UNTERMINATED", 9, false},
                      sErrorRowCase{117, -440, "Query UNTERMINATED after indefinite response", 9,
                                    false},
                      sErrorRowCase{118, -500, "Power on", 14, true},
                      sErrorRowCase{121, -800, "Operation complete", 7, false},
                      sErrorRowCase{125, 104, "Error in channel list", 10, false},
                      sErrorRowCase{127, 200, "Firmware error", 10, true},
                      sErrorRowCase{128, 201, "No probe", 10, true},
                      sErrorRowCase{129, 202, "No selected channel", 10, true},
                      sErrorRowCase{130, 203, "Invalid Channel List", 10, true},
                      sErrorRowCase{131, 204, "Data not all available", 10, false},
                      sErrorRowCase{132, 205, "Topology Changed", 10, true}),
    nvtest::ByPrintout{});

// The class of every row follows from its number (SCPI-99: -1xx command,
// -2xx execution, -3xx and positive device-dependent, -4xx query errors;
// -500 to -800 their own ESR bits): a second formulation of the table.
TEST(StatusTables, ErrorClassesFollowTheErrorNumbers) {
  // Starts above all negative numbers, so that the first negative row passes the descending check.
  int16_t previous = 1;
  // Row 0 is left out because "No error" has no class event.
  for (uint32_t index = 1; index < kScpiErrorCount; ++index) {
    const sSCPIError& row = SCPIErrorTable[index];
    // Device-dependent is the default and the tests below override it, so -350 and 104 both stay
    // at 10. The ranges include their upper end: -200 fails the first test, since it is not
    // greater than -200, and matches the second, giving 11.
    uint32_t expected = 10;
    if (row.code <= -100 && row.code > -200) expected = 12;
    if (row.code <= -200 && row.code > -300) expected = 11;
    if (row.code <= -400 && row.code > -500) expected = 9;
    if (row.code == -500) expected = 14;
    if (row.code == -600) expected = 13;
    if (row.code == -700) expected = 8;
    if (row.code == -800) expected = 7;
    EXPECT_EQ(expected, row.classEvent) << "index " << index << " code " << row.code;
    // Set 1 is the standard event register. A class event in another set would leave the ESR
    // untouched when the error is posted.
    EXPECT_EQ(1u, StatusEventTable[row.classEvent].registerSet) << "index " << index;
    // Positive numbers follow the negative ones in the table, so 104 after -800 must neither be
    // compared nor stored in `previous`.
    if (row.code < 0) {
      EXPECT_LT(row.code, previous) << "negative numbers descend with the index " << index;
      previous = row.code;
    }
  }
  // These constants are table indexes. A row inserted ahead of them shifts the table, and these
  // lines catch a constant that was not moved along.
  EXPECT_EQ(107, kScpiErrorQueueOverflow);
  EXPECT_EQ(52, kScpiErrorSettingsConflict);
  EXPECT_EQ(132, kScpiErrorTopologyChanged);
}

// The summary bits are never pulses: a parent bit must persist while its
// child's enabled events are set.
TEST(StatusTables, SummaryParentsPersist) {
  for (const sStatusSummaryLink& link : StatusSummaryLinks) {
    EXPECT_EQ(0, StatusEventTable[link.parentEvent].pulse) << link.parentEvent;
  }
}

// ---------------------------------------------------- power-on, template ----

TEST_F(StatusTest, NewRecordHasThePowerOnRegisters) {
  sHost host;
  // Registers hands back a snapshot, so the checks below look at one state and cannot trigger an
  // update between them.
  const sStatusRegisters r = S::Registers(host.status);
  using A = std::array<uint16_t, 7>;
  EXPECT_EQ((A{0, 0x80, 0, 0, 0, 0, 0}), r.condition);
  // The previous condition already contains the power-on bit. Were it 0, the first update would
  // see a rising edge and latch power on a second time after *ESR? had cleared it.
  EXPECT_EQ((A{0, 0x80, 0, 0, 0, 0, 0}), r.previousCondition);
  EXPECT_EQ((A{0xFF, 0xFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}), r.positiveFilter);
  EXPECT_EQ((A{0, 0, 0, 0, 0, 0, 0}), r.negativeFilter);
  // Opening puts the power-on event here directly, as condition and previous condition are equal
  // and show no edge.
  EXPECT_EQ((A{0, 0x80, 0, 0, 0, 0, 0}), r.event);
  // The subsidiary sets 4 to 6 start fully enabled, so their events reach the summary bits of
  // their parents without any command, while sets 0 to 3 report nothing until a host enables them.
  EXPECT_EQ((A{0, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF}), r.enable);
  // Pulse bits removed: ESR 7-13, OPER 8-9, QUES 10, QUES:BIT12 2,
  // OPER:BIT11 0-14, OPER:BIT12 3-7.
  EXPECT_EQ((A{0xFFFF, 0xFF80, 0xFCFF, 0xFBFF, 0xFFFB, 0x8000, 0xFF07}), r.mask);
  EXPECT_TRUE(r.queue.empty());
  EXPECT_TRUE(r.initialised);
}

TEST_F(StatusTest, NewConnectionReadsPowerOnOnce) {
  sHost host;
  EXPECT_EQ(128, S::ReadEvent(host.status, kSetStandardEvent));
  S::ClearEvent(host.status, kSetStandardEvent);  // *ESR? reads, then clears
  EXPECT_EQ(0, S::ReadEvent(host.status, kSetStandardEvent))
      << "the persisting power-on condition must not latch again";
  EXPECT_EQ(0x80, S::ReadCondition(host.status, kSetStandardEvent));
}

// The pulse is set with a deferred update, so nothing has latched it when the read begins. The
// read has to update first and clear afterwards: power on 0x80 and operation complete 0x01 give
// 0x81, and the second read finds 0. An unknown set reads as 0.
TEST_F(StatusTest, ReadAndClearTakesWhatTheUpdateLatched) {
  sHost host;
  S::SetCondition(host.status, kStatusOperationComplete, true, true);  // not yet latched
  EXPECT_EQ(0x81, S::ReadAndClearEvent(host.status, kSetStandardEvent));
  EXPECT_EQ(0, S::ReadAndClearEvent(host.status, kSetStandardEvent));
  EXPECT_EQ(0, S::ReadAndClearEvent(host.status, kStatusRegisterSetCount));
}

// Three connections are compared: one opened before the condition rises, one opened from the
// template afterwards, and one opened from a template that is already closed. The first sees an
// edge, the second inherits the level without an edge, and the third inherits nothing.
TEST_F(StatusTest, NewConnectionInheritsTheStartUpConditions) {
  CSCPIStatus startup;
  S::Open(startup, CServiceRequestTarget(), CMessageAvailableSource(), nullptr);
  sHost before(&startup);
  S::SetCondition(startup, kStatusDspStartProblem, true, false);  // every record

  // The template's condition has to land in the previous condition as well; otherwise the next
  // update would take the copied bit for a rise and latch an event this connection never
  // witnessed.
  sHost after(&startup);
  EXPECT_EQ(0x01, S::ReadCondition(after.status, kSetOperationBit12));
  EXPECT_EQ(0, S::ReadEvent(after.status, kSetOperationBit12))
      << "a copied condition is no transition";
  EXPECT_EQ(0x01, S::ReadEvent(before.status, kSetOperationBit12))
      << "an open connection saw the condition rise";
  EXPECT_EQ(0x80, S::ReadEvent(after.status, kSetStandardEvent)) << "power on all the same";

  S::Close(startup);
  sHost closedTemplate(&startup);
  EXPECT_EQ(0, S::ReadCondition(closedTemplate.status, kSetOperationBit12))
      << "a closed template is not copied";
  // The condition was spread to each open record, including the start-up record, which outlives
  // the test and is not reopened by SetUp. Left set, it would be inherited by later records that
  // use it as their template.
  S::SetDeviceCondition(kStatusDspStartProblem, false, false);
}

// The condition is raised through the host and lowered through the start-up record, which shows
// that an every-record event spreads the same way whichever record it is set on.
TEST_F(StatusTest, StartUpRecordIsOpenAndListed) {
  CSCPIStatus& startup = StartupStatusSet();
  EXPECT_TRUE(S::Registers(startup).initialised);
  EXPECT_EQ(&startup, &StartupStatusSet());
  sHost host;
  S::SetCondition(host.status, kStatusDspStartProblem, true, false);
  EXPECT_EQ(0x01, S::ReadCondition(startup, kSetOperationBit12)) << "reached through the list";
  S::SetCondition(startup, kStatusDspStartProblem, false, false);
  EXPECT_EQ(0, S::ReadCondition(host.status, kSetOperationBit12));
}

// ------------------------------------------------------------ error queue ----

struct sQueueCase {
  // Also serves as the test name suffix, so it must be unique within the suite and made of
  // letters, digits and underscores.
  const char* name;
  uint32_t posted;  // errors 1, 2, ... in this order
  // Includes the 0 that ends the queue, as Drain returns it.
  std::vector<uint32_t> popped;
};

void PrintTo(const sQueueCase& c, std::ostream* os) { *os << c.name; }

class ErrorQueue : public StatusTest, public ::testing::WithParamInterface<sQueueCase> {};

// The queue holds ten entries. Posting 1 to 11 keeps 1 to 9 and turns the tenth entry into 107,
// the overflow error, so both error 10 and error 11 are lost. A twelfth post changes nothing more,
// since the overflow mark already stands in the last place.
TEST_P(ErrorQueue, KeepsTheOldestAndEndsWithOverflow) {
  sHost host;
  for (uint32_t i = 1; i <= GetParam().posted; ++i) S::PostError(host.status, i, true);
  EXPECT_EQ(GetParam().popped, Drain(host.status));
}

INSTANTIATE_TEST_SUITE_P(
    Counts, ErrorQueue,
    ::testing::Values(sQueueCase{"Empty", 0, {0}},
                      sQueueCase{"Nine", 9, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0}},
                      sQueueCase{"Ten", 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0}},
                      sQueueCase{"Eleven", 11, {1, 2, 3, 4, 5, 6, 7, 8, 9, 107, 0}},
                      sQueueCase{"Twelve", 12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 107, 0}}),
    [](const ::testing::TestParamInfo<sQueueCase>& info) { return info.param.name; });

struct sClassCase {
  // Error table index, so 41 means -200.
  uint32_t error;
  uint16_t esrBit;
};

void PrintTo(const sClassCase& c, std::ostream* os) {
  *os << "error " << c.error << " ESR bit " << c.esrBit;
}

class ErrorClass : public StatusTest, public ::testing::WithParamInterface<sClassCase> {};

// The class bit is a pulse (power on excepted): latched into the event
// register by the next update, gone from the condition after it.
TEST_P(ErrorClass, LatchesItsEsrBit) {
  sHost host;
  // Takes away the power-on event that each new record starts with; otherwise 0x80 would be mixed
  // into the value compared below.
  S::ClearEvent(host.status, kSetStandardEvent);
  // The update is deferred, so it is the following ReadEvent that latches the pulse.
  S::PostError(host.status, GetParam().error, true);
  EXPECT_EQ(GetParam().esrBit, S::ReadEvent(host.status, kSetStandardEvent));
  // What remains is the standing power-on condition. The class bit must have dropped, or a second
  // error of the same class would produce no new edge.
  EXPECT_EQ(0x80, S::ReadCondition(host.status, kSetStandardEvent));
}

// Class event n sits at ESR bit n - 7. Index 41 has class event 11, so bit 4 and 0x10; index 113
// has class event 9, so bit 2 and 0x04.
INSTANTIATE_TEST_SUITE_P(Classes, ErrorClass,
                         ::testing::Values(sClassCase{3, 0x20}, sClassCase{41, 0x10},
                                           sClassCase{107, 0x08}, sClassCase{127, 0x08},
                                           sClassCase{113, 0x04}, sClassCase{120, 0x02},
                                           sClassCase{121, 0x01}, sClassCase{119, 0x40}),
                         nvtest::ByPrintout{});

TEST_F(StatusTest, OverflowStillLatchesThePostedErrorsClass) {
  sHost host;
  // Ten posts fill the queue exactly, without overflow.
  for (uint32_t i = 0; i < 10; ++i) S::PostError(host.status, kScpiErrorSyntaxError, true);
  (void)S::ReadEvent(host.status, kSetStandardEvent);  // latches the command errors
  // Removes the command error bit, so that what is read next comes from the eleventh error alone.
  S::ClearEvent(host.status, kSetStandardEvent);
  // The queue entry becomes the overflow error, whose own class would give 0x08. The ESR must
  // still report what was really posted, the query error's 0x04.
  S::PostError(host.status, kScpiErrorQueryError, true);
  EXPECT_EQ(0x04, S::ReadEvent(host.status, kSetStandardEvent))
      << "the query error's class, not the overflow's";
}

struct sSpreadCase {
  uint32_t error;
  bool everyConnection;
};

void PrintTo(const sSpreadCase& c, std::ostream* os) { *os << "error row " << c.error; }

class ErrorSpread : public StatusTest, public ::testing::WithParamInterface<sSpreadCase> {};

// The post goes to one host while a second host and the device record look on. For index 41 all
// three pop 41; for index 3 the poster pops 3 and the other two pop 0. The device record was
// reopened in SetUp, so no earlier test's error can be in its queue.
TEST_P(ErrorSpread, ReachesEveryConnectionOnlyWhenItsRowSaysSo) {
  sHost own;
  sHost other;
  S::PostError(own.status, GetParam().error, false);
  EXPECT_EQ(GetParam().error, S::PopError(own.status));
  EXPECT_EQ(GetParam().everyConnection ? GetParam().error : 0u, S::PopError(other.status));
  EXPECT_EQ(GetParam().everyConnection ? GetParam().error : 0u, S::PopError(S::DeviceRecord()));
}

INSTANTIATE_TEST_SUITE_P(Rows, ErrorSpread,
                         ::testing::Values(sSpreadCase{41, true},    // -200 execution
                                           sSpreadCase{3, false},    // -102 command
                                           sSpreadCase{43, false},   // -202 execution, own
                                           sSpreadCase{113, false},  // -400 query
                                           sSpreadCase{127, true},   // 200 firmware
                                           sSpreadCase{131, false}),
                         nvtest::ByPrintout{});

// Index 0 means "no error" and doubles as the empty-queue answer, so storing it would make a queue
// look empty while entries follow. kScpiErrorCount is the first index past the table. Neither may
// reach the queue or the ESR.
TEST_F(StatusTest, ErrorIndexZeroAndUnknownIndexesChangeNothing) {
  sHost host;
  S::ClearEvent(host.status, kSetStandardEvent);
  S::PostError(host.status, 0, false);
  S::PostError(host.status, kScpiErrorCount, false);
  S::PushError(host.status, 0);
  EXPECT_EQ(0u, S::PopError(host.status));
  EXPECT_EQ(0, S::ReadEvent(host.status, kSetStandardEvent));
  // Preset to 1 to show that a failed lookup still writes its outputs: the caller gets code 0, not
  // a stale value.
  int16_t code = 1;
  const char* text = nullptr;
  EXPECT_FALSE(S::GetErrorText(host.status, kScpiErrorCount, code, text));
  EXPECT_EQ(0, code);
  EXPECT_STREQ("", text);
}

// The bit follows the queue's level rather than an event, so popping the single entry is enough to
// drop it and no clear is needed. The mask keeps other status bits out of the comparison.
TEST_F(StatusTest, QueueNotEmptyIsStatusByteBit2) {
  sHost host;
  S::PostError(host.status, kScpiErrorSyntaxError, true);
  EXPECT_EQ(0x04, S::ReadStatusByte(host.status, 0) & 0x04);
  S::PopError(host.status);
  EXPECT_EQ(0, S::ReadStatusByte(host.status, 0) & 0x04);
}

// --------------------------------------------------- status byte, service ----

TEST_F(StatusTest, MessageAvailableRaisesAServiceRequestWhenEnabled) {
  // Follows one request from start to finish. Enabling bit 4 and filling the response slot do
  // nothing by themselves; the update samples the slot, finds an enabled bit newly set and calls
  // the device once. Bit 6 then depends on the read mode: mode 0 gives the master summary, which
  // stands as long as an enabled bit is set (0x10 + 0x40), while mode 1 shows whether a request is
  // still pending.
  sHost host;
  S::SetEnable(host.status, kSetStatusByte, 16, true);  // *SRE 16
  EXPECT_EQ(0u, host.device.calls) << "deferred";
  host.response = true;  // the response is queued
  S::UpdateAllLocked();  // end of the program message
  EXPECT_EQ(1u, host.device.calls);
  EXPECT_EQ(0x10 | 0x40, S::ReadStatusByte(host.status, 0)) << "MAV and the master summary";
  EXPECT_EQ(0x10, S::ReadStatusByte(host.status, 1)) << "the engine accepted the request";
  S::UpdateAll();
  EXPECT_EQ(1u, host.device.calls) << "no new rising bit, no new request";
  // No update call follows, because ReadStatusByte samples the slot itself.
  host.response = false;
  EXPECT_EQ(0, S::ReadStatusByte(host.status, 0));
  EXPECT_EQ(0, S::ReadStatusByte(host.status, 7)) << "another mode never sets bit 6";
}

// Refusal must not lose the request. The first update calls the device and is refused, the second
// is refused again, the third is accepted, and the fourth has nothing left to raise. The calls run
// 1, 2, 3, 3, although the message available bit stays set throughout.
TEST_F(StatusTest, RefusedServiceRequestStaysPendingAndIsRetried) {
  sHost host;
  host.device.result = 0x54318;  // not enabled
  host.response = true;
  S::SetEnable(host.status, kSetStatusByte, 16, false);
  EXPECT_EQ(1u, host.device.calls);
  // 0x10 is message available and 0x40 the pending request; mode 1 drops 0x40 once the device has
  // accepted.
  EXPECT_EQ(0x50, S::ReadStatusByte(host.status, 1)) << "still pending";
  S::UpdateAll();
  EXPECT_EQ(2u, host.device.calls) << "retried at the next update";
  host.device.result = 0;
  S::UpdateAll();
  EXPECT_EQ(3u, host.device.calls);
  EXPECT_EQ(0x10, S::ReadStatusByte(host.status, 1));
  S::UpdateAll();
  EXPECT_EQ(3u, host.device.calls);
}

// Reading the status byte latches and summarises but does not call the device. Operation complete
// sets ESR bit 0, which is enabled and so raises summary bit 0x20, which in turn makes a request
// pending: 0x20 + 0x40 = 0x60. The call itself is made by the next UpdateAllLocked.
TEST_F(StatusTest, ReadsUpdateButLeaveTheRequestToTheNextRaise) {
  sHost host;
  S::SetEnable(host.status, kSetStatusByte, 0x20, false);  // ESB
  S::SetEnable(host.status, kSetStandardEvent, 0x01, false);
  // Taken after both enables, which update at once, so that the comparisons count just the calls
  // made from here on.
  const uint32_t calls = host.device.calls;
  S::SetCondition(host.status, kStatusOperationComplete, true, true);  // *OPC, deferred
  EXPECT_EQ(0x60, S::ReadStatusByte(host.status, 1)) << "pending after the read's update";
  EXPECT_EQ(calls, host.device.calls);
  S::UpdateAllLocked();
  EXPECT_EQ(calls + 1, host.device.calls);
}

struct sEnableCase {
  uint32_t set;
  uint16_t value;
  uint16_t stored;
};

void PrintTo(const sEnableCase& c, std::ostream* os) {
  *os << "set " << c.set << " value 0x" << std::hex << c.value << std::dec;
}

class Enable : public StatusTest, public ::testing::WithParamInterface<sEnableCase> {};

// Bit 15 is dropped in each set, bit 6 in the status byte alone, since that bit is the summary
// itself and must not enable itself. So 255 is stored as 191 in set 0, while 0xFFFF in set 6
// becomes 0x7FFF and keeps bit 6.
TEST_P(Enable, DropsBit15AndTheStatusBytesBit6) {
  sHost host;
  S::SetEnable(host.status, GetParam().set, GetParam().value, false);
  EXPECT_EQ(GetParam().stored, S::GetEnable(host.status, GetParam().set));
}

INSTANTIATE_TEST_SUITE_P(Sets, Enable,
                         ::testing::Values(sEnableCase{0, 0x8000, 0}, sEnableCase{1, 0x8000, 0},
                                           sEnableCase{2, 0x8000, 0}, sEnableCase{3, 0x8000, 0},
                                           sEnableCase{4, 0x8000, 0}, sEnableCase{5, 0x8000, 0},
                                           sEnableCase{6, 0x8000, 0}, sEnableCase{0, 64, 0},
                                           sEnableCase{0, 255, 191}, sEnableCase{1, 36, 36},
                                           sEnableCase{2, 1024, 1024},
                                           sEnableCase{6, 0xFFFF, 0x7FFF}),
                         nvtest::ByPrintout{});

// ------------------------------------------------ pulses and transitions ----

TEST_F(StatusTest, OperationBit11SettingEventIsAPulse) {
  // Traces a pulse through two levels. The event bit 0x02 appears in the subsidiary set and its
  // condition is gone again, but the latched event keeps the parent condition, OPERation bit 11
  // (0x800), up. No SetEnable is needed because the subsidiary sets start enabled. Clearing the
  // event takes the parent condition down with it.
  sHost host;
  sHost other;
  S::SetCondition(host.status, kStatusStatusReportingChanged, true, true);  // every record
  EXPECT_EQ(0, S::ReadCondition(host.status, kSetOperationBit11));
  EXPECT_EQ(0x02, S::ReadEvent(host.status, kSetOperationBit11));
  EXPECT_EQ(0x02, S::ReadEvent(host.status, kSetOperationBit11)) << "kept until read and cleared";
  EXPECT_EQ(0x800, S::ReadCondition(host.status, kSetOperation)) << "summary into OPERation 11";
  EXPECT_EQ(0x02, S::ReadEvent(other.status, kSetOperationBit11));
  S::ClearEvent(host.status, kSetOperationBit11);
  EXPECT_EQ(0, S::ReadEvent(host.status, kSetOperationBit11));
  EXPECT_EQ(0, S::ReadCondition(host.status, kSetOperation));
}

struct sTransitionCase {
  const char* name;
  // Positive filter: bits set here latch an event when their condition rises.
  uint16_t ptr;
  // Negative filter: bits set here latch an event when their condition falls.
  uint16_t ntr;
  bool rising;
  // Expected value of the whole OPERation event register after the one edge under test.
  uint16_t event;
};

void PrintTo(const sTransitionCase& c, std::ostream* os) { *os << c.name; }

class Transition : public StatusTest, public ::testing::WithParamInterface<sTransitionCase> {};

TEST_P(Transition, FiltersLatchOnlyTheirEdges) {
  const sTransitionCase& c = GetParam();
  sHost host;
  // For a falling case the condition must be up before the edge. It is raised without deferring
  // while the default filters still apply, and the event this latches is cleared in the next step
  // so that it cannot pass for the fall.
  if (!c.rising) S::SetCondition(host.status, kStatusChannelScan, true, false);
  S::ClearEvent(host.status, kSetOperation);
  S::SetPTR(host.status, kSetOperation, c.ptr);
  S::SetNTR(host.status, kSetOperation, c.ntr);
  S::SetCondition(host.status, kStatusChannelScan, c.rising, false);
  EXPECT_EQ(c.event, S::ReadEvent(host.status, kSetOperation));
  // Channel scan is an every-record condition, so a rising case leaves it set in the device and
  // start-up records too; it is taken back for the tests that follow.
  S::SetCondition(host.status, kStatusChannelScan, false, false);
}

// Channel scan is bit 2, value 4. "FallDefault" latches nothing because the negative filter is 0,
// "FallWithNtr" latches 4, and in "OtherBitNtr" the filter 8 watches bit 3, so the fall of bit 2
// goes unnoticed.
INSTANTIATE_TEST_SUITE_P(Edges, Transition,
                         ::testing::Values(sTransitionCase{"RiseDefault", 0xFFFF, 0, true, 4},
                                           sTransitionCase{"FallDefault", 0xFFFF, 0, false, 0},
                                           sTransitionCase{"FallWithNtr", 0, 4, false, 4},
                                           sTransitionCase{"RiseNtrOnly", 0, 4, true, 0},
                                           sTransitionCase{"OtherBitNtr", 0xFFFF, 8, false, 0}),
                         [](const ::testing::TestParamInfo<sTransitionCase>& info) {
                           return info.param.name;
                         });

// With the negative filter at 4, the fall at the end would latch an event; the 0 read there proves
// that Preset restored the filter in effect, not just in the value GetNTR reports.
TEST_F(StatusTest, PresetTakesTheNegativeFilterBack) {
  sHost host;
  S::SetCondition(host.status, kStatusChannelScan, true, false);
  S::SetNTR(host.status, kSetOperation, 4);  // STAT:OPER:NTR 4
  S::SetEnable(host.status, kSetStatusByte, 0x80, true);
  S::SetEnable(host.status, kSetStandardEvent, 0x3C, true);
  S::SetEnable(host.status, kSetOperation, 0x04, true);
  S::SetEnable(host.status, kSetOperationBit12, 0x01, true);
  S::Preset(host.status);
  // Removes the event latched when the scan condition rose, which would otherwise hide the result
  // of the fall.
  S::ClearEvent(host.status, kSetOperation);
  S::SetCondition(host.status, kStatusChannelScan, false, false);
  EXPECT_EQ(0, S::ReadEvent(host.status, kSetOperation));
  EXPECT_EQ(0, S::GetNTR(host.status, kSetOperation));
  EXPECT_EQ(0xFF, S::GetPTR(host.status, kSetStandardEvent));
  EXPECT_EQ(0xFFFF, S::GetPTR(host.status, kSetOperationBit12));
  // Preset returns OPERation to disabled but the subsidiary set to 0xFFFF, the same split as at
  // power-on, so that subsidiary events go on reaching their parent.
  EXPECT_EQ(0, S::GetEnable(host.status, kSetOperation));
  EXPECT_EQ(0xFFFF, S::GetEnable(host.status, kSetOperationBit12));
  EXPECT_EQ(0x80, S::GetEnable(host.status, kSetStatusByte)) << "*SRE is not preset";
  EXPECT_EQ(0x3C, S::GetEnable(host.status, kSetStandardEvent)) << "*ESE is not preset";
}

// Clearing removes what was latched, not the state behind it. The condition 0x200 is still up
// afterwards, and because it has not changed since the last update it must not latch again.
TEST_F(StatusTest, ClearEmptiesEventsAndQueueButKeepsConditions) {
  sHost host;
  S::SetCondition(host.status, kStatusAcquisitionError, true, false);  // QUES 9, every record
  S::PostError(host.status, kScpiErrorSyntaxError, false);
  S::Clear(host.status);
  EXPECT_EQ(0u, S::PopError(host.status));
  EXPECT_EQ(0, S::ReadEvent(host.status, kSetStandardEvent));
  EXPECT_EQ(0, S::ReadEvent(host.status, kSetQuestionable));
  EXPECT_EQ(0x200, S::ReadCondition(host.status, kSetQuestionable));
  S::SetDeviceCondition(kStatusAcquisitionError, false, false);
  EXPECT_EQ(0, S::ReadCondition(host.status, kSetQuestionable));
}

TEST_F(StatusTest, UnchangedConditionIsNoUpdate) {
  sHost host;
  // Deferred, and the response slot is filled next, so a request is waiting for whichever update
  // comes first. That makes the device's call count show whether SetCondition ran an update.
  S::SetEnable(host.status, kSetStatusByte, 0x10, true);
  host.response = true;
  S::SetCondition(host.status, kStatusAcquisitionError, false, false);  // already clear
  EXPECT_EQ(0u, host.device.calls) << "nothing changed, so nothing was updated";
  S::SetCondition(host.status, kStatusAcquisitionError, true, false);
  EXPECT_EQ(1u, host.device.calls) << "a change updates and raises";
  // The condition went to every record, so it is lowered in every record.
  S::SetDeviceCondition(kStatusAcquisitionError, false, false);
}

TEST_F(StatusTest, OwnEventsStayInTheirRecord) {
  sHost host;
  sHost other;
  S::SetCondition(host.status, kStatusSettingNotInEffect, true, false);  // QUES 10, own
  EXPECT_EQ(0x400, S::ReadEvent(host.status, kSetQuestionable));
  EXPECT_EQ(0, S::ReadEvent(other.status, kSetQuestionable));
  EXPECT_EQ(0, S::ReadCondition(host.status, kSetQuestionable)) << "a pulse";
}

// kStatusEventCount and kStatusRegisterSetCount are the first invalid indexes, one past the end,
// where a check written with the wrong comparison would let the call through. The two snapshots
// must match, and reading an unknown set returns 0.
TEST_F(StatusTest, OutOfRangeArgumentsAreIgnored) {
  sHost host;
  const sStatusRegisters before = S::Registers(host.status);
  S::SetCondition(host.status, kStatusEventCount, true, false);
  S::SetEnable(host.status, kStatusRegisterSetCount, 1, false);
  S::SetPTR(host.status, kStatusRegisterSetCount, 1);
  S::ClearEvent(host.status, kStatusRegisterSetCount);
  EXPECT_EQ(0, S::ReadEvent(host.status, kStatusRegisterSetCount));
  const sStatusRegisters after = S::Registers(host.status);
  EXPECT_EQ(before.condition, after.condition);
  EXPECT_EQ(before.enable, after.enable);
  EXPECT_EQ(before.positiveFilter, after.positiveFilter);
}

TEST_F(StatusTest, ClosedRecordLeavesTheListAndItsDevice) {
  const size_t open = S::OpenRecordCount();
  {
    sHost host;
    EXPECT_EQ(open + 1, S::OpenRecordCount());
    // Leaves an entry in the queue, so that the empty queue after Close means something.
    S::PostError(host.status, kScpiErrorSyntaxError, true);
    S::Close(host.status);
    EXPECT_EQ(open, S::OpenRecordCount());
    EXPECT_FALSE(S::Registers(host.status).initialised);
    EXPECT_EQ(0u, S::PopError(host.status)) << "the queue went with the record";
    // Enables the queue bit 0x04 without deferring, so the error posted next would call the device
    // if the record were still open.
    S::SetEnable(host.status, kSetStatusByte, 0x04, false);
    S::PostError(host.status, kScpiErrorSyntaxError, false);
    EXPECT_EQ(0u, host.device.calls) << "a closed record does not call its device";
    // A closed record can be opened again, and opening it once more without a Close between must
    // not add a second list entry. The end of the block destroys the host, and the list is then
    // back at `open`.
    S::Open(host.status, CServiceRequestTarget(host.device), CMessageAvailableSource(host.response),
            nullptr);
    S::Open(host.status, CServiceRequestTarget(host.device), CMessageAvailableSource(host.response),
            nullptr);
    EXPECT_EQ(open + 1, S::OpenRecordCount()) << "opening twice lists the record once";
  }
  EXPECT_EQ(open, S::OpenRecordCount()) << "a destroyed record closes itself";
}

// ------------------------------------------------- real engine device ----

// The engine with the fake VXI-11 plug-in: the record raises its requests
// through a real C4882Device, and the fake bus sees SRQ asserted. The record
// is opened before the device is enabled, as a host object does.
class StatusOnEngine : public StatusTest {
 protected:
  // The base SetUp comes first so that the baseline is counted before m_status joins the list. The
  // fakes are installed ahead of the engine start, and each engine step is asserted because the
  // later ones rely on it.
  void SetUp() override {
    StatusTest::SetUp();
    InstallFakePlugins();
    ASSERT_EQ(0, MxDeviceInitializeEngine());
    ASSERT_EQ(0, MxDeviceCreateVxi11Plugin());
    S::Open(m_status, CServiceRequestTarget(static_cast<C4882Device&>(m_device)),
            CMessageAvailableSource(m_response), nullptr);
  }
  // m_status is a member and lives on after TearDown, so it has to be closed here or the base
  // class would count one record too many. Closing it first also ends its calls to the device
  // before the device is disabled and the engine shut down.
  void TearDown() override {
    S::Close(m_status);
    m_device.Disable();
    MxDeviceShutdownEngine();
    StatusTest::TearDown();
  }
  // Returns null when the device does not start, so callers must assert on the pointer before
  // using it. The interface belongs to the fake plug-in's factory and is not for the caller to
  // delete.
  CFakePhysicalInterface* Start() {
    if (m_device.Start(0, false) != 0) return nullptr;
    return CFakePlugin::Factory(kMxPluginVxi11)->Interface(0);
  }

  // m_status is declared last and so destroyed first, before the device and the response slot it
  // was opened with.
  CEchoDevice m_device;
  std::atomic<bool> m_response{false};
  CSCPIStatus m_status;
};

// Enabling is deferred, so the request can come from no step but UpdateAllLocked. Afterwards
// message available is still 0x10, as the response slot stays set, while the missing 0x40 shows
// that the request is no longer pending.
TEST_F(StatusOnEngine, MessageAvailableAssertsTheServiceRequest) {
  CFakePhysicalInterface* bus = Start();
  ASSERT_NE(nullptr, bus);
  S::SetEnable(m_status, kSetStatusByte, 16, true);
  m_response = true;
  S::UpdateAllLocked();
  EXPECT_TRUE(bus->IsServiceRequestAsserted());
  EXPECT_EQ(0x10, S::ReadStatusByte(m_status, 1)) << "accepted by the engine";
}

// Starting the device does not by itself send the request that was refused earlier, hence the
// check that SRQ is still clear. It is the next UpdateAll that retries it, after which mode 1
// falls from 0x50 to 0x10.
TEST_F(StatusOnEngine, RequestRefusedBeforeEnablingIsRaisedOnceEnabled) {
  m_response = true;
  S::SetEnable(m_status, kSetStatusByte, 16, false);  // the device answers kMxDeviceNotEnabled
  EXPECT_EQ(0x50, S::ReadStatusByte(m_status, 1)) << "still pending";
  CFakePhysicalInterface* bus = Start();
  ASSERT_NE(nullptr, bus);
  EXPECT_FALSE(bus->IsServiceRequestAsserted());
  S::UpdateAll();
  EXPECT_TRUE(bus->IsServiceRequestAsserted());
  EXPECT_EQ(0x10, S::ReadStatusByte(m_status, 1));
}

}  // namespace
