// HallCalibration.cpp - Hall calibration tables, raw readings and the
// calibration arithmetic (see HallCalibration.h).
//
// Context: pure functions, any thread.
#include "peripherals/HallCalibration.h"

#include <cmath>

#include "peripherals/PeripheralByteOrder.h"

namespace NV3318 {
namespace {

// Stops at the first missing value, with the earlier ones already written; callers therefore
// decode into a record of their own and publish it only when complete.
bool ReadFloats(CBigEndianReader& in, float (&values)[3]) {
  return in.Float(values[0]) && in.Float(values[1]) && in.Float(values[2]);
}

bool ReadWords(CBigEndianReader& in, uint16_t (&values)[3]) {
  return in.U16(values[0]) && in.U16(values[1]) && in.U16(values[2]);
}

// The fields from the offsets on, common to both record layouts.
bool ReadCalibration(CBigEndianReader& in, sHallCalibration& record) {
  // This shared part is 6 + 12 + 2 + 12 + 12 = 44 bytes. Six bytes precede it in the single table
  // (50 in all) and two in a selector record (46).
  return ReadWords(in, record.offset) && ReadFloats(in, record.gain) &&
         in.U16(record.referenceTemperature) && ReadFloats(in, record.temperatureOffset) &&
         ReadFloats(in, record.temperatureGain);
}

}  // namespace

bool DecodeHallCalibrationTable(const uint8_t* bytes, size_t size, uint8_t& headerByte,
                                std::vector<sHallCalibration>& records) {
  CBigEndianReader in(bytes, size);
  uint16_t version = 0;
  uint8_t header = 0;
  if (!in.U16(version) || !in.U8(header)) return false;

  if (version == kHallTableSingle) {
    // The single layout carries no selector byte, so the copy of the present first record is what
    // preserves its selector; every other field is overwritten by the reads below.
    sHallCalibration record = records.empty() ? sHallCalibration{} : records.front();
    if (!in.U16(record.configurationWord) || !in.U8(record.scale) || !ReadCalibration(in, record)) {
      return false;
    }
    headerByte = header;
    records.assign(1, record);
    return true;
  }

  if (version == kHallTableSelectors) {
    uint8_t count = 0;
    // Checked before the vector is allocated: a count of 2 needs 92 more bytes. A count of 0
    // passes and leaves the caller with an empty record vector.
    if (!in.U8(count) || in.Remaining() < size_t{count} * kHallSelectorRecordSize) return false;
    std::vector<sHallCalibration> decoded(count);
    for (sHallCalibration& record : decoded) {
      // This layout has no configuration word, so that field stays at its default of 0.
      if (!in.U8(record.selector) || !in.U8(record.scale) || !ReadCalibration(in, record)) {
        return false;
      }
    }
    headerByte = header;
    records = std::move(decoded);
    return true;
  }
  return false;
}

bool DecodeHallRawReading(const std::vector<uint8_t>& reply, bool newerInterface,
                          sHallRawReading& reading, uint8_t& selector) {
  CBigEndianReader in(reply.data(), reply.size());
  uint16_t version = 0;
  if (!in.U16(version)) return false;
  uint8_t inUse = 0;
  if (newerInterface) {
    // Only the newer layout has the selector byte between the version and the words; for the older
    // one `inUse` stays 0.
    if (version != kHallRawNewer || !in.U8(inUse)) return false;
  } else if (version != kHallRawOlder) {
    return false;
  }
  sHallRawReading decoded;
  if (!in.U16(decoded.x) || !in.U16(decoded.y) || !in.U16(decoded.z) ||
      !in.U16(decoded.temperature)) {
    return false;
  }
  reading = decoded;
  selector = inUse;
  return true;
}

sHallCalibrated CalibrateHall(const sHallRawReading& reading, const sHallCalibration& record) {
  // The difference must be signed, since the raw temperature may lie below the reference: 990
  // against 1000 gives -10.
  const float dT = static_cast<float>(static_cast<int32_t>(reading.temperature) -
                                      static_cast<int32_t>(record.referenceTemperature));
  const uint16_t raw[3] = {reading.x, reading.y, reading.z};
  float value[3];
  for (int a = 0; a < 3; ++a) {
    const float centred =
        static_cast<float>(static_cast<int32_t>(raw[a]) - static_cast<int32_t>(record.offset[a]));
    // The drift is removed from the offset before the corrected gain is applied. With raw 0x8064,
    // offset 0x8000, dT 10, offset coefficient 0.5, gain 2 and gain coefficient 0.01: (100 - 5) *
    // (2 + 0.1) = 199.5.
    value[a] = (centred - dT * record.temperatureOffset[a]) *
               (record.gain[a] + dT * record.temperatureGain[a]);
  }
  sHallCalibrated out;
  out.x = value[0];
  out.y = value[1];
  out.z = value[2];
  const float sum = value[0] * value[0] + value[1] * value[1] + value[2] * value[2];
  // The sum is formed in single precision and only the root in double; values 3, 4 and 0 give 5.
  out.magnitude = static_cast<float>(std::sqrt(static_cast<double>(sum)));
  out.scale = static_cast<float>(record.scale) / 100.0f;
  return out;
}

}  // namespace NV3318
