// tests/tools/mkhelp_test.cpp - the help file that the build made: its size
// and header, the header list and every syntax record as the generator makes
// them from the command table, and the generator's refusal of texts that do
// not fit their regions.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "Host/scpi_help_file.h"
#include "ParamNames.h"
#include "nvtools/HelpFile.h"

namespace {

using namespace NV3318;
using nvtools::HelpCommandTable;

std::vector<uint8_t> help_file() {
  std::ifstream file(NV_HELP_FILE, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// The text of a region: up to its first zero byte; the rest of the region
// must be zero bytes (padding).
std::string region_text(const std::vector<uint8_t>& file, size_t at, size_t bytes) {
  const uint8_t* begin = file.data() + at;
  const void* zero = std::memchr(begin, 0, bytes);
  EXPECT_NE(zero, nullptr) << "region at " << at << " has no zero byte";
  if (zero == nullptr) return {};
  const size_t length = static_cast<size_t>(static_cast<const uint8_t*>(zero) - begin);
  for (size_t i = length; i < bytes; ++i) {
    EXPECT_EQ(begin[i], 0) << "padding of the region at " << at << ", offset " << i;
  }
  return std::string(reinterpret_cast<const char*>(begin), length);
}

TEST(HelpFile, BuiltFileHasTheLayoutAndTheTablesTexts) {
  constexpr auto kCommands = static_cast<size_t>(kScpiCommandCount);
  const std::vector<uint8_t> file = help_file();
  ASSERT_EQ(file.size(), 36u + 5000u + 130u * kCommands);

  // Header: magic, version, record count, region sizes, list length.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data()), 12),
            std::string("NV3318 HELP\0", 12));
  EXPECT_EQ(le32(file, 12), 1u);
  EXPECT_EQ(le32(file, 16), kCommands);
  EXPECT_EQ(le32(file, 20), 36u);
  EXPECT_EQ(le32(file, 24), 5000u);
  EXPECT_EQ(le32(file, 28), 130u);

  const HelpCommandTable table = nvtools::InstrumentCommandTable();
  const std::string list = region_text(file, 36, 5000);
  EXPECT_EQ(list, nvtools::MakeHeaderList(table));
  EXPECT_EQ(le32(file, 32), list.size());

  for (size_t i = 0; i < kCommands; ++i) {
    std::string expected, error;
    ASSERT_TRUE(nvtools::MakeRecordText(table, i, expected, error)) << error;
    EXPECT_EQ(region_text(file, 36 + 5000 + 130 * i, 130), expected) << "record " << i;
  }
}

// Every pattern of the table appears in the list, alone or sharing a line
// with its query; each line holds one header.
TEST(HelpFile, ListNamesEveryHeaderOnce) {
  const HelpCommandTable table = nvtools::InstrumentCommandTable();
  const std::string list = nvtools::MakeHeaderList(table);
  std::vector<std::string> lines;
  size_t start = list.find('\n') + 1;  // after the title
  while (start <= list.size()) {
    const size_t end = list.find('\n', start);
    lines.push_back(list.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  size_t named = 0;
  for (const std::string& line : lines) {
    const bool both = line.size() > 3 && line.compare(line.size() - 3, 3, "[?]") == 0;
    named += both ? 2 : 1;
  }
  EXPECT_EQ(named, static_cast<size_t>(kScpiCommandCount));
  EXPECT_LT(lines.size(), static_cast<size_t>(kScpiCommandCount));
  EXPECT_EQ(lines.front(), "*CLS");
  EXPECT_NE(list.find("\n*ESE[?]\n"), std::string::npos);
  EXPECT_NE(list.find("\nSTATus:OPERation:ENABle[?]\n"), std::string::npos);
  EXPECT_NE(list.find("\nSYSTem:ERRor[:NEXT]?\n"), std::string::npos);
}

struct sSyntaxCase {
  int index;
  const char* text;
};

void PrintTo(const sSyntaxCase& c, std::ostream* os) {
  const std::string_view text(c.text);
  *os << "command " << c.index << ": " << text.substr(0, text.find(' '));
}

class SyntaxText : public ::testing::TestWithParam<sSyntaxCase> {};

TEST_P(SyntaxText, ShowsHeaderAndParameterForms) {
  std::string text, error;
  ASSERT_TRUE(
      nvtools::MakeRecordText(nvtools::InstrumentCommandTable(), GetParam().index, text, error))
      << error;
  EXPECT_EQ(text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SyntaxText,
    ::testing::Values(
        sSyntaxCase{4, "*IDN?"}, sSyntaxCase{1, "*ESE <NRf>"},
        sSyntaxCase{17, "SYSTem:HELP:SYNTax? <text>"},
        sSyntaxCase{28, "[CALCulate:]AVERage#:COUNt? [MINimum|MAXimum|DEFault]"},
        sSyntaxCase{31, "[CALCulate:]AVERage#[:STATe] ON|OFF|1|0|DEFault"},
        sSyntaxCase{40, "CONFigure[:MEASure]:LEVel <NRf>[V]|MINimum|MAXimum|DEFault"},
        sSyntaxCase{62,
                    "CONFigure:SEARch[:LIMit]:HIGH <NRf>[T|PPM|HZP|HZ]|MINimum|MAXimum|DEFault"},
        sSyntaxCase{86,
                    "FETCh:ARRay[:FLUX]? <NRf>|MINimum|MAXimum|DEFault[,<NRf>|MINimum|MAXimum|"
                    "DEFault]"},
        sSyntaxCase{108, "MMEMory:DATA <string>,<block>"},
        sSyntaxCase{125, "ROUTe:CLOSe (@<channels>)"},
        sSyntaxCase{143, "ROUTe:PROBe:HALL:RAW? [ON|OFF|1|0]"},
        sSyntaxCase{105,
                    "MEASure:ARRay[:FLUX]? <NRf>|MINimum|MAXimum|DEFault[,<NRf>[T|PPM|HZP|HZ]"
                    "[,<NRf>|MINimum|MAXimum|DEFault[,(@<channels>)]]]"}),
    nvtest::ByPrintout{});

// ---- refusals ------------------------------------------------------------

// A small table of `count` copies of one pattern without parameters.
struct SyntheticTable {
  using Row = sScpiParameterDescriptor[kScpiDescriptorsPerCommand];

  SyntheticTable(size_t count, const std::string& pattern)
      : texts(count, pattern), descriptors(new Row[count]()) {  // type 0: no parameters
    for (const std::string& text : texts) pointers.push_back(text.c_str());
  }
  HelpCommandTable Table() const {
    HelpCommandTable table;
    table.patterns = pointers.data();
    table.descriptors = descriptors.get();
    table.count = texts.size();
    table.suffixes = SCPIUnitSuffixes;
    return table;
  }
  std::vector<std::string> texts;
  std::vector<const char*> pointers;
  std::unique_ptr<Row[]> descriptors;
};

TEST(HelpFile, RefusesAListThatOverflowsItsRegion) {
  // As many distinct headers as the instrument has commands, 30 characters
  // each with its new line: over 7 kB of list for a 5000-byte region.
  SyntheticTable synthetic(static_cast<size_t>(kScpiCommandCount), "");
  for (size_t i = 0; i < synthetic.texts.size(); ++i) {
    synthetic.texts[i] = "SYSTem:COMMunicate:HEADer" + std::to_string(1000 + i);
    synthetic.pointers[i] = synthetic.texts[i].c_str();
  }
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_FALSE(nvtools::MakeHelpFile(synthetic.Table(), image, error));
  EXPECT_NE(error.find("header list"), std::string::npos) << error;
  EXPECT_TRUE(image.empty());
}

TEST(HelpFile, ListOfExactlyTheRegionFitsAndOneMoreDoesNot) {
  // The title and the lines: pick a header length that lands on the edge.
  const std::string title = nvtools::MakeHeaderList(SyntheticTable(0, "").Table());
  for (const size_t extra : {size_t{0}, size_t{1}}) {
    // One header filling the region up to 4999 characters (+ extra).
    const size_t header = 4999 - title.size() - 1 + extra;
    SyntheticTable synthetic(1, std::string(header, 'A'));
    std::vector<uint8_t> image;
    std::string error;
    // The record cannot hold such a header either: check the list alone.
    const std::string list = nvtools::MakeHeaderList(synthetic.Table());
    EXPECT_EQ(list.size(), 4999 + extra);
    EXPECT_FALSE(nvtools::MakeHelpFile(synthetic.Table(), image, error));
    EXPECT_NE(error.find(extra == 0 ? "syntax of command 0" : "header list"), std::string::npos)
        << error;
  }
}

TEST(HelpFile, LongSyntaxIsShortenedByItsKeywordsOrRefused) {
  // A keyword list long in full form, short enough in short form.
  static const sScpiKeywordRecord kLong{
      "ALPHaaaaaaaaaaaaaa|BETAaaaaaaaaaaaaaaa|GAMMaaaaaaaaaaaaaa|DELTaaaaaaaaaaaaaaa|"
      "EPSIlonnnnnnnnnnnnnn|ZETAaaaaaaaaaaaaaaaaa",
      255, nullptr};
  static const sScpiParameterDescriptor kLongList{0,      kParameterKeyword, nullptr, 0, &kLong,
                                                  nullptr};
  SyntheticTable synthetic(2, "SYSTem:SETTing");
  synthetic.descriptors[0][0] = kLongList;
  synthetic.texts[1] = std::string(129, 'B');  // a header alone at the record's edge
  synthetic.pointers[1] = synthetic.texts[1].c_str();
  synthetic.descriptors[1][0] = kLongList;

  std::string text, error;
  ASSERT_TRUE(nvtools::MakeRecordText(synthetic.Table(), 0, text, error)) << error;
  EXPECT_EQ(text, "SYSTem:SETTing ALPH|BETA|GAMM|DELT|EPSI|ZETA");
  EXPECT_GT(nvtools::MakeSyntaxText(synthetic.Table(), 0, false).size(), 129u);

  EXPECT_FALSE(nvtools::MakeRecordText(synthetic.Table(), 1, text, error));
  EXPECT_NE(error.find("command 1"), std::string::npos) << error;
  std::vector<uint8_t> image;
  EXPECT_FALSE(nvtools::MakeHelpFile(synthetic.Table(), image, error));
  EXPECT_TRUE(image.empty());
}

TEST(HelpFile, SyntaxOfExactlyTheRecordFits) {
  SyntheticTable fits(1, std::string(129, 'C'));
  SyntheticTable over(1, std::string(130, 'C'));
  std::string text, error;
  EXPECT_TRUE(nvtools::MakeRecordText(fits.Table(), 0, text, error)) << error;
  EXPECT_EQ(text.size(), 129u);
  EXPECT_FALSE(nvtools::MakeRecordText(over.Table(), 0, text, error));
}

}  // namespace
