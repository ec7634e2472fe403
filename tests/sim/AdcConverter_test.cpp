// tests/sim/AdcConverter_test.cpp - conversions through the ADC's
// registers: the channel sampled at the start, ECFLG to poll before the
// result is valid, the conditions under which nothing ever converts,
// read-start mode, and the end-of-conversion sub-source.

#include <gtest/gtest.h>

#include <ostream>

#include "BoardFixture.h"
#include "ParamNames.h"

namespace {

using namespace simtest;

constexpr uint32_t kAdccon = 0x58000000;
constexpr uint32_t kAdctsc = 0x58000004;
constexpr uint32_t kAdcdat0 = 0x5800000C;
constexpr uint32_t kEcflg = 1u << 15;
constexpr uint32_t kPrescalerOn = 1u << 14;
constexpr uint32_t kPrescaler49 = 49u << 6;

class AdcConverter : public BoardTest {
 protected:
  // A conversion also ends once it has run for a few ticks; with the ticks
  // standing still only the polls of ADCCON end it, however slowly this
  // thread runs.
  void SetUp() override {
    BoardTest::SetUp();
    plat::test_clock::enable();
  }
  void TearDown() override {
    plat::test_clock::disable();
    BoardTest::TearDown();
  }

  // Start a conversion of `channel` and poll ECFLG at most `polls` times;
  // the number of polls it took, or 0 when it never ended.
  int convert(uint32_t adccon_base, uint32_t channel, int polls = 100) {
    wr(kAdctsc, rd(kAdctsc) & ~7u);
    wr(kAdccon, adccon_base | (channel << 3));
    wr(kAdccon, adccon_base | (channel << 3) | 1u);
    for (int i = 1; i <= polls; ++i) {
      if ((rd(kAdccon) & kEcflg) != 0) return i;
    }
    return 0;
  }

  // Poll ECFLG (bounded); true once set.
  static bool end_of_conversion() {
    for (int i = 0; i < 100; ++i) {
      if ((rd(kAdccon) & kEcflg) != 0) return true;
    }
    return false;
  }
};

struct ChannelCase {
  uint32_t channel;
  uint16_t code;
};

void PrintTo(const ChannelCase& c, std::ostream* os) {
  *os << "channel " << c.channel << " code " << c.code;
}

class AdcChannels : public AdcConverter, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(AdcChannels, ConversionReturnsTheSelectedChannelsInput) {
  for (uint32_t ch = 0; ch < 8; ++ch) board().set_adc_input(ch, static_cast<uint16_t>(100 + ch));
  board().set_adc_input(GetParam().channel, GetParam().code);
  ASSERT_GT(convert(kPrescalerOn | kPrescaler49, GetParam().channel), 0);
  EXPECT_EQ(GetParam().code, rd(kAdcdat0) & 0x3FFu);
  EXPECT_EQ(0u, rd(kAdccon) & 1u) << "the start bit reads 0 once begun";
}

INSTANTIATE_TEST_SUITE_P(Inputs, AdcChannels,
                         ::testing::Values(ChannelCase{0, 517}, ChannelCase{3, 1023},
                                           ChannelCase{7, 0}),
                         nvtest::ByPrintout{});

TEST_F(AdcConverter, ResultIsValidOnlyOnceEcflgIsSet) {
  board().set_adc_input(0, 300);
  ASSERT_GT(convert(kPrescalerOn | kPrescaler49, 0), 0);
  board().set_adc_input(0, 700);
  wr(kAdccon, kPrescalerOn | kPrescaler49 | 1u);
  EXPECT_EQ(0u, rd(kAdccon) & kEcflg) << "a new conversion clears ECFLG";
  EXPECT_EQ(300u, rd(kAdcdat0) & 0x3FFu) << "the data register still holds the last result";
  ASSERT_TRUE(end_of_conversion());
  EXPECT_EQ(700u, rd(kAdcdat0) & 0x3FFu);
}

TEST_F(AdcConverter, NothingConvertsWithoutTheConverterClockOrInStandby) {
  const uint32_t settings[] = {
      kPrescaler49,                     // prescaler not enabled
      kPrescalerOn | kPrescaler49 | 4,  // standby
  };
  for (uint32_t adccon : settings) {
    EXPECT_EQ(0, convert(adccon, 0)) << std::hex << adccon;
  }
  board().set_adc_stuck(true);
  EXPECT_EQ(0, convert(kPrescalerOn | kPrescaler49, 0)) << "stuck knob";
}

TEST_F(AdcConverter, TouchScreenModeDoesNotConvertTheChannel) {
  board().set_adc_input(0, 512);
  wr(kAdctsc, 0x04);  // auto X/Y sequencing
  wr(kAdccon, kPrescalerOn | kPrescaler49 | 1u);
  ASSERT_TRUE(end_of_conversion());
  EXPECT_EQ(0u, rd(kAdcdat0) & 0x3FFu);
}

TEST_F(AdcConverter, ReadStartModeConvertsOnEveryDataRead) {
  board().set_adc_input(2, 42);
  wr(kAdccon, kPrescalerOn | kPrescaler49 | (2u << 3) | 2u);
  rd(kAdcdat0);  // starts the first conversion
  ASSERT_TRUE(end_of_conversion());
  EXPECT_EQ(42u, rd(kAdcdat0) & 0x3FFu);
  EXPECT_EQ(0u, rd(kAdccon) & kEcflg) << "that read started the next one";
}

TEST_F(AdcConverter, EndOfConversionSetsTheAdcSubSource) {
  ASSERT_GT(convert(kPrescalerOn | kPrescaler49, 0), 0);
  EXPECT_EQ(1u << 10, rd(0x4A000018) & (1u << 10));
}

}  // namespace
