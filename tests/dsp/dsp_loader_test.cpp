// Tests of the DSP program load on the simulated board: sections reach the
// DSP's memory in logged chunks (the last bytes of an odd-sized section
// merged into the word in place), the DSP is started only after a complete
// load, and a word that does not read back or a missing file stops the load
// before the DSP is interrupted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoffImageBuilder.h"
#include "DspBoardTest.h"
#include "LogCapture.h"
#include "ParamNames.h"
#include "board/board_hpi.h"
#include "dsp/CCOFFParserException.h"
#include "dsp/CNV3318DSP.h"

namespace {

using namespace NV3318;
using dsptest::CoffImageBuilder;
using dsptest::PatternBytes;
using dsptest::sCoffSectionSpec;
using dsptest::WordAt;

constexpr uint32_t kSdram = 0x90000000;

class DspLoader : public dsptest::DspBoardTest {
 protected:
  // Load and return the reader's message ("" on success).
  std::string Load() {
    try {
      EXPECT_EQ(0, CNV3318DSP::LoadDSPCode());
    } catch (const CCOFFParserException& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(DspLoader, LoadsEverySectionAndStartsTheDsp) {
  sCoffSectionSpec text;
  text.address = 0x00000000;
  text.data = PatternBytes(10000, 5);
  sCoffSectionSpec data;
  data.name = ".far_initialised_data";
  data.address = kSdram + 0x100;
  data.flags = 0x40;
  data.data = PatternBytes(13, 77);  // 3 words and one byte
  sCoffSectionSpec bss;
  bss.name = ".bss";
  bss.address = 0x00020000;
  bss.flags = 0x80;
  bss.size = 64;
  CoffImageBuilder image;
  image.sections = {text, bss, data};
  WriteProgram(image.Build());
  board().dsp_write(0x00020000, 0x5A5A5A5A);

  // The word that takes the data's last byte keeps its other three bytes.
  ASSERT_EQ(1, dsp_emif_setup());
  board().dsp_write(kSdram + 0x10C, 0xAABBCCDD);

  const uint64_t interrupts = DspInterrupts();
  nvtest::LogCapture log;
  ASSERT_EQ("", Load());
  EXPECT_EQ(interrupts + 1, DspInterrupts()) << "started once, after the load";

  for (size_t i = 0; i < 2500; ++i) {
    ASSERT_EQ(WordAt(text.data, i), board().dsp_read(static_cast<uint32_t>(4 * i))) << "word " << i;
  }
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(WordAt(data.data, i),
              board().dsp_read(kSdram + 0x100 + static_cast<uint32_t>(4 * i)));
  }
  EXPECT_EQ(0xAABBCC00u | data.data[12], board().dsp_read(kSdram + 0x10C));
  EXPECT_EQ(0x5A5A5A5Au, board().dsp_read(0x00020000)) << "uninitialised data is not loaded";

  EXPECT_EQ(
      "CNV3318DSP::LoadDSPCode\n"
      "Loading code at 0x00000000 , size 4096 bytes\n"
      "Loading code at 0x00001000 , size 4096 bytes\n"
      "Loading code at 0x00002000 , size 1808 bytes\n"
      "Loading code at 0x90000100 , size 12 bytes\n"
      "Loading code at 0x9000010C , size 1 bytes\n"
      "DSP code loaded!\n",
      log.Text());
}

TEST_F(DspLoader, MissingFileFailsBeforeTheDspIsStarted) {
  const uint64_t interrupts = DspInterrupts();
  nvtest::LogCapture log;
  EXPECT_EQ("Cannot open the file.", Load());
  EXPECT_EQ(interrupts, DspInterrupts());
  EXPECT_EQ("CNV3318DSP::LoadDSPCode\n", log.Text());
  EXPECT_FALSE(board().dsp_in_reset());
}

struct sReadBackCase {
  const char* what;
  uint32_t address;
  uint32_t bytes;
  uint32_t writtenWords;  // words before the failing one that must stay written
};
void PrintTo(const sReadBackCase& c, std::ostream* os) { *os << c.what; }

class DspLoadReadBack : public DspLoader, public ::testing::WithParamInterface<sReadBackCase> {};

// External memory where nothing answers loses the writes: the read-back
// differs and the load fails without starting the DSP.
TEST_P(DspLoadReadBack, WordThatDoesNotReadBackFailsTheLoad) {
  const sReadBackCase& c = GetParam();
  sCoffSectionSpec text;
  text.address = c.address;
  text.data = PatternBytes(c.bytes, 11);
  CoffImageBuilder image;
  image.sections = {text};
  WriteProgram(image.Build());
  const uint64_t interrupts = DspInterrupts();
  nvtest::LogCapture log;
  EXPECT_EQ("Could not load section.", Load());
  EXPECT_EQ(interrupts, DspInterrupts());
  EXPECT_FALSE(log.Contains("DSP code loaded!")) << log.Text();
  for (uint32_t i = 0; i < c.writtenWords; ++i) {
    EXPECT_EQ(WordAt(text.data, i), board().dsp_read(c.address + 4 * i));
  }
}

INSTANTIATE_TEST_SUITE_P(Memory, DspLoadReadBack,
                         ::testing::Values(  // CE0 holds 1 MiB of RAM: nothing answers above it
                             sReadBackCase{"beyond the RAM on CE0", 0x80100000u, 64, 0},
                             // the SDRAM ends at 0x91000000: the chunk's last word is lost
                             sReadBackCase{"last word beyond the SDRAM", 0x90FFFFF0u, 20, 4},
                             sReadBackCase{"tail byte beyond the SDRAM", 0x90FFFFF0u, 17, 4}),
                         nvtest::ByPrintout{});

}  // namespace
