// tests/peripherals/sPeripheralLinkFrame_test.cpp - the link's wire format:
// frames built with their checksum, the big-endian fields, the device entry,
// the checksum test and the path-state bands of the ADC value.

#include "peripherals/sPeripheralLinkFrame.h"

#include <gtest/gtest.h>

#include <ostream>

#include "ParamNames.h"
#include "peripherals/PeripheralLink.h"

namespace {

using namespace NV3318;

TEST(LinkFrame, RequestCarriesLengthAndAChecksumThatZeroesTheXor) {
  // Remote status 0x5A: 0x30, length 5, value, 0x30 ^ 0x05 ^ 0x5A.
  EXPECT_EQ(LinkBuildFrame(0x30, {0x5A}), (std::vector<uint8_t>{0x30, 0x00, 0x05, 0x5A, 0x6F}));
  // Without payload: the constant topology-status request.
  EXPECT_EQ(LinkBuildFrame(0x22, {}), (std::vector<uint8_t>{0x22, 0x00, 0x04, 0x26}));
  // A payload whose frame would not fit the 16-bit length is refused.
  EXPECT_TRUE(LinkBuildFrame(0x2A, std::vector<uint8_t>(0xFFFC, 0)).empty());
  EXPECT_EQ(LinkBuildFrame(0x2A, std::vector<uint8_t>(0xFFFB, 0)).size(), 0xFFFFu);
}

TEST(LinkFrame, DeviceEntryFieldsAreBigEndian) {
  const uint8_t entry[] = {0x00, 0x01,               // presence 1
                           0x06,                     // camera
                           0x1B, 0x86,               // identifier
                           0x12, 0x34, 0x56,         // serial number
                           0xDE, 0xAD, 0xBE, 0xEF};  // data word
  const sLinkDeviceEntry decoded = LinkDecodeDeviceEntry(entry);
  EXPECT_EQ(decoded.presence, 1u);
  EXPECT_EQ(decoded.deviceType, 6u);
  EXPECT_EQ(decoded.deviceId, 0x1B86u);
  EXPECT_EQ(decoded.serialNumber, 0x123456u);
  EXPECT_EQ(decoded.dataWord, 0xDEADBEEFu);

  uint8_t out[3] = {};
  plat::store_be24(out, 0xAB12CD34);  // bits 23 to 0 only
  EXPECT_EQ(plat::load_be24(out), 0x12CD34u);
}

TEST(LinkFrame, ChecksumTestCoversEveryByteAndAcceptsNothing) {
  const uint8_t good[] = {0x21, 0x00, 0x05, 0x01, 0x25};
  const uint8_t bad[] = {0x21, 0x00, 0x05, 0x01, 0x24};
  EXPECT_TRUE(PeripheralLinkChecksumOk(good, sizeof good));
  EXPECT_FALSE(PeripheralLinkChecksumOk(bad, sizeof bad));
  EXPECT_TRUE(PeripheralLinkChecksumOk(nullptr, 0));
}

struct sBandCase {
  uint32_t value;
  uint32_t state;
};

void PrintTo(const sBandCase& c, std::ostream* os) {
  *os << "value " << c.value << " state " << c.state;
}
class PathStateBands : public ::testing::TestWithParam<sBandCase> {};

TEST_P(PathStateBands, ValueFallsInItsBand) {
  EXPECT_EQ(PeripheralLinkClassifyPathState(GetParam().value), GetParam().state);
}

INSTANTIATE_TEST_SUITE_P(Edges, PathStateBands,
                         ::testing::Values(sBandCase{1023, 0}, sBandCase{902, 0}, sBandCase{901, 1},
                                           sBandCase{675, 1}, sBandCase{674, 2}, sBandCase{455, 2},
                                           sBandCase{454, 3}, sBandCase{189, 3}, sBandCase{188, 0},
                                           sBandCase{0, 0}),
                         nvtest::ByPrintout{});

TEST(LinkResults, ExchangeResultsMapToErrorNumbers) {
  EXPECT_EQ(PeripheralLinkErrorOf(kLinkResultOk), 0);
  EXPECT_EQ(PeripheralLinkErrorOf(kLinkResultStatusError), 0);
  EXPECT_EQ(PeripheralLinkErrorOf(kLinkResultNoFrame), 12);
  EXPECT_EQ(PeripheralLinkErrorOf(kLinkResultSendFailed), 11);
  EXPECT_EQ(PeripheralLinkErrorOf(static_cast<ePeripheralErrorType>(7)), 47);
}

}  // namespace
