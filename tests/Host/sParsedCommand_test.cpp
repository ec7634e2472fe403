// sParsedCommand_test.cpp - the parsed unit's slots, its reset and moves, and
// the response helpers (separator rule, numbers, channel blocks, growth).
#include "Host/sParsedCommand.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "Host/scpi_command_table.h"

namespace NV3318 {
namespace {

using namespace std::string_literals;

// Exercises one parsed command unit that writes into a response string it does not own. The
// fixture binds the unit to m_response, so a test calls the append helpers and reads the joined
// text straight from the string. Slot setters fill the unit's typed argument slots, Reset empties
// them again, and moves hand the slots' storage on while the response binding stays. The last two
// tests need no unit: they check the channel value and the block made from channel paths.
class ParsedUnit : public ::testing::Test {
 protected:
  std::string m_response;
  // Declared after m_response because members are built in declaration order and the unit takes
  // the string in its constructor.
  sParsedCommand m_unit{m_response};
};

TEST_F(ParsedUnit, ValuesOfOneAnswerAreJoinedByComma) {
  m_unit.AppendResponse("1.5", true);
  EXPECT_EQ(m_response, "1.5");
  m_unit.AppendResponse("T", true);
  // With false no separator goes in, so a value can be written in pieces: "T" and "x" form one
  // value.
  m_unit.AppendResponse("x", false);
  EXPECT_EQ(m_response, "1.5,Tx");
}

TEST_F(ParsedUnit, SecondAnswerStartsAfterItsMark) {
  m_unit.AppendResponse("A", true);
  m_response += ";";  // the parser thread joins answers
  // The mark is now 2, the size of "A;". An append at exactly the mark writes no comma, so "B"
  // follows directly; the 7 finds size 3, past the mark, and gets one.
  m_unit.responseMark = static_cast<uint32_t>(m_response.size());
  m_unit.AppendResponse("B", true);
  m_unit.AppendNumber(7, "%d", true);
  EXPECT_EQ(m_response, "A;B,7");
}

TEST_F(ParsedUnit, AppendNumberFormats) {
  m_unit.AppendNumber(65535, "%hu", true);
  m_unit.AppendNumber(12, "%d", true);
  EXPECT_EQ(m_response, "65535,12");
  EXPECT_EQ(m_unit.status, 0);
  m_unit.AppendNumber(1, "%s", true);
  EXPECT_EQ(m_unit.status, kUnitFirmwareError);
  EXPECT_EQ(m_response, "65535,12");
}

TEST_F(ParsedUnit, FirstStatusWins) {
  m_unit.SetStatus(40);
  m_unit.SetStatus(254);
  EXPECT_EQ(m_unit.status, 40);
}

TEST_F(ParsedUnit, GrowResponseGivesZeroedRoomAfterSeparator) {
  m_unit.AppendResponse("#14", true);
  // "#14" fills offsets 0 to 2, so the four zero bytes start at 3 and end at size 7. The next call
  // puts its comma at 7 and returns 8, leaving nine bytes in all.
  const std::optional<size_t> at = m_unit.GrowResponse(4, false);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(*at, 3u);
  EXPECT_EQ(m_response, "#14\0\0\0\0"s);
  EXPECT_EQ(*m_unit.GrowResponse(1, true), 8u);  // after ","

  m_unit.indefiniteResponse = 1;
  // Once the response is indefinite, growth is refused before anything is written: not even the
  // comma is added, and the size stays 9.
  EXPECT_FALSE(m_unit.GrowResponse(10, true).has_value());
  EXPECT_EQ(m_response.size(), 9u);
}

TEST_F(ParsedUnit, KeywordTextFromTheCommandsList) {
  m_unit.commandIndex = kCmdConfigureMeasureLevel;
  // The index picks a keyword from the list of the command in commandIndex, so that field has to
  // be set first. It counts from 0, which makes 3 the first index past the end.
  m_unit.SetKeyword(0, 1);
  EXPECT_EQ(m_unit.slotKind[0], kSlotKeyword);
  EXPECT_EQ(m_unit.slotString[0], "MAXimum");
  m_unit.SetKeyword(0, 2);
  EXPECT_EQ(m_unit.slotString[0], "DEFault");
  EXPECT_EQ(m_unit.status, 0);
  m_unit.SetKeyword(0, 3);  // the list has three keywords
  EXPECT_EQ(m_unit.status, kUnitFirmwareError);
}

TEST_F(ParsedUnit, ResetReleasesBlocksAndClearsSlots) {
  // A unit reused for every unit of every message must not keep the largest
  // block it ever carried.
  const std::vector<uint8_t> block(1 << 20, 0xA5);
  m_unit.commandIndex = kCmdMmemoryData;
  m_unit.suffixes.push_back(258);
  m_unit.SetString(0, "file");
  m_unit.SetBlock(1, block.data(), static_cast<uint32_t>(block.size()));
  const uint8_t path[] = {1, 2};
  m_unit.AddChannel(2, CNV3318Channel(path, 2));
  m_unit.SetStatus(40);
  m_unit.stop = 1;
  m_unit.indefiniteResponse = 1;

  m_unit.Reset();
  EXPECT_EQ(m_unit.commandIndex, 0);
  EXPECT_TRUE(m_unit.suffixes.empty());
  for (int slot = 0; slot < sParsedCommand::kSlots; ++slot) {
    EXPECT_EQ(m_unit.slotKind[slot], kSlotNone);
    EXPECT_TRUE(m_unit.slotString[slot].empty());
    EXPECT_TRUE(m_unit.slotChannels[slot].empty());
    // Capacity is tested, not size: clear() would bring the size to 0 and still hold the 1 MiB
    // buffer.
    EXPECT_EQ(m_unit.slotBlock[slot].capacity(), 0u);
  }
  EXPECT_EQ(m_unit.status, 0);
  EXPECT_EQ(m_unit.stop, 0);
  EXPECT_EQ(m_unit.indefiniteResponse, 0);
  EXPECT_EQ(m_unit.response, &m_response);
}

TEST_F(ParsedUnit, MovedIntoTheUnitListWithoutCopyingTheBlock) {
  // A growing std::vector moves its elements only if the move cannot throw; otherwise it would
  // copy each unit, blocks included.
  static_assert(std::is_nothrow_move_constructible_v<sParsedCommand>);
  const std::vector<uint8_t> block(4096, 1);
  m_unit.SetBlock(0, block.data(), static_cast<uint32_t>(block.size()));
  m_unit.suffixes.push_back(258);
  const uint8_t* data = m_unit.slotBlock[0].data();

  std::vector<sParsedCommand> units;
  units.push_back(std::move(m_unit));
  EXPECT_EQ(units[0].slotBlock[0].data(), data);
  EXPECT_EQ(units[0].suffixes, std::vector<uint32_t>{258});
  EXPECT_EQ(units[0].response, &m_response);

  // A copy is deep and refers to the same response text.
  const sParsedCommand copy(units[0]);
  EXPECT_NE(copy.slotBlock[0].data(), data);
  EXPECT_EQ(copy.slotBlock[0], block);
  EXPECT_EQ(copy.response, &m_response);
}

TEST(ChannelBlock, PathBytesWithZeroBetweenChannels) {
  const uint8_t a[] = {1, 2};
  const uint8_t b[] = {1, 3};
  EXPECT_EQ(sParsedCommand::FormatChannelBlock({CNV3318Channel(a, 2), CNV3318Channel(b, 2)}),
            "#6000005\x01\x02\x00\x01\x03"s);
  EXPECT_EQ(sParsedCommand::FormatChannelBlock({}), "#6000000");
  const uint8_t deep[] = {1, 255, 255, 255, 255};
  // Each path has 5 bytes and 199999 zeros stand between the paths: 200000 * 5 + 199999 = 1199999,
  // a seven-digit length. The header is then "#7" plus seven digits, 9 characters.
  const std::vector<CNV3318Channel> many(200000, CNV3318Channel(deep, 5));
  const std::string big = sParsedCommand::FormatChannelBlock(many);
  EXPECT_EQ(big.substr(0, 9), "#71199999");  // seven length digits when six do not suffice
  EXPECT_EQ(big.size(), 9u + 1199999u);
}

TEST(Channel, CopiesClampAndCheckedAccessThrows) {
  const uint8_t path[] = {1, 2, 3, 4, 5, 6, 7};
  const CNV3318Channel channel(path, 7);
  EXPECT_EQ(channel.GetLength(), 5);
  EXPECT_EQ(channel.GetText(), "1/2/3/4/5");
  EXPECT_EQ(channel[4], 5);
  EXPECT_THROW(static_cast<void>(channel[5]), std::out_of_range);
  try {
    static_cast<void>(CNV3318Channel()[0]);
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Access to a CNV3318Channel out of bounds");
  }
  // Starts with the longer path 3/4/5, so the shorter assignment shows that no third element
  // survives in the comparison.
  CNV3318Channel other(path + 2, 3);
  other = CNV3318Channel(path, 2);
  EXPECT_EQ(other, CNV3318Channel(path, 2));
  // Assigned to itself (through a reference, as a container does) it keeps
  // its path.
  const CNV3318Channel& same = other;
  other = same;
  EXPECT_EQ(other.GetText(), "1/2");
  EXPECT_EQ(other.GetLength(), 2);
}

}  // namespace
}  // namespace NV3318
