// scpi_parameters_test.cpp - number lexer, unit suffixes, booleans, keywords
// with fallback, strings, blocks, channel lists and the record getters.
#include "Host/scpi_parameters.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "Host/scpi_command_table.h"
#include "ParamNames.h"
#include "ScpiTestSupport.h"

namespace NV3318::test {
namespace {

using namespace std::string_literals;

// The returned pointer borrows the string's buffer, so the string must outlive every use of it,
// including any record that refers into the text. Length travels separately through L, so a zero
// byte inside the text counts as data and no terminator is relied on.
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint32_t L(const std::string& s) { return static_cast<uint32_t>(s.size()); }

// ---- number lexer -------------------------------------------------------------

struct sNumberCase {
  std::string text;
  uint8_t status;
  bool negative = false;
  // Together with exponent this gives the value as mantissa times ten to the exponent, with the
  // sign kept apart in negative. Cases that expect an error leave these fields at their defaults,
  // because the test returns before comparing them.
  uint64_t mantissa = 0;
  int32_t exponent = 0;
  // Counts blanks on both sides of the number as well as its digits: "  7  x" gives 5, which is
  // two blanks, the digit and two more blanks, and stops at the x.
  uint32_t consumed = 0;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the same namespace
// as the struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const sNumberCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class NumberLexer : public ::testing::TestWithParam<sNumberCase> {};

TEST_P(NumberLexer, ValueExponentAndConsumed) {
  const sNumberCase& c = GetParam();
  sScpiParameter record;
  uint32_t consumed = 0;
  ASSERT_EQ(scpi_parse_number(U(c.text), L(c.text), record, consumed), c.status);
  // After an expected error nothing is asserted about the record or the consumed count, so callers
  // get no promise here about their contents on failure.
  if (c.status != kScpiOk) return;
  EXPECT_EQ(record.kind, kRecordNumber);
  EXPECT_EQ((record.numberFlags & kNumberNegative) != 0, c.negative);
  EXPECT_EQ(record.mantissa, c.mantissa);
  EXPECT_EQ(scpi_number_exponent(record), c.exponent);
  EXPECT_EQ(consumed, c.consumed);
}

// Trailing zeros move from the mantissa into the exponent, so different spellings give one result:
// "320e-1" becomes 32 with exponent 1, and the written -1 brings that to 0. A zero value keeps its
// fraction count instead, as "0.000" gives exponent -3. Blanks may stand on either side of the E,
// and 43 is accepted as an exponent in both directions.
INSTANTIATE_TEST_SUITE_P(
    Decimal, NumberLexer,
    ::testing::Values(
        sNumberCase{"32", 0, false, 32, 0, 2}, sNumberCase{"3.2E1", 0, false, 32, 0, 5},
        sNumberCase{"320e-1", 0, false, 32, 0, 6}, sNumberCase{"3.5", 0, false, 35, -1, 3},
        sNumberCase{"100", 0, false, 1, 2, 3}, sNumberCase{"1.50", 0, false, 15, -1, 4},
        sNumberCase{"-7", 0, true, 7, 0, 2}, sNumberCase{"+7", 0, false, 7, 0, 2},
        sNumberCase{".5", 0, false, 5, -1, 2}, sNumberCase{"5.", 0, false, 5, 0, 2},
        sNumberCase{"0.000", 0, false, 0, -3, 5}, sNumberCase{"  7  x", 0, false, 7, 0, 5},
        sNumberCase{"1 E 3", 0, false, 1, 3, 5}, sNumberCase{"1e+3", 0, false, 1, 3, 4},
        sNumberCase{"1 T", 0, false, 1, 0, 2}, sNumberCase{"2!3", 0, false, 2, 0, 1},
        sNumberCase{"1e43", 0, false, 1, 43, 4}, sNumberCase{"1e-43", 0, false, 1, -43, 5}),
    nvtest::ByIndexAndPrintout{});

// The range check applies to the normalised exponent: "1000e41" is 1 with exponent 3 + 41 = 44 and
// fails just like "1e44". Too small a value is not an error but becomes zero, keeping its sign. In
// the 24-digit case the first 20 digits fit, four dropped digits give exponent 4, and stripping
// the final zero of the mantissa makes it 5. An exponent field outside the signed 32-bit range is
// refused even when negative.
INSTANTIATE_TEST_SUITE_P(
    Limits, NumberLexer,
    ::testing::Values(
        sNumberCase{"18446744073709551615", 0, false, 18446744073709551615u, 0, 20},
        // Integer digits beyond 64 bits are dropped, each raising the exponent.
        sNumberCase{"18446744073709551616", 0, false, 1844674407370955161u, 1, 20},
        sNumberCase{"123456789012345678901234", 0, false, 1234567890123456789u, 5, 24},
        // Fraction digits beyond 64 bits are lost.
        sNumberCase{"0.12345678901234567890123", 0, false, 1234567890123456789u, -19, 25},
        sNumberCase{"1e44", 20}, sNumberCase{"1e50", 20}, sNumberCase{"1000e41", 20},
        sNumberCase{"1e-44", 0, false, 0, 0, 5}, sNumberCase{"-1e-50", 0, true, 0, 0, 6},
        sNumberCase{"1e2147483647", 20}, sNumberCase{"1e-2147483648", 0, false, 0, 0, 13},
        sNumberCase{"1e2147483648", 20}, sNumberCase{"1e-2147483649", 20},
        sNumberCase{"1e99999999999999999999", 20}),
    nvtest::ByPrintout{});

// A sign must be followed directly by its digits, both before the mantissa and after the E,
// although blanks around the E itself are allowed. Once an E follows the number it is read as the
// start of an exponent, so "1 EXT" is a malformed number and not a number with an unknown suffix.
INSTANTIATE_TEST_SUITE_P(Malformed, NumberLexer,
                         ::testing::Values(sNumberCase{"", 40}, sNumberCase{".", 40},
                                           sNumberCase{"+", 40}, sNumberCase{"-.", 40},
                                           sNumberCase{"- 5", 40}, sNumberCase{"1E", 40},
                                           sNumberCase{"1E+", 40}, sNumberCase{"1E- 3", 40},
                                           sNumberCase{"1 EXT", 40}, sNumberCase{"x1", 40},
                                           // 0xA0 is no blank, whatever char's sign.
                                           sNumberCase{"\xa0"s
                                                       "5",
                                                       40}),
                         nvtest::ByIndexAndPrintout{});

// Parameterised cases register under their prefix, as in Decimal/NumberLexer, so this plain test
// can share the suite name without clashing with the fixture.
TEST(NumberLexer, LongInputsStayDefined) {
  // A million integer digits overflow the exponent; a million leading
  // fraction zeros flush to zero. Neither may overflow the arithmetic.
  const std::string digits(1000000, '9');
  // The first 19 nines fit in 64 bits; the other 999981 digits each add one to the exponent, which
  // ends far above the limit of 43.
  sScpiParameter record;
  uint32_t consumed = 0;
  EXPECT_EQ(scpi_parse_number(U(digits), L(digits), record, consumed), kScpiNumericOverflow);
  // The value is ten to the power -1000001, well under the smallest exponent kept, so success with
  // a zero mantissa and a zero exponent is expected.
  const std::string tiny = "0." + std::string(1000000, '0') + "1";
  ASSERT_EQ(scpi_parse_number(U(tiny), L(tiny), record, consumed), kScpiOk);
  EXPECT_EQ(record.mantissa, 0u);
  EXPECT_EQ(scpi_number_exponent(record), 0);
}

// ---- numbers with unit suffixes -------------------------------------------------

constexpr uint32_t kField[] = {6, 4, 3, 2, 8};
// The same list as kField without the 4. That one entry decides whether "5 PPM" is accepted as
// quantity 4 or refused with status 30.
constexpr uint32_t kFieldNoPpm[] = {6, 3, 2, 8};
// The first member is the quantity given to a number without a suffix: a bare "2" becomes 6 under
// kFieldTesla and 0 under kFieldAny. The second lists the quantities whose suffixes are accepted.
// With quantity 0 and no list, as here, a suffix such as DB is refused.
constexpr sScpiNumericRecord kPlain{0, nullptr, 0};
constexpr sScpiNumericRecord kVolt{7, nullptr, 0};
constexpr sScpiNumericRecord kSecond{5, nullptr, 0};
constexpr sScpiNumericRecord kHertz{2, nullptr, 0};
constexpr sScpiNumericRecord kFieldAny{0, kField, 0};
constexpr sScpiNumericRecord kFieldTesla{6, kField, 0};
constexpr sScpiNumericRecord kFieldWithoutPpm{0, kFieldNoPpm, 0};

struct sUnitCase {
  const char* text;
  // Points at one of the constants above. They have static storage, so the pointer stays valid
  // from the registration of the cases until they run.
  const sScpiNumericRecord* numeric;
  uint8_t status;
  uint64_t mantissa = 0;
  int32_t exponent = 0;
  // A suffix overrides the default of the descriptor: "2 KHZP" under kFieldTesla yields 3, while a
  // bare "2" yields 6.
  uint32_t quantity = 0;
};

void PrintTo(const sUnitCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class NumberWithUnit : public ::testing::TestWithParam<sUnitCase> {};

TEST_P(NumberWithUnit, ScaledAndKinded) {
  const sUnitCase& c = GetParam();
  const std::string text = c.text;
  sScpiParameter record;
  ASSERT_EQ(scpi_parse_numeric_with_unit(U(text), L(text), *c.numeric, record), c.status);
  if (c.status != kScpiOk) return;
  EXPECT_EQ(record.mantissa, c.mantissa);
  EXPECT_EQ(scpi_number_exponent(record), c.exponent);
  EXPECT_EQ(record.quantity, c.quantity);
}

// The multiplier of a suffix is added to the normalised exponent: "500 MV" is 5 with exponent 2,
// and milli brings it to -1; "1 UGAUSS" is -4 for gauss and -6 for micro, so -10. The range limit
// is applied again after scaling, so "1e41 KHZ" reaches 44 and fails, while "1e-41 MS" reaches -44
// and becomes zero but keeps quantity 5.
INSTANTIATE_TEST_SUITE_P(
    Suffixes, NumberWithUnit,
    ::testing::Values(
        sUnitCase{"0.5", &kVolt, 0, 5, -1, 7}, sUnitCase{"500 MV", &kVolt, 0, 5, -1, 7},
        sUnitCase{"1v", &kVolt, 0, 1, 0, 7}, sUnitCase{"1 T", &kVolt, 30},
        sUnitCase{"1 XYZ", &kVolt, 30}, sUnitCase{"1 DB", &kPlain, 30},
        sUnitCase{"1 K HZ", &kHertz, 0, 1, 3, 2}, sUnitCase{"3 mahz", &kHertz, 0, 3, 6, 2},
        sUnitCase{"3 MHZ", &kHertz, 30},  // "M" is milli: MHZ names no suffix
        sUnitCase{"20 NS", &kSecond, 0, 2, -8, 5}, sUnitCase{"1 MS", &kSecond, 0, 1, -3, 5},
        sUnitCase{"1 GAUSS", &kFieldTesla, 0, 1, -4, 6},
        sUnitCase{"1 GAUS", &kFieldTesla, 30},  // a suffix is spelt in full
        sUnitCase{"1 UGAUSS", &kFieldTesla, 0, 1, -10, 6},
        sUnitCase{"2 KHZP", &kFieldTesla, 0, 2, 3, 3}, sUnitCase{"2", &kFieldTesla, 0, 2, 0, 6},
        sUnitCase{"2", &kFieldAny, 0, 2, 0, 0}, sUnitCase{"5 PPM", &kFieldAny, 0, 5, 0, 4},
        sUnitCase{"5 PPM", &kFieldWithoutPpm, 30}, sUnitCase{"5 V", &kFieldAny, 30},
        sUnitCase{"1e41 KHZ", &kHertz, 20}, sUnitCase{"1e40 KHZ", &kHertz, 0, 1, 43, 2},
        sUnitCase{"1e-40 MS", &kSecond, 0, 1, -43, 5}, sUnitCase{"1e-41 MS", &kSecond, 0, 0, 0, 5},
        sUnitCase{"1\xc2\xb5s", &kSecond, 30}),
    nvtest::ByIndexAndPrintout{});

// ---- booleans -----------------------------------------------------------------

struct sBooleanCase {
  std::string text;
  // Tells the parser what an empty parameter means. With no flags empty text is an error;
  // kBooleanHasDefault alone makes it 0, and adding kBooleanDefaultOn makes it 1.
  uint16_t flags;
  uint8_t status;
  uint8_t value = 0;
};

void PrintTo(const sBooleanCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class BooleanParse : public ::testing::TestWithParam<sBooleanCase> {};

TEST_P(BooleanParse, OnOffOrRoundedNumber) {
  const sBooleanCase& c = GetParam();
  sScpiParameter record;
  ASSERT_EQ(scpi_parse_boolean(U(c.text), L(c.text), c.flags, record), c.status);
  if (c.status != kScpiOk) return;
  EXPECT_EQ(record.kind, kRecordBoolean);
  EXPECT_EQ(record.boolean, c.value);
}

// Numbers are rounded to the nearest integer with halves going away from zero, and a nonzero
// result means on: "-0.5" rounds to -1 and gives 1, while "0.4999999999" gives 0. The lexer's
// overflow status does not come through, so "1e50" reports 40 here and not 20. A unit suffix is
// refused too.
INSTANTIATE_TEST_SUITE_P(
    Values, BooleanParse,
    ::testing::Values(
        sBooleanCase{"ON", 0, 0, 1}, sBooleanCase{"on", 0, 0, 1}, sBooleanCase{"Off", 0, 0, 0},
        sBooleanCase{"1", 0, 0, 1}, sBooleanCase{"0", 0, 0, 0}, sBooleanCase{"0.7", 0, 0, 1},
        sBooleanCase{"0.2", 0, 0, 0}, sBooleanCase{"0.5", 0, 0, 1}, sBooleanCase{"-0.5", 0, 0, 1},
        sBooleanCase{"0.4999999999", 0, 0, 0}, sBooleanCase{"5e-20", 0, 0, 0},
        sBooleanCase{"12345678901234567890e-19", 0, 0, 1}, sBooleanCase{"-3", 0, 0, 1},
        sBooleanCase{"ONN", 0, 40}, sBooleanCase{"OF", 0, 40}, sBooleanCase{"TRUE", 0, 40},
        sBooleanCase{"1 V", 0, 40}, sBooleanCase{"1e50", 0, 40}, sBooleanCase{"", 0, 40},
        sBooleanCase{"", kBooleanHasDefault | kBooleanDefaultOn, 0, 1},
        sBooleanCase{"", kBooleanHasDefault, 0, 0}),
    nvtest::ByIndexAndPrintout{});

// ---- whole parameter sections by command -------------------------------------------

struct sSectionCase {
  const char* name;
  // A whole program message with its header, held as std::string because block cases carry zero
  // bytes that a plain C string would cut off.
  std::string message;
  uint8_t status;
  std::vector<sScpiParameter> expected;  // compared by kind and the kind's fields
};

void PrintTo(const sSectionCase& c, std::ostream* os) { *os << c.name; }

// Builds an expected number record in the layout the parser uses, with the exponent split into a
// magnitude and a sign flag: -1 is stored as 1 plus kExponentNegative.
sScpiParameter Number(uint64_t mantissa, int32_t exponent, uint32_t quantity,
                      bool negative = false) {
  sScpiParameter r;
  r.kind = kRecordNumber;
  r.mantissa = mantissa;
  // The magnitude is narrowed to 8 bits, so an exponent beyond 255 either way would wrap silently.
  // The cases here stay within 43.
  r.exponentMagnitude = static_cast<uint8_t>(exponent < 0 ? -exponent : exponent);
  r.numberFlags = (negative ? kNumberNegative : 0) | (exponent < 0 ? kExponentNegative : 0);
  r.quantity = quantity;
  return r;
}
// The index is the keyword's position in the parameter's own list, so the same number means
// different words for different commands: 0 is MIN for CONF:LEV but DEF for OUTP.
sScpiParameter Keyword(uint8_t index) {
  sScpiParameter r;
  r.kind = kRecordKeyword;
  r.keywordIndex = index;
  return r;
}
sScpiParameter Boolean(uint8_t value) {
  sScpiParameter r;
  r.kind = kRecordBoolean;
  r.boolean = value;
  return r;
}
// A string, text, channel-list or block record over the given bytes.
sScpiParameter TextLike(uint32_t kind, const char* bytes, uint32_t length, uint8_t quote = 0) {
  sScpiParameter r;
  r.kind = kind;
  // The record does not own its bytes. The cases pass string literals, whose static storage lasts
  // until the test runs; a temporary string would leave a dangling pointer here.
  r.text = reinterpret_cast<const uint8_t*>(bytes);
  r.length = length;
  r.quote = quote;
  return r;
}
// A default-constructed record stands for a parameter that was not given, and its kind is what an
// unused slot must show.
sScpiParameter Absent() { return sScpiParameter{}; }

class ParameterSection : public ::testing::TestWithParam<sSectionCase> {};

TEST_P(ParameterSection, RecordsByDescriptor) {
  const sSectionCase& c = GetParam();
  const ProgramMessage message(c.message);  // the records refer into it
  const std::vector<sUnitResult> units = message.Split();
  // Has to be an assertion that stops the test, because the lines below index units[0].
  ASSERT_EQ(units.size(), 1u);
  ASSERT_EQ(units[0].status, c.status);
  // The loop runs for error cases as well. Their expected list is empty, so a section that fails
  // must leave every slot absent, even where an earlier parameter could have been parsed.
  for (size_t i = 0; i < kScpiParameterSlots; ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    // Slots beyond the expected list are compared with an absent record, so a surplus record
    // produced by the parser also fails the test.
    const sScpiParameter want = i < c.expected.size() ? c.expected[i] : Absent();
    const sScpiParameter& got = units[0].records[i];
    ASSERT_EQ(got.kind, want.kind);
    switch (want.kind) {
      case kRecordNumber:
        EXPECT_EQ(got.mantissa, want.mantissa);
        EXPECT_EQ(scpi_number_exponent(got), scpi_number_exponent(want));
        // Masked to the sign of the number, since the flags also hold the exponent's sign, which
        // the exponent comparison above already covers.
        EXPECT_EQ(got.numberFlags & kNumberNegative, want.numberFlags & kNumberNegative);
        EXPECT_EQ(got.quantity, want.quantity);
        break;
      case kRecordKeyword:
        EXPECT_EQ(got.keywordIndex, want.keywordIndex);
        break;
      case kRecordBoolean:
        EXPECT_EQ(got.boolean, want.boolean);
        break;
      case kRecordString:
      case kRecordText:
      case kRecordChannelList:
      case kRecordBlock:
        // The parsed record points into the message and the expected one into a literal, so
        // contents are compared and not addresses.
        EXPECT_EQ(Bytes(got), Bytes(want));
        EXPECT_EQ(got.quote, want.quote);
        break;
      default:
        break;
    }
  }
}

// Keywords are tried in their short or long form, in either case, before the fallback to a number
// or boolean. The fallback belongs to the command form: "CONF:LEV 0.5" is a number, while the
// query "CONF:LEV? 5" fails with 40. GAUS is valid as a keyword of UNIT although it is refused as
// a suffix after a number.
INSTANTIATE_TEST_SUITE_P(
    Keywords, ParameterSection,
    ::testing::Values(sSectionCase{"ShortKeyword", "CONF:LEV MIN", 0, {Keyword(0)}},
                      sSectionCase{"LongKeyword", "CONF:LEV maximum", 0, {Keyword(1)}},
                      sSectionCase{"FallbackNumber", "CONF:LEV 0.5", 0, {Number(5, -1, 7)}},
                      sSectionCase{"FallbackWithSuffix", "CONF:LEV 500 MV", 0, {Number(5, -1, 7)}},
                      sSectionCase{"FallbackWrongUnit", "CONF:LEV 1 T", 30, {}},
                      sSectionCase{"FallbackNotNumber", "CONF:LEV FOO", 40, {}},
                      sSectionCase{"QueryWithoutArgument", "CONF:LEV?", 0, {}},
                      sSectionCase{"QueryKeyword", "CONF:LEV? MAX", 0, {Keyword(1)}},
                      sSectionCase{"QueryNoFallback", "CONF:LEV? 5", 40, {}},
                      sSectionCase{"BooleanFallback", "OUTP on", 0, {Boolean(1)}},
                      sSectionCase{"BooleanFallbackNumber", "OUTP 0.2", 0, {Boolean(0)}},
                      sSectionCase{"DefaultKeyword", "OUTP DEF", 0, {Keyword(0)}},
                      sSectionCase{"NeitherKeywordNorBoolean", "OUTP MAYBE", 40, {}},
                      sSectionCase{"ShortUnitKeyword", "UNIT GAUS", 0, {Keyword(4)}},
                      sSectionCase{"LongUnitKeyword", "UNIT kgauss", 0, {Keyword(5)}},
                      sSectionCase{"PartialUnitKeyword", "UNIT GAU", 40, {}},
                      sSectionCase{"InfinityKeyword", "OUTP:WIDT INF", 0, {Keyword(2)}},
                      sSectionCase{"FieldInTesla", "TRIG:SEQ2:LEV 1 GAUSS", 0, {Number(1, -4, 6)}},
                      sSectionCase{"FieldBareInTesla", "TRIG:SEQ2:LEV 2", 0, {Number(2, 0, 6)}},
                      sSectionCase{"ProtonFrequency", "TRIG:SEQ2:LEV 2 KHZP", 0, {Number(2, 3, 3)}},
                      sSectionCase{
                          "ThirdKeywordParameter",
                          "MMEM:STOR 1,'f',MEAS",
                          0,
                          {Number(1, 0, 0), TextLike(kRecordString, "f", 1, '\''), Keyword(2)}}),
    nvtest::ByCaseName{});

// An omitted optional parameter still takes up its slot, so ",," leaves slots 0 and 1 absent and
// puts the channel list in slot 2. A text parameter keeps its quotes as ordinary characters, which
// is why 'x''y' has length 6 and no quote recorded.
INSTANTIATE_TEST_SUITE_P(
    Positions, ParameterSection,
    ::testing::Values(sSectionCase{"OptionalLeftEmpty",
                                   "MEAS? ,,(@1!1)",
                                   0,
                                   {Absent(), Absent(), TextLike(kRecordChannelList, "1!1", 3)}},
                      sSectionCase{
                          "AllGiven",
                          "MEAS? 1 T, MIN ,(@1!1)",
                          0,
                          {Number(1, 0, 6), Keyword(0), TextLike(kRecordChannelList, "1!1", 3)}},
                      // Parameters are positional: a channel list cannot stand first.
                      sSectionCase{"WrongPosition", "MEAS? (@1!1)", 40, {}},
                      sSectionCase{"RequiredEmpty", "MMEM:LOAD ,'f'", 40, {}},
                      sSectionCase{"TrailingBlanksRemoved",
                                   "SYST:COMM:ETH:DOM  lab.example \t",
                                   0,
                                   {TextLike(kRecordText, "lab.example", 11)}},
                      sSectionCase{"TextTakenAsWritten",
                                   "SYST:COMM:ETH:DOM 'x''y'",
                                   0,
                                   {TextLike(kRecordText, "'x''y'", 6)}},
                      sSectionCase{"StrayCloseParenthesis", "ROUT:CLOS (@1!1))", 65, {}},
                      sSectionCase{"UnclosedParenthesis", "ROUT:CLOS (@1!1", 65, {}}),
    nvtest::ByCaseName{});

// The record spans the bytes between the outer quotes exactly as sent. Doubled quotes are not
// collapsed, so 'a''b' has length 4, and the quote field tells the reader which character was
// doubled. A missing closing quote gives 60, while stray text after it gives 40.
INSTANTIATE_TEST_SUITE_P(
    Strings, ParameterSection,
    ::testing::Values(
        sSectionCase{
            "DoubledQuote", "MMEM:DEL 'a''b'", 0, {TextLike(kRecordString, "a''b", 4, '\'')}},
        sSectionCase{
            "OtherQuoteInside", "MMEM:DEL \"a'b\"", 0, {TextLike(kRecordString, "a'b", 3, '"')}},
        sSectionCase{"Empty", "MMEM:DEL ''", 0, {TextLike(kRecordString, "", 0, '\'')}},
        sSectionCase{"HighBytes",
                     "MMEM:DEL '\xe9t\xe9'"s,
                     0,
                     {TextLike(kRecordString, "\xe9t\xe9", 3, '\'')}},
        sSectionCase{"TextAfterClosingQuote", "MMEM:DEL 'ab'c", 40, {}},
        sSectionCase{"NotQuoted", "MMEM:DEL abc", 40, {}},
        sSectionCase{"Unterminated", "MMEM:DEL 'ab", 60, {}}),
    nvtest::ByCaseName{});

// In a definite block the digit after # says how many length digits follow: "#15" is one digit,
// giving five bytes, here h, a zero byte, l, a new line and x. The s suffix keeps literals with
// zero bytes whole, and the expected lengths are written out for the same reason. In an indefinite
// block commas and blanks are data, and just the last new line is removed.
INSTANTIATE_TEST_SUITE_P(
    Blocks, ParameterSection,
    ::testing::Values(
        // The new line every client sends after a block is not data.
        sSectionCase{"DefiniteThenNewLine",
                     "ROUT:LOWL? #15h\0l\nx\n"s,
                     0,
                     {TextLike(kRecordBlock, "h\0l\nx", 5)}},
        sSectionCase{
            "DefiniteThenBlanks", "ROUT:LOWL? #13abc \r\n", 0, {TextLike(kRecordBlock, "abc", 3)}},
        sSectionCase{"EmptyDefinite", "ROUT:LOWL? #10", 0, {TextLike(kRecordBlock, "", 0)}},
        // The NL that ends an indefinite block terminates the message.
        sSectionCase{"Indefinite", "ROUT:LOWL? #0a,b \n", 0, {TextLike(kRecordBlock, "a,b ", 4)}},
        sSectionCase{"IndefiniteKeepsInnerNewLine",
                     "ROUT:LOWL? #0a\n\n",
                     0,
                     {TextLike(kRecordBlock, "a\n", 2)}},
        // Bytes after the declared length are not part of any block.
        sSectionCase{"DefiniteThenJunk", "ROUT:LOWL? #13abcxyz\n", 40, {}},
        sSectionCase{
            "AfterString",
            "MMEM:DATA 'f', #14\x80\x81\x82\x83"s,
            0,
            {TextLike(kRecordString, "f", 1, '\''), TextLike(kRecordBlock, "\x80\x81\x82\x83", 4)}},
        sSectionCase{"NotABlock", "ROUT:LOWL? abc", 40, {}},
        sSectionCase{"BlockWhereNumberExpected", "*ESE #11x", 40, {}}),
    nvtest::ByCaseName{});

// The recorded text leaves out the "(@" and the closing parenthesis but keeps inner blanks, hence
// length 13 in BlanksInside; a blank between the parenthesis and the @ is refused. Status 17
// covers the shape of an entry, meaning more than six numbers or range ends of unequal length.
// Status 16 covers a value such as 0, 256 or a fraction, and 40 covers broken syntax, including a
// number the lexer cannot represent.
INSTANTIATE_TEST_SUITE_P(
    ChannelLists, ParameterSection,
    ::testing::Values(
        sSectionCase{
            "Range", "ROUT:CLOS (@1!2:1!4)", 0, {TextLike(kRecordChannelList, "1!2:1!4", 7)}},
        sSectionCase{"Blanks", "ROUT:CLOS ( @ 1 ! 2 )", 40, {}},
        sSectionCase{"BlanksInside",
                     "ROUT:CLOS (@ 1 ! 2 , 1!3 )",
                     0,
                     {TextLike(kRecordChannelList, " 1 ! 2 , 1!3 ", 13)}},
        // First-number rule is the collection's: the list itself parses.
        sSectionCase{
            "FirstNumberNotOne", "ROUT:CLOS (@2!1)", 0, {TextLike(kRecordChannelList, "2!1", 3)}},
        sSectionCase{"SixNumbers",
                     "ROUT:CLOS (@1!2!3!4!5!6)",
                     0,
                     {TextLike(kRecordChannelList, "1!2!3!4!5!6", 11)}},
        sSectionCase{"SevenNumbers", "ROUT:CLOS (@1!2!3!4!5!6!7)", 17, {}},
        sSectionCase{"RangeEndsDiffer", "ROUT:CLOS (@1!2:1!2!3)", 17, {}},
        sSectionCase{"ValueTooLarge", "ROUT:CLOS (@1!256)", 16, {}},
        sSectionCase{"ValueZero", "ROUT:CLOS (@1!0)", 16, {}},
        sSectionCase{"Fraction", "ROUT:CLOS (@1!1.5)", 16, {}},
        sSectionCase{"Negative", "ROUT:CLOS (@1!-1)", 16, {}},
        sSectionCase{"Huge", "ROUT:CLOS (@1!99999999999)", 16, {}},
        // A value error does not stop the scan: a later dimension error wins.
        sSectionCase{"LastErrorReported", "ROUT:CLOS (@1!256,1!2!3!4!5!6!7)", 17, {}},
        sSectionCase{"SeparatorBeforeClose", "ROUT:CLOS (@1!2,)", 40, {}},
        sSectionCase{"BangBeforeClose", "ROUT:CLOS (@1!)", 40, {}},
        sSectionCase{"Empty", "ROUT:CLOS (@)", 40, {}},
        sSectionCase{"EmptyEntry", "ROUT:CLOS (@1,,2)", 40, {}},
        sSectionCase{"SecondColon", "ROUT:CLOS (@1:1:1)", 40, {}},
        sSectionCase{"OtherCharacter", "ROUT:CLOS (@1?2)", 40, {}},
        sSectionCase{"ExponentOverflow", "ROUT:CLOS (@1!1e50)", 40, {}},
        sSectionCase{"NoAt", "ROUT:CLOS (1!2)", 40, {}}),
    nvtest::ByCaseName{});

TEST(ChannelExtraction, EntriesEndsAndCapacity) {
  // Must stay alive to the end of the test, since the record refers to these bytes and each
  // extraction reads the list through it.
  const std::string text = "(@1!2:1!4,1!7)";
  sScpiParameter record;
  ASSERT_EQ(scpi_parse_channel_list(U(text), L(text),
                                    *SCPIParameterDescriptors[kCmdRouteClose][0].channels, record),
            kScpiOk);

  sScpiParameter first[3];
  sScpiParameter second[3];
  // Works in both directions: on entry the capacity of the two arrays, on return how many numbers
  // the entry has. The first call turns 3 into 2, so it is set again before each further call.
  uint32_t count = 3;
  bool isRange = false;
  ASSERT_EQ(scpi_extract_channels(record, 0, count, isRange, first, second), kScpiOk);
  EXPECT_TRUE(isRange);
  EXPECT_EQ(count, 2u);
  // For a range, first receives the start and second the end. Entry 0 is 1!2:1!4, so the second
  // number of the end is 4.
  EXPECT_EQ(second[1].mantissa, 4u);
  count = 3;
  ASSERT_EQ(scpi_extract_channels(record, 1, count, isRange, first, second), kScpiOk);
  EXPECT_FALSE(isRange);
  EXPECT_EQ(first[1].mantissa, 7u);
  count = 3;
  // The list has two entries, numbered from 0, so index 2 is one past the end and gets its own
  // status, which lets a caller loop until it appears.
  EXPECT_EQ(scpi_extract_channels(record, 2, count, isRange, first, second), kScpiChannelEnd);
  // Room for one number is too little for 1!2, which must be reported and not cut short.
  count = 1;
  EXPECT_EQ(scpi_extract_channels(record, 0, count, isRange, first, second), kScpiChannelCapacity);
}

// ---- getters ------------------------------------------------------------------

struct sIntegerCase {
  uint64_t mantissa;
  int32_t exponent;
  bool negative;
  uint8_t status;
  int32_t value = 0;
};

void PrintTo(const sIntegerCase& c, std::ostream* os) {
  *os << (c.negative ? "-" : "") << c.mantissa << "e" << c.exponent;
}

class IntegerScaled : public ::testing::TestWithParam<sIntegerCase> {};

TEST_P(IntegerScaled, ThirtyTwoBitSteps) {
  const sIntegerCase& c = GetParam();
  // Preset to a value no case expects, so a getter that reports success without writing its result
  // is caught, even where the expected value is 0.
  int32_t value = 12345;
  ASSERT_EQ(scpi_get_integer_scaled(Number(c.mantissa, c.exponent, 0, c.negative), value),
            c.status);
  if (c.status == kScpiOk) {
    EXPECT_EQ(value, c.value);
  }
}

// Fractions are cut toward zero, so 3.9 negated gives -3. The magnitude must fit 2147483647
// whatever the sign, which puts -2147483648 out of range. The case 429496729 with exponent 1 is
// 4294967290, below the unsigned limit but above the signed one. 12345678901 with exponent -5
// would come to about 123456, yet it is refused because the mantissa is checked before scaling.
INSTANTIATE_TEST_SUITE_P(
    Values, IntegerScaled,
    ::testing::Values(sIntegerCase{32, 0, false, 0, 32}, sIntegerCase{1, 3, true, 0, -1000},
                      sIntegerCase{35, -1, false, 0, 3}, sIntegerCase{39, -1, true, 0, -3},
                      sIntegerCase{2147483647, 0, false, 0, 2147483647},
                      sIntegerCase{2147483647, 0, true, 0, -2147483647},
                      sIntegerCase{2147483648u, 0, true, 20}, sIntegerCase{5, 9, false, 20},
                      // fits 32 bits unsigned, not signed
                      sIntegerCase{429496729, 1, false, 20},
                      // the mantissa itself beyond 32 bits, whatever the exponent
                      sIntegerCase{12345678901u, -5, false, 20}, sIntegerCase{1, 43, false, 20},
                      sIntegerCase{1, -43, false, 0, 0}),
    nvtest::ByPrintout{});

TEST(Getters, KindsThatDoNotFitGiveDataTypeError) {
  // A number and a boolean record are enough to give each getter below a kind it must refuse.
  const sScpiParameter number = Number(5, -1, 7);
  const sScpiParameter boolean = Boolean(1);
  bool a = false;
  bool b = false;
  uint32_t q = 0;
  uint8_t byte = 0;
  int32_t i = 0;
  double d = 0.0;
  const uint8_t* text = nullptr;
  const uint8_t* end = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(scpi_get_number_info(boolean, a, b), kScpiDataType);
  EXPECT_EQ(scpi_get_unit_kind(boolean, q), kScpiDataType);
  EXPECT_EQ(scpi_get_char(number, byte), kScpiDataType);
  EXPECT_EQ(scpi_get_bool(number, byte), kScpiDataType);
  EXPECT_EQ(scpi_get_integer_scaled(boolean, i), kScpiDataType);
  EXPECT_EQ(scpi_get_double(boolean, d), kScpiDataType);
  EXPECT_EQ(scpi_get_string(number, text, length, byte), kScpiDataType);
  EXPECT_EQ(scpi_get_block(number, text, end), kScpiDataType);

  // The record for -0.5 is 5 with exponent -1 and a minus sign, so it carries both sign flags, and
  // both outputs are expected to be true.
  ASSERT_EQ(scpi_get_number_info(Number(5, -1, 7, true), a, b), kScpiOk);
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  ASSERT_EQ(scpi_get_double(Number(5, -1, 7, true), d), kScpiOk);
  EXPECT_DOUBLE_EQ(d, -0.5);
  // The largest 64-bit mantissa has more digits than a double can hold, so the result is rounded.
  // EXPECT_DOUBLE_EQ allows for this by accepting a difference of up to four units in the last
  // place.
  ASSERT_EQ(scpi_get_double(Number(18446744073709551615u, 2, 0), d), kScpiOk);
  EXPECT_DOUBLE_EQ(d, 1.8446744073709552e21);
}

}  // namespace
}  // namespace NV3318::test
