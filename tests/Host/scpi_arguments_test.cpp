// scpi_arguments_test.cpp - typed argument slots from parsed
// records, and the channel-list expansion with its bounds.
#include "Host/scpi_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ParamNames.h"
#include "ScpiTestSupport.h"

namespace NV3318::test {
namespace {

using namespace std::string_literals;

// Feeds whole program messages through the splitter and the argument collection, then checks which
// typed slot each argument lands in. Errors have two places: the split status covers the message's
// form, while a bad value or channel list shows in the unit's own status, so the tests assert the
// first before they read the second. The channel-list tests check the expansion order, the limit
// on the number of paths, and that a failed list leaves the slot untouched.
TEST(CollectArguments, NumbersBecomeIntegersOrReals) {
  struct sCase {
    const char* message;
    int32_t kind;
    int32_t integer;
    double real;
    uint32_t quantity;
  };
  // The kind follows the scaled value, not the spelling: 320e-1 is 32 and 2 KHZP is 2000, both
  // integers, while 500 MV becomes 0.5 and stays real. 1e-50 ends as integer 0.
  const sCase cases[] = {
      {"*ESE 32", kSlotInteger, 32, 0, 0},       {"*ESE 3.2E1", kSlotInteger, 32, 0, 0},
      {"*ESE 320e-1", kSlotInteger, 32, 0, 0},   {"*ESE 3.5", kSlotReal, 0, 3.5, 0},
      {"*ESE 1e-50", kSlotInteger, 0, 0, 0},     {"*ESE -7", kSlotInteger, -7, 0, 0},
      {"CONF:LEV 500 MV", kSlotReal, 0, 0.5, 7}, {"TRIG:SEQ2:LEV 2 KHZP", kSlotInteger, 2000, 0, 3},
  };
  for (const sCase& c : cases) {
    SCOPED_TRACE(c.message);
    const sCollected collected = CollectFirstUnit(c.message);
    ASSERT_EQ(collected.splitStatus, kScpiOk);
    const sParsedCommand& unit = *collected.unit;
    EXPECT_EQ(unit.status, 0);
    EXPECT_EQ(unit.slotKind[0], c.kind);
    // Only the field that matches the kind is compared; the other number in the row is a filler.
    if (c.kind == kSlotInteger) {
      EXPECT_EQ(unit.slotInteger[0], c.integer);
    }
    if (c.kind == kSlotReal) {
      EXPECT_DOUBLE_EQ(unit.slotReal[0], c.real);
    }
    EXPECT_EQ(unit.slotQuantity[0], c.quantity);
  }
}

TEST(CollectArguments, IntegerOverflowBecomesTheUnitStatus) {
  // 5000000000 is above 2147483647, the largest int32_t. The message is well formed, so the split
  // succeeds and only the unit reports the overflow.
  const sCollected collected = CollectFirstUnit("MMEM:STOR 5000000000,'f',ALL");
  ASSERT_EQ(collected.splitStatus, kScpiOk);
  EXPECT_EQ(collected.unit->status, kScpiNumericOverflow);
  // The collection stops at the first error: later slots stay empty.
  EXPECT_EQ(collected.unit->slotKind[1], kSlotNone);
}

TEST(CollectArguments, TextsKeywordsBooleansAndBlocks) {
  const sCollected store = CollectFirstUnit("MMEM:STOR 1,'it''s',meas");
  ASSERT_EQ(store.splitStatus, kScpiOk);
  EXPECT_EQ(store.unit->slotKind[1], kSlotString);
  // Inside quotes a doubled quote stands for one. The keyword "meas" is stored in the spelling of
  // the command's list, not as it was sent.
  EXPECT_EQ(store.unit->slotString[1], "it's");
  EXPECT_EQ(store.unit->slotKind[2], kSlotKeyword);
  EXPECT_EQ(store.unit->slotString[2], "MEASure");

  const sCollected level = CollectFirstUnit("CONF:LEV? max");
  EXPECT_EQ(level.unit->slotKind[0], kSlotKeyword);
  EXPECT_EQ(level.unit->slotString[0], "MAXimum");

  // Unquoted text is taken as written, quotes and all.
  const sCollected domain = CollectFirstUnit("SYST:COMM:ETH:DOM a''b");
  EXPECT_EQ(domain.unit->slotString[0], "a''b");

  const sCollected output = CollectFirstUnit("OUTP 0.7");
  EXPECT_EQ(output.unit->slotKind[0], kSlotByte);
  // A fraction is not cut down to 0: 0.7 counts as on.
  EXPECT_EQ(output.unit->slotByte[0], 1);

  // The s suffix keeps the zero byte in the message. "#15" announces five bytes, so the semicolon
  // inside them is data and does not end the unit.
  const sCollected data = CollectFirstUnit("MMEM:DATA \"f\",#15a\0b;c\n"s);
  ASSERT_EQ(data.splitStatus, kScpiOk);
  EXPECT_EQ(data.unit->slotKind[1], kSlotBlock);
  EXPECT_EQ(data.unit->slotBlock[1], (std::vector<uint8_t>{'a', 0, 'b', ';', 'c'}));
}

struct sChannelCase {
  const char* list;
  uint8_t status;
  std::vector<std::vector<uint8_t>> paths;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// sChannelCase.
void PrintTo(const sChannelCase& c, std::ostream* os) { *os << c.list; }

class ChannelExpansion : public ::testing::TestWithParam<sChannelCase> {};

TEST_P(ChannelExpansion, PathsInOrder) {
  const sChannelCase& c = GetParam();
  const sCollected collected = CollectFirstUnit(std::string("ROUT:CLOS ") + c.list);
  ASSERT_EQ(collected.splitStatus, kScpiOk);
  ASSERT_EQ(collected.unit->status, c.status);
  // A refused list has no paths to compare; its status has been checked already.
  if (c.status != kScpiOk) return;
  EXPECT_EQ(collected.unit->slotKind[0], kSlotChannelList);
  std::vector<std::vector<uint8_t>> paths;
  for (const CNV3318Channel& channel : collected.unit->slotChannels[0]) {
    std::vector<uint8_t> path;
    for (uint32_t i = 0; i < channel.GetLength(); ++i) path.push_back(channel[i]);
    paths.push_back(path);
  }
  // Order counts. Each number runs from its start to its end in its own direction, the last one
  // fastest: 1!1!2:1!2!1 gives 1/1/2, 1/1/1, 1/2/2, 1/2/1.
  EXPECT_EQ(paths, c.paths);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ChannelExpansion,
    ::testing::Values(
        sChannelCase{"(@1!2:1!4)", 0, {{1, 2}, {1, 3}, {1, 4}}},
        sChannelCase{"(@1!4:1!2)", 0, {{1, 4}, {1, 3}, {1, 2}}},
        sChannelCase{"(@1!1!2:1!2!1)", 0, {{1, 1, 2}, {1, 1, 1}, {1, 2, 2}, {1, 2, 1}}},
        sChannelCase{"(@1,1!3,1!2!3!4!5)", 0, {{1}, {1, 3}, {1, 2, 3, 4, 5}}},
        sChannelCase{"(@1!7:1!7)", 0, {{1, 7}}}, sChannelCase{"(@2!1)", 16, {}},
        sChannelCase{"(@1!2:2!2)", 16, {}},
        // A channel holds five path bytes: a sixth number is refused.
        sChannelCase{"(@1!2!3!4!5!6)", 17, {}},
        sChannelCase{"(@1!1!1!1!1:1!1!1!1!2)", 0, {{1, 1, 1, 1, 1}, {1, 1, 1, 1, 2}}}),
    nvtest::ByPrintout{});

TEST(ChannelExpansionBound, RefusedBeforeAnyPathIsMade) {
  // 255^4 paths: refused at once, never expanded.
  sCollected huge = CollectFirstUnit("ROUT:CLOS (@1!1!1!1!1:1!255!255!255!255)");
  // The list is valid in form; its 4228250625 paths are refused only when the arguments are
  // collected.
  ASSERT_EQ(huge.splitStatus, kScpiOk);
  EXPECT_EQ(huge.unit->status, kScpiOutOfMemory);
  EXPECT_TRUE(huge.unit->slotChannels[0].empty());
}

// The paths of a list that fails part-way are not kept: the slot stays as
// it was, empty after a reset, holding the earlier list when not reset.
TEST(ChannelExpansionBound, FailedListLeavesTheSlotAsItWas) {
  const std::string good = "ROUT:CLOS (@1!2:1!3)";
  const std::string failing = "ROUT:CLOS (@1!4,1!5,2!1)";  // two paths, then a bad first number
  ProgramMessage goodMessage(good);
  ProgramMessage failingMessage(failing);
  const std::vector<sUnitResult> goodUnits = goodMessage.Split();
  const std::vector<sUnitResult> failingUnits = failingMessage.Split();
  ASSERT_EQ(goodUnits.at(0).status, kScpiOk);
  ASSERT_EQ(failingUnits.at(0).status, kScpiOk);

  std::string response;
  sParsedCommand unit(response);
  unit.commandIndex = static_cast<uint8_t>(goodUnits[0].index);
  ASSERT_EQ(scpi_collect_arguments(goodUnits[0].records, unit), kScpiOk);
  ASSERT_EQ(unit.slotChannels[0].size(), 2u);

  // Only the status is cleared, not the whole unit, so the second collection starts with the first
  // list still in slot 0.
  unit.status = 0;
  EXPECT_EQ(scpi_collect_arguments(failingUnits[0].records, unit), kScpiInvalidListValue);
  EXPECT_EQ(unit.slotChannels[0].size(), 2u);
  // The size alone proves nothing, as the failing list also yields two paths before its error. The
  // second number does: 2 comes from the good list, 4 would come from the failing one.
  EXPECT_EQ(unit.slotChannels[0][0][1], 2);

  unit.Reset();
  // Reset puts commandIndex back to 0, so it has to be set again before collecting.
  unit.commandIndex = static_cast<uint8_t>(failingUnits[0].index);
  EXPECT_EQ(scpi_collect_arguments(failingUnits[0].records, unit), kScpiInvalidListValue);
  EXPECT_TRUE(unit.slotChannels[0].empty());
}

TEST(ChannelExpansionBound, CountsTheWholeList) {
  // 16 * 255 = 4080 paths, then 16 more reach the bound exactly, one more
  // passes it.
  const std::string base = "ROUT:CLOS (@1!1!1:1!16!255";
  const sCollected atBound = CollectFirstUnit(base + ",1!2!1:1!2!16)");
  ASSERT_EQ(atBound.splitStatus, kScpiOk);
  EXPECT_EQ(atBound.unit->status, 0);
  // The 16 added paths already occur in the first range, so repeated paths are kept and counted:
  // 4080 + 16 = 4096.
  EXPECT_EQ(atBound.unit->slotChannels[0].size(), kScpiMaxChannelListPaths);

  const sCollected pastBound = CollectFirstUnit(base + ",1!2!1:1!2!16,1!3)");
  EXPECT_EQ(pastBound.unit->status, kScpiOutOfMemory);
}

}  // namespace
}  // namespace NV3318::test
