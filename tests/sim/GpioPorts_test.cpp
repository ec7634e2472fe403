// tests/sim/GpioPorts_test.cpp - pin levels of the I/O ports and the board
// lines behind them: output latches, inputs with pull-ups, the board's
// start-up configuration, the button (also pressed for a given time), the DSP
// reset line and the power latch. The timed press runs on manual ticks.

#include <gtest/gtest.h>

#include <thread>

#include "BoardFixture.h"
#include "BoardRegisters.h"

namespace {

using namespace simtest;

constexpr uint32_t kGpbcon = 0x56000010;
constexpr uint32_t kGpbdat = 0x56000014;
constexpr uint32_t kGpbup = 0x56000018;
constexpr uint32_t kGpecon = 0x56000040;
constexpr uint32_t kGpgdat = 0x56000064;
constexpr uint32_t kWtcon = 0x53000000;

class GpioTest : public BoardTest {};

TEST_F(GpioTest, BoardStartsAsTheBootLoaderLeavesIt) {
  EXPECT_EQ(0x00000004u, rd(kGpedat) & 0x11Cu) << "DSP out of reset, GPE3/4/8 low";
  EXPECT_EQ(0x1u, (rd(kGpecon) >> 4) & 3u) << "GPE2 output";
  EXPECT_EQ(0x1u, (rd(kGpecon) >> 16) & 3u) << "GPE8 output";
  EXPECT_EQ(0x80u | 0x04u | 0x01u, rd(kGpfdat) & 0x85u) << "button up, no alarm, no HINT";
  EXPECT_TRUE(board().power_latched());
  EXPECT_EQ(0u, rd(kWtcon) & (1u << 5)) << "watchdog stopped";
  EXPECT_FALSE(board().dsp_in_reset());
}

TEST_F(GpioTest, DataRegisterReadsLatchesOfOutputsAndLevelsOfInputs) {
  wr(kGpbcon, 1u << 0);  // GPB0 output, GPB1 input
  wr(kGpbdat, 0x0);
  EXPECT_EQ(0u, rd(kGpbdat) & 1u);
  EXPECT_EQ(2u, rd(kGpbdat) & 2u) << "input with its pull-up enabled (GPBUP bit 0)";
  wr(kGpbup, 1u << 1);  // pull-up of GPB1 off, nothing drives it
  EXPECT_EQ(0u, rd(kGpbdat) & 2u);
  wr(kGpbdat, 0x1);
  EXPECT_EQ(1u, rd(kGpbdat) & 1u);
  wr(kGpbcon, 0);  // GPB0 back to input: the pin follows its pull-up, not the latch
  wr(kGpbdat, 0x0);
  EXPECT_EQ(1u, rd(kGpbdat) & 1u);
}

TEST_F(GpioTest, ButtonReadsLowWhilePressed) {
  board().press_button();
  EXPECT_EQ(0u, rd(kGpfdat) & 0x80u);
  board().release_button();
  EXPECT_EQ(0x80u, rd(kGpfdat) & 0x80u);
}

// Until the button reads released, or `seconds` of real time have passed.
// The board's timer runs on a thread of its own that a step of the ticks
// wakes but does not wait for; nothing else moves the ticks meanwhile.
bool released_within(uint64_t seconds) {
  const uint64_t until = plat::wall_us() + seconds * 1000000;
  while ((rd(kGpfdat) & 0x80u) == 0) {
    if (plat::wall_us() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// The timer thread lets a timed press go at its hold of board time, not a
// tick before; a press in between cancels the release. On manual ticks: a
// catch-up of the board's timer at a tick shows what is due then.
TEST_F(GpioTest, TimedPressIsReleasedAfterItsHold) {
  plat::test_clock::ManualTicks ticks;
  board().press_button_for(50);
  EXPECT_EQ(0u, rd(kGpfdat) & 0x80u);
  ASSERT_TRUE(plat::test_clock::step(49));
  board().poll_watchdog();
  EXPECT_EQ(0u, rd(kGpfdat) & 0x80u) << "released before its hold";
  ASSERT_TRUE(plat::test_clock::step(1));
  ASSERT_TRUE(released_within(10)) << "the timer thread did not let it go at its hold";

  board().press_button_for(20);
  board().press_button();  // held from now on
  ASSERT_TRUE(plat::test_clock::step(40));
  board().poll_watchdog();
  EXPECT_EQ(0u, rd(kGpfdat) & 0x80u) << "the later press cancelled the release";
  board().release_button();
}

TEST_F(GpioTest, DspResetFollowsGpe2) {
  wr(kGpedat, rd(kGpedat) & ~(1u << 2));
  EXPECT_TRUE(board().dsp_in_reset());
  wr(kGpedat, rd(kGpedat) | (1u << 2));
  EXPECT_FALSE(board().dsp_in_reset());
  EXPECT_EQ(1u, board().host_port().reset_pulses());

  // A pin turned into an input is pulled up: the DSP leaves reset.
  wr(kGpedat, rd(kGpedat) & ~(1u << 2));
  wr(kGpecon, rd(kGpecon) & ~(3u << 4));
  EXPECT_FALSE(board().dsp_in_reset());
}

TEST_F(GpioTest, ClearingThePowerLatchPowersOffOnce) {
  wr(kGpgdat, rd(kGpgdat) & ~1u);
  ASSERT_EQ(1u, actions().size());
  EXPECT_EQ(plat::PowerAction::kPowerOff, actions()[0]);
  EXPECT_FALSE(board().power_latched());
  wr(kGpgdat, rd(kGpgdat) & ~1u);  // already off: nothing more
  wr(kGpgdat, rd(kGpgdat) | 1u);   // latched again: no action
  EXPECT_EQ(1u, actions().size());
}

}  // namespace
