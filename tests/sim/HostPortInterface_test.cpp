// tests/sim/HostPortInterface_test.cpp - the DSP's host port through the
// board's window: post-increment and fixed data accesses, the half-word
// order that HWOB selects, external memory that answers only after the EMIF
// set-up, the DSP's reset line, DSPINT to the program and HINT to EINT0,
// and the accesses that are faults.

#include <gtest/gtest.h>

#include <vector>

#include "BoardFixture.h"
#include "BoardRegisters.h"
#include "ParamNames.h"
#include "sim/DspProgram.h"

namespace {

using namespace simtest;

// The tests drive the host port the way the host does, through its control, address and data
// registers: HPIC sets the half-word order, HPIA the DSP address, and HPID moves the data. HWOB
// has to be set before addresses and data cross in their natural order, so most tests write HPIC
// first. The results are checked from the other side as well, by reading DSP memory directly, by
// recording what the DSP program is told, or by collecting faults. A DSP reset undoes both HWOB
// and the EMIF set-up, and external memory then needs the whole sequence again.
class HostPortTest : public BoardTest {
 protected:
  void emif_setup(std::initializer_list<std::pair<uint32_t, uint32_t>> writes) {
    wr(kHpicW, 0x00010001);
    for (const auto& [address, value] : writes) {
      wr(kHpiaW, address);
      wr(kHpidW, value);
    }
  }
  uint32_t read_word(uint32_t address) {
    wr(kHpiaW, address);
    return rd(kHpidR);
  }
};

TEST_F(HostPortTest, PostIncrementMovesBlocksAndTheFixedFormStays) {
  wr(kHpicW, 0x00010001);  // HWOB
  wr(kHpiaW, 0x00001000);
  for (uint32_t i = 0; i < 4; ++i) wr(kHpidIncW, 0xC0DE0000u + i);
  wr(kHpidW, 0xC0DE0004u);  // the last word without increment
  // Four incrementing writes move HPIA from 0x1000 to 0x1010, where the fixed write puts the fifth
  // word without moving it on.
  EXPECT_EQ(0x00001010u, rd(kHpiaR));
  EXPECT_EQ(0xC0DE0004u, rd(kHpidR));
  EXPECT_EQ(0x00001010u, rd(kHpiaR)) << "a fixed read leaves HPIA";

  wr(kHpiaW, 0x00001000);
  std::vector<uint32_t> words;
  for (int i = 0; i < 5; ++i) words.push_back(rd(kHpidIncR));
  EXPECT_EQ((std::vector<uint32_t>{0xC0DE0000, 0xC0DE0001, 0xC0DE0002, 0xC0DE0003, 0xC0DE0004}),
            words);
  EXPECT_EQ(0x00001014u, rd(kHpiaR));
  // Reading from the DSP's side shows that the words reached its memory at the right addresses:
  // 0x1008 holds the third one.
  EXPECT_EQ(0xC0DE0002u, board().dsp_read(0x00001008));
}

TEST_F(HostPortTest, WithoutHwobEveryWordCrossesWithItsHalvesSwapped) {
  EXPECT_EQ(0x00080008u, rd(kHpicR)) << "HWOB 0 out of reset; HRDY";
  // Address and data are both swapped, so a host that forgets HWOB writes to a different place and
  // not just a different value.
  wr(kHpiaW, 0x20000000);  // swapped: the DSP sees 0x00002000
  wr(kHpidW, 0x11112222);
  EXPECT_EQ(0x22221111u, board().dsp_read(0x00002000));
  // Both halves carry the same bits, so this write means the same before and after HWOB takes
  // effect.
  wr(kHpicW, 0x00010001);
  EXPECT_EQ(0x00090009u, rd(kHpicR));
  // With HWOB set the word reads back swapped, so the exchange happened on the way in and is now
  // part of the memory's content.
  EXPECT_EQ(0x22221111u, read_word(0x00002000));
}

// The writes are applied in the listed order, and that order is part of what is tested.
struct EmifCase {
  const char* what;
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  bool answers;
};

void PrintTo(const EmifCase& c, std::ostream* os) { *os << c.what; }

class ExternalMemory : public HostPortTest, public ::testing::WithParamInterface<EmifCase> {};

TEST_P(ExternalMemory, AnswersOnlyOnceTheEmifIsSetUpForTheSdram) {
  wr(kHpicW, 0x00010001);
  for (const auto& [address, value] : GetParam().writes) {
    wr(kHpiaW, address);
    wr(kHpidW, value);
  }
  wr(kHpiaW, 0x90FF0000);
  wr(kHpidW, 0x12345678);
  // read_word() sets HPIA again and fetches the word through the port, so the value written cannot
  // simply be echoed.
  const uint32_t back = read_word(0x90FF0000);
  if (GetParam().answers) {
    EXPECT_EQ(0x12345678u, back);
  } else {
    EXPECT_EQ(0xFFFFFFFFu, back) << "floating bus; the write was lost";
  }
}

// The SDRAM control write at 0x01800018 counts only if CE1 is already typed as SDRAM by 0xFFFFFF33
// at 0x01800004, and changing that type afterwards takes the memory away again. The board's table
// meets this by typing CE1 in its second entry and initialising the SDRAM in its sixth.
INSTANTIATE_TEST_SUITE_P(
    SetUps, ExternalMemory,
    ::testing::Values(
        EmifCase{"nothing set up", {}, false},
        EmifCase{"CE1 typed SDRAM, not initialised", {{0x01800004, 0xFFFFFF33}}, false},
        EmifCase{"SDRAM initialised before CE1 was typed",
                 {{0x01800018, 0x5733A000}, {0x01800004, 0xFFFFFF33}},
                 false},
        EmifCase{"the board's EMIF table",
                 {{0x01800000, 0x00003060},
                  {0x01800004, 0xFFFFFF33},
                  {0x01800008, 0xFFFFFF23},
                  {0x01800010, 0xFFFFFF23},
                  {0x01800014, 0x10D14321},
                  {0x01800018, 0x5733A000},
                  {0x0180001C, 0x0000061A},
                  {0x01800020, 0x0017DF2D}},
                 true},
        EmifCase{"CE1 retyped after the set-up",
                 {{0x01800004, 0xFFFFFF33}, {0x01800018, 0x5733A000}, {0x01800004, 0xFFFFFF23}},
                 false}),
    nvtest::ByPrintout{});

// Reset and interrupt calls share one list, so a test can check their order and number together.
class RecordingProgram : public sim::DspProgram {
 public:
  void on_reset(bool asserted) override { events.push_back(asserted ? "reset" : "run"); }
  void on_host_interrupt() override { events.push_back("dspint"); }
  std::vector<std::string> events;
};

TEST_F(HostPortTest, ResetLineResetsThePortAndTheEmifAndTellsTheProgram) {
  RecordingProgram program;
  board().set_dsp_program(&program);
  emif_setup({{0x01800004, 0xFFFFFF33}, {0x01800018, 0x5733A000}});
  wr(kHpiaW, 0x90000000);
  wr(kHpidW, 0xABCD);
  wr(kGpedat, rd(kGpedat) & ~(1u << 2));
  wr(kGpedat, rd(kGpedat) | (1u << 2));
  EXPECT_EQ(0x00080008u, rd(kHpicR)) << "HWOB back to 0";
  // HWOB has to be set again, or the address below would cross with its halves swapped and the
  // read would test another location.
  wr(kHpicW, 0x00010001);
  EXPECT_EQ(0xFFFFFFFFu, read_word(0x90000000)) << "the EMIF lost its set-up";
  EXPECT_EQ((std::vector<std::string>{"reset", "run"}), program.events);
  // The program is a local object while the board belongs to the fixture and outlives it, so it is
  // detached before it goes out of scope.
  board().set_dsp_program(nullptr);
}

TEST_F(HostPortTest, DspintReachesTheProgramAndHintDrivesEint0) {
  RecordingProgram program;
  board().set_dsp_program(&program);
  // 3 is HWOB plus DSPINT, repeated in both halves; the two copies must raise one interrupt, not
  // two.
  wr(kHpicW, 0x00030003);
  EXPECT_EQ((std::vector<std::string>{"dspint"}), program.events) << "one interrupt per write";

  board().dsp_raise_hint();
  EXPECT_EQ(0u, rd(0x56000054) & 1u) << "/HINT low on GPF0";
  EXPECT_NE(0u, rd(0x4A000000) & 1u) << "EINT0 (low level) requests";
  // 0xD is HRDY (8), HINT (4) and HWOB (1).
  EXPECT_EQ(0x000D000Du, rd(kHpicR)) << "HINT reads 1";
  // Writing 1 to HINT clears it, and HWOB is written along with it to stay set: 0xD becomes 9.
  wr(kHpicW, 0x00050005);
  EXPECT_EQ(1u, rd(0x56000054) & 1u) << "the host cleared HINT";
  EXPECT_EQ(0x00090009u, rd(kHpicR));
  board().set_dsp_program(nullptr);
}

TEST_F(HostPortTest, AccessWhileTheDspIsInResetOrTheFlashHoldsTheBusIsAFault) {
  collect_faults();
  wr(kGpedat, rd(kGpedat) & ~(1u << 2));
  wr(kHpiaW, 0);
  wr(kGpedat, rd(kGpedat) | (1u << 2));
  wr(kGpedat, rd(kGpedat) | (1u << 4));
  wr(kGpedat, rd(kGpedat) | (1u << 3));  // the NAND bracket
  rd(kHpidR);
  wr(kGpedat, rd(kGpedat) & ~(1u << 3));
  wr(kGpedat, rd(kGpedat) & ~(1u << 4));
  // This access comes after both conditions have ended and must pass; the exact count of two
  // faults below would show it otherwise.
  wr(kHpicW, 0x00010001);
  const std::vector<std::string> faults = take_faults();
  ASSERT_EQ(2u, faults.size());
  EXPECT_NE(std::string::npos, faults[0].find("reset")) << faults[0];
  EXPECT_NE(std::string::npos, faults[1].find("NAND")) << faults[1];
}

TEST_F(HostPortTest, DspAddressThatNothingAnswersIsAFault) {
  collect_faults();
  wr(kHpicW, 0x00010001);
  wr(kHpiaW, 0x02000000);
  wr(kHpidW, 1);
  const std::vector<std::string> faults = take_faults();
  // Three port writes give a single fault, and its text names the DSP address, not the host's
  // register.
  ASSERT_EQ(1u, faults.size());
  EXPECT_NE(std::string::npos, faults[0].find("0x02000000")) << faults[0];
}

}  // namespace
