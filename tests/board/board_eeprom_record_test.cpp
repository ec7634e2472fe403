// tests/board/board_eeprom_record_test.cpp - decoding the EEPROM identity
// record from a byte image: every field at its offset, little-endian numbers,
// text fields that fill their whole width without a terminating NUL (the
// last one, at byte 128, would otherwise run past the record), and the
// argument checks of eeprom_read that come before any bus access.

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "ParamNames.h"
#include "board/board_eeprom.h"

namespace {

// Put text at an offset without a terminator.
void put(std::vector<uint8_t>& image, size_t offset, const char* text) {
  std::memcpy(image.data() + offset, text, std::strlen(text));
}

TEST(EepromRecord, DecodesEveryFieldFromItsOffset) {
  std::vector<uint8_t> image(kEepromRecordBytes, 0);
  put(image, 0, "IGNORED!");
  put(image, 8, "2.0");
  put(image, 16, "20240131");  // fills its 8 bytes: no NUL before the next field
  put(image, 24, "12:34:56");
  put(image, 36, "Maker of bench magnetometers Ltd");  // 32 bytes, full width
  put(image, 68, "NV3318");
  const uint8_t serial[] = {0x39, 0x30, 0x00, 0x00};  // 12345
  std::memcpy(image.data() + 76, serial, 4);
  put(image, 80, "2024-01");
  put(image, 88, "2024-02");
  put(image, 96, "HW 3.1");
  const uint8_t options[] = {0x04, 0x03, 0x02, 0x81};
  std::memcpy(image.data() + 104, options, 4);
  const uint8_t rf_min[] = {0x40, 0x42, 0x0F, 0x00};  // 1000000
  const uint8_t rf_max[] = {0x00, 0xE1, 0xF5, 0x05};  // 100000000
  std::memcpy(image.data() + 108, rf_min, 4);
  std::memcpy(image.data() + 112, rf_max, 4);
  const uint8_t esa[] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
  std::memcpy(image.data() + 116, esa, 6);
  const uint8_t usb[] = {0x34, 0x12, 0x78, 0x56};
  std::memcpy(image.data() + 124, usb, 4);
  put(image, 128, "USB2.0.0");  // full width, directly followed by the BCD bytes
  image[136] = 0x00;
  image[137] = 0x02;
  image[138] = 'X';
  image[139] = 'Y';

  sEepromRecord r;
  ASSERT_TRUE(eeprom_decode_record(image.data(), image.size(), &r));
  EXPECT_EQ(r.version, "2.0");
  EXPECT_EQ(r.date_created, "20240131");
  EXPECT_EQ(r.time_created, "12:34:56");
  EXPECT_EQ(r.manufacturer, "Maker of bench magnetometers Ltd");
  EXPECT_EQ(r.model, "NV3318");
  EXPECT_EQ(r.serial_number, 12345u);
  EXPECT_EQ(r.manufacturing_date, "2024-01");
  EXPECT_EQ(r.calibration_date, "2024-02");
  EXPECT_EQ(r.hardware_version, "HW 3.1");
  EXPECT_EQ(r.option_bits, 0x81020304u);
  EXPECT_EQ(r.rf_min_frequency, 1000000u);
  EXPECT_EQ(r.rf_max_frequency, 100000000u);
  EXPECT_EQ(0, std::memcmp(r.station_address, esa, 6));
  EXPECT_EQ(r.usb_vendor_id, 0x1234);
  EXPECT_EQ(r.usb_product_id, 0x5678);
  EXPECT_EQ(r.usb_version, "USB2.0.0");
  EXPECT_EQ(r.usb_version_bcd, 0x0200);
}

TEST(EepromRecord, TextFieldStopsAtTheFirstNulOrItsWidth) {
  const uint8_t bytes[] = {'a', 'b', 0, 'c', 'd', 'e', 'f', 'g'};
  EXPECT_EQ(eeprom_text_field(bytes, 0, 8), "ab");
  EXPECT_EQ(eeprom_text_field(bytes, 3, 5), "cdefg");
  EXPECT_EQ(eeprom_text_field(bytes, 2, 6), "");
}

TEST(EepromRecord, ImageShorterThanTheRecordIsRefused) {
  std::vector<uint8_t> image(kEepromRecordBytes - 1, 'x');
  sEepromRecord r;
  EXPECT_FALSE(eeprom_decode_record(image.data(), image.size(), &r));
}

struct BoundsCase {
  uint16_t offset;
  uint16_t length;
};

void PrintTo(const BoundsCase& c, std::ostream* os) {
  *os << "offset " << c.offset << " length " << c.length;
}

class EepromReadArguments : public ::testing::TestWithParam<BoundsCase> {};

// These are refused before the bus is taken: the bus record here has no
// functions, so any use of it would crash.
TEST_P(EepromReadArguments, AreRefusedWithEinvalWithoutTouchingTheBus) {
  I2cBus unusable{nullptr, nullptr, nullptr, nullptr, {}};
  uint8_t buffer[256];
  EXPECT_EQ(eeprom_read(&unusable, buffer, GetParam().length, GetParam().offset), 22);
}

INSTANTIATE_TEST_SUITE_P(Bounds, EepromReadArguments,
                         ::testing::Values(BoundsCase{200, 57}, BoundsCase{0, 0},
                                           BoundsCase{256, 1}, BoundsCase{255, 2},
                                           BoundsCase{0, 257}, BoundsCase{65535, 2}),
                         nvtest::ByPrintout{});

TEST(EepromReadArgumentsMissing, BufferOrBusMissingIsEinval) {
  I2cBus unusable{nullptr, nullptr, nullptr, nullptr, {}};
  uint8_t buffer[4];
  EXPECT_EQ(eeprom_read(&unusable, nullptr, 4, 0), 22);
  EXPECT_EQ(eeprom_read(nullptr, buffer, 4, 0), 22);
}

}  // namespace
