// tests/board/board_eeprom_test.cpp - the EEPROM reader on the simulated
// board: the range check at the end of the 256 bytes, and the identity record
// of a new instance read and decoded as the settings store uses it; and,
// on a scripted bus, acknowledge polling by a reader held up between two
// attempts.

#include "board/board_eeprom.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "board/board_i2c.h"
#include "board_sim_fixture.h"
#include "platform/kernel.h"
#include "sim/IdentityImage.h"

namespace {

using board_test::SimBoardTest;

// A bus whose EEPROM refuses the pointer write until a tick (its write
// cycle) and whose first refusal holds the reader up past the whole polling
// time, as a preempted thread would be. The ticks are manual: only that
// hold moves them.
struct sHeldUpBus {
  static inline plat::tick_t busy_until = 0;
  static inline plat::tick_t held_for = 0;
  static inline int attempts = 0;

  static uint32_t transmit(const I2cDevice&, bool, const uint8_t*, uint32_t count, bool) {
    ++attempts;
    if (plat::now_ticks() >= busy_until) return count;
    if (attempts == 1) {
      EXPECT_TRUE(plat::test_clock::advance_to(plat::now_ticks() + held_for));
    }
    return 0;
  }
  static uint32_t receive(const I2cDevice&, bool, uint8_t* buffer, uint32_t count, bool, bool) {
    std::memset(buffer, 0xA5, count);
    return count;
  }
  static void stop(const I2cDevice&) {}
};

TEST(EepromPolling, AReaderHeldUpPastThePollingTimeAsksOnceMore) {
  plat::test_clock::ManualTicks ticks;
  I2cBus bus{nullptr, &sHeldUpBus::transmit, &sHeldUpBus::receive, &sHeldUpBus::stop, {}};
  sHeldUpBus::busy_until = plat::now_ticks() + kEepromAckPollTicks;
  sHeldUpBus::held_for = kEepromAckPollTicks;
  sHeldUpBus::attempts = 0;
  uint8_t bytes[4] = {};
  EXPECT_EQ(0, eeprom_read(&bus, bytes, sizeof bytes, 0))
      << "gave up without asking after the write cycle";
  EXPECT_EQ(2, sHeldUpBus::attempts);
  EXPECT_EQ(0xA5, bytes[3]);

  // One that never answers is given up once the polling time has passed.
  sHeldUpBus::busy_until = ~plat::tick_t{0};
  sHeldUpBus::attempts = 0;
  EXPECT_NE(0, eeprom_read(&bus, bytes, sizeof bytes, 0));
  EXPECT_EQ(2, sHeldUpBus::attempts);
}

class EepromTest : public SimBoardTest {};

TEST_F(EepromTest, ReadUpToTheLastByteIsAcceptedAndOneBeyondIsRefused) {
  const sim::IdentityImage image = sim::default_identity_image();
  uint8_t bytes[64] = {};
  EXPECT_EQ(eeprom_read(&i2c_board_bus(), bytes, 57, 200), 22);
  EXPECT_TRUE(board().iic_trace().empty()) << "refused before the bus is used";
  ASSERT_EQ(eeprom_read(&i2c_board_bus(), bytes, 56, 200), 0);
  EXPECT_EQ(0, std::memcmp(bytes, image.data() + 200, 56));
}

TEST_F(EepromTest, DefaultIdentityRecordDecodesAsTheSettingsStoreNeedsIt) {
  uint8_t raw[kEepromRecordBytes] = {};
  ASSERT_EQ(eeprom_read_record(raw), 0);
  sEepromRecord record;
  ASSERT_TRUE(eeprom_decode_record(raw, sizeof raw, &record));
  EXPECT_EQ(record.version, "2.0");
  EXPECT_EQ(record.serial_number, sim::kDefaultSerialNumber);
  EXPECT_FALSE(record.manufacturer.empty());
  EXPECT_FALSE(record.model.empty());
  ASSERT_EQ(record.hardware_version.size(), 4u) << record.hardware_version;
  EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(record.hardware_version[2])));
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(record.hardware_version[3])));
  EXPECT_EQ(record.station_address[0] & 0x03, 0x02) << "a locally administered unicast address";
  EXPECT_NE(record.usb_vendor_id, 0);
  EXPECT_NE(record.usb_product_id, 0);
  EXPECT_LT(record.rf_min_frequency, record.rf_max_frequency);
}

}  // namespace
