// tests/board/board_adc_test.cpp - "/dev/adc0" on the simulated board's
// converter: one conversion per two-byte read, the argument checks that
// start no conversion, a converter that never ends a conversion, select,
// the refused configuration keys, and readers in two threads at once
// (label "concurrency").

#include "board/board_adc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "board_sim_fixture.h"

namespace {

using board_test::SimBoardTest;
using board_test::TestThread;

// Opens the converter device on a simulated board for each test and compares what reads return
// with the input codes set on the board. The board's own conversion counter is the second witness:
// tests take it before and after to see whether a read started a conversion.
class AdcTest : public SimBoardTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, and TearDown closes the device before the base takes its part
    // down.
    SimBoardTest::SetUp();
    m_fd = plat::dev_open(kAdcDevice, plat::kDevRead);
    ASSERT_GE(m_fd, 0);
  }
  void TearDown() override {
    plat::dev_close(m_fd);
    SimBoardTest::TearDown();
  }

  uint64_t conversions() {
    // The counter is read under the board's lock, which is held until the return.
    auto hold = board().lock();
    return board().adc().conversions();
  }

  int m_fd = -1;
};

TEST_F(AdcTest, EachReadIsOneConversionOfChannelZero) {
  for (const uint16_t code : {0, 1, 512, 901, 1023}) {
    board().set_adc_input(0, code);
    // Channel 1 gets the complement, such as 122 for 901, so a read of the wrong channel cannot
    // match.
    board().set_adc_input(1, static_cast<uint16_t>(1023 - code));
    // Lies outside the range of codes used, so an unwritten buffer is noticed.
    uint16_t value = 0xFFFF;
    const uint64_t before = conversions();
    ASSERT_EQ(plat::dev_read(m_fd, &value, sizeof value), 2);
    EXPECT_EQ(value, code);
    EXPECT_EQ(conversions(), before + 1);
  }
}

TEST_F(AdcTest, ReadOfAnotherLengthOrWithoutBufferStartsNoConversion) {
  uint8_t buffer[4] = {};
  const uint64_t before = conversions();
  // Length 4 is refused too: a longer buffer does not yield two samples.
  for (const size_t length : {size_t{1}, size_t{4}, size_t{0}}) {
    errno = 0;
    EXPECT_EQ(plat::dev_read(m_fd, buffer, length), -1) << length;
    EXPECT_EQ(errno, EINVAL);
  }
  errno = 0;
  EXPECT_EQ(plat::dev_read(m_fd, nullptr, 2), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(conversions(), before);
}

// The peripheral link reports EIO as a failed ADC read instead of hanging.
TEST_F(AdcTest, ConversionThatNeverEndsFailsWithEio) {
  board().set_adc_stuck(true);
  uint16_t value = 0;
  errno = 0;
  EXPECT_EQ(plat::dev_read(m_fd, &value, sizeof value), -1);
  EXPECT_EQ(errno, EIO);
  // The same descriptor must work again after the failure, without reopening.
  board().set_adc_stuck(false);
  board().set_adc_input(0, 700);
  EXPECT_EQ(plat::dev_read(m_fd, &value, sizeof value), 2);
  EXPECT_EQ(value, 700);
}

TEST_F(AdcTest, SelectReportsAnIdleConverterAndConfigurationIsRefused) {
  plat::SelectEntry entry{m_fd, plat::kSelectRead | plat::kSelectWrite, 0};
  EXPECT_EQ(plat::select(&entry, 1, 0), 1);
  // Both directions were requested, but an idle converter is ready for reading alone.
  EXPECT_EQ(entry.ready, plat::kSelectRead);
  for (const uint32_t key : {0u, 258u, 0x1234u}) {
    errno = 0;
    EXPECT_EQ(plat::dev_get_config(m_fd, key, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(plat::dev_set_config(m_fd, key, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST_F(AdcTest, ReadersInTwoThreadsEachGetTheirOwnConversion) {
  constexpr int kReads = 100;
  board().set_adc_input(0, 333);
  const uint64_t before = conversions();
  std::atomic<int> wrong{0};
  auto reader = [&] {
    for (int i = 0; i < kReads; ++i) {
      uint16_t value = 0;
      // Failures are counted atomically and judged after the threads have ended.
      if (plat::dev_read(m_fd, &value, sizeof value) != 2 || value != 333) ++wrong;
    }
  };
  {
    TestThread first(reader);
    TestThread second(reader);
  }
  EXPECT_EQ(wrong.load(), 0);
  // Two threads with 100 reads each make 200 conversions; a result shared between readers would
  // leave the count short.
  EXPECT_EQ(conversions(), before + 2 * kReads);
}

}  // namespace
