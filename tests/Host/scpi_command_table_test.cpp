// scpi_command_table_test.cpp - invariants of the command tables, each rule
// derived again here from the pattern syntax: query patterns, every spelling
// of every pattern resolving to its own index and to no other, the parameter
// descriptors against the parameter-bound command list, the unit suffixes.
#include "Host/scpi_command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Host/scpi_parameters.h"
#include "ScpiSpellings.h"
#include "ScpiTestSupport.h"

namespace NV3318::test {
namespace {

// ---- the pattern table ----------------------------------------------------------

TEST(CommandPatterns, ExactlyTheCommandSetThenTheEndMark) {
  // The entry one past the last command index is the empty string, so the table holds
  // kScpiCommandCount + 1 entries and can be walked without knowing its size.
  EXPECT_EQ(scpi_count_patterns(), kScpiCommandCount);
  EXPECT_STREQ(SCPICommandPatterns[kScpiCommandCount], "");
  // insert() returns second == false for a text already held. Two equal patterns would give one
  // header two command indexes.
  std::set<std::string> distinct;
  for (const std::string& p : Patterns()) {
    EXPECT_FALSE(p.empty());
    EXPECT_LT(p.size(), 64u) << p;  // the engine keeps a path of at most 63 characters
    EXPECT_TRUE(distinct.insert(p).second) << "twice: " << p;
  }
}

TEST(CommandPatterns, QueryExactlyWhenEndingWithQuestionMark) {
  for (const std::string& p : Patterns()) {
    const size_t mark = p.find('?');
    // find() returns the first '?', so finding it at the last position also proves there is no
    // second one: in "SYSTem:ERRor[:NEXT]?" mark is 19 and the size is 20.
    EXPECT_TRUE(mark == std::string::npos || mark == p.size() - 1) << p;
    // With at most one '#', a header carries at most one numeric suffix, so one value and one
    // count describe it completely.
    EXPECT_LE(std::count(p.begin(), p.end(), '#'), 1) << p;
    // A pattern holding '*' must begin with it, which keeps common commands apart from the
    // patterns built of nodes.
    EXPECT_EQ(p.find('*') == std::string::npos || p[0] == '*', true) << p;
  }
}

// Every spelling is tried against the whole table, not just until the first hit, so an overlap
// shows up whichever of the two patterns comes first.
TEST(CommandPatterns, EverySpellingResolvesToItsOwnIndexOnly) {
  const std::vector<std::string> patterns = Patterns();
  size_t checked = 0;
  for (int i = 0; i < kScpiCommandCount; ++i) {
    for (const sSpelling& s : Spellings(patterns[i])) {
      // Header matching depends on the current path. Emptying it here has each spelling judged as
      // the start of a message.
      scpi_reset_path();
      std::vector<int> matches;
      for (int j = 0; j < kScpiCommandCount; ++j) {
        // Both start at zero for each pattern because count is also an input: scpi_match_pattern
        // refuses a suffix when one is already counted.
        uint32_t value = 0;
        uint32_t count = 0;
        if (scpi_match_pattern(patterns[j].c_str(), static_cast<uint32_t>(patterns[j].size()),
                               reinterpret_cast<const uint8_t*>(s.text.data()),
                               static_cast<uint32_t>(s.text.size()), kMatchHeader, value,
                               count) == kScpiOk) {
          matches.push_back(j);
          if (j == i) {
            EXPECT_EQ(count, s.suffixCount) << s.text;
            if (s.suffixCount > 0) {
              EXPECT_EQ(value, s.suffix) << s.text;
            }
          }
        }
      }
      // Exactly its own pattern: no other pattern shadows it or is shadowed.
      EXPECT_EQ(matches, std::vector<int>{i}) << s.text << " (pattern " << patterns[i] << ")";
      ++checked;
    }
  }
  // The loops would pass without checking anything if Spellings() returned nothing. More than 492
  // spellings must have been tried.
  EXPECT_GT(checked, 246u * 2);
}

// Unlike the match test above, this one runs the whole splitter, so kScpiOk also means that the
// sample arguments fit the command's descriptors in number and type.
TEST(CommandPatterns, SpellingsWithArgumentsParseAsTheirCommand) {
  const std::vector<std::string> patterns = Patterns();
  for (int i = 0; i < kScpiCommandCount; ++i) {
    const std::string arguments = SampleArguments(i);
    for (const sSpelling& s : Spellings(patterns[i])) {
      const std::string message = arguments.empty() ? s.text : s.text + " " + arguments;
      const std::vector<sUnitResult> units = ProgramMessage(message).Split();
      // Fatal, because units[0] is read next.
      ASSERT_EQ(units.size(), 1u) << message;
      EXPECT_EQ(units[0].status, kScpiOk) << message;
      EXPECT_EQ(units[0].index, i) << message;
    }
  }
}

// ---- descriptors against the parameter-bound commands -----------------------

struct sBoundCommand {
  const char* command;
  // Index of the query form in SCPICommandPatterns.
  int queryIndex;
  // Negative for a command without a setting form. Its command text is then compared with the
  // query pattern as it stands, with no "?" added.
  int settingIndex;
  // Wording read by FromSettingColumn. A row saying just "own case" is not compared.
  const char* settingArgument;
  // "-" for a query without a parameter, otherwise "list N", read by FromQueryColumn.
  const char* queryArgument;
};

const sBoundCommand kBoundCommands[] = {
#include "ParameterBoundCommands.inc"
};

// The columns count these lists from 1: "list 2" is element 1. Inserting a list therefore
// renumbers the ones behind it.
const char* const kBoundKeywordLists[] = {
#include "ParameterBoundKeywordLists.inc"
};

// A descriptor as the command list describes it in words.
struct sExpectedDescriptor {
  // Only the query column sets this, so each setting argument compared is expected to be required.
  bool optional = false;
  // Left at kParameterEnd, the expectation is a command without parameters.
  uint32_t type = kParameterEnd;
  std::string keywords;       // keyword list, for type 3
  uint32_t fallbackType = 0;  // 0: no fallback
  uint32_t defaultQuantity = 0;
  // Held without the end mark 8 and compared in order.
  std::vector<uint32_t> furtherQuantities;
};

// Compares the first descriptor of a command with the expectation. The fatal checks guard the
// pointers followed after them; a failed one leaves this function but not the calling loop, so the
// other commands are still compared.
void ExpectDescriptor(int index, const sExpectedDescriptor& want) {
  SCOPED_TRACE(std::string("command ") + SCPICommandPatterns[index]);
  const sScpiParameterDescriptor* row = SCPIParameterDescriptors[index];
  ASSERT_EQ(row[0].type, want.type);
  if (want.type == kParameterEnd) return;
  EXPECT_EQ(row[1].type, kParameterEnd) << "a second descriptor";
  EXPECT_EQ((row[0].flags & kDescriptorOptional) != 0, want.optional);
  // Points to the descriptor that may hold the number record: the row itself, or the fallback once
  // a keyword descriptor has one.
  const sScpiParameterDescriptor* number = &row[0];
  if (want.type == kParameterKeyword) {
    ASSERT_NE(row[0].keyword, nullptr);
    EXPECT_EQ(row[0].keyword->list, want.keywords);
    EXPECT_EQ(row[0].keyword->defaultIndex, 255);
    if (want.fallbackType == 0) {
      EXPECT_EQ(row[0].keyword->fallback, nullptr);
      return;
    }
    ASSERT_NE(row[0].keyword->fallback, nullptr);
    EXPECT_EQ(row[0].keyword->fallback->type, want.fallbackType);
    number = row[0].keyword->fallback;
  }
  if (number->type == kParameterNumber) {
    ASSERT_NE(number->number, nullptr);
    EXPECT_EQ(number->number->defaultQuantity, want.defaultQuantity);
    EXPECT_EQ(number->number->defaultPower, 0);
    std::vector<uint32_t> further;
    // A null pointer means no further quantities; otherwise the value 8 ends the list.
    for (const uint32_t* q = number->number->furtherQuantities; q != nullptr && *q != 8; ++q) {
      further.push_back(*q);
    }
    EXPECT_EQ(further, want.furtherQuantities);
  }
}

sExpectedDescriptor FromQueryColumn(const std::string& column) {
  sExpectedDescriptor d;
  if (column == "-") return d;
  // rfind with start position 0 is a prefix test. For "list 3", substr(5) is "3" and the list
  // taken is element 2.
  EXPECT_EQ(column.rfind("list ", 0), 0u) << column;
  d.optional = true;
  d.type = kParameterKeyword;
  d.keywords = kBoundKeywordLists[std::stoi(column.substr(5)) - 1];
  return d;
}

// An unknown suffix is reported here as a failure. The 0 returned with it is also the default
// quantity of a plain number, so the reported failure is what tells the two apart.
uint32_t QuantityOfSuffix(const std::string& suffix) {
  for (const sScpiUnitSuffix* row = SCPIUnitSuffixes; row->suffix[0] != '\0'; ++row) {
    if (suffix == row->suffix) return row->quantity;
  }
  ADD_FAILURE() << "no suffix " << suffix;
  return 0;
}

// Reads the setting column: "text", "list N", "Boolean; or list 2",
// "number; or list 1", "number, suffix A, B or C; or list N",
// "number with a X, Y or Z suffix, bare in T|the selected unit; or list N".
sExpectedDescriptor FromSettingColumn(std::string column) {
  const std::string ownCase = "own case; node written first; ";
  // Only the prefix goes, the rest is read as usual: "own case; node written first; number; or
  // list 1" becomes "number; or list 1".
  if (column.rfind(ownCase, 0) == 0) column = column.substr(ownCase.size());
  sExpectedDescriptor d;
  if (column == "text") {
    d.type = kParameterText;
    return d;
  }
  const size_t orList = column.find("; or list ");
  // Without an alternative the column must be a bare "list N": a keyword with no fallback, so
  // fallbackType stays 0.
  if (orList == std::string::npos) {
    EXPECT_EQ(column.rfind("list ", 0), 0u) << column;
    d.type = kParameterKeyword;
    d.keywords = kBoundKeywordLists[std::stoi(column.substr(5)) - 1];
    return d;
  }
  d.type = kParameterKeyword;
  // "; or list " is 10 characters long. In "Boolean; or list 2" orList is 7, substr(17) gives "2",
  // and the part before it, "Boolean", names the fallback type.
  d.keywords = kBoundKeywordLists[std::stoi(column.substr(orList + 10)) - 1];
  const std::string argument = column.substr(0, orList);
  if (argument == "Boolean") {
    d.fallbackType = kParameterBoolean;
    return d;
  }
  d.fallbackType = kParameterNumber;
  if (argument == "number") return d;
  const std::string suffixes = "number, suffix ";
  if (argument.rfind(suffixes, 0) == 0) {
    // "HZ, KHZ, MAHZ or GHZ": every suffix named must be of one quantity,
    // and every suffix of that quantity must be named.
    std::string list = argument.substr(suffixes.size());
    // Turns "HZ, KHZ, MAHZ or GHZ" into "HZ KHZ MAHZ GHZ". The inner loop ends because the single
    // blank put in contains neither separator.
    for (const char* sep : {", ", " or "}) {
      for (size_t at; (at = list.find(sep)) != std::string::npos;)
        list.replace(at, strlen(sep), " ");
    }
    std::set<std::string> named;
    for (size_t at = 0; at < list.size();) {
      // For the last word find() returns npos, which min() cuts to the end of the text; at then
      // passes the size and the loop stops.
      const size_t end = std::min(list.find(' ', at), list.size());
      named.insert(list.substr(at, end - at));
      at = end + 1;
    }
    // A set is sorted, so for the example this looks up GHZ. Which name is taken does not matter,
    // since the comparison below requires all of them to share its quantity.
    d.defaultQuantity = QuantityOfSuffix(*named.begin());
    std::set<std::string> ofQuantity;
    for (const sScpiUnitSuffix* row = SCPIUnitSuffixes; row->suffix[0] != '\0'; ++row) {
      if (row->quantity == d.defaultQuantity) ofQuantity.insert(row->suffix);
    }
    EXPECT_EQ(named, ofQuantity) << column;
    return d;
  }
  const std::map<std::string, uint32_t> quantityWords = {
      {"flux-density", 6}, {"ppm", 4}, {"proton-frequency", 3}, {"frequency", 2}};
  const std::string with = "number with a ";
  EXPECT_EQ(argument.rfind(with, 0), 0u) << column;
  const size_t suffixWord = argument.find(" suffix, bare in ");
  // "number with a ppm or frequency suffix, bare in T" leaves "ppm or frequency" here, which gives
  // the further quantities {4, 2} in the written order and the default quantity 6.
  std::string kinds = argument.substr(with.size(), suffixWord - with.size());
  for (const char* sep : {", ", " or "}) {
    for (size_t at; (at = kinds.find(sep)) != std::string::npos;)
      kinds.replace(at, strlen(sep), " ");
  }
  for (size_t at = 0; at < kinds.size();) {
    const size_t end = std::min(kinds.find(' ', at), kinds.size());
    // at() throws on a word missing from the map, so a new wording fails the test instead of being
    // skipped.
    d.furtherQuantities.push_back(quantityWords.at(kinds.substr(at, end - at)));
    at = end + 1;
  }
  const std::string bare = argument.substr(suffixWord + std::strlen(" suffix, bare in "));
  // 6 is the number that "flux-density" has in the map above. Any wording other than "T" gives 0,
  // and the next check accepts just "the selected unit" for that.
  d.defaultQuantity = bare == "T" ? 6 : 0;
  EXPECT_TRUE(bare == "T" || bare == "the selected unit") << column;
  return d;
}

TEST(ParameterDescriptors, QueriesTakeTheListedOptionalKeywords) {
  for (const sBoundCommand& row : kBoundCommands) {
    const std::string query = row.settingIndex < 0 ? row.command : std::string(row.command) + "?";
    EXPECT_EQ(SCPICommandPatterns[row.queryIndex], query);
    ExpectDescriptor(row.queryIndex, FromQueryColumn(row.queryArgument));
  }
}

TEST(ParameterDescriptors, SettingsTakeTheListedArguments) {
  int compared = 0;
  for (const sBoundCommand& row : kBoundCommands) {
    if (row.settingIndex < 0) continue;
    // The std::string makes this a comparison of texts; two char pointers would be compared by
    // address.
    EXPECT_EQ(SCPICommandPatterns[row.settingIndex], std::string(row.command));
    const std::string column = row.settingArgument;
    if (column == "own case") continue;  // its case reads its own arguments
    ExpectDescriptor(row.settingIndex, FromSettingColumn(column));
    ++compared;
  }
  // Keeps the test from passing on an empty or mostly skipped list: at least 41 settings must have
  // been compared.
  EXPECT_GT(compared, 40);
}

TEST(ParameterDescriptors, EveryReferencedRecordIsComplete) {
  for (int i = 0; i < kScpiCommandCount; ++i) {
    // Visits every slot of the row, those behind the end mark included; a slot of type
    // kParameterEnd meets none of the conditions below.
    for (const sScpiParameterDescriptor& d : SCPIParameterDescriptors[i]) {
      SCOPED_TRACE(SCPICommandPatterns[i]);
      const sScpiParameterDescriptor* typed = &d;
      if (d.type == kParameterKeyword) {
        ASSERT_NE(d.keyword, nullptr);
        if (d.keyword->fallback == nullptr) continue;
        // From here on the fallback is checked in place of the keyword descriptor, so a number or
        // channel list behind a keyword needs its record too.
        typed = d.keyword->fallback;
      }
      if (typed->type == kParameterNumber) {
        EXPECT_NE(typed->number, nullptr);
      }
      if (typed->type == kParameterChannelList) {
        ASSERT_NE(typed->channels, nullptr);
        // Equality, not a bit test: the range check must be the only flag set. A list takes 1 to 6
        // entries with values from 1 to 255.
        EXPECT_EQ(typed->channels->flags, kChannelRangeCheck);
        EXPECT_EQ(typed->channels->minimumCount, 1);
        EXPECT_EQ(typed->channels->maximumCount, 6);
        EXPECT_EQ(typed->channels->minimumValue, 1);
        EXPECT_EQ(typed->channels->maximumValue, 255);
      }
    }
  }
}

// ---- unit suffixes ---------------------------------------------------------------

TEST(UnitSuffixes, EachSpelledSuffixFindsItsOwnRow) {
  int rows = 0;
  for (const sScpiUnitSuffix* row = SCPIUnitSuffixes; row->suffix[0] != '\0'; ++row, ++rows) {
    // Accepts the row's own quantity and no further one, so a suffix that was found under another
    // quantity would not fit.
    const sScpiNumericRecord accepts{row->quantity, nullptr, 0};
    for (bool upper : {true, false}) {
      // The bare 1 brings no exponent of its own, so the exponent checked below comes from the
      // suffix alone.
      std::string text = std::string("1 ") + row->suffix;
      for (char& c : text) {
        // toupper and tolower are undefined for negative values, which a plain char may hold,
        // hence the cast to unsigned char.
        c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                    : std::tolower(static_cast<unsigned char>(c)));
      }
      sScpiParameter record;
      ASSERT_EQ(scpi_parse_numeric_with_unit(reinterpret_cast<const uint8_t*>(text.data()),
                                             static_cast<uint32_t>(text.size()), accepts, record),
                kScpiOk)
          << text;
      EXPECT_EQ(record.quantity, row->quantity) << text;
      EXPECT_EQ(scpi_number_exponent(record), row->power) << text;
    }
  }
  // An empty suffix in the middle of the table would end the walk early and show up here as too
  // few rows.
  EXPECT_EQ(rows, kScpiUnitSuffixCount);
}

}  // namespace
}  // namespace NV3318::test
