// tests/board/board_bootloader_test.cpp - the boot-loader service calls, the
// block query and the watchdog on the simulated board: the table marked and
// the watchdog started by the service set-up; keep-alive, reset, upgrade mode
// and boot conditions with and without a service entry; the program exit
// asking for upgrade mode; the block query with and without its marker; and,
// with a shortened tick, a watchdog that ends the process unless it is kept
// alive.
//
// Power actions are recorded by a handler that stays installed for the whole
// process (the exit hook that the service set-up registers runs at the
// process's exit); the death tests remove it in their child process so that
// the real exit code is seen.

#include "board/board_bootloader.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "board/board_registers.h"
#include "board_test_support.h"
#include "platform/bootloader.h"
#include "platform/kernel.h"
#include "sim/Board.h"

namespace {

std::array<std::atomic<int>, 4> g_actions{};  // by plat::PowerAction

int actions(plat::PowerAction action) { return g_actions[static_cast<size_t>(action)].load(); }

void record_action(plat::PowerAction action) { ++g_actions[static_cast<size_t>(action)]; }

// Watchdog period with WTCON 0xFF39 and 60000 counts: PCLK / 256 / 128 gives
// 1525.9 counts per second, so 39.3 s of board time, 3932 ticks of 10 ms.
constexpr plat::tick_t kWatchdogPeriodTicks = 3932;

class BootLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    plat::set_power_action_handler(record_action);
    for (auto& a : g_actions) a = 0;
  }
  void TearDown() override {
    m_board.reset();
    plat::set_tick_microseconds(plat::kDefaultTickMicroseconds);
  }

  sim::Board& make_board(bool watchdog_timer = false) {
    sim::BoardOptions options;
    options.watchdog_timer = watchdog_timer;
    m_board = std::make_unique<sim::Board>(options);
    m_board->set_fault_handler([](const std::string& message) { ADD_FAILURE() << message; });
    return *m_board;
  }

  std::unique_ptr<sim::Board> m_board;
};

uintptr_t slot(uint32_t n) { return plat::virtual_vector_read(plat::virtual_vector_address(n)); }

TEST_F(BootLoaderTest, ServiceSetUpMarksTheTableAndStartsTheWatchdog) {
  sim::Board& board = make_board();
  plat::bootloader_install();
  bootloader_service_init();
  EXPECT_EQ(slot(plat::kSlotFirmwareMarker), plat::kFirmwareMarker);
  EXPECT_EQ(board.peek(board_reg::WTCON), board_reg::kWtconRunning);
  EXPECT_EQ(board.peek(board_reg::WTDAT), board_reg::kWatchdogCount);
  auto hold = board.lock();
  EXPECT_TRUE(board.watchdog().expiry_tick().has_value()) << "counting";
}

TEST_F(BootLoaderTest, CallsReachTheServiceEntryWithTheirRequests) {
  sim::Board& board = make_board();
  plat::BootLoaderSetup setup;
  setup.boot_conditions = plat::kBootFactorySettings;
  plat::bootloader_install(setup);
  bootloader_service_init();

  board.poke(board_reg::WTCNT, 1000);  // the watchdog has run down a long way
  const uint64_t kicks = plat::bootloader_keep_alive_count();
  EXPECT_EQ(bootloader_keep_alive(), 1);
  EXPECT_EQ(plat::bootloader_keep_alive_count(), kicks + 1);
  {
    auto hold = board.lock();
    EXPECT_GT(board.watchdog().count(), 59000u) << "reloaded";
  }

  uint32_t conditions = 0xDEAD;
  EXPECT_EQ(bootloader_get_boot_conditions(&conditions), 1);
  EXPECT_EQ(conditions, 3u);
  EXPECT_EQ(bootloader_reset(), 1);
  EXPECT_EQ(actions(plat::PowerAction::kReset), 1);
  EXPECT_EQ(bootloader_enter_dfu(), 1);
  EXPECT_EQ(actions(plat::PowerAction::kUpgradeMode), 1);
  bootloader_exit_hook();
  EXPECT_EQ(actions(plat::PowerAction::kUpgradeMode), 2);
}

TEST_F(BootLoaderTest, WithoutServiceEntryEveryCallDoesNothingAndReportsZero) {
  sim::Board& board = make_board();
  plat::BootLoaderSetup setup;
  setup.service_entry = false;
  plat::bootloader_install(setup);
  bootloader_service_init();

  board.poke(board_reg::WTCNT, 1000);
  const uint64_t kicks = plat::bootloader_keep_alive_count();
  EXPECT_EQ(bootloader_keep_alive(), 0);
  EXPECT_EQ(plat::bootloader_keep_alive_count(), kicks);
  {
    auto hold = board.lock();
    EXPECT_LE(board.watchdog().count(), 1000u) << "the watchdog is not reloaded either";
  }

  uint32_t conditions = 0xDEAD;
  EXPECT_EQ(bootloader_get_boot_conditions(&conditions), 0);
  EXPECT_EQ(conditions, 0xDEADu) << "left unwritten";
  EXPECT_EQ(bootloader_reset(), 0);
  EXPECT_EQ(bootloader_enter_dfu(), 0);
  bootloader_exit_hook();
  for (auto& a : g_actions) EXPECT_EQ(a.load(), 0);
}

TEST_F(BootLoaderTest, BlockQueryFindsTheRomfsImage) {
  plat::bootloader_install();
  plat::BootBlockRecord record{};
  EXPECT_NE(rbl_query_block(plat::kRomfsBlock, &record), 0);
  EXPECT_NE(record.valid, 0u);
  EXPECT_NE(record.address, 0u);
}

// The first query finds no marker: it says so once and fails from then on,
// even when a marker appears later (the check is made once).
TEST_F(BootLoaderTest, BlockQueryWithoutMarkerFailsForGood) {
  EXPECT_EXIT(
      {
        plat::BootLoaderSetup setup;
        setup.block_query = false;
        plat::bootloader_install(setup);
        plat::BootBlockRecord record{};
        const int first = rbl_query_block(plat::kRomfsBlock, &record);
        plat::bootloader_install();
        const int later = rbl_query_block(plat::kRomfsBlock, &record);
        std::fflush(stderr);
        _exit(first == 0 && later == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "RBL: no RedBoot virtual vector entry for the RBL support\n");
}

// Any call of the program exit asks the boot loader for its upgrade mode.
TEST_F(BootLoaderTest, ProgramExitAsksForUpgradeMode) {
  EXPECT_EXIT(
      {
        plat::set_power_action_handler({});
        sim::BoardOptions options;
        options.watchdog_timer = false;
        sim::Board board(options);
        plat::bootloader_install();
        bootloader_service_init();
        std::exit(0);
      },
      ::testing::ExitedWithCode(plat::kExitUpgradeMode), "");
}

TEST_F(BootLoaderTest, WatchdogNotKeptAliveEndsTheProcessWithItsExitCode) {
  EXPECT_EXIT(
      {
        plat::set_power_action_handler({});
        plat::set_tick_microseconds(20);
        sim::BoardOptions options;
        sim::Board board(options);
        plat::bootloader_install();
        bootloader_service_init();
        plat::Semaphore never;
        never.timed_wait(board_test::within());
        _exit(0);
      },
      ::testing::ExitedWithCode(plat::kExitWatchdogReset), "");
}

// Kicked well within its period the watchdog never expires; left alone
// afterwards it does (so the kicks were what kept it).
TEST_F(BootLoaderTest, KeepAlivesKeepTheWatchdogFromExpiring) {
  plat::set_tick_microseconds(50);
  sim::Board& board = make_board(true);
  plat::bootloader_install();
  bootloader_service_init();
  const plat::tick_t start = plat::now_ticks();
  plat::tick_t last_kick = start;
  while (plat::now_ticks() < start + 3 * kWatchdogPeriodTicks) {
    if (plat::now_ticks() >= last_kick + kWatchdogPeriodTicks / 4) {
      ASSERT_EQ(bootloader_keep_alive(), 1);
      last_kick = plat::now_ticks();
    }
    std::this_thread::yield();
  }
  board.poll_watchdog();
  EXPECT_EQ(actions(plat::PowerAction::kWatchdogReset), 0);
  {
    auto hold = board.lock();
    EXPECT_EQ(board.watchdog().expiries(), 0u);
  }

  EXPECT_TRUE(board_test::spin_until([] { return actions(plat::PowerAction::kWatchdogReset) > 0; }))
      << "without kicks the watchdog expires";
}

}  // namespace
