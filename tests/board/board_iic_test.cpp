// tests/board/board_iic_test.cpp - the IIC bus master and the EEPROM reader
// against the simulated board's IIC controller: bus traces of whole
// transactions, the clock programmed for 100, 50 and 10 kHz on the branch
// that the device's flags select, acknowledge polling of a busy EEPROM,
// recovery from refused addresses and from a bus held by a slave.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "ParamNames.h"
#include "board/board_eeprom.h"
#include "board/board_i2c.h"
#include "board/board_registers.h"
#include "board_sim_fixture.h"
#include "sim/IdentityImage.h"

namespace {

using board_test::SimBoardTest;

// A trace event as "S@<Hz>", "A<byte>+", "W<byte>+", "R<byte>-", "P", with
// "/1" for the peripheral branch.
std::string describe(const sim::IicEvent& e) {
  char text[32];
  const char sign = e.ack ? '+' : '-';
  switch (e.kind) {
    case sim::IicEvent::Kind::kStart:
      std::snprintf(text, sizeof text, "S@%u", e.clock_hz);
      break;
    case sim::IicEvent::Kind::kAddress:
      std::snprintf(text, sizeof text, "A%02X%c", e.byte, sign);
      break;
    case sim::IicEvent::Kind::kWrite:
      std::snprintf(text, sizeof text, "W%02X%c", e.byte, sign);
      break;
    case sim::IicEvent::Kind::kRead:
      std::snprintf(text, sizeof text, "R%02X%c", e.byte, sign);
      break;
    case sim::IicEvent::Kind::kStop:
      std::snprintf(text, sizeof text, "P");
      break;
  }
  std::string s = text;
  if (e.branch != 0) s += "/1";
  return s;
}

std::vector<std::string> describe(const std::vector<sim::IicEvent>& trace) {
  std::vector<std::string> out;
  for (const auto& e : trace) out.push_back(describe(e));
  return out;
}

std::string hex(uint8_t byte) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", byte);
  return text;
}

class IicTest : public SimBoardTest {};

// The identity read: the pointer write, a STOP (the bus is freed before the
// next START), the read address, 139 acknowledged bytes, one not
// acknowledged, STOP.
TEST_F(IicTest, IdentityReadIsOnePointerWriteAndOneSequentialRead) {
  const sim::IdentityImage image = sim::default_identity_image();
  uint8_t record[kEepromRecordBytes] = {};
  ASSERT_EQ(eeprom_read_record(record), 0);
  EXPECT_EQ(0, std::memcmp(record, image.data(), kEepromRecordBytes));

  std::vector<std::string> expected = {"S@97656", "AA8+", "W00+", "P", "S@97656", "AA9+"};
  for (size_t i = 0; i < kEepromRecordBytes; ++i) {
    std::string read = hex(image[i]);
    read.insert(read.begin(), 'R');
    read += i + 1 < kEepromRecordBytes ? '+' : '-';
    expected.push_back(read);
  }
  expected.push_back("P");
  EXPECT_EQ(describe(board().iic_trace()), expected) << sim::format_trace(board().iic_trace());
}

struct ClockCase {
  uint32_t frequency_hz;
  uint32_t prescaler;
  uint32_t bus_hz;  // PCLK / 512 / (prescaler + 1)
};

void PrintTo(const ClockCase& c, std::ostream* os) {
  *os << c.frequency_hz << " Hz: prescaler " << c.prescaler;
}

class IicClockOnTheBus : public IicTest, public ::testing::WithParamInterface<ClockCase> {};

// A transfer to a device on the peripheral branch with the device's clock:
// IICCON holds the prescaler, the START goes out at that clock on branch 1,
// and the next on-board transfer goes back to 100 kHz on branch 0.
TEST_P(IicClockOnTheBus, DeviceClockProgramsThePrescalerBeforeItsStart) {
  const ClockCase& c = GetParam();
  {
    auto hold = board().lock();
    board().slot_branch().detach(0x10);  // the board's peripheral controller leaves
  }
  I2cDevice peripheral{&i2c_board_bus(), 0x10, kI2cFlagPeripheralBranch,
                       1000000000u / c.frequency_hz};
  const uint8_t byte = 0x5A;
  {
    auto hold = board().lock();
    board().slot_branch().detach(0x10);  // the board's peripheral controller
  }
  EXPECT_EQ(i2c_transmit(peripheral, &byte, 1), 0u) << "nothing answers at 0x10";
  const uint32_t iiccon = board().peek(board_reg::IICCON);
  EXPECT_EQ(iiccon & board_reg::kIicconPrescalerMask, c.prescaler);
  EXPECT_NE(iiccon & board_reg::kIicconTxClkPclk512, 0u);

  uint8_t first = 0;
  ASSERT_EQ(eeprom_read(&i2c_board_bus(), &first, 1, 0), 0);
  const std::vector<std::string> trace = describe(board().iic_trace());
  ASSERT_GE(trace.size(), 3u);
  EXPECT_EQ(trace[0], "S@" + std::to_string(c.bus_hz) + "/1");
  EXPECT_EQ(trace[1], "A20-/1");
  EXPECT_EQ(trace[2], "P/1");
  EXPECT_EQ(trace[3], "S@97656") << "the on-board device gets its own clock back";
}

INSTANTIATE_TEST_SUITE_P(Frequencies, IicClockOnTheBus,
                         ::testing::Values(ClockCase{100000, 0, 97656}, ClockCase{50000, 1, 48828},
                                           ClockCase{10000, 9, 9765}),
                         nvtest::ByPrintout{});

TEST_F(IicTest, EepromBusyWithAWriteCycleIsReadOnceItAcknowledges) {
  board().set_eeprom_busy(3);
  uint8_t record[kEepromRecordBytes] = {};
  ASSERT_EQ(eeprom_read(&i2c_board_bus(), record, kEepromRecordBytes, 0), 0);
  const sim::IdentityImage image = sim::default_identity_image();
  EXPECT_EQ(0, std::memcmp(record, image.data(), kEepromRecordBytes));

  // Refused address phases, each followed by the STOP that frees the bus,
  // until the pointer is taken.
  const std::vector<std::string> trace = describe(board().iic_trace());
  size_t refused = 0;
  size_t i = 0;
  while (i + 2 < trace.size() && trace[i + 1] == "AA8-") {
    EXPECT_EQ(trace[i], "S@97656");
    EXPECT_EQ(trace[i + 2], "P");
    ++refused;
    i += 3;
  }
  EXPECT_GE(refused, 1u);
  ASSERT_LT(i + 2, trace.size());
  EXPECT_EQ(trace[i + 1], "AA8+");
  EXPECT_EQ(trace[i + 2], "W00+");
}

TEST_F(IicTest, EepromThatNeverAnswersFailsWithEioAfterItsAttempts) {
  board().nack_next(0x54, 1000000);
  uint8_t record[kEepromRecordBytes] = {};
  const plat::tick_t start = plat::now_ticks();
  EXPECT_EQ(eeprom_read_record(record), 5);
  EXPECT_GE(plat::now_ticks() - start, 4 * kEepromAckPollTicks);
  // The bus is left free: the next transfer starts without a recovery STOP.
  board().nack_next(0x54, 0);
  board().clear_iic_trace();
  uint8_t byte = 0;
  ASSERT_EQ(eeprom_read(&i2c_board_bus(), &byte, 1, 0), 0);
  EXPECT_EQ(describe(board().iic_trace()).front(), "S@97656");
}

TEST_F(IicTest, RefusedAddressIsRetriedAfterAStop) {
  board().nack_next(0x54, 2);
  uint8_t bytes[4] = {};
  ASSERT_EQ(eeprom_read(&i2c_board_bus(), bytes, 4, 8), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 3), "2.0");
  const std::vector<std::string> trace = describe(board().iic_trace());
  const std::vector<std::string> head(trace.begin(), trace.begin() + 9);
  EXPECT_EQ(head, (std::vector<std::string>{"S@97656", "AA8-", "P", "S@97656", "AA8-", "P",
                                            "S@97656", "AA8+", "W08+"}));
}

// A slave holding the bus: the transfer fails cleanly within its bounded
// waits; once the slave lets go, the next START frees the bus and works.
TEST_F(IicTest, StuckBusFailsCleanlyAndIsRecoveredAtTheNextStart) {
  board().set_iic_stuck(true);
  uint8_t bytes[4] = {};
  EXPECT_EQ(eeprom_read(&i2c_board_bus(), bytes, 4, 0), 5);
  board().set_iic_stuck(false);
  ASSERT_EQ(eeprom_read(&i2c_board_bus(), bytes, 4, 8), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 3), "2.0");
}

}  // namespace
