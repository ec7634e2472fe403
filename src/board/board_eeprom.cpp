// board_eeprom.cpp - the EEPROM reader and the identity record (see
// board_eeprom.h).
//
// Context: any thread. Each call builds its own device record, so two
// callers never share one.
// Depends on: board_i2c.h, platform/kernel.h, board_registers.h.
#include "board/board_eeprom.h"

#include <cstring>

#include "board/board_registers.h"
#include "platform/byte_order.h"

namespace {

constexpr int kEio = 5;
constexpr int kEinval = 22;

}  // namespace

// Read bytes from the EEPROM.
int eeprom_read(I2cBus* bus, uint8_t* buffer, uint16_t length, uint16_t offset) {
  if (buffer == nullptr || bus == nullptr || length == 0 || offset > kEepromBytes - 1 ||
      static_cast<uint32_t>(offset) + length > kEepromBytes) {
    return kEinval;
  }
  I2cDevice device{bus, board_reg::kI2cAddressEeprom, 0, kI2cPeriod100kHz};
  i2c_transaction_begin(device);
  device.address = static_cast<uint16_t>(board_reg::kI2cAddressEeprom | (offset >> 8));
  const uint8_t pointer = static_cast<uint8_t>(offset & 0xFF);

  // Acknowledge polling: an EEPROM in its write cycle refuses its address.
  // The last attempt starts after the polling time has run out, so a thread
  // that was held up between two attempts still asks once the write cycle
  // must be over instead of giving up on an answer it never asked for.
  const plat::tick_t first = plat::now_ticks();
  bool acknowledged = false;
  for (;;) {
    const bool last = plat::now_ticks() - first >= kEepromAckPollTicks;
    acknowledged = i2c_transaction_transmit(device, true, &pointer, 1, false) == 1;
    if (acknowledged || last) break;
  }

  int status = kEio;
  if (acknowledged) {
    const uint32_t received = i2c_transaction_receive(device, true, buffer, length, true, true);
    status = received == length ? 0 : kEio;
  }
  i2c_transaction_stop(device);
  i2c_transaction_end(device);
  return status;
}

// Read the identity record.
int eeprom_read_record(uint8_t* buffer) {
  int status = kEio;
  for (int attempt = 0; attempt < kEepromReadAttempts; ++attempt) {
    status = eeprom_read(&i2c_board_bus(), buffer, kEepromRecordBytes, 0);
    if (status == 0) break;
  }
  return status;
}

// A text field, bounded by its width.
std::string eeprom_text_field(const uint8_t* record, size_t offset, size_t width) {
  const uint8_t* start = record + offset;
  const void* nul = std::memchr(start, 0, width);
  const size_t length =
      nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - start) : width;
  return std::string(reinterpret_cast<const char*>(start), length);
}

// Decode the identity record.
bool eeprom_decode_record(const uint8_t* image, size_t length, sEepromRecord* record) {
  if (image == nullptr || record == nullptr || length < kEepromRecordBytes) return false;
  sEepromRecord r;
  r.version = eeprom_text_field(image, 8, 8);
  r.date_created = eeprom_text_field(image, 16, 8);
  r.time_created = eeprom_text_field(image, 24, 12);
  r.manufacturer = eeprom_text_field(image, 36, 32);
  r.model = eeprom_text_field(image, 68, 8);
  r.serial_number = plat::load_le32(image + 76);
  r.manufacturing_date = eeprom_text_field(image, 80, 8);
  r.calibration_date = eeprom_text_field(image, 88, 8);
  r.hardware_version = eeprom_text_field(image, 96, 8);
  r.option_bits = plat::load_le32(image + 104);
  r.rf_min_frequency = plat::load_le32(image + 108);
  r.rf_max_frequency = plat::load_le32(image + 112);
  std::memcpy(r.station_address, image + 116, sizeof r.station_address);
  r.usb_vendor_id = plat::load_le16(image + 124);
  r.usb_product_id = plat::load_le16(image + 126);
  r.usb_version = eeprom_text_field(image, 128, 8);
  r.usb_version_bcd = plat::load_le16(image + 136);
  *record = std::move(r);
  return true;
}
