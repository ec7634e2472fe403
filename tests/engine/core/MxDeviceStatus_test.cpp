// MxDeviceStatus_test.cpp - the internal-to-public status map, checked
// against a second formulation of its rule: an index whose code is public
// maps to itself; 0x03 and 0x10 map to "device not enabled"; every other
// index maps to the generic code of its group of sixteen.
#include "engine/core/MxDeviceStatus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// The public codes, written from the code table as low bytes.
const std::set<uint32_t> kPublicIndexes = {
    0x00, 0x01, 0x06, 0x0F, 0x11, 0x12, 0x17, 0x18, 0x1F, 0x20, 0x23, 0x2F, 0x30, 0x31, 0x32, 0x33,
    0x34, 0x35, 0x36, 0x37, 0x38, 0x3F, 0x42, 0x43, 0x44, 0x46, 0x4F, 0x50, 0x52, 0x56, 0x57, 0x5F,
    0x62, 0x63, 0x64, 0x65, 0x66, 0x6F, 0x8F, 0x93, 0x94, 0x9F, 0xAF, 0xF0, 0xF1, 0xFE, 0xFF};

// Generic public code of each group of sixteen indexes.
uint32_t GroupCode(uint32_t index) {
  switch (index >> 4) {
    case 0x7:
      return 0x54312;  // settings fields
    case 0xB:
    case 0xC:
    case 0xD:
    case 0xE:
    case 0xF:
      return 0x543FE;
    default:
      return 0x54300 | (index & 0xF0) | 0x0F;
  }
}

uint32_t SecondFormulation(uint32_t index) {
  if (kPublicIndexes.count(index) != 0) return 0x54300 + index;
  if (index == 0x03 || index == 0x10) return 0x54318;
  return GroupCode(index);
}

TEST(MxDeviceStatusMap, AgreesWithTheSecondFormulationOnEveryIndex) {
  for (uint32_t index = 0; index < 256; ++index) {
    EXPECT_EQ(SecondFormulation(index), MxDeviceStatusMap[index].publicCode)
        << std::hex << "index 0x" << index;
    EXPECT_EQ(SecondFormulation(index), MxDeviceTranslateStatus(0x54300 + index));
  }
}

TEST(MxDeviceStatusMap, EveryRowPointsAtTheTextOfItsPublicCode) {
  for (uint32_t index = 0; index < 256; ++index) {
    const char* text = MxDeviceStatusMap[index].text;
    ASSERT_NE(nullptr, text) << index;
    EXPECT_STREQ(MxDeviceStatusText(MxDeviceStatusMap[index].publicCode), text);
  }
}

TEST(MxDeviceStatusTexts, FortySevenCodesEachNamedColonBlankMessage) {
  ASSERT_EQ(47u, kPublicIndexes.size());
  std::set<uint32_t> seen;
  for (const SMxDevicePublicStatus& row : MxDevicePublicStatusTable) {
    seen.insert(row.code & 0xFF);
    const std::string text = row.text;
    EXPECT_EQ(0u, text.rfind("MXDEVICE_STATUS_", 0)) << text;
    const size_t colon = text.find(": ");
    ASSERT_NE(std::string::npos, colon) << text;
    EXPECT_EQ('.', text.back()) << text;
  }
  EXPECT_EQ(kPublicIndexes, seen);
  EXPECT_STREQ("MXDEVICE_STATUS_DEVICE_NOT_ENABLED: The specified device is not enabled.",
               MxDeviceStatusText(0x54318));
  EXPECT_STREQ(
      "MXDEVICE_STATUS_INTERNAL_INCOMPATIBILITY: The versions of the internal MX-Device "
      "components are incompatible with each other.",
      MxDeviceStatusText(0x54362));
  EXPECT_EQ(nullptr, MxDeviceStatusText(0x54303));
}

TEST(MxDeviceTranslateStatus, ZeroStaysSuccessAndInternalCodesMapToTheirGroup) {
  const struct {
    uint32_t internal;
    uint32_t expected;
  } rows[] = {{0, 0},
              {kMxInterfaceNotOpen, 0x54318},
              {kMxInterfaceAlreadyOpen, 0x5430F},
              {kMxSettingsFieldRefused, 0x54312},
              {kMxEventQueueEmpty, 0x5435F},
              {kMxEventQueueFull, 0x5435F},
              {kMxPluginAlreadyRegistered, 0x5436F},
              {kMxPluginNotRegistered, 0x5436F},
              {kMxNullArgument, 0x5434F},
              {kMxNoInputInstalled, 0x5432F},
              {kMxDriverFault, 0x543FF}};
  for (const auto& row : rows) EXPECT_EQ(row.expected, MxDeviceTranslateStatus(row.internal));
}

}  // namespace
