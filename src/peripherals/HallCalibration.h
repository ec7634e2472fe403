// HallCalibration.h - a probe's Hall sensor data: the calibration records
// and their table encodings, the raw readings of device command 0x09, and
// the calibration arithmetic that turns a raw reading into field values.
//
// Calibration table (big-endian, floats IEEE 754 single precision, most
// significant byte first):
//   version 2, one record, 50 bytes: 0 version, 2 Hall header byte,
//     3 configuration word, 5 scale, 6/8/10 offsets x y z (u16),
//     12/16/20 gains x y z, 24 reference temperature (u16),
//     26/30/34 temperature offset coefficients x y z,
//     38/42/46 temperature gain coefficients x y z.
//   version 0x0102, several records: 0 version, 2 Hall header byte,
//     3 record count n, then n records of 46 bytes: 0 selector, 1 scale,
//     2/4/6 offsets, 8/12/16 gains, 20 reference temperature,
//     22/26/30 temperature offset coefficients, 34/38/42 temperature gain
//     coefficients (no configuration word).
// Raw reading: older interface u16 version 1, then u16 x, y, z, temperature
// (10 bytes); newer interface u16 version 0x0101, u8 selector in use, then
// the four words (11 bytes).
//
// Context: pure functions, any thread.
// Depends on: CNV3318PwMeasuringPeripheral.h (sHallRawReading).
// Limits: every decoder reads only the bytes it is given and refuses a
// table or reading shorter than its layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "peripherals/CNV3318PwMeasuringPeripheral.h"

namespace NV3318 {

// One calibration record of a Hall sensor configuration (selector).
struct sHallCalibration {
  uint8_t selector = 0;
  uint16_t configurationWord = 0;                 // sent to probes with the older interface
  uint8_t scale = 0;                              // reported as scale / 100
  uint16_t offset[3] = {0x8000, 0x8000, 0x8000};  // raw value of zero field, x y z
  float gain[3] = {1.0f, 1.0f, 1.0f};
  uint16_t referenceTemperature = 0;                // raw temperature the offsets and gains hold at
  float temperatureOffset[3] = {0.0f, 0.0f, 0.0f};  // offset drift per raw step
  float temperatureGain[3] = {0.0f, 0.0f, 0.0f};    // gain drift per raw step
};

constexpr uint16_t kHallTableSingle = 2;          // one record, 50 bytes
constexpr uint16_t kHallTableSelectors = 0x0102;  // n records of 46 bytes
constexpr size_t kHallTableSingleSize = 50;
constexpr size_t kHallSelectorRecordSize = 46;

// Decode a calibration table into the probe's Hall header byte and record
// vector. A version-2 table leaves exactly one record (its selector kept, 0
// for a new one); a version-0x0102 table replaces the records. False (both
// outputs untouched) for another version or a table shorter than its layout.
bool DecodeHallCalibrationTable(const uint8_t* bytes, size_t size, uint8_t& headerByte,
                                std::vector<sHallCalibration>& records);

constexpr uint16_t kHallRawOlder = 1;
constexpr uint16_t kHallRawNewer = 0x0101;

// Decode a raw reading of the interface given: false for another version or
// a reply shorter than its layout. `selector` receives the selector in use
// (newer interface; 0 for the older).
bool DecodeHallRawReading(const std::vector<uint8_t>& reply, bool newerInterface,
                          sHallRawReading& reading, uint8_t& selector);

// Calibrated values of one reading.
struct sHallCalibrated {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float magnitude = 0.0f;
  float scale = 0.0f;
};

// Calibrate `reading` with `record`, in single precision: per axis
// dT = float(raw temperature - reference) as a signed difference, value =
// (float(raw - offset) - dT * temperature offset coefficient) *
// (gain + dT * temperature gain coefficient); magnitude the root of the sum
// of squares; scale = scale byte / 100.
sHallCalibrated CalibrateHall(const sHallRawReading& reading, const sHallCalibration& record);

}  // namespace NV3318
