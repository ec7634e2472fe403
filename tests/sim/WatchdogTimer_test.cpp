// tests/sim/WatchdogTimer_test.cpp - the watchdog counting kernel ticks:
// the period for the firmware's and the reset settings, reloads, the
// interrupt-only mode, a stopped timer; on the board, an expiry carried out
// by the timer thread without any register access (concurrency), and the
// real exit code of a watchdog reset (death test).

#include "sim/WatchdogTimer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>

#include "BoardFixture.h"
#include "ParamNames.h"

namespace {

using namespace simtest;

// The model alone, with a clock the test steps.
class WatchdogModel : public ::testing::Test {
 protected:
  WatchdogModel() : intc(faults), watchdog(intc, faults, [this] { return now; }) {
    faults.set_handler([](const std::string& m) { ADD_FAILURE() << m; });
  }
  void write(uint32_t offset, uint32_t value) { ASSERT_TRUE(watchdog.bus_write(offset, value)); }
  uint32_t read(uint32_t offset) {
    uint32_t value = 0;
    EXPECT_TRUE(watchdog.bus_read(offset, value));
    return value;
  }

  plat::tick_t now = 1000;
  sim::FaultReporter faults;
  sim::InterruptController intc;
  sim::WatchdogTimer watchdog;
};

struct PeriodCase {
  uint32_t wtcon;
  uint32_t count;
  plat::tick_t ticks;  // until the counter reaches 0, whole ticks of 10 ms
};

void PrintTo(const PeriodCase& c, std::ostream* os) {
  *os << "WTCON 0x" << std::hex << c.wtcon << std::dec;
}

class WatchdogPeriod : public WatchdogModel, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(WatchdogPeriod, ResetsWhenTheCounterReachesZero) {
  const PeriodCase& c = GetParam();
  write(sim::WatchdogTimer::kWtcnt, c.count);
  write(sim::WatchdogTimer::kWtcon, c.wtcon);
  now += c.ticks - 1;
  EXPECT_FALSE(watchdog.poll());
  EXPECT_GT(read(sim::WatchdogTimer::kWtcnt), 0u);
  now += 1;
  EXPECT_TRUE(watchdog.poll());
  EXPECT_EQ(1u, watchdog.expiries());
  EXPECT_FALSE(watchdog.poll()) << "a reset happens once";
}

INSTANTIATE_TEST_SUITE_P(
    Settings, WatchdogPeriod,
    ::testing::Values(
        // 50 MHz / 256 / 128 = 1525.9 Hz: 60000 counts take 39.32 s
        PeriodCase{0xFF39, 60000, 3933},
        // reset value: 50 MHz / 129 / 16 = 24224.8 Hz: 32768 counts take 1.353 s
        PeriodCase{0x8021, 0x8000, 136},
        // 50 MHz / 1 / 16: 0xFFFF counts take 21 ms
        PeriodCase{0x0021, 0xFFFF, 3}),
    nvtest::ByPrintout{});

TEST_F(WatchdogModel, CounterDecreasesWithTicksAndReloadsWhenWritten) {
  write(sim::WatchdogTimer::kWtcnt, 60000);
  write(sim::WatchdogTimer::kWtcon, 0xFF39);
  now += 1000;  // 10 s: 1000 * 500000 / 32768 = 15258 counts
  EXPECT_EQ(60000u - 15258u, read(sim::WatchdogTimer::kWtcnt));
  write(sim::WatchdogTimer::kWtcnt, 60000);
  for (int i = 0; i < 10; ++i) {  // a keep-alive every 30 s for 300 s
    now += 3000;
    EXPECT_FALSE(watchdog.poll());
    write(sim::WatchdogTimer::kWtcnt, 60000);
  }
  EXPECT_EQ(0u, watchdog.expiries());
}

TEST_F(WatchdogModel, LostReloadsLetTheCounterRunOutUntilObeyedAgain) {
  write(sim::WatchdogTimer::kWtcnt, 60000);
  write(sim::WatchdogTimer::kWtcon, 0xFF39);
  now += 1000;
  watchdog.set_reloads_lost(true);
  write(sim::WatchdogTimer::kWtcnt, 60000);  // dropped: the count goes on from 44742
  EXPECT_EQ(60000u - 15258u, read(sim::WatchdogTimer::kWtcnt));
  now += 2933;  // 3933 ticks after the last reload that counted
  EXPECT_TRUE(watchdog.poll());

  watchdog.set_reloads_lost(false);
  write(sim::WatchdogTimer::kWtcnt, 60000);
  write(sim::WatchdogTimer::kWtcon, 0xFF39);
  EXPECT_EQ(60000u, read(sim::WatchdogTimer::kWtcnt)) << "reloads count again";
}

TEST_F(WatchdogModel, InterruptOnlyModeRequestsIntWdtAndReloadsFromWtdat) {
  write(sim::WatchdogTimer::kWtdat, 0x0100);
  write(sim::WatchdogTimer::kWtcnt, 0x0100);
  write(sim::WatchdogTimer::kWtcon, 0x0024);  // enabled, interrupt, no reset: 256 counts < 1 tick
  now += 100;
  EXPECT_FALSE(watchdog.poll()) << "no reset";
  EXPECT_GE(watchdog.expiries(), 2u);
  uint32_t srcpnd = 0;
  ASSERT_TRUE(intc.bus_read(sim::InterruptController::kSrcpnd, srcpnd));
  EXPECT_EQ(1u << 9, srcpnd);
}

TEST_F(WatchdogModel, StoppedTimerHoldsItsCount) {
  write(sim::WatchdogTimer::kWtcnt, 500);
  write(sim::WatchdogTimer::kWtcon, 0xFF19);  // reset enabled, timer disabled
  now += 1000000;
  EXPECT_FALSE(watchdog.poll());
  EXPECT_EQ(500u, read(sim::WatchdogTimer::kWtcnt));
  EXPECT_FALSE(watchdog.expiry_tick().has_value());
}

// On the board the timer thread carries the expiry out by itself.
class WatchdogOnBoard : public BoardTest {};

TEST_F(WatchdogOnBoard, ExpiryWithoutAnyAccessRequestsAWatchdogReset) {
  wr(0x53000008, 0xFFFF);  // WTCNT: 21 ms at the fastest setting
  wr(0x53000000, 0x0021);  // enabled, reset
  ASSERT_TRUE(wait_for_action());
  ASSERT_EQ(1u, actions().size());
  EXPECT_EQ(plat::PowerAction::kWatchdogReset, actions()[0]);
  EXPECT_EQ(0u, rd(0x53000000) & (1u << 5)) << "stands still after the reset";
}

TEST(WatchdogDeathTest, ExpiryEndsTheProcessWithTheWatchdogExitCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        plat::set_tick_microseconds(1000);
        sim::Board board;
        plat::reg_write32(0x53000008, 0xFFFF);
        plat::reg_write32(0x53000000, 0x0021);
        plat::Semaphore never;
        never.timed_wait(within_seconds(10));
        _exit(1);
      },
      ::testing::ExitedWithCode(plat::kExitWatchdogReset), "");
}

}  // namespace
