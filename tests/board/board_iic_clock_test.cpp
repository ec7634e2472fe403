// tests/board/board_iic_clock_test.cpp - the IIC controller's clock set-up
// for a device clock period: source and prescaler, with the rounding of
// base / f, the limit of 15, the wrap of a result below 0, and the periods
// that would divide by zero.

#include <gtest/gtest.h>

#include <ostream>

#include "ParamNames.h"
#include "board/board_iic.h"

namespace {

struct ClockCase {
  uint32_t period_ns;
  bool pclk512;
  uint32_t prescaler;
};

void PrintTo(const ClockCase& c, std::ostream* os) {
  *os << c.period_ns << " ns: " << (c.pclk512 ? "PCLK/512" : "PCLK/16") << " prescaler "
      << c.prescaler;
}

class IicClockTable : public ::testing::TestWithParam<ClockCase> {};

TEST_P(IicClockTable, SourceAndPrescalerForThePeriod) {
  const ClockCase& c = GetParam();
  IicClock clock{!c.pclk512, 99};
  ASSERT_TRUE(iic_clock_for_period(c.period_ns, &clock));
  EXPECT_EQ(clock.pclk512, c.pclk512);
  EXPECT_EQ(clock.prescaler, c.prescaler);
}

INSTANTIATE_TEST_SUITE_P(
    Periods, IicClockTable,
    ::testing::Values(ClockCase{10000, true, 0},        // 100 kHz: 97656/100000 rounds to 1
                      ClockCase{20000, true, 1},        // 50 kHz: 1.95 rounds to 2
                      ClockCase{100000, true, 9},       // 10 kHz: 9.77 rounds to 10
                      ClockCase{1000000, true, 15},     // 1 kHz: 97 limited to 15
                      ClockCase{5121, true, 0},         // 195274 Hz: last of the slow source
                      ClockCase{5120, false, 15},       // 195312 Hz: 3125000/f = 16 - 1, limit
                      ClockCase{2500, false, 7},        // 400 kHz: 7.8 rounds to 8
                      ClockCase{100, false, 15},        // 10 MHz: 0.31 rounds to 0, wraps
                      ClockCase{4000000000u, true, 15}  // below 1 Hz: the slowest clock
                      ),
    nvtest::ByPrintout{});

TEST(IicClock, ZeroPeriodNamesNoClock) {
  IicClock clock{false, 3};
  EXPECT_FALSE(iic_clock_for_period(0, &clock));
}

}  // namespace
