// tests/sim/DeviceImage_test.cpp - the image writer of the simulated
// peripherals against the record and block layouts: field offsets, lengths,
// the big-endian doubles and singles, the header check bytes and the
// directories that point at each item.

#include "sim/DeviceImage.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "HexText.h"
#include "sim/PeripheralBytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

using nvtest::hex;

// Encodes small sample records and blocks with the sim encoders and compares the resulting bytes
// with hex text worked out by hand. hex_at cuts out the compared span and gives "short" when it
// would run past the end, so a truncated image shows up as a failed comparison, not an
// out-of-range read. small_record supplies the same partly filled record to several tests, and its
// 91-byte encoding fixes the offsets they expect in sets and blocks.
std::string hex_at(const Bytes& bytes, size_t at, size_t n) {
  return at + n <= bytes.size() ? hex(std::span<const uint8_t>(bytes).subspan(at, n)) : "short";
}

sim::PhysicalRecord small_record() {
  sim::PhysicalRecord r;
  r.min_freq = 1.0;
  r.dead_time = 7;
  // Only the first and last curves get values, so the three zero counts between them show that an
  // empty curve still takes its two count bytes.
  r.curves[0] = {0x1234};
  r.curves[4] = {1, 2};
  return r;
}

TEST(DeviceImage, PhysicalRecordFieldsLieAtTheirOffsets) {
  const Bytes b = sim::encode_physical_record(small_record());
  // 85 bytes is the record without curve values: 75 bytes of fields and five 2-byte counts. The 1
  // + 2 values add two bytes each, which makes 91.
  ASSERT_EQ(85u + 2 * 3, b.size());
  EXPECT_EQ("00 01 ", hex_at(b, 0, 2)) << "structure version";
  EXPECT_EQ("3F F0 00 00 00 00 00 00 ", hex_at(b, 2, 8)) << "MinFreq 1.0";
  EXPECT_EQ("3F F0 00 00 00 00 00 00 ", hex_at(b, 34, 8)) << "FreqMultiplier's default 1.0";
  EXPECT_EQ("07 ", hex_at(b, 74, 1)) << "dead time";
  EXPECT_EQ("00 01 12 34 00 00 00 00 00 00 00 02 00 01 00 02 ", hex_at(b, 75, 16))
      << "five curves, each a count and its values";
  const Bytes empty = sim::encode_physical_record(sim::PhysicalRecord{});
  EXPECT_EQ(85u, empty.size()) << "all five counts 0";
}

TEST(DeviceImage, RecordSetIsACountByteAndRecordsBackToBack) {
  const Bytes b = sim::encode_record_set({small_record(), sim::PhysicalRecord{}});
  ASSERT_EQ(1u + 91 + 85, b.size());
  EXPECT_EQ(2, b[0]);
  EXPECT_EQ("00 01 ", hex_at(b, 92, 2)) << "the second record starts behind the first";
}

TEST(DeviceImage, LimitsRecordIs44Bytes) {
  // 44 bytes are a 2-byte word, five 8-byte doubles at 2, 10, 18, 26 and 34, and a last word at
  // 42.
  const Bytes b = sim::encode_limits(sim::LimitsRecord{1, 5e6, 0, 0, 0, 1.5, 0xBEEF});
  ASSERT_EQ(44u, b.size());
  EXPECT_EQ("41 53 12 D0 00 00 00 00 ", hex_at(b, 2, 8));
  EXPECT_EQ("3F F8 00 00 00 00 00 00 ", hex_at(b, 34, 8)) << "factor 1.5";
  EXPECT_EQ("BE EF ", hex_at(b, 42, 2));
}

TEST(DeviceImage, HallTablesOfBothVersions) {
  sim::HallRecord r;
  r.selector = 5;
  r.configuration = 0x0105;
  r.scale = 250;
  r.offset = {0x8001, 0x8002, 0x8003};
  r.gain = {1.0f, 0.5f, 2.0f};
  r.reference_temperature = 0x0800;
  r.temperature_gain = {0.0f, 0.0f, -2.0f};
  const Bytes single = sim::encode_hall_table(sim::HallTable{2, 0x03, {r}});
  ASSERT_EQ(50u, single.size());
  EXPECT_EQ("00 02 03 01 05 FA 80 01 80 02 80 03 3F 80 00 00 3F 00 00 00 40 00 00 00 08 00 ",
            hex_at(single, 0, 26));
  EXPECT_EQ("C0 00 00 00 ", hex_at(single, 46, 4)) << "temperature gain coefficient z";

  const Bytes multi = sim::encode_hall_table(sim::HallTable{0x0102, 0x03, {r, r}});
  // A 4-byte head and 46 bytes per record, so the second record starts at 4 + 46 = 50.
  ASSERT_EQ(4u + 2 * 46, multi.size());
  EXPECT_EQ("01 02 03 02 05 FA 80 01 ", hex_at(multi, 0, 8)) << "no configuration word";
  EXPECT_EQ("05 FA ", hex_at(multi, 50, 2)) << "the second record";
}

TEST(DeviceImage, ProbeBlockHeaderChecksAndDirectoryPointsAtItsItems) {
  sim::ProbeBlock block;
  block.identity = {"AB", "C"};
  block.physical = small_record();
  block.hall = sim::HallTable{2, 0x03, {sim::HallRecord{}}};
  const Bytes b = sim::build_probe_block(block);
  // 17 header bytes, a 2-byte entry count and three 3-byte entries put the first item at 28. The
  // size is asserted first because b[4] and b[5] are indexed directly below.
  ASSERT_GE(b.size(), 17u + 2 + 9);
  EXPECT_EQ("00 02 ", hex_at(b, 0, 2));
  EXPECT_EQ(b.size(), static_cast<size_t>((b[4] << 8) | b[5])) << "the block length";
  EXPECT_EQ(0, sim::be::xor_of(std::span<const uint8_t>(b).first(17)));
  // Each entry is an item number and a big-endian offset from the start of the block: 00 1C is 28,
  // 00 23 is 35 and 00 7E is 126. The identity takes 7 bytes and the record 91, hence 28 + 7 = 35
  // and 35 + 91 = 126.
  EXPECT_EQ("00 03 00 00 1C 01 00 23 02 00 7E ", hex_at(b, 17, 11))
      << "three entries: identity at 28, record at 35, Hall table at 126";
  EXPECT_EQ("00 02 41 42 00 01 43 ", hex_at(b, 28, 7));
  EXPECT_EQ(hex(sim::encode_physical_record(block.physical)), hex_at(b, 35, 91));
  EXPECT_EQ(126u + 50, b.size());
}

TEST(DeviceImage, CameraBlockCarriesTheIdentityInItsHeader) {
  // Field by field: GCC 12 at -O3 takes the nested vectors of one braced
  // initialiser for uninitialised.
  sim::CameraBlock block;
  block.header = {0x0102, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
  block.presence = 1;
  block.type = 6;
  block.identifier = 0x0601;
  block.serial = 0x123456;
  block.capability = 0x00000002;
  block.identity = {"", ""};
  block.heads.version = 2;
  block.heads.second_word = 0;
  block.heads.entries = {{0x1001, 0}, {0x1002, 1}};
  block.limited_list = {1};
  block.full_list = {1, 2};
  block.information.version = 2;
  block.information.values = {1, 2, 3, 4};
  block.information.text = "x";
  block.information.normalisation = {7, 8};
  block.records = {sim::PhysicalRecord{}};
  const Bytes b = sim::build_camera_block(block);
  EXPECT_EQ("00 01 01 02 ", hex_at(b, 0, 4));
  EXPECT_EQ("00 01 06 06 01 12 34 56 00 00 00 02 ", hex_at(b, 16, 12));
  EXPECT_EQ(0, sim::be::xor_of(std::span<const uint8_t>(b).first(29)));
  EXPECT_EQ("00 06 00 00 31 ", hex_at(b, 29, 5)) << "six entries, the first at 49";
  // The entries start at 31, behind the count, so entry n has its offset in bytes 31 + 3n + 1 and
  // + 2. This one is entry 1; the record set below is entry 5, at 31 + 15.
  const size_t heads = (b[31 + 3 + 1] << 8) | b[31 + 3 + 2];
  EXPECT_EQ("00 02 00 00 02 10 01 00 10 02 01 ", hex_at(b, heads, 11)) << "head table";
  const size_t set = (b[31 + 15 + 1] << 8) | b[31 + 15 + 2];
  EXPECT_EQ(1, b[set]) << "one record in the set";
  // The set is the last item: its count byte and one empty 85-byte record reach exactly to the end
  // of the block.
  EXPECT_EQ(set + 1 + 85, b.size());
}

}  // namespace
