// scpi_binary_test.cpp - the instrument's binary layout of result elements
// and the definite-length block header (IEEE 488.2 §8.7.9), pinned by
// golden bytes.
#include "Host/scpi_binary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "ParamNames.h"

namespace NV3318 {
namespace {

std::string Hex(const char* bytes, size_t count) {
  static const char* const kDigits = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (i > 0) text.push_back(' ');
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

// A client that swaps the two words reads the double; one that reads the
// eight bytes little-endian reads 5.3e-315 for 1.0.
TEST(ScpiBinaryLayout, DoubleIsHighWordFirstEachWordLittleEndian) {
  struct {
    double value;
    const char* bytes;
  } const rows[] = {
      {1.0, "00 00 F0 3F 00 00 00 00"},
      {-2.5, "00 00 04 C0 00 00 00 00"},
      {1.234567, "C9 C0 F3 3F 87 88 9B 53"},  // 0x3FF3C0C9 0x539B8887
  };
  for (const auto& row : rows) {
    char out[8] = {};
    EXPECT_EQ(scpi_put_double(out, row.value), out + 8);
    EXPECT_EQ(Hex(out, 8), row.bytes) << row.value;
    EXPECT_EQ(scpi_get_double(out), row.value);
  }
}

TEST(ScpiBinaryLayout, IntegersAndFloatsLeastSignificantByteFirst) {
  char out[8] = {};
  EXPECT_EQ(scpi_put_uint32(out, 0x12345678u), out + 4);
  EXPECT_EQ(Hex(out, 4), "78 56 34 12");
  EXPECT_EQ(scpi_get_uint32(out), 0x12345678u);

  EXPECT_EQ(scpi_put_float(out, 0.5f), out + 4);
  EXPECT_EQ(Hex(out, 4), "00 00 00 3F");
  EXPECT_EQ(scpi_get_float(out), 0.5f);

  EXPECT_EQ(scpi_put_uint64(out, 0x0102030405060708ull), out + 8);
  EXPECT_EQ(Hex(out, 8), "08 07 06 05 04 03 02 01");
  EXPECT_EQ(scpi_get_uint64(out), 0x0102030405060708ull);
}

struct sHeaderCase {
  uint64_t length;
  const char* header;
};

void PrintTo(const sHeaderCase& c, std::ostream* os) { *os << "length " << c.length; }

class ScpiBlockHeader : public ::testing::TestWithParam<sHeaderCase> {};

TEST_P(ScpiBlockHeader, SixDigitsWhileTheyFitThenAsManyAsNeeded) {
  EXPECT_EQ(scpi_block_header(GetParam().length), GetParam().header);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, ScpiBlockHeader,
    ::testing::Values(sHeaderCase{0, "#6000000"}, sHeaderCase{260, "#6000260"},
                      sHeaderCase{999999, "#6999999"}, sHeaderCase{1000000, "#71000000"},
                      sHeaderCase{1048576, "#71048576"}, sHeaderCase{999999999, "#9999999999"},
                      // Beyond nine digits no header can announce the block.
                      sHeaderCase{1000000000, ""}, sHeaderCase{1ull << 34, ""}),
    nvtest::ByPrintout{});

}  // namespace
}  // namespace NV3318
