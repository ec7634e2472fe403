// tests/sim/TemperatureSensor_test.cpp - the LM75-type sensor through the
// IIC controller on the board: the temperature's register encoding, the
// pointer, register writes, and the O.S. output in comparator and interrupt
// modes with its fault queue and polarity, as the EINT2 line sees it.

#include "sim/TemperatureSensor.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>

#include "BoardFixture.h"
#include "BoardRegisters.h"
#include "IicMaster.h"
#include "sim/BoardMap.h"

namespace {

using namespace simtest;

// The address an LM75 answers to with its three address pins tied low.
constexpr uint8_t kSensor = 0x48;

class SensorTest : public BoardTest {
 protected:
  // Sets the register pointer with a one-byte write, then reads two bytes, high byte first: 0x19
  // and 0x00 give 0x1900. The pointer stays on this register afterwards, and in interrupt mode the
  // read also resets O.S., so a call can matter for that effect alone.
  uint16_t read16(uint8_t reg) {
    IicMaster master(sim::map::kIicBase);
    const uint8_t pointer[] = {reg};
    EXPECT_TRUE(master.write(kSensor, pointer, false));
    std::array<uint8_t, 2> data{};
    EXPECT_TRUE(master.read(kSensor, data));
    return static_cast<uint16_t>((data[0] << 8) | data[1]);
  }
  // Sends the pointer byte and the data in one frame. The pointer is left on the written register,
  // so a bare read after it returns that register.
  void write_register(uint8_t reg, std::initializer_list<uint8_t> bytes) {
    IicMaster master(sim::map::kIicBase);
    std::vector<uint8_t> frame{reg};
    frame.insert(frame.end(), bytes);
    EXPECT_TRUE(master.write(kSensor, frame));
  }
  // Raw level of GPF2, not the alarm state: with active-low polarity, false means the alarm is
  // active.
  bool alarm_pin() { return (rd(kGpfdat) & (1u << 2)) != 0; }
};

struct EncodingCase {
  double celsius;
  uint16_t value;
};

void PrintTo(const EncodingCase& c, std::ostream* os) {
  char value[8];
  std::snprintf(value, sizeof value, "0x%04X", static_cast<unsigned>(c.value));
  *os << c.celsius << " C reads " << value;
}

// "Minus0_5C": the temperature to a tenth of a degree, from the fields only.
std::string encoding_name(const ::testing::TestParamInfo<EncodingCase>& info) {
  // The sign is taken from the value itself because the whole part can lose it: -0.5 gives 5
  // tenths, printed as 0 and 5, and needs the prefix to differ from 0.5.
  const long tenths = std::lround(std::fabs(info.param.celsius) * 10);
  return std::string(info.param.celsius < 0 ? "Minus" : "") + std::to_string(tenths / 10) + "_" +
         std::to_string(tenths % 10) + "C";
}

class SensorEncoding : public SensorTest, public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(SensorEncoding, TemperatureRegisterIsNineBitsLeftAlignedMsbFirst) {
  board().set_temperature(GetParam().celsius);
  EXPECT_EQ(GetParam().value, read16(0)) << GetParam().celsius;
}

INSTANTIATE_TEST_SUITE_P(Values, SensorEncoding,
                         ::testing::Values(EncodingCase{25.0, 0x1900}, EncodingCase{0.5, 0x0080},
                                           EncodingCase{-0.5, 0xFF80}, EncodingCase{-25.0, 0xE700},
                                           EncodingCase{125.0, 0x7D00}, EncodingCase{-55.0, 0xC900},
                                           EncodingCase{150.0, 0x7D00},  // beyond the range
                                           EncodingCase{24.8, 0x1900}),  // nearest half degree
                         encoding_name);

TEST_F(SensorTest, LimitsKeepNineBitsAndConfigurationIsOneByte) {
  EXPECT_EQ(0x5000u, read16(3)) << "T_OS powers up at 80 °C";
  EXPECT_EQ(0x4B00u, read16(2)) << "T_HYST powers up at 75 °C";
  // The low seven bits are not stored, so 0x37FF reads back as 0x3780, which is 55.5 °C.
  write_register(3, {0x37, 0xFF});
  EXPECT_EQ(0x3780u, read16(3));
  write_register(1, {0x1A});
  IicMaster master(sim::map::kIicBase);
  std::array<uint8_t, 2> data{};
  ASSERT_TRUE(master.read(kSensor, data)) << "current pointer: the configuration";
  EXPECT_EQ(0x1A, data[0]);
  EXPECT_EQ(0x1A, data[1]) << "a read past its one byte repeats it";
}

TEST_F(SensorTest, ComparatorModeFollowsLimitsAfterTheFaultQueue) {
  write_register(1, {0x08});  // comparator, active low, fault queue 2
  write_register(3, {80, 0x00});
  write_register(2, {75, 0x00});
  EXPECT_TRUE(alarm_pin());

  {
    // Changes the temperature on the sensor itself, without a conversion, so that each
    // convert_temperature(1) below adds exactly one reading to the fault queue.
    auto lock = board().lock();
    board().temperature_sensor().set_temperature(85.0);
  }
  board().convert_temperature(1);
  EXPECT_TRUE(alarm_pin()) << "one conversion above T_OS is not enough with a queue of 2";
  board().convert_temperature(1);
  EXPECT_FALSE(alarm_pin()) << "active: O.S. pulls EINT2 low";

  board().set_temperature(78.0);  // between the limits: stays active
  EXPECT_FALSE(alarm_pin());
  read16(0);
  EXPECT_FALSE(alarm_pin()) << "comparator mode ignores reads";
  board().set_temperature(70.0);
  EXPECT_TRUE(alarm_pin());
}

TEST_F(SensorTest, InterruptModeLatchesUntilAnyRegisterIsRead) {
  write_register(1, {0x02});  // interrupt mode, active low, queue 1
  board().set_temperature(85.0);
  EXPECT_FALSE(alarm_pin());
  read16(0);
  EXPECT_TRUE(alarm_pin()) << "reading resets O.S.";
  board().convert_temperature(3);
  EXPECT_TRUE(alarm_pin()) << "still above T_OS: armed for T_HYST now";
  board().set_temperature(70.0);
  EXPECT_FALSE(alarm_pin()) << "below T_HYST: active again";
  read16(2);
  EXPECT_TRUE(alarm_pin());
}

TEST_F(SensorTest, PolarityHighInvertsThePin) {
  write_register(1, {0x04});
  EXPECT_FALSE(alarm_pin()) << "inactive, active-high output: low";
  board().set_temperature(90.0);
  EXPECT_TRUE(alarm_pin());
}

TEST_F(SensorTest, ShutDownStopsConversions) {
  board().set_temperature(30.0);
  // Bit 0 shuts the sensor down. The 60 °C set next must not reach the register, which keeps 30 <<
  // 8 = 0x1E00.
  write_register(1, {0x01});
  board().set_temperature(60.0);
  EXPECT_EQ(0x1E00u, read16(0)) << "the last reading before shut-down";
}

}  // namespace
