// tests/board/board_event_test.cpp - the event-interrupt devices on the
// simulated board: one event per interrupt, taken by the select that
// reports it; the line masked from the interrupt until a select finds
// nothing; a level request that is no longer active not reported again; the
// power button's two edges; the temperature alarm driven by the sensor's
// output; and the late DSP interrupt that an acknowledge must forget.

#include "board/board_event.h"

#include <gtest/gtest.h>

#include <atomic>

#include "board/board_hpi.h"
#include "board/board_i2c.h"
#include "board/board_registers.h"
#include "board/board_temp_sensor.h"
#include "board_sim_fixture.h"
#include "sim/BoardMap.h"
#include "sim/InterruptController.h"

namespace {

using board_test::SimBoardTest;
using board_test::TestThread;
using board_test::within;

constexpr uint32_t kIntmsk = sim::map::kInterruptControllerBase + sim::InterruptController::kIntmsk;

class EventDeviceTest : public SimBoardTest {
 protected:
  void TearDown() override {
    for (int fd : m_fds) plat::dev_close(fd);
    SimBoardTest::TearDown();
  }

  int open(const char* name) {
    const int fd = plat::dev_open(name, plat::kDevRead);
    EXPECT_GE(fd, 0) << name;
    m_fds.push_back(fd);
    return fd;
  }

  // One select that does not wait: 1 when the device reported an event.
  static int poll(int fd) {
    plat::SelectEntry entry{fd, plat::kSelectRead, 0};
    return plat::select(&entry, 1, 0);
  }

  bool masked(uint32_t vector) { return (board().peek(kIntmsk) >> vector & 1u) != 0; }

  std::vector<int> m_fds;
};

TEST_F(EventDeviceTest, EachInterruptIsReportedOnceAndTheLineStaysMaskedUntilASelectFindsNothing) {
  const int fd = open(kEventDeviceDspInterrupt);
  EXPECT_FALSE(masked(board_reg::kVectorEint0)) << "armed by the select that found nothing";

  board().dsp_raise_hint();
  plat::interrupt_drain();
  EXPECT_TRUE(masked(board_reg::kVectorEint0)) << "the interrupt masks its line";

  const uint64_t accesses = board().bus().access_count();
  EXPECT_EQ(poll(fd), 1);
  EXPECT_EQ(board().bus().access_count(), accesses) << "a select that finds an event "
                                                       "leaves the hardware alone";
  EXPECT_TRUE(masked(board_reg::kVectorEint0));

  // The DSP still holds its request (a level line): the select that finds
  // nothing re-arms the line and the request is seen again.
  EXPECT_EQ(poll(fd), 0);
  plat::interrupt_drain();
  EXPECT_EQ(poll(fd), 1);

  hpi_ack_dsp_interrupt();
  EXPECT_EQ(poll(fd), 0);
  plat::interrupt_drain();
  EXPECT_EQ(poll(fd), 0) << "nothing once the DSP's request is cleared";
}

// A DSP reply that comes after its exchange gave up waiting must not be taken
// by the next exchange, which acknowledges any pending DSP interrupt before
// it sends its request.
TEST_F(EventDeviceTest, AcknowledgedDspInterruptLeavesNoEventForTheNextExchange) {
  const int fd = open(kEventDeviceDspInterrupt);
  plat::SelectEntry entry{fd, plat::kSelectRead, 0};
  EXPECT_EQ(plat::select(&entry, 1, 3), 0) << "the first exchange times out";

  board().dsp_raise_hint();  // its late reply
  plat::interrupt_drain();

  hpi_ack_dsp_interrupt();  // the next exchange starts
  EXPECT_EQ(poll(fd), 0);
  plat::interrupt_drain();
  EXPECT_EQ(poll(fd), 0);
}

TEST_F(EventDeviceTest, SelectWaitingForTheDspIsWokenByItsInterrupt) {
  const int fd = open(kEventDeviceDspInterrupt);
  std::atomic<int> result{-2};
  TestThread waiter([&] {
    plat::SelectEntry entry{fd, plat::kSelectRead, 0};
    result = plat::select(&entry, 1, static_cast<int64_t>(within() - plat::now_ticks()));
  });
  board().dsp_raise_hint();
  waiter.join();
  EXPECT_EQ(result.load(), 1);
  hpi_ack_dsp_interrupt();
}

// Press and release while nobody selects: the press masks the line and is
// counted; the release stays pending in EINTPEND and comes right after the
// next select that finds nothing.
TEST_F(EventDeviceTest, PowerButtonReportsThePressThenTheReleaseThatWaitedWhileMasked) {
  const int fd = open(kEventDevicePowerButton);
  board().press_button();
  plat::interrupt_drain();
  EXPECT_FALSE(board().pin_level(sim::map::kPortF, sim::map::kLinePowerButton));
  board().release_button();
  plat::interrupt_drain();
  EXPECT_TRUE(board().pin_level(sim::map::kPortF, sim::map::kLinePowerButton));

  EXPECT_EQ(poll(fd), 1) << "the press";
  EXPECT_EQ(poll(fd), 0) << "re-armed";
  plat::interrupt_drain();
  EXPECT_EQ(poll(fd), 1) << "the release, kept while the line was masked";
  EXPECT_EQ(poll(fd), 0);
  plat::interrupt_drain();
  EXPECT_EQ(poll(fd), 0) << "two edges, two events";
}

// The sensor's O.S. output (active low, comparator mode) above T_OS raises
// the alarm; once the temperature is back below T_HYST the request latched
// while the line was masked is stale and is not reported.
TEST_F(EventDeviceTest, TemperatureAlarmFollowsTheSensorOutputAndForgetsAStaleRequest) {
  const int fd = open(kEventDeviceTemperatureAlarm);
  const int16_t limit = 40 * 256;
  const int16_t hysteresis = 35 * 256;
  ASSERT_EQ(temp_sensor_write_register(&i2c_board_bus(), 3, &limit, 2), 0);
  ASSERT_EQ(temp_sensor_write_register(&i2c_board_bus(), 2, &hysteresis, 2), 0);
  ASSERT_EQ(temp_sensor_configure(&i2c_board_bus(), TempSensorConfig{1, 0, 0, 0}), 0);

  std::atomic<int> result{-2};
  TestThread monitor([&] {
    plat::SelectEntry entry{fd, plat::kSelectRead, 0};
    result = plat::select(&entry, 1, static_cast<int64_t>(within() - plat::now_ticks()));
  });
  board().set_temperature(45.0);
  monitor.join();
  EXPECT_EQ(result.load(), 1) << "over-temperature";

  board().set_temperature(20.0);
  EXPECT_EQ(poll(fd), 0);
  plat::interrupt_drain();
  EXPECT_EQ(poll(fd), 0) << "the request latched while masked is gone with the alarm";

  board().set_temperature(50.0);
  plat::interrupt_drain();
  EXPECT_EQ(poll(fd), 1) << "and the line is armed for the next one";
}

}  // namespace
