// Tests of the USB descriptors: golden bytes of the device and
// configuration descriptors, string indices and strings, cut copies,
// validation of the interface numbering and the power checks.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ParamNames.h"
#include "UsbDescriptorBuild.h"

namespace {

using namespace usbtest;

// Builds descriptor sets and compares the bytes they copy out with the layout the USB standard
// prescribes. Copy runs one copying call against a window of the chunk and returns just the bytes
// reported as copied, which is none if the call leaves the count at 0. The Descriptors fixture
// wraps it for the device, configuration and string descriptors, and its tests call Build first.
// Builds add to the fixture's one set, so string indices depend on everything added before. The
// power, validation and addition tests each use a set of their own.
std::vector<uint8_t> Copy(const std::function<void(CMessageChunk*, uint32_t*, uint32_t*)>& copy,
                          uint32_t window, uint32_t* status) {
  CMessageChunk chunk(255);
  chunk.SetWindow(0, window);
  uint32_t count = 0;
  copy(&chunk, &count, status);
  return std::vector<uint8_t>(chunk.GetData(), chunk.GetData() + count);
}

class Descriptors : public ::testing::Test {
 protected:
  // The interface comes before the device, and this order decides the string indices: the
  // interface texts take 1 and 2, then product, serial number and manufacturer take 3, 4 and 5.
  void Build(const SDescriptorSettings& s = {}) {
    BuildInterface(m_set, s, &m_status);
    BuildDevice(m_set, s, &m_status);
  }
  std::vector<uint8_t> Configuration(uint32_t window, uint32_t speed = kUsbFullSpeed) {
    return Copy([&](CMessageChunk* c, uint32_t* n,
                    uint32_t* st) { m_set.CopyConfigurationDescriptor(speed, 0, c, n, st); },
                window, &m_status);
  }
  std::vector<uint8_t> Device(uint32_t window) {
    return Copy([&](CMessageChunk* c, uint32_t* n,
                    uint32_t* st) { m_set.CopyDeviceDescriptor(kUsbFullSpeed, c, n, st); },
                window, &m_status);
  }
  // Takes the caller's status instead of m_status, so a test can provoke a refusal and clear it
  // again.
  std::vector<uint8_t> String(uint8_t index, uint16_t language, uint32_t* status) {
    return Copy([&](CMessageChunk* c, uint32_t* n,
                    uint32_t* st) { m_set.CopyStringDescriptor(index, language, c, n, st); },
                255, status);
  }
  // Must stay declared before m_set: members are initialised in declaration order, and the set's
  // constructor is handed this address.
  uint32_t m_status = 0;
  CUsbDescriptorSet m_set{&m_status};
};

TEST_F(Descriptors, GoldenDeviceAndConfigurationBlock) {
  Build();
  ASSERT_EQ(m_status, 0u);
  EXPECT_EQ(Device(64), GoldenDevice());
  EXPECT_EQ(Configuration(255), GoldenConfiguration());
  // The high-speed tree (never shown: the controller is full speed) names
  // the interface text added for it.
  std::vector<uint8_t> highSpeed = GoldenConfiguration();
  // Offset 17 is iInterface: 9 bytes of configuration descriptor, then offset 8 in the interface
  // descriptor.
  highSpeed[17] = 2;
  EXPECT_EQ(Configuration(255, kUsbHighSpeed), highSpeed);
  // The longest descriptor is the whole configuration block, not the 18-byte device descriptor.
  EXPECT_EQ(m_set.GetMaxDescriptorLength(), 39);
}

// A short window gets the first bytes: wLength 9 asks for the configuration
// descriptor alone, whose wTotalLength announces the whole block.
TEST_F(Descriptors, CopiesAreCutAtTheWindowEnd) {
  Build();
  // The windows end after the first byte, exactly at the end of the configuration descriptor, one
  // byte into the interface descriptor, two bytes past it (9 + 9 = 18), and one byte short of the
  // 39-byte block.
  for (uint32_t window : {1u, 9u, 10u, 20u, 38u}) {
    const std::vector<uint8_t> expected(GoldenConfiguration().begin(),
                                        GoldenConfiguration().begin() + window);
    EXPECT_EQ(Configuration(window), expected) << window;
  }
  EXPECT_EQ(Device(8), std::vector<uint8_t>(GoldenDevice().begin(), GoldenDevice().begin() + 8));
}

TEST_F(Descriptors, StringIndicesFollowTheOrderOfAddition) {
  SDescriptorSettings s;
  s.productText = "abc";
  Build(s);
  uint32_t status = 0;
  // Index 0 is the list of languages, so the language asked for does not matter. The answer is
  // length 4, type 3 and 0x0409 with its low byte first.
  EXPECT_EQ(String(0, 0x1234, &status), (std::vector<uint8_t>{0x04, 0x03, 0x09, 0x04}));
  // Each character takes two bytes behind a two-byte header, so "abc" gives 2 + 3 * 2 = 8.
  EXPECT_EQ(String(3, 0x0409, &status),
            (std::vector<uint8_t>{0x08, 0x03, 0x61, 0x00, 0x62, 0x00, 0x63, 0x00}));
  const std::vector<uint8_t> usbtmc = {0x0E, 0x03, 'U', 0, 'S', 0, 'B', 0, 'T', 0, 'M', 0, 'C', 0};
  EXPECT_EQ(String(1, 0x0409, &status), usbtmc) << "interface text, full speed";
  EXPECT_EQ(String(2, 0x0409, &status), usbtmc) << "the same text again for high speed";
  // Index 5 is the manufacturer; byte 2 is its first character, after length and type.
  EXPECT_EQ(String(5, 0x0409, &status)[2], 'M');
  EXPECT_EQ(status, 0u);
  EXPECT_TRUE(String(6, 0x0409, &status).empty());
  EXPECT_EQ(status, kMxUsbDescriptorAbsent);
  // Cleared so that the next check sees only the result of the language lookup.
  status = 0;
  // Index 3 exists, but only in language 0x0409; both must match.
  String(3, 0x0407, &status);
  EXPECT_EQ(status, kMxUsbDescriptorAbsent);
}

// Enabling again adds the device strings again under new indices.
TEST_F(Descriptors, EachEnableAddsTheDeviceStringsAgain) {
  Build();
  // Only the device part is repeated, so the interface texts keep 1 and 2. The first enable used 3
  // to 5, and this one adds product 6, serial number 7 and manufacturer 8.
  BuildDevice(m_set, {}, &m_status);
  ASSERT_EQ(m_status, 0u);
  const std::vector<uint8_t> device = Device(64);
  EXPECT_EQ(device[14], 8);  // iManufacturer
  EXPECT_EQ(device[15], 6);  // iProduct
  EXPECT_EQ(device[16], 7);  // iSerialNumber
}

TEST_F(Descriptors, AConfigurationTextTakesTheFirstIndices) {
  SDescriptorSettings s;
  s.configurationText = "Config";
  Build(s);
  // Byte 6 is iConfiguration. The text is added once per speed and takes 1 and 2, which moves the
  // full-speed interface text to 3 and the product to 5.
  EXPECT_EQ(Configuration(9)[6], 1);
  EXPECT_EQ(Configuration(18)[17], 3);
  EXPECT_EQ(Device(64)[15], 5);
}

struct SPowerCase {
  bool selfPowered;
  // In the descriptor's unit of 2 mA, so 50 stands for 100 mA and 250 for 500 mA.
  uint8_t maxPower;
  uint32_t status;
  // Expected bmAttributes: bit 7 is always set and bit 6 means self-powered, hence 0xC0 or 0x80.
  // Not looked at when a refusal is expected.
  uint8_t attributes;
};

// The conversion to unsigned matters, because a uint8_t would be streamed as a character.
void PrintTo(const SPowerCase& c, std::ostream* os) {
  *os << (c.selfPowered ? "self-powered " : "bus-powered ") << unsigned{c.maxPower};
}

class DescriptorPower : public ::testing::TestWithParam<SPowerCase> {};

TEST_P(DescriptorPower, AttributesAndLimits) {
  const SPowerCase& c = GetParam();
  uint32_t status = 0;
  CUsbDescriptorSet set(&status);
  SDescriptorSettings s;
  s.selfPowered = c.selfPowered;
  s.maxPower = c.maxPower;
  BuildInterface(set, s, &status);
  EXPECT_EQ(status, c.status);
  if (c.status != 0) return;
  CMessageChunk chunk(9);
  uint32_t count = 0;
  set.CopyConfigurationDescriptor(kUsbFullSpeed, 0, &chunk, &count, &status);
  EXPECT_EQ(chunk.GetData()[7], c.attributes);
  EXPECT_EQ(chunk.GetData()[8], c.maxPower);
  // Bit 0 of the USB device status is the self-powered flag.
  EXPECT_EQ(set.GetDeviceStatus(0, kUsbFullSpeed), c.selfPowered ? 1 : 0);
}

// A self-powered device may declare 0 to 50, with 51 just over the limit; a bus-powered one may
// declare 250 but not 0, as it must draw something.
INSTANTIATE_TEST_SUITE_P(Sources, DescriptorPower,
                         ::testing::Values(SPowerCase{true, 50, 0, 0xC0},
                                           SPowerCase{true, 0, 0, 0xC0},
                                           SPowerCase{true, 51, kMxSettingsFieldRefused, 0},
                                           SPowerCase{false, 250, 0, 0x80},
                                           SPowerCase{false, 0, kMxSettingsFieldRefused, 0}),
                         nvtest::ByPrintout{});

struct SValidateCase {
  const char* name;
  std::vector<std::pair<uint8_t, uint8_t>> interfaces;  // (number, alternate) in order added
  bool valid;
};

class DescriptorValidation : public ::testing::TestWithParam<SValidateCase> {};

TEST_P(DescriptorValidation, InterfacesNumberedFromZeroWithoutGaps) {
  uint32_t status = 0;
  CUsbDescriptorSet set(&status);
  set.AddConfiguration(kUsbFullSpeed, 1, true, false, 50, "", &status);
  for (auto [number, alternate] : GetParam().interfaces) {
    set.AddInterface(kUsbFullSpeed, 1, number, alternate, 0xFE, 3, 1, "", &status);
  }
  // Adding accepts gaps and duplicates without complaint; only Validate judges the numbering, once
  // the set is complete.
  ASSERT_EQ(status, 0u);
  set.Validate(&status);
  EXPECT_EQ(status, GetParam().valid ? 0u : kMxUsbDescriptorAbsent);
}

// "Alternates" is valid although added out of order, so only the resulting set of numbers counts.
// A configuration with no interface passes too.
INSTANTIATE_TEST_SUITE_P(
    Numbering, DescriptorValidation,
    ::testing::Values(SValidateCase{"None", {}, true}, SValidateCase{"One", {{0, 0}}, true},
                      SValidateCase{"Alternates", {{0, 1}, {1, 0}, {0, 0}}, true},
                      SValidateCase{"StartsAtOne", {{1, 0}}, false},
                      SValidateCase{"Duplicate", {{0, 0}, {0, 0}}, false},
                      SValidateCase{"GapInAlternates", {{0, 0}, {0, 2}}, false},
                      SValidateCase{"GapInNumbers", {{0, 0}, {2, 0}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DescriptorAdditions, NamingAnAbsentConfigurationOrInterfaceFails) {
  uint32_t status = 0;
  CUsbDescriptorSet set(&status);
  set.AddInterface(kUsbFullSpeed, 1, 0, 0, 0xFE, 3, 1, "", &status);
  EXPECT_EQ(status, kMxUsbDescriptorAbsent);
  status = 0;
  set.AddConfiguration(kUsbFullSpeed, 1, true, false, 50, "", &status);
  // Configuration 1 exists now, but it has no interface 0 to take the endpoint.
  set.AddEndpoint(kUsbFullSpeed, 1, 0, 0, kUsbEndpointBulkIn, 1, 64, 0, &status);
  EXPECT_EQ(status, kMxUsbDescriptorAbsent);
  status = 0;
  CMessageChunk chunk(64);
  uint32_t count = 0;
  // The second argument is a position counted from 0, not the configuration's value. The only
  // configuration has value 1 and position 0, so position 1 is absent.
  set.CopyConfigurationDescriptor(kUsbFullSpeed, 1, &chunk, &count, &status);
  EXPECT_EQ(status, kMxUsbDescriptorAbsent);
}

TEST(DescriptorStrings, LongTextsAreCutAndEmptyTextsGetNoIndex) {
  uint32_t status = 0;
  CUsbStringDescriptorManager strings(&status);
  // Index 0 means "no string" in USB descriptors. Empty and null texts get it without an error and
  // use up no index, so the next text receives 1.
  EXPECT_EQ(strings.AddString(0x0409, "", &status), 0);
  EXPECT_EQ(strings.AddString(0x0409, nullptr, &status), 0);
  const std::string text(300, 'x');
  EXPECT_EQ(strings.AddString(0x0409, text.c_str(), &status), 1);
  // The length field is one byte, so a descriptor holds at most 126 two-byte characters: 2 + 126 *
  // 2 = 254. The other 174 are dropped.
  EXPECT_EQ(strings.GetMaxLength(), 254);
  EXPECT_EQ(strings.AddString(0x0409, "same", &status), 2);
  // Equal texts are not shared; each addition gets a new index.
  EXPECT_EQ(strings.AddString(0x0409, "same", &status), 3);
  EXPECT_EQ(status, 0u);
}

}  // namespace
