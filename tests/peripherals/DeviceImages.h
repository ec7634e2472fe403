// DeviceImages.h - test support: device data written out byte by byte from
// their layouts (big-endian; doubles and floats most significant byte
// first): physical-information records, identity strings, Hall calibration
// tables, memory blocks of probes (version 2) and cameras (version 1) with
// their directories, head tables, head lists, camera information, limits.
//
// Context: test threads only. Depends on the standard library only.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace nvtest {

using Bytes = std::vector<uint8_t>;

// Keeps the low eight bits, so the wider writers can pass shifted values without masking them.
inline void Put8(Bytes& b, uint32_t v) { b.push_back(static_cast<uint8_t>(v)); }
inline void Put16(Bytes& b, uint32_t v) {
  Put8(b, v >> 8);
  Put8(b, v);
}
// The top byte of v is dropped: 0x123456 is written as 12 34 56.
inline void Put24(Bytes& b, uint32_t v) {
  Put8(b, v >> 16);
  Put16(b, v);
}
inline void Put32(Bytes& b, uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v);
}
// Writes the bit pattern, high half first: 1.0 is 0x3FF0000000000000 and starts with the bytes 3F
// F0.
inline void PutDouble(Bytes& b, double d) {
  const uint64_t v = std::bit_cast<uint64_t>(d);
  Put32(b, static_cast<uint32_t>(v >> 32));
  Put32(b, static_cast<uint32_t>(v));
}
inline void PutFloat(Bytes& b, float f) { Put32(b, std::bit_cast<uint32_t>(f)); }
inline void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// The defaults give a complete record with five empty curves; a test changes just the fields it is
// about.
struct sRecordSpec {
  uint16_t version = 1;
  double minFreq = 1.0e6, maxFreq = 10.0e6, minIF = 1.0e3, maxIF = 2.0e3;
  double freqMultiplier = 1.0, gyroRatio = 42.57e6, pulsePeriod = 1e-5, t2 = 1e-3;
  double sampleLength = 0.002;
  uint8_t deadTime = 7;
  std::vector<uint16_t> curves[5];
};

// The size depends on the curves: 2 + 9 * 8 + 1 + 5 * 2 = 85 bytes when they are empty, and two
// more for each point.
inline Bytes RecordBytes(const sRecordSpec& r) {
  Bytes b;
  Put16(b, r.version);
  for (double d : {r.minFreq, r.maxFreq, r.minIF, r.maxIF, r.freqMultiplier, r.gyroRatio,
                   r.pulsePeriod, r.t2, r.sampleLength}) {
    PutDouble(b, d);
  }
  Put8(b, r.deadTime);
  for (const auto& curve : r.curves) {
    // An empty curve still writes its count of 0, so the next curve's count can be found.
    Put16(b, static_cast<uint32_t>(curve.size()));
    for (uint16_t v : curve) Put16(b, v);
  }
  return b;
}

// The strings have a 16-bit length in front and no terminator: "AB" and "C" become 00 02 41 42 00
// 01 43.
inline Bytes IdentityBytes(const std::string& first, const std::string& name) {
  Bytes b;
  Put16(b, static_cast<uint32_t>(first.size()));
  b.insert(b.end(), first.begin(), first.end());
  Put16(b, static_cast<uint32_t>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

// One description for both table versions: selector is written just by HallTableSelectors,
// configuration just by HallTableSingle.
struct sHallSpec {
  uint8_t selector = 0;
  uint16_t configuration = 0x1234;
  uint8_t scale = 100;
  uint16_t offset[3] = {0x8000, 0x8000, 0x8000};
  float gain[3] = {1.0f, 1.0f, 1.0f};
  uint16_t reference = 0;
  float temperatureOffset[3] = {0, 0, 0};
  float temperatureGain[3] = {0, 0, 0};
};

// The part common to both versions, 6 + 12 + 2 + 12 + 12 = 44 bytes. Six bytes in front of it make
// the table of 50, two make the record of 46.
inline void PutHallCalibration(Bytes& b, const sHallSpec& h) {
  for (uint16_t v : h.offset) Put16(b, v);
  for (float f : h.gain) PutFloat(b, f);
  Put16(b, h.reference);
  for (float f : h.temperatureOffset) PutFloat(b, f);
  for (float f : h.temperatureGain) PutFloat(b, f);
}

// Version 2: one record (50 bytes).
inline Bytes HallTableSingle(uint8_t header, const sHallSpec& h) {
  Bytes b;
  Put16(b, 2);
  Put8(b, header);
  Put16(b, h.configuration);
  Put8(b, h.scale);
  PutHallCalibration(b, h);
  return b;
}

// Version 0x0102: n records of 46 bytes.
inline Bytes HallTableSelectors(uint8_t header, const std::vector<sHallSpec>& records) {
  Bytes b;
  Put16(b, 0x0102);
  Put8(b, header);
  // The count is one byte, so a table can announce at most 255 records.
  Put8(b, static_cast<uint32_t>(records.size()));
  for (const sHallSpec& h : records) {
    Put8(b, h.selector);
    Put8(b, h.scale);
    PutHallCalibration(b, h);
  }
  return b;
}

// A block: `header` (its check byte appended here), the directory right
// behind it, then the items in order.
inline Bytes Block(Bytes header, const std::vector<Bytes>& items) {
  uint8_t x = 0;
  for (uint8_t v : header) x ^= v;
  header.push_back(x);
  const size_t directory = 2 + 3 * items.size();
  // Offsets count from the start of the block. A probe header is 17 bytes with its check byte and
  // a directory of three items 11, so the first item lies at 28.
  size_t at = header.size() + directory;
  Bytes b = header;
  Put16(b, static_cast<uint32_t>(items.size()));
  for (const Bytes& item : items) {
    Put8(b, 0xA0);
    // Offsets and the block length are 16 bits wide, so a block has to stay below 65536 bytes.
    Put16(b, static_cast<uint32_t>(at));
    at += item.size();
  }
  for (const Bytes& item : items) Append(b, item);
  // The block length field counts the whole block.
  b[4] = static_cast<uint8_t>(b.size() >> 8);
  // Bytes 4 and 5 have to be the length field of the header passed in; both header builders leave
  // zeros there.
  b[5] = static_cast<uint8_t>(b.size());
  // Keep the header's XOR at 0 after the length went in.
  const size_t check = header.size() - 1;
  // The check byte computed at the top covered a length of 0. It is worked out again from the
  // final bytes, leaving itself out.
  b[check] = 0;
  for (size_t i = 0; i < check; ++i) b[check] ^= b[i];
  return b;
}

inline Bytes ProbeHeaderStart() {
  Bytes h;
  Put16(h, 2);
  Put16(h, 0x5A5A);
  Put16(h, 0);  // length, filled by Block
  for (int i = 0; i < 10; ++i) Put8(h, 0x10 + i);
  return h;
}

// The order of the items fixes their directory index: identity 0, record 1, Hall table 2.
inline Bytes ProbeBlock(const Bytes& identity, const Bytes& record, const Bytes& hall) {
  return Block(ProbeHeaderStart(), {identity, record, hall});
}

struct sCameraIdentity {
  uint16_t presence = 1;
  uint8_t type = 6;
  uint16_t id = 0x0C01;
  uint32_t serial = 0x123456;
  uint32_t capability = 0;
};

// The camera's identity is part of the header and so covered by the check byte: 28 bytes here, 29
// once Block has added it.
inline Bytes CameraHeaderStart(const sCameraIdentity& c) {
  Bytes h;
  Put16(h, 1);
  Put16(h, 0);
  Put16(h, 0);
  for (int i = 0; i < 10; ++i) Put8(h, i);
  Put16(h, c.presence);
  Put8(h, c.type);
  Put16(h, c.id);
  Put24(h, c.serial);
  Put32(h, c.capability);
  return h;
}

struct sHeadEntry {
  uint8_t stored0, stored1, recordIndex;
};

inline Bytes HeadTable(const std::vector<sHeadEntry>& entries, uint16_t version = 2) {
  Bytes b;
  Put16(b, version);
  Put16(b, 0x0102);
  Put8(b, static_cast<uint32_t>(entries.size()));
  for (const sHeadEntry& e : entries) {
    Put8(b, e.stored0);
    Put8(b, e.stored1);
    Put8(b, e.recordIndex);
  }
  return b;
}

// Has no version field, unlike the head table: a count byte and then one byte per head.
inline Bytes HeadList(const std::vector<uint8_t>& heads) {
  Bytes b;
  Put8(b, static_cast<uint32_t>(heads.size()));
  b.insert(b.end(), heads.begin(), heads.end());
  return b;
}

// The array reference accepts exactly four doubles. Text and normalisation each have a one-byte
// count, so both are limited to 255 entries.
inline Bytes CameraInformation(const double (&values)[4], const std::string& text,
                               const std::vector<uint32_t>& normalisation, uint16_t version = 2) {
  Bytes b;
  Put16(b, version);
  for (double d : values) PutDouble(b, d);
  Put8(b, static_cast<uint32_t>(text.size()));
  b.insert(b.end(), text.begin(), text.end());
  Put8(b, static_cast<uint32_t>(normalisation.size()));
  for (uint32_t v : normalisation) Put32(b, v);
  return b;
}

// Records vary in length with their curves, so a reader finds the second one by decoding the
// first.
inline Bytes RecordSet(const std::vector<sRecordSpec>& records) {
  Bytes b;
  Put8(b, static_cast<uint32_t>(records.size()));
  for (const sRecordSpec& r : records) Append(b, RecordBytes(r));
  return b;
}

// Fixed size: 2 + 5 * 8 + 2 = 44 bytes.
inline Bytes Limits(double minFreq, double maxFreq, double minIF, double maxIF, double factor,
                    uint16_t version = 1) {
  Bytes b;
  Put16(b, version);
  for (double d : {minFreq, maxFreq, minIF, maxIF, factor}) PutDouble(b, d);
  Put16(b, 0);
  return b;
}

}  // namespace nvtest
