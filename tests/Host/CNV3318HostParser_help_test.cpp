// CNV3318HostParser_help_test.cpp - SYSTem:HELP:HEADers? and
// SYSTem:HELP:SYNTax? against the help file of a test instance: the file the
// build generated (copied into the instance's ROMFS), then a missing file,
// a short file and a file whose regions hold no zero byte (run under ASan:
// nothing may be read past a region's buffer).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Host/scpi_help_file.h"
#include "ParamNames.h"
#include "ParserTestFixture.h"
#include "platform/files.h"

namespace NV3318::test {
namespace {

using Errors = std::vector<int16_t>;

class HelpQueries : public ParserTest {
 protected:
  void SetUp() override {
    ParserTest::SetUp();
    ASSERT_TRUE(std::filesystem::exists(HostPath())) << "the instance has no help file";
    m_file = ReadFile();
    ASSERT_EQ(m_file.size(), kHelpRecordsOffset + kHelpRecordBytes * kScpiCommandCount);
  }

  // The help file of the test instance, on the host.
  static std::string HostPath() { return plat::fs::instance() + "/romfs/help.dat"; }
  static std::string ReadFile() {
    std::ifstream file(HostPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
  static void WriteFile(const std::string& content) {
    std::ofstream file(HostPath(), std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  // The text of a region of the original file, up to its zero byte.
  std::string Text(size_t offset, size_t bytes) const {
    const std::string region = m_file.substr(offset, bytes);
    return region.substr(0, region.find('\0'));
  }
  std::string RecordText(size_t index) const {
    return Text(HelpRecordOffset(index), kHelpRecordBytes);
  }

  // A header that resolves to the pattern: its long form with every
  // optional part and without the suffix placeholder.
  static std::string LongHeader(const char* pattern) {
    std::string text;
    for (const char* c = pattern; *c != '\0'; ++c) {
      if (*c != '[' && *c != ']' && *c != '#') text.push_back(*c);
    }
    return text;
  }

  CNV3318HostParser m_cases{m_acquisition, m_peripherals, m_system};
  ScpiCommandRunner m_exec{m_cases, m_host};
  std::string m_file;
};

TEST_F(HelpQueries, HeadersAnswerTheListAsOneDefiniteBlock) {
  const std::string list = Text(kHelpListOffset, kHelpListBytes);
  ASSERT_GT(list.size(), 1000u);
  char header[8];
  std::snprintf(header, sizeof header, "#4%04zu", list.size());
  EXPECT_EQ(m_exec.Run("SYST:HELP:HEAD?"), header + list);
  EXPECT_EQ(m_host.TakeErrors(), Errors{});
  // A second answer in the same response follows after ";".
  EXPECT_EQ(m_exec.Run("*OPC?;:SYST:HELP:HEAD?;*OPC?"), "1;" + (header + list) + ";1");
}

// Every record answers for a header of its command, in every index.
TEST_F(HelpQueries, SyntaxAnswersTheRecordOfEveryCommand) {
  for (int index = 0; index < kScpiCommandCount; ++index) {
    const std::string header = LongHeader(SCPICommandPatterns[index]);
    const std::string expected = RecordText(static_cast<size_t>(index));
    ASSERT_FALSE(expected.empty()) << "record " << index;
    EXPECT_EQ(m_exec.Run("SYST:HELP:SYNT? " + header), expected) << header;
  }
  EXPECT_EQ(m_host.TakeErrors(), Errors{});
}

struct sSyntaxCase {
  const char* text;
  int index;  // -1: no command
};

void PrintTo(const sSyntaxCase& c, std::ostream* os) { *os << c.text; }

class SyntaxText : public HelpQueries, public ::testing::WithParamInterface<sSyntaxCase> {};

TEST_P(SyntaxText, FirstMatchingCommandOrDataOutOfRange) {
  const sSyntaxCase& c = GetParam();
  const std::string response = m_exec.Run(std::string("SYST:HELP:SYNT? ") + c.text);
  if (c.index < 0) {
    EXPECT_EQ(response, "");
    EXPECT_EQ(m_host.TakeErrors(), Errors{-222});
  } else {
    EXPECT_EQ(response, RecordText(static_cast<size_t>(c.index)));
    EXPECT_EQ(m_host.TakeErrors(), Errors{});
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, SyntaxText,
                         ::testing::Values(sSyntaxCase{"*IDN?", 4}, sSyntaxCase{"*idn?", 4},
                                           sSyntaxCase{"stat:oper:enab?", 20},
                                           sSyntaxCase{"STAT:OPER:ENAB", 21},
                                           sSyntaxCase{"SYST:ERR?", 14},
                                           sSyntaxCase{"AVER2:COUN", 29}, sSyntaxCase{"FETC?", 75},
                                           sSyntaxCase{"FOO?", -1}, sSyntaxCase{"SYSTE:ERR?", -1},
                                           sSyntaxCase{"AVER0:COUN", -1},
                                           // The compound path of the message does not apply: the
                                           // text is matched from the root.
                                           sSyntaxCase{"HEAD?", -1}),
                         nvtest::ByPrintout{});

TEST_F(HelpQueries, SyntaxInTheSameMessageAsOtherQueries) {
  EXPECT_EQ(m_exec.Run("*OPC?;SYST:HELP:SYNT? *ESE;*OPC?"), "1;" + RecordText(1) + ";1");
  // A text that matches nothing leaves its answer empty.
  EXPECT_EQ(m_exec.Run("*OPC?;SYST:HELP:SYNT? NOPE;*OPC?"), "1;;1");
  EXPECT_EQ(m_host.TakeErrors(), Errors{-222});
}

// ---- a damaged or missing file ---------------------------------------------

TEST_F(HelpQueries, MissingFileAnswersNothingAndReportsIt) {
  std::filesystem::remove(HostPath());
  EXPECT_EQ(m_exec.Run("SYST:HELP:HEAD?"), "");
  EXPECT_EQ(m_host.TakeErrors(), Errors{-256});
  EXPECT_EQ(m_exec.Run("SYST:HELP:SYNT? *IDN?"), "");
  EXPECT_EQ(m_host.TakeErrors(), Errors{-256});
  // A text that matches nothing is refused before the file is needed.
  EXPECT_EQ(m_exec.Run("SYST:HELP:SYNT? FOO"), "");
  EXPECT_EQ(m_host.TakeErrors(), Errors{-222});
}

TEST_F(HelpQueries, ShortFileAnswersWhatItHoldsWithAFirmwareError) {
  // The list region cut after 100 characters of text (no zero byte).
  const std::string list = Text(kHelpListOffset, kHelpListBytes);
  WriteFile(m_file.substr(0, kHelpListOffset + 100));
  EXPECT_EQ(m_exec.Run("SYST:HELP:HEAD?"), "#40100" + list.substr(0, 100));
  EXPECT_EQ(m_host.TakeErrors(), Errors{200});
  // No record at all.
  EXPECT_EQ(m_exec.Run("SYST:HELP:SYNT? *IDN?"), "");
  EXPECT_EQ(m_host.TakeErrors(), Errors{200});
  // The last record cut in its middle: its first bytes are answered.
  WriteFile(m_file.substr(0, HelpRecordOffset(245) + 4));
  EXPECT_EQ(m_exec.Run("SYST:HELP:SYNT? UNIT:PPMReference"), RecordText(245).substr(0, 4));
  EXPECT_EQ(m_host.TakeErrors(), Errors{200});
  // A file shorter than its header.
  WriteFile("NV3");
  EXPECT_EQ(m_exec.Run("SYST:HELP:HEAD?"), "#40000");
  EXPECT_EQ(m_host.TakeErrors(), Errors{200});
}

TEST_F(HelpQueries, RegionsWithoutZeroByteEndAtTheirRegion) {
  std::string content = m_file;
  content.replace(kHelpListOffset, kHelpListBytes, kHelpListBytes, 'L');
  for (size_t i = 0; i < kScpiCommandCount; ++i) {
    content.replace(HelpRecordOffset(i), kHelpRecordBytes, kHelpRecordBytes,
                    static_cast<char>('a' + i % 26));
  }
  WriteFile(content);
  EXPECT_EQ(m_exec.Run("SYST:HELP:HEAD?"), "#45000" + std::string(kHelpListBytes, 'L'));
  EXPECT_EQ(m_exec.Run("SYST:HELP:SYNT? *IDN?"), std::string(kHelpRecordBytes, 'e'));
  EXPECT_EQ(m_exec.Run("SYST:HELP:SYNT? UNIT:PPMR"),
            std::string(kHelpRecordBytes, static_cast<char>('a' + 245 % 26)));
  EXPECT_EQ(m_host.TakeErrors(), Errors{});
}

}  // namespace
}  // namespace NV3318::test
