// tests/board/board_sim_fixture.h - a fresh simulated board for each test,
// brought up the way the firmware's start-up does it (board_init), with
// every fault the board reports turned into a test failure.
//
// SetUp builds the board (which installs itself as the register bus and the
// interrupt controller), runs board_init, and takes every event that an
// earlier test left counted on the event devices, so that each test starts
// with the lines armed and no event pending. TearDown checks that no
// descriptor leaked and removes the board.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "board/board_devices.h"
#include "board/board_event.h"
#include "board_test_support.h"
#include "platform/devices.h"
#include "platform/kernel.h"
#include "sim/Board.h"

namespace board_test {

class SimBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::set_tick_microseconds(1000);
    sim::BoardOptions options;
    options.watchdog_timer = false;
    m_board = std::make_unique<sim::Board>(options);
    m_board->set_fault_handler([](const std::string& message) { ADD_FAILURE() << message; });
    ASSERT_TRUE(board_init());
    for (const char* name :
         {kEventDeviceDspInterrupt, kEventDeviceTemperatureAlarm, kEventDevicePowerButton}) {
      const int fd = plat::dev_open(name, plat::kDevRead);
      ASSERT_GE(fd, 0) << name;
      plat::SelectEntry entry{fd, plat::kSelectRead, 0};
      for (int i = 0; i < 4 && plat::select(&entry, 1, 0) > 0; ++i) {
      }
      plat::dev_close(fd);
    }
    plat::interrupt_drain();
    m_open_before = plat::dev_open_count();
  }

  void TearDown() override {
    EXPECT_EQ(plat::dev_open_count(), m_open_before) << "a descriptor leaked";
    m_board.reset();
    plat::set_tick_microseconds(plat::kDefaultTickMicroseconds);
  }

  sim::Board& board() { return *m_board; }

  std::unique_ptr<sim::Board> m_board;
  size_t m_open_before = 0;
};

}  // namespace board_test
