// tests/board/board_temp_sensor_test.cpp - the temperature sensor driver on
// the simulated board: temperatures in host order from the most significant
// byte first, limits written and read back, the configuration byte for each
// mode, the register and length checks, and the five attempts.

#include "board/board_temp_sensor.h"

#include <gtest/gtest.h>

#include <ostream>

#include "ParamNames.h"
#include "board/board_i2c.h"
#include "board_sim_fixture.h"
#include "sim/TemperatureSensor.h"

namespace {

using board_test::SimBoardTest;

// Drives the sensor functions through the board's bus and checks both ends: what the call returns
// and stores, and what the simulated sensor or the bus trace shows. A call gives 0 on success, 22
// for arguments it refuses and 5 when its attempts run out. Two value tables cover temperatures
// and configuration bytes; the remaining tests cover limits, refused arguments and retries. The
// fixture builds a fresh board for each test, so a limit or mode set in one does not reach the
// next.
class TempSensorTest : public SimBoardTest {
 protected:
  I2cBus* bus() { return &i2c_board_bus(); }
};

struct TemperatureCase {
  double celsius;
  // In units of 1/256 degree: 25.0 * 256 = 6400 = 0x1900, and -10.5 * 256 = -2688.
  int16_t raw;  // register value as a signed 16-bit number
};

void PrintTo(const TemperatureCase& c, std::ostream* os) {
  *os << c.celsius << " C reads " << c.raw;
}

class TemperatureReading : public TempSensorTest,
                           public ::testing::WithParamInterface<TemperatureCase> {};

TEST_P(TemperatureReading, ComesInHostOrder) {
  board().set_temperature(GetParam().celsius);
  int16_t value = 0;
  ASSERT_EQ(temp_sensor_read_register(bus(), 0, &value, 2), 0);
  EXPECT_EQ(value, GetParam().raw);
}

INSTANTIATE_TEST_SUITE_P(Temperatures, TemperatureReading,
                         ::testing::Values(TemperatureCase{25.0, 0x1900},
                                           TemperatureCase{-10.5, -2688},  // 0xF580
                                           TemperatureCase{0.5, 0x0080},
                                           TemperatureCase{125.0, 0x7D00}),
                         nvtest::ByPrintout{});

TEST_F(TempSensorTest, LimitIsWrittenMostSignificantByteFirstAndReadsBack) {
  const int16_t limit = -20 * 256;
  ASSERT_EQ(temp_sensor_write_register(bus(), 3, &limit, 2), 0);
  // Asking the sensor itself catches a byte swap made wrongly in both directions, which the
  // read-back below would hide. -20 * 256 = -5120, which is 0xEC00 in 16 bits.
  EXPECT_EQ(board().temperature_sensor().register_value(3), 0xEC00);
  int16_t back = 0;
  ASSERT_EQ(temp_sensor_read_register(bus(), 3, &back, 2), 0);
  EXPECT_EQ(back, limit);
}

struct ConfigCase {
  TempSensorConfig config;
  uint8_t byte;
};

// The byte is widened to unsigned because a uint8_t would be streamed as a character.
void PrintTo(const ConfigCase& c, std::ostream* os) {
  *os << "mode " << unsigned{c.config.mode} << " polarity " << c.config.polarity << " interrupt "
      << c.config.interrupt_mode << " shutdown " << c.config.shutdown << " byte "
      << unsigned{c.byte};
}

class ConfigurationByte : public TempSensorTest,
                          public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigurationByte, IsWrittenToRegisterOneAndReadsBack) {
  ASSERT_EQ(temp_sensor_configure(bus(), GetParam().config), 0);
  // No case expects 0xEE, so a read that stores nothing is noticed.
  uint8_t back = 0xEE;
  ASSERT_EQ(temp_sensor_read_register(bus(), 1, &back, 1), 0);
  EXPECT_EQ(back, GetParam().byte);
}

// In these rows the second value adds 0x04 and the third 0x02 to what the mode gives: for mode 6,
// 0x18 + 0x04 + 0x02 = 0x1E.
INSTANTIATE_TEST_SUITE_P(
    Modes, ConfigurationByte,
    ::testing::Values(ConfigCase{{1, 0, 0, 0}, 0x00}, ConfigCase{{2, 0, 0, 0}, 0x08},
                      ConfigCase{{3, 1, 0, 0}, 0x0C}, ConfigCase{{4, 0, 1, 0}, 0x12},
                      ConfigCase{{5, 0, 0, 0}, 0x10}, ConfigCase{{6, 1, 1, 0}, 0x1E}),
    nvtest::ByPrintout{});

TEST_F(TempSensorTest, RegistersAndLengthsThatDoNotFitAreRefusedBeforeTheBus) {
  uint8_t buffer[2] = {};
  // Register 1 holds one byte and register 0 holds two; a length that differs is refused.
  EXPECT_EQ(temp_sensor_read_register(bus(), 1, buffer, 2), 22);
  EXPECT_EQ(temp_sensor_read_register(bus(), 0, buffer, 1), 22);
  EXPECT_EQ(temp_sensor_read_register(bus(), 4, buffer, 2), 22);
  EXPECT_EQ(temp_sensor_read_register(nullptr, 0, buffer, 2), 22);
  EXPECT_EQ(temp_sensor_write_register(bus(), 0, buffer, 2), 22) << "the temperature is read-only";
  EXPECT_EQ(temp_sensor_write_register(bus(), 2, buffer, 1), 22);
  EXPECT_EQ(temp_sensor_write_register(bus(), 2, nullptr, 2), 22);
  // Modes run from 1 to 6; 0 here and 7 below lie just outside.
  EXPECT_EQ(temp_sensor_configure(bus(), TempSensorConfig{0, 0, 0, 0}), 22);
  EXPECT_EQ(temp_sensor_configure(bus(), TempSensorConfig{7, 0, 0, 0}), 22);
  EXPECT_TRUE(board().iic_trace().empty());
}

TEST_F(TempSensorTest, SensorIsTriedFiveTimes) {
  int16_t value = 0;
  board().nack_next(0x48, 4);
  EXPECT_EQ(temp_sensor_read_register(bus(), 0, &value, 2), 0) << "the fifth attempt answers";
  EXPECT_EQ(value, 25 * 256);
  board().nack_next(0x48, 5);
  EXPECT_EQ(temp_sensor_read_register(bus(), 0, &value, 2), 5);
  // The read above used up its five refusals, so the write needs five more.
  board().nack_next(0x48, 5);
  EXPECT_EQ(temp_sensor_write_register(bus(), 3, &value, 2), 5);
}

}  // namespace
