// scpi_message_test.cpp - splitting program messages into units, header
// resolution with the compound path, numeric suffixes, parameter counting.
#include "Host/scpi_message.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "Host/scpi_command_table.h"
#include "Host/scpi_parameters.h"
#include "ParamNames.h"
#include "ScpiTestSupport.h"

namespace NV3318::test {
namespace {

using namespace std::string_literals;

// Zero is free to mean "none" because a written suffix 0 is refused with status 14 and never comes
// out as a value.
constexpr uint32_t kNoSuffix = 0;
// Also expected when the unit fails before or during header resolution: statuses 14 and 16 leave
// no command, just as 70 does.
constexpr int32_t kNoCommand = -1;  // no pattern matched

struct sExpectedUnit {
  // 0 for an accepted unit, otherwise the failure code as a plain number, so a changed code value
  // fails these cases.
  uint8_t status;
  // Stays the command's index when the header matched but its parameters failed: "*ESE ON" gives
  // status 40 together with kCmdEse.
  int32_t index;
  uint32_t suffix;  // kNoSuffix: the header carries none
};

struct sMessageCase {
  const char* name;
  // A std::string, so that cases written with the s suffix keep a NUL inside the message; a char
  // pointer would end there.
  std::string message;
  // One entry per unit that is not empty. An empty list expects the message to hold nothing but
  // separators.
  std::vector<sExpectedUnit> units;
};

// Found by GoogleTest through the argument type; prints the case name instead of the bytes of the
// struct.
void PrintTo(const sMessageCase& c, std::ostream* os) { *os << c.name; }

class MessageUnits : public ::testing::TestWithParam<sMessageCase> {};

// Runs a whole message through the splitter and compares unit by unit, so a case also shows what
// one unit leaves behind for the next.
TEST_P(MessageUnits, SplitAndResolve) {
  const sMessageCase& c = GetParam();
  const std::vector<sUnitResult> units = ProgramMessage(c.message).Split();
  // Fatal, because the loop uses one index for both lists.
  ASSERT_EQ(units.size(), c.units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE("unit " + std::to_string(i));
    EXPECT_EQ(units[i].status, c.units[i].status);
    EXPECT_EQ(units[i].index, c.units[i].index);
    if (c.units[i].suffix == kNoSuffix) {
      // Without a suffix only the count is checked; the value means nothing then.
      EXPECT_EQ(units[i].suffixCount, 0u);
    } else {
      EXPECT_EQ(units[i].suffixCount, 1u);
      EXPECT_EQ(units[i].suffix, c.units[i].suffix);
    }
  }
}

// A node is accepted in its short or its long form in either case, and in nothing between: SYST
// and SYSTEM match, SYS and SYSTE give 70. A parameter fault is reported with the command found:
// 50 for a wrong number of parameters, 40 for one of the wrong type.
INSTANTIATE_TEST_SUITE_P(
    Headers, MessageUnits,
    ::testing::Values(
        sMessageCase{"ShortForm", "SYST:ERR?", {{0, kCmdSystemErrorNextQuery, kNoSuffix}}},
        sMessageCase{"LongForm", "SYSTEM:ERROR?", {{0, kCmdSystemErrorNextQuery, kNoSuffix}}},
        sMessageCase{"LowerCaseWithOptional",
                     "system:error:next?",
                     {{0, kCmdSystemErrorNextQuery, kNoSuffix}}},
        sMessageCase{"PartialLongForm", "SYSTE:ERR?", {{70, kNoCommand, kNoSuffix}}},
        sMessageCase{"PartialShortForm", "SYS:ERR?", {{70, kNoCommand, kNoSuffix}}},
        sMessageCase{"CommonLowerCase", "*idn?", {{0, kCmdIdnQuery, kNoSuffix}}},
        sMessageCase{"LiteralDigitGiven",
                     "TRIG:SEQ1:COUN?",
                     {{0, kCmdTriggerSequence1CountQuery, kNoSuffix}}},
        sMessageCase{
            "OptionalLeftOut", "TRIG:COUN?", {{0, kCmdTriggerSequence1CountQuery, kNoSuffix}}},
        // The "1" of SEQuence1 is literal: a bare SEQ names no node.
        sMessageCase{"LiteralDigitMissing", "TRIG:SEQ:COUN?", {{70, kNoCommand, kNoSuffix}}},
        sMessageCase{"BothOptionalsLeftOut", "FETC?", {{0, kCmdFetchScalarFluxQuery, kNoSuffix}}},
        sMessageCase{
            "RequiredArgumentMissing", "FETC:ARR?", {{50, kCmdFetchArrayFluxQuery, kNoSuffix}}},
        sMessageCase{"ArrayWithArgument", "FETC:ARR? 1", {{0, kCmdFetchArrayFluxQuery, kNoSuffix}}},
        sMessageCase{"OneParameterTooMany", "*ESE 1,2", {{50, kCmdEse, kNoSuffix}}},
        sMessageCase{"ParameterOnPlainQuery", "*ESE? 5", {{50, kCmdEseQuery, kNoSuffix}}},
        sMessageCase{"HeaderMatchesParameterFails", "*ESE ON", {{40, kCmdEse, kNoSuffix}}},
        // A byte from 0x80 on is no blank: it stays in the header.
        sMessageCase{"HighByteAfterHeader", "SYST:ERR?\xa0"s, {{70, kNoCommand, kNoSuffix}}},
        sMessageCase{
            "ControlByteAfterHeader", "SYST:ERR?\x01"s, {{0, kCmdSystemErrorNextQuery, kNoSuffix}}},
        sMessageCase{"HighByteBeforeHeader", "\x85*CLS"s, {{70, kNoCommand, kNoSuffix}}}),
    nvtest::ByCaseName{});

// A suffix left out counts as one suffix of value 1, so AVER and AVER1 mean the same. Zero and
// anything above 4294967295, the largest 32-bit value, give 14 and no command. No upper limit per
// command is applied at this stage, which is why 258 passes.
INSTANTIATE_TEST_SUITE_P(
    Suffixes, MessageUnits,
    ::testing::Values(
        sMessageCase{"Absent", "AVER:COUN 10", {{0, kCmdCalculateAverageCount, 1}}},
        sMessageCase{"Two", "AVER2:COUN 10", {{0, kCmdCalculateAverageCount, 2}}},
        sMessageCase{
            "LongForm", "CALCULATE:AVERAGE2:COUNT 10", {{0, kCmdCalculateAverageCount, 2}}},
        sMessageCase{"Zero", "AVER0:COUN 10", {{14, kNoCommand, kNoSuffix}}},
        sMessageCase{"ZeroWithLeadingZeros", "AVER00:COUN 10", {{14, kNoCommand, kNoSuffix}}},
        // Full value kept: 258 must not read as 2 (258 mod 256).
        sMessageCase{"BeyondOneByte", "AVER258:COUN 10", {{0, kCmdCalculateAverageCount, 258}}},
        sMessageCase{
            "Largest", "AVER4294967295:COUN 1", {{0, kCmdCalculateAverageCount, 4294967295u}}},
        sMessageCase{"BeyondThirtyTwoBits", "AVER4294967296:COUN 1", {{14, kNoCommand, kNoSuffix}}},
        sMessageCase{"OnQuery", "AVER2?", {{0, kCmdCalculateAverageStateQuery, 2}}}),
    nvtest::ByCaseName{});

// The path is the matched pattern up to its last ":", and a header without a leading ":" is
// completed with it. After SYST:COMM:ETH:ADDR? a bare MASK? therefore means SYST:COMM:ETH:MASK?.
// After SYST:ERR? the path already includes ERRor, so STAT:OPER? is looked for below that node and
// gives 70.
INSTANTIATE_TEST_SUITE_P(
    CompoundPath, MessageUnits,
    ::testing::Values(
        sMessageCase{"RelativeSibling",
                     "SYST:COMM:ETH:ADDR?;MASK?",
                     {{0, kCmdSystemCommunicateEthernetAddressQuery, kNoSuffix},
                      {0, kCmdSystemCommunicateEthernetMaskQuery, kNoSuffix}}},
        // The last ":" of SYSTem:ERRor[:NEXT]? lies in its optional part.
        sMessageCase{"PathFromOptionalPart",
                     "SYST:ERR?;STAT:OPER?",
                     {{0, kCmdSystemErrorNextQuery, kNoSuffix}, {70, kNoCommand, kNoSuffix}}},
        sMessageCase{"LeadingColonResets",
                     "SYST:ERR?;:STAT:OPER?",
                     {{0, kCmdSystemErrorNextQuery, kNoSuffix},
                      {0, kCmdStatusOperationEventQuery, kNoSuffix}}},
        sMessageCase{"CommonCommandKeepsPath",
                     "SYST:COMM:ETH:ADDR?;*CLS;MASK?",
                     {{0, kCmdSystemCommunicateEthernetAddressQuery, kNoSuffix},
                      {0, kCmdCls, kNoSuffix},
                      {0, kCmdSystemCommunicateEthernetMaskQuery, kNoSuffix}}},
        sMessageCase{"OptionalNodeInPath",
                     ":CONF:SEAR:MODE AUTO;LOW 1.2 T;HIGH 2 T;VAL?",
                     {{0, kCmdConfigureSearchMode, kNoSuffix},
                      {0, kCmdConfigureSearchLimitLow, kNoSuffix},
                      {0, kCmdConfigureSearchLimitHigh, kNoSuffix},
                      {0, kCmdConfigureSearchLimitValueQuery, kNoSuffix}}},
        // The path holds the placeholder "#", which no relative header gives.
        sMessageCase{"SuffixPlaceholderInPath",
                     "AVER:COUN 10;STAT ON",
                     {{0, kCmdCalculateAverageCount, 1}, {70, kNoCommand, kNoSuffix}}}),
    nvtest::ByCaseName{});

// Separators inside either kind of quotes belong to the string, and empty units yield no result at
// all. A string left open runs to the end of the message and gives 60, with the command index kept
// because the header had already matched.
INSTANTIATE_TEST_SUITE_P(
    Splitting, MessageUnits,
    ::testing::Values(
        sMessageCase{"SemicolonInQuotes", "MMEM:DEL 'a;b'", {{0, kCmdMmemoryDelete, kNoSuffix}}},
        sMessageCase{"SemicolonInDoubleQuotes",
                     "MMEM:DEL \"a;b\";*CLS",
                     {{0, kCmdMmemoryDelete, kNoSuffix}, {0, kCmdCls, kNoSuffix}}},
        sMessageCase{"OnlySeparators", ";; ;\t", {}}, sMessageCase{"EmptyMessage", "", {}},
        sMessageCase{"TrailingSeparator", ";; *CLS;", {{0, kCmdCls, kNoSuffix}}},
        // NUL ends the unit, and with it the message.
        sMessageCase{"NulEndsMessage", "*CLS\0*RST"s, {{0, kCmdCls, kNoSuffix}}},
        sMessageCase{"UnterminatedString", "MMEM:DEL 'abc", {{60, kCmdMmemoryDelete, kNoSuffix}}}),
    nvtest::ByCaseName{});

// The digit after "#" tells how many length digits follow: #15hello has one, "5", and then five
// bytes that may be separators or NUL. #16hello asks for six bytes where five are left, and #9123
// for nine length digits where three are left; both give 16. #0 starts a block that runs to a new
// line at the end of the message, so it takes in any ";" and gives 70 without that new line.
INSTANTIATE_TEST_SUITE_P(
    Blocks, MessageUnits,
    ::testing::Values(
        sMessageCase{
            "DefiniteThenNewLine", "MMEM:DATA 'f',#15hello\n", {{0, kCmdMmemoryData, kNoSuffix}}},
        sMessageCase{"DefiniteHoldsSeparators",
                     "MMEM:DATA 'f',#15a;b\0c;*CLS"s,
                     {{0, kCmdMmemoryData, kNoSuffix}, {0, kCmdCls, kNoSuffix}}},
        sMessageCase{"DefiniteTooLong", "MMEM:DATA 'f',#16hello", {{16, kNoCommand, kNoSuffix}}},
        sMessageCase{
            "DefiniteHugeLength", "MMEM:DATA 'f',#9999999999x", {{16, kNoCommand, kNoSuffix}}},
        sMessageCase{
            "LengthDigitNotDigit", "MMEM:DATA 'f',#2x5hello", {{16, kNoCommand, kNoSuffix}}},
        sMessageCase{"LengthDigitsRunOut", "MMEM:DATA 'f',#9123", {{16, kNoCommand, kNoSuffix}}},
        sMessageCase{"HashThenLetter", "*ESE #H1F", {{16, kNoCommand, kNoSuffix}}},
        sMessageCase{"HashAtEnd", "MMEM:DATA 'f',#", {{16, kNoCommand, kNoSuffix}}},
        sMessageCase{"HashInQuotes", "MMEM:DEL '#x'", {{0, kCmdMmemoryDelete, kNoSuffix}}},
        sMessageCase{"IndefiniteLast", "MMEM:DATA 'f',#0ab;c\n", {{0, kCmdMmemoryData, kNoSuffix}}},
        sMessageCase{
            "IndefiniteWithoutNewLine", "MMEM:DATA 'f',#0abc", {{70, kNoCommand, kNoSuffix}}},
        sMessageCase{
            "IndefiniteNotLast", "MMEM:DATA 'f',#0abc;*CLS", {{70, kNoCommand, kNoSuffix}}}),
    nvtest::ByCaseName{});

// The caller keeps the cursor between calls and passes it back unchanged; the splitter itself
// steps over the separator on which it stopped.
TEST(SplitMessage, CursorStopsOnTheSeparator) {
  ProgramMessage message("*CLS ; *RST");
  uint32_t cursor = 0;
  int32_t index = -1;
  sScpiParameter records[kScpiParameterSlots];
  uint32_t count = 0;
  uint32_t values[kScpiMaxSuffixes] = {};
  // true marks the first unit of a message and empties the path; the calls for later units pass
  // false.
  ASSERT_EQ(scpi_split_message(message.Data(), message.Length(), cursor, true, index, records,
                               count, values),
            kScpiOk);
  // "*CLS" covers 0 to 3 and the blank is at 4, so 5 is the ";" itself and not the character after
  // it.
  EXPECT_EQ(cursor, 5u);
  ASSERT_EQ(scpi_split_message(message.Data(), message.Length(), cursor, false, index, records,
                               count, values),
            kScpiOk);
  EXPECT_EQ(index, kCmdRst);
  // 11 is the length of the message: the last unit leaves the cursor at the end.
  EXPECT_EQ(cursor, 11u);
  // Calling again at the end is allowed and reports an empty unit, which a loop over the units can
  // take as its end.
  EXPECT_EQ(scpi_split_message(message.Data(), message.Length(), cursor, false, index, records,
                               count, values),
            kScpiEmptyUnit);
}

TEST(SplitMessage, NewMessageEmptiesThePath) {
  // Without the new-message flag the second message would resolve MASK?
  // through the path the first one left.
  ASSERT_EQ(ProgramMessage("SYST:COMM:ETH:ADDR?").Split()[0].status, kScpiOk);
  // The path is state shared by all messages, not part of a ProgramMessage, so a new object alone
  // would not clear it.
  EXPECT_EQ(ProgramMessage("MASK?").Split()[0].status, kScpiSyntax);
}

TEST(SplitMessage, FailedUnitLeavesNoRecords) {
  // Four parameters are refused for their number, although the first ones are well formed taken
  // singly.
  const std::vector<sUnitResult> units = ProgramMessage("MEAS? 1 T,MIN,(@1!2),4").Split();
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].status, kScpiParameterCount);
  // Each slot must read as absent, so that a caller never takes a record of a refused unit for a
  // parameter.
  for (const sScpiParameter& record : units[0].records) EXPECT_EQ(record.kind, kRecordAbsent);
}

struct sKeywordCase {
  // In pattern syntax: the capitals form the short spelling and the whole word the long one.
  const char* keyword;
  const char* text;
  uint8_t status;
};

void PrintTo(const sKeywordCase& c, std::ostream* os) {
  *os << c.keyword << " given " << ::testing::PrintToString(std::string(c.text));
}

class KeywordMatch : public ::testing::TestWithParam<sKeywordCase> {};

TEST_P(KeywordMatch, WholeTextShortOrLong) {
  const sKeywordCase& c = GetParam();
  // Keyword matching ignores any compound path.
  ASSERT_EQ(ProgramMessage("SYST:COMM:ETH:ADDR?").Split()[0].status, kScpiOk);
  uint32_t value = 0;
  uint32_t count = 0;
  const std::string text = c.text;
  // kMatchKeyword compares the text with the keyword alone. With the path set above, a match in
  // header mode could be completed by SYST:COMM:ETH.
  EXPECT_EQ(scpi_match_pattern(c.keyword, static_cast<uint32_t>(std::string(c.keyword).size()),
                               reinterpret_cast<const uint8_t*>(text.data()),
                               static_cast<uint32_t>(text.size()), kMatchKeyword, value, count),
            c.status);
}

// The short form ends where the capitals end: GAUSs accepts GAUS, but KGAUss has the short form
// KGAU, so KGAUs is neither short nor long and gives 70. One character too many, as in MINIMUMS,
// fails as well.
INSTANTIATE_TEST_SUITE_P(
    Keywords, KeywordMatch,
    ::testing::Values(sKeywordCase{"MINimum", "MIN", 0}, sKeywordCase{"MINimum", "minimum", 0},
                      sKeywordCase{"MINimum", "MiNiMuM", 0}, sKeywordCase{"MINimum", "MINI", 70},
                      sKeywordCase{"MINimum", "MI", 70}, sKeywordCase{"MINimum", "MINIMUMS", 70},
                      sKeywordCase{"MINimum", "", 70}, sKeywordCase{"T", "t", 0},
                      sKeywordCase{"T", "TE", 70}, sKeywordCase{"GAUSs", "GAUS", 0},
                      sKeywordCase{"GAUSs", "GAUSS", 0}, sKeywordCase{"KGAUss", "KGAUs", 70}),
    nvtest::ByPrintout{});

TEST(MatchPattern, SecondSuffixRefused) {
  uint32_t value = 0;
  // The count is carried in and out, so nodes matched one after another share it. The text itself
  // would match AVERage# with suffix 2; the count alone causes the refusal.
  uint32_t count = 1;  // a suffix already counted
  const std::string text = "AVER2";
  EXPECT_EQ(scpi_match_pattern("AVERage#", 8, reinterpret_cast<const uint8_t*>(text.data()),
                               static_cast<uint32_t>(text.size()), kMatchKeyword, value, count),
            kScpiSecondSuffix);
}

struct sCountCase {
  // What follows the header, leading blank included.
  std::string section;
  uint32_t count;
};

void PrintTo(const sCountCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.section); }

class ParameterCount : public ::testing::TestWithParam<sCountCase> {};

TEST_P(ParameterCount, CountsTopLevelCommas) {
  const sCountCase& c = GetParam();
  // Starts at a value no case expects, so a count that is never written shows up.
  uint32_t count = 99;
  uint32_t start = 0;
  uint32_t length = 0;
  // "HDR" stands in for any header; its length is the offset 3 passed below as the place where the
  // parameters begin.
  const std::string unit = "HDR" + c.section;
  scpi_find_parameters(reinterpret_cast<const uint8_t*>(unit.data()),
                       static_cast<uint32_t>(unit.size()), 3, count, start, length);
  EXPECT_EQ(count, c.count) << c.section;
  EXPECT_EQ(start, 3u);
  // The section is returned whole, with its leading blanks; skipping them is left to whoever reads
  // the parameters.
  EXPECT_EQ(length, c.section.size());
}

// The count is the number of top-level commas plus one, or 0 for nothing but blanks, so " ,"
// counts two empty parameters. Commas in quotes, parentheses and blocks do not count: in "
// #13,,,,x" the block takes three commas and the fourth separates, giving 2. In " x,#0,,,\n" all
// after #0 is block data, so only the first comma counts. Byte 0x01 is a blank, while 0xA0 is not
// and makes one parameter.
INSTANTIATE_TEST_SUITE_P(
    Sections, ParameterCount,
    ::testing::Values(sCountCase{"", 0}, sCountCase{" \t\x01", 0}, sCountCase{" 1", 1},
                      sCountCase{" ,", 2}, sCountCase{" 1,2,3", 3}, sCountCase{" 'a,b',\"c,d\"", 2},
                      sCountCase{" \"it's\",x", 2}, sCountCase{" (@1!1,1!2),3", 2},
                      sCountCase{" #13,,,,x", 2}, sCountCase{" x,#0,,,\n", 2},
                      sCountCase{" \xa0"s, 1},
                      // ")" first takes the depth below zero: later commas do not count.
                      sCountCase{" ),1,2", 1}),
    nvtest::ByIndexAndPrintout{});

}  // namespace
}  // namespace NV3318::test
