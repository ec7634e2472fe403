// tests/board/board_eeprom_test.cpp - the EEPROM reader on the simulated
// board: the range check at the end of the 256 bytes, and the identity record
// of a new instance read and decoded as the settings store uses it.

#include "board/board_eeprom.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "board_sim_fixture.h"
#include "sim/IdentityImage.h"

namespace {

using board_test::SimBoardTest;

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
