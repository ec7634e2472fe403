// tests/board/board_hpi_test.cpp - the DSP host port on the simulated board:
// word and block transfers with the address post-increment (the last word
// through the register without increment), empty blocks, the interrupts in
// both directions, the reset pulse, the EMIF set-up that brings the external
// SDRAM to life, and transfers from two threads at once that must not tear
// (label "concurrency").

#include "board/board_hpi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <vector>

#include "board_sim_fixture.h"
#include "sim/BoardMap.h"

namespace {

using board_test::SimBoardTest;
using board_test::TestThread;

constexpr uint32_t kRam = 0x00001000;
constexpr uint32_t kSdram = 0x90000000;

class HpiTest : public SimBoardTest {
 protected:
  uint32_t hpia() {
    auto hold = board().lock();
    return board().host_port().hpia();
  }
};

TEST_F(HpiTest, BlockWriteFillsConsecutiveWordsAndLeavesTheAddressOnTheLast) {
  for (const uint32_t count : {1u, 2u, 5u}) {
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < count; ++i) words.push_back(0xA5000000u + count * 16 + i);
    hpi_write_block(kRam, words.data(), count);
    for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(board().dsp_read(kRam + 4 * i), words[i]);
    EXPECT_EQ(hpia(), kRam + 4 * (count - 1)) << "the last word without increment, count " << count;

    std::vector<uint32_t> back(count, 0);
    hpi_read_block(kRam, back.data(), count);
    EXPECT_EQ(back, words);
    EXPECT_EQ(hpia(), kRam + 4 * (count - 1));

    // Into single-precision values: the same words, bit for bit.
    std::vector<float> values(count, 0.0f);
    hpi_read_block(kRam, values.data(), count);
    for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(std::bit_cast<uint32_t>(values[i]), words[i]);
    EXPECT_EQ(hpia(), kRam + 4 * (count - 1));
  }
}

TEST_F(HpiTest, WordTransfersReachTheAddressGiven) {
  hpi_write_word(kRam + 0x40, 0x11223344);
  EXPECT_EQ(board().dsp_read(kRam + 0x40), 0x11223344u);
  board().dsp_write(kRam + 0x80, 0xCAFEF00D);
  EXPECT_EQ(hpi_read_word(kRam + 0x80), 0xCAFEF00Du);
  auto hold = board().lock();
  EXPECT_TRUE(board().host_port().hwob()) << "first half-word least significant";
}

// A block of 0 words must not turn into 2^32 - 1 accesses.
TEST_F(HpiTest, EmptyBlockTouchesNothing) {
  const uint64_t before = board().bus().access_count();
  uint32_t word = 0;
  hpi_write_block(kRam, &word, 0);
  hpi_read_block(kRam, &word, 0);
  float value = 0.0f;
  hpi_read_block(kRam, &value, 0);
  EXPECT_EQ(board().bus().access_count(), before);
}

TEST_F(HpiTest, InterruptsGoBothWays) {
  uint64_t before = 0;
  {
    auto hold = board().lock();
    before = board().host_port().dsp_interrupts();
  }
  hpi_interrupt_dsp();
  board().dsp_raise_hint();
  {
    auto hold = board().lock();
    EXPECT_EQ(board().host_port().dsp_interrupts(), before + 1);
    EXPECT_TRUE(board().host_port().hint());
  }
  hpi_ack_dsp_interrupt();
  auto hold = board().lock();
  EXPECT_FALSE(board().host_port().hint());
}

TEST_F(HpiTest, ResetPulsesTheLineOnceUnlessForced) {
  auto pulses = [&] {
    auto hold = board().lock();
    return board().host_port().reset_pulses();
  };
  const uint64_t before = pulses();
  dsp_reset(true);
  EXPECT_EQ(pulses(), before + 1);
  EXPECT_FALSE(board().dsp_in_reset());
  EXPECT_TRUE(board().pin_level(sim::map::kPortE, sim::map::kLineDspReset));
  EXPECT_FALSE(board().pin_level(sim::map::kPortE, sim::map::kLineBusControlA));
  EXPECT_FALSE(board().pin_level(sim::map::kPortE, sim::map::kLineBusControlB));
  dsp_reset(false);
  EXPECT_EQ(pulses(), before + 1) << "a reset was made already";
  dsp_reset(true);
  EXPECT_EQ(pulses(), before + 2);
  // The port works after the reset (HWOB is set again).
  hpi_write_word(kRam, 0x01020304);
  EXPECT_EQ(hpi_read_word(kRam), 0x01020304u);
}

TEST_F(HpiTest, EmifSetUpBringsTheExternalSdramToLife) {
  hpi_write_word(kSdram, 0x5A5A5A5A);
  EXPECT_EQ(hpi_read_word(kSdram), 0xFFFFFFFFu) << "nothing answers before the set-up";
  EXPECT_EQ(dsp_emif_setup(), 1);
  const uint32_t block[] = {1, 2, 3, 0xDEADBEEF};
  hpi_write_block(kSdram + 0x100, block, 4);
  uint32_t back[4] = {};
  hpi_read_block(kSdram + 0x100, back, 4);
  EXPECT_EQ(0, std::memcmp(block, back, sizeof block));
}

// Two threads exchange blocks with the DSP at once, as the parser thread and
// the acquisition thread do: each sequence of address and data accesses must
// stay whole, or words land at (or come from) the other thread's address.
TEST_F(HpiTest, ConcurrentCallersSeeNoTornSequence) {
  constexpr int kRounds = 300;
  std::atomic<int> torn{0};
  auto exchange = [&](uint32_t base, uint32_t tag) {
    for (int round = 0; round < kRounds; ++round) {
      uint32_t words[6];
      for (uint32_t i = 0; i < 6; ++i) words[i] = tag | static_cast<uint32_t>(round) << 8 | i;
      hpi_write_block(base, words, 6);
      uint32_t back[6] = {};
      hpi_read_block(base, back, 6);
      if (std::memcmp(words, back, sizeof words) != 0) ++torn;
      hpi_write_word(base + 0x40, words[0]);
      if (hpi_read_word(base + 0x40) != words[0]) ++torn;
    }
  };
  {
    TestThread parser([&] { exchange(0x2000, 0x11000000); }, "parser");
    TestThread acquisition([&] { exchange(0x3000, 0x22000000); }, "acquisition");
  }
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
