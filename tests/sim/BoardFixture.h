// tests/sim/BoardFixture.h - the fixture of the board-level tests: a fresh
// simulated board per test, its faults turned into test failures (or
// collected when a test expects them), power actions recorded instead of
// ending the process, and a 1 ms kernel tick.
//
// Register accesses go through plat::reg_read32/reg_write32, the path the
// firmware takes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bootloader.h"
#include "platform/kernel.h"
#include "platform/registers.h"
#include "sim/Board.h"

namespace simtest {

inline uint32_t rd(uint32_t address) { return plat::reg_read32(address); }
inline void wr(uint32_t address, uint32_t value) { plat::reg_write32(address, value); }

// An absolute tick `seconds` of real time from now (a test watchdog).
inline plat::tick_t within_seconds(uint64_t seconds) {
  return plat::now_ticks() + seconds * 1000000 / plat::tick_microseconds();
}

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::set_tick_microseconds(1000);
    plat::set_power_action_handler([this](plat::PowerAction action) {
      {
        std::lock_guard<std::mutex> lock(m_lock);
        m_actions.push_back(action);
      }
      m_actionPosted.post();
    });
    m_board = std::make_unique<sim::Board>(options());
    m_board->set_fault_handler([this](const std::string& message) {
      std::lock_guard<std::mutex> lock(m_lock);
      if (m_collectFaults) {
        m_faults.push_back(message);
      } else {
        ADD_FAILURE() << "board fault: " << message;
      }
    });
  }

  void TearDown() override {
    m_board.reset();
    plat::set_power_action_handler(nullptr);
    plat::set_tick_microseconds(plat::kDefaultTickMicroseconds);
  }

  virtual sim::BoardOptions options() { return {}; }

  sim::Board& board() { return *m_board; }

  // From now on faults are collected (a test that provokes them).
  void collect_faults() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_collectFaults = true;
  }
  std::vector<std::string> take_faults() {
    std::lock_guard<std::mutex> lock(m_lock);
    return std::exchange(m_faults, {});
  }

  std::vector<plat::PowerAction> actions() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_actions;
  }
  // Wait (bounded) for the next power action.
  bool wait_for_action(uint64_t seconds = 10) {
    return m_actionPosted.timed_wait(within_seconds(seconds));
  }

 private:
  std::mutex m_lock;
  bool m_collectFaults = false;
  std::vector<std::string> m_faults;
  std::vector<plat::PowerAction> m_actions;
  plat::Semaphore m_actionPosted;
  std::unique_ptr<sim::Board> m_board;
};

}  // namespace simtest
