// tests/peripherals/PeripheralLinkTestFixture.h - a fresh simulated board
// with a scripted peripheral controller on its slot branch and the link
// brought up the way start-up does it, from its power-on state.
#pragma once

#include <gtest/gtest.h>

#include "ScriptedPeripheralController.h"
#include "board_sim_fixture.h"
#include "peripherals/PeripheralLink.h"

namespace periph_test {

class PeripheralLinkTest : public board_test::SimBoardTest {
 protected:
  void SetUp() override {
    SimBoardTest::SetUp();
    {
      auto hold = board().lock();
      m_controller.attach(board().slot_branch());
    }
    NV3318::PeripheralLinkInit();
    NV3318::PeripheralLinkRestoreInitialState();
  }
  void TearDown() override {
    NV3318::PeripheralLinkRestoreInitialState();
    {
      auto hold = board().lock();
      m_controller.detach(board().slot_branch());
    }
    SimBoardTest::TearDown();
  }

  // Change the script or read the record under the board's lock.
  template <typename F>
  auto controller(F f) {
    auto hold = board().lock();
    return f(m_controller);
  }
  std::vector<std::vector<uint8_t>> written() {
    return controller([](ScriptedPeripheralController& c) { return c.written; });
  }
  uint32_t status_reads() {
    return controller([](ScriptedPeripheralController& c) { return c.status_reads; });
  }
  void set_reply(uint8_t read_byte, const std::vector<uint8_t>& payload) {
    controller([&](ScriptedPeripheralController& c) {
      c.replies[read_byte] = reply_frame(read_byte, payload);
    });
  }

  ScriptedPeripheralController m_controller;
};

}  // namespace periph_test
