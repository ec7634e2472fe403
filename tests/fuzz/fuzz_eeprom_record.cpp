// fuzz_eeprom_record.cpp - libFuzzer target for the EEPROM identity record:
// the input is what an instance's eeprom.bin (or a file given to the control
// socket's `eeprom load`) holds.
//
// Each input is written to a file and loaded into the simulated board's
// EEPROM the way both routes load it: the file must be taken exactly when it
// is 256 bytes (otherwise the input, cut or padded with 0xFF to 256 bytes, is
// loaded directly). The firmware then reads the 140-byte record over the
// board's I2C bus and decodes it. Checked: the read returns the image's first
// 140 bytes; every text field is the bytes of its field up to the first NUL
// and never longer than its width; every number is its little-endian bytes;
// decoding the input itself succeeds exactly when it holds a whole record
// and gives the same record. ASan and UBSan watch every access.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "board/board_devices.h"
#include "board/board_eeprom.h"
#include "platform/kernel.h"
#include "sim/Board.h"
#include "sim/IdentityImage.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_eeprom_record: %s\n", what);
    std::abort();
  }
}

struct sFixture {
  std::unique_ptr<sim::Board> board;
  std::string imagePath;
};

sFixture* MakeFixture() {
  auto* fixture = new sFixture;
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nv_fuzz_eeprom_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return nullptr;
  fixture->imagePath = pattern + "/" + sim::kIdentityImageFile;
  plat::set_tick_microseconds(1000);
  sim::BoardOptions options;
  options.watchdog_timer = false;
  fixture->board = std::make_unique<sim::Board>(options);
  fixture->board->set_fault_handler([](const std::string& message) {
    std::fprintf(stderr, "fuzz_eeprom_record: board fault: %s\n", message.c_str());
    std::abort();
  });
  if (!board_init()) return nullptr;
  return fixture;
}

uint32_t Le(const uint8_t* bytes, size_t width) {
  uint32_t value = 0;
  for (size_t i = width; i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

// The field's bytes up to the first NUL, at most `width`.
bool IsField(const std::string& text, const uint8_t* image, size_t offset, size_t width) {
  if (text.size() > width) return false;
  if (std::memcmp(text.data(), image + offset, text.size()) != 0) return false;
  return text.size() == width || image[offset + text.size()] == 0;
}

void CheckRecord(const sEepromRecord& r, const uint8_t* image) {
  Check(IsField(r.version, image, 8, 8), "version field");
  Check(IsField(r.date_created, image, 16, 8), "date field");
  Check(IsField(r.time_created, image, 24, 12), "time field");
  Check(IsField(r.manufacturer, image, 36, 32), "manufacturer field");
  Check(IsField(r.model, image, 68, 8), "model field");
  Check(r.serial_number == Le(image + 76, 4), "serial number");
  Check(IsField(r.manufacturing_date, image, 80, 8), "manufacturing date field");
  Check(IsField(r.calibration_date, image, 88, 8), "calibration date field");
  Check(IsField(r.hardware_version, image, 96, 8), "hardware version field");
  Check(r.option_bits == Le(image + 104, 4), "option bits");
  Check(r.rf_min_frequency == Le(image + 108, 4), "lowest RF frequency");
  Check(r.rf_max_frequency == Le(image + 112, 4), "highest RF frequency");
  Check(std::memcmp(r.station_address, image + 116, 6) == 0, "station address");
  Check(r.usb_vendor_id == Le(image + 124, 2), "USB vendor");
  Check(r.usb_product_id == Le(image + 126, 2), "USB product");
  Check(IsField(r.usb_version, image, 128, 8), "USB version field");
  Check(r.usb_version_bcd == Le(image + 136, 2), "USB BCD version");
}

bool SameRecord(const sEepromRecord& a, const sEepromRecord& b) {
  return a.version == b.version && a.date_created == b.date_created &&
         a.time_created == b.time_created && a.manufacturer == b.manufacturer &&
         a.model == b.model && a.serial_number == b.serial_number &&
         a.manufacturing_date == b.manufacturing_date && a.calibration_date == b.calibration_date &&
         a.hardware_version == b.hardware_version && a.option_bits == b.option_bits &&
         a.rf_min_frequency == b.rf_min_frequency && a.rf_max_frequency == b.rf_max_frequency &&
         std::memcmp(a.station_address, b.station_address, 6) == 0 &&
         a.usb_vendor_id == b.usb_vendor_id && a.usb_product_id == b.usb_product_id &&
         a.usb_version == b.usb_version && a.usb_version_bcd == b.usb_version_bcd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sFixture* fixture = MakeFixture();
  if (fixture == nullptr) std::abort();

  // The file route: only a whole 256-byte image is taken.
  FILE* file = std::fopen(fixture->imagePath.c_str(), "wb");
  if (file == nullptr) std::abort();
  const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
  if (std::fclose(file) != 0 || !written) std::abort();
  std::string error;
  const bool taken = fixture->board->load_eeprom_file(fixture->imagePath, error);
  Check(taken == (size == sim::kIdentityImageBytes), "an image file is taken iff 256 bytes");
  sim::IdentityImage image;
  image.fill(0xFF);
  std::memcpy(image.data(), data, std::min(size, image.size()));
  if (!taken) fixture->board->load_eeprom(image);

  uint8_t raw[kEepromRecordBytes];
  std::memset(raw, 0xA5, sizeof raw);
  Check(eeprom_read_record(raw) == 0, "the record reads");
  Check(std::memcmp(raw, image.data(), sizeof raw) == 0, "the read returns the image's bytes");

  sEepromRecord record;
  Check(eeprom_decode_record(raw, sizeof raw, &record), "a whole record decodes");
  CheckRecord(record, raw);

  sEepromRecord direct;
  const bool decoded = eeprom_decode_record(data, size, &direct);
  Check(decoded == (size >= kEepromRecordBytes), "the input decodes iff it holds a record");
  if (decoded) Check(SameRecord(direct, record), "the input decodes as the read record");
  return 0;
}
