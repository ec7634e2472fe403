// board_eeprom.h - the identity EEPROM on the board's I2C bus (24C02 kind,
// 256 bytes at 7-bit address 0x54) and the 140-byte identity record at its
// start.
//
// Record layout (multi-byte numbers little-endian; a text field holds a
// string that starts at its offset and ends at a NUL or at the end of its
// width, whichever comes first):
//
//   offset width  content
//     0     8     (not read)
//     8     8     record version text, "major.minor"
//    16     8     date the record was made
//    24    12     time the record was made
//    36    32     manufacturer
//    68     8     model
//    76     4     serial number
//    80     8     manufacturing date
//    88     8     calibration date
//    96     8     hardware version
//   104     4     option bits
//   108     4     lowest RF frequency
//   112     4     highest RF frequency
//   116     6     Ethernet station address, in transmission order
//   122     2     (not read)
//   124     2     USB vendor identifier
//   126     2     USB product identifier
//   128     8     USB version text
//   136     2     USB version in BCD
//   138     2     (not read)
//
// Context: any thread; the bus lock serialises transactions.
// Depends on: board_i2c.h, platform/kernel.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "board/BoardOptions.h"
#include "board/board_i2c.h"

constexpr size_t kEepromBytes = 256;
constexpr size_t kEepromRecordBytes = 140;
// Attempts at the record, and how long the offset byte is offered before the
// EEPROM is taken as absent (BoardOptions.h).
constexpr int kEepromReadAttempts = NV_BOARD_EEPROM_READ_ATTEMPTS;
constexpr plat::tick_t kEepromAckPollTicks = NV_BOARD_EEPROM_ACK_POLL_TICKS;

// The identity record, decoded.
struct sEepromRecord {
  std::string version;
  std::string date_created;
  std::string time_created;
  std::string manufacturer;
  std::string model;
  uint32_t serial_number = 0;
  std::string manufacturing_date;
  std::string calibration_date;
  std::string hardware_version;
  uint32_t option_bits = 0;
  uint32_t rf_min_frequency = 0;
  uint32_t rf_max_frequency = 0;
  uint8_t station_address[6] = {};
  uint16_t usb_vendor_id = 0;
  uint16_t usb_product_id = 0;
  std::string usb_version;
  uint16_t usb_version_bcd = 0;
};

// Read `length` bytes from EEPROM offset `offset`. 0, 5 (EIO: the EEPROM did
// not answer or sent too little) or 22 (EINVAL: no buffer or bus, length 0,
// offset above 255, or offset + length above 256, checked before the bus is
// touched).
int eeprom_read(I2cBus* bus, uint8_t* buffer, uint16_t length, uint16_t offset);

// Read the 140-byte identity record from the board's EEPROM into `buffer`,
// up to kEepromReadAttempts. 0 after the first good attempt, else the last
// status.
int eeprom_read_record(uint8_t* buffer);

// The text of a field: the bytes from `offset` up to the first NUL within
// `width`, or all `width` bytes when there is none.
std::string eeprom_text_field(const uint8_t* record, size_t offset, size_t width);

// Decode a record image of `length` bytes; false when it is shorter than the
// record.
bool eeprom_decode_record(const uint8_t* image, size_t length, sEepromRecord* record);
