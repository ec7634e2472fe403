// The byte-order pairs against golden byte sequences: every value's bytes
// are distinct so a swapped or repeated byte shows, and the boundaries (0,
// the top bit, all ones) catch a sign extension or a lost carry.
#include "platform/byte_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct Case {
  uint64_t value;
  std::vector<uint8_t> big;  // the value's bytes, most significant first
};

// The little-endian bytes: the same, reversed.
std::vector<uint8_t> reversed(const std::vector<uint8_t>& bytes) {
  return {bytes.rbegin(), bytes.rend()};
}

// Writes the value into a buffer with a guard byte on each side and checks
// that only the width's bytes changed.
template <typename Store>
std::vector<uint8_t> stored(size_t width, Store store) {
  std::vector<uint8_t> buffer(width + 2, 0xA5);
  store(buffer.data() + 1);
  EXPECT_EQ(0xA5, buffer.front()) << "wrote before the field";
  EXPECT_EQ(0xA5, buffer.back()) << "wrote past the field";
  return {buffer.begin() + 1, buffer.end() - 1};
}

TEST(ByteOrder, SixteenBits) {
  const Case cases[] = {{0x0000, {0x00, 0x00}}, {0x1234, {0x12, 0x34}}, {0x00FF, {0x00, 0xFF}},
                        {0xFF00, {0xFF, 0x00}}, {0x8001, {0x80, 0x01}}, {0xFFFF, {0xFF, 0xFF}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto v = static_cast<uint16_t>(c.value);
    EXPECT_EQ(v, plat::load_be16(c.big.data()));
    EXPECT_EQ(v, plat::load_le16(reversed(c.big).data()));
    EXPECT_EQ(c.big, stored(2, [&](uint8_t* p) { plat::store_be16(p, v); }));
    EXPECT_EQ(reversed(c.big), stored(2, [&](uint8_t* p) { plat::store_le16(p, v); }));
  }
}

TEST(ByteOrder, TwentyFourBits) {
  const Case cases[] = {{0x000000, {0x00, 0x00, 0x00}},
                        {0x123456, {0x12, 0x34, 0x56}},
                        {0x800001, {0x80, 0x00, 0x01}},
                        {0xFFFFFF, {0xFF, 0xFF, 0xFF}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto v = static_cast<uint32_t>(c.value);
    EXPECT_EQ(v, plat::load_be24(c.big.data()));
    EXPECT_EQ(c.big, stored(3, [&](uint8_t* p) { plat::store_be24(p, v); }));
  }
  // Only the low 24 bits are written.
  EXPECT_EQ((std::vector<uint8_t>{0x34, 0x56, 0x78}),
            stored(3, [](uint8_t* p) { plat::store_be24(p, 0x12345678u); }));
}

TEST(ByteOrder, ThirtyTwoBits) {
  const Case cases[] = {
      {0x00000000, {0x00, 0x00, 0x00, 0x00}}, {0x12345678, {0x12, 0x34, 0x56, 0x78}},
      {0x89ABCDEF, {0x89, 0xAB, 0xCD, 0xEF}}, {0x80000000, {0x80, 0x00, 0x00, 0x00}},
      {0x000000FF, {0x00, 0x00, 0x00, 0xFF}}, {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto v = static_cast<uint32_t>(c.value);
    EXPECT_EQ(v, plat::load_be32(c.big.data()));
    EXPECT_EQ(v, plat::load_le32(reversed(c.big).data()));
    EXPECT_EQ(c.big, stored(4, [&](uint8_t* p) { plat::store_be32(p, v); }));
    EXPECT_EQ(reversed(c.big), stored(4, [&](uint8_t* p) { plat::store_le32(p, v); }));
  }
}

TEST(ByteOrder, SixtyFourBits) {
  const Case cases[] = {{0x0000000000000000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
                        {0x0123456789ABCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
                        {0x8000000000000001, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
                        {0x00000000FFFFFFFF, {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
                        {0xFFFFFFFFFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.value, plat::load_be64(c.big.data()));
    EXPECT_EQ(c.big, stored(8, [&](uint8_t* p) { plat::store_be64(p, c.value); }));
  }
}

}  // namespace
