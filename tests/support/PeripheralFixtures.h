// PeripheralFixtures.h - access to the generated peripheral fixtures (device
// memory images, device query replies, probe parameter files) and to their
// manifest, for the tests of the peripherals.
//
// The including target depends on nv_peripheral_fixtures and defines
// NV_PERIPHERAL_FIXTURES as the directory the builder wrote (see
// tests/fixtures/peripherals/CMakeLists.txt); the manifest's format is
// described in tests/fixtures/peripherals/build_fixtures.py.
//
// Context: test code only.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "JsonValue.h"
#include "peripherals/sPwPhysicalInformation.h"

#ifndef NV_PERIPHERAL_FIXTURES
#error "NV_PERIPHERAL_FIXTURES must name the generated fixture directory"
#endif

namespace peripheralfixtures {

inline std::string Path(const std::string& file) {
  return std::string(NV_PERIPHERAL_FIXTURES) + "/" + file;
}

// The manifest, read once.
inline const testjson::Value& Manifest() {
  static const testjson::Value manifest = testjson::Value::ParseFile(Path("manifest.json"));
  return manifest;
}

inline std::vector<uint8_t> ReadFile(const std::string& file) {
  std::ifstream in(Path(file), std::ios::binary);
  if (!in) throw std::runtime_error("cannot open fixture " + file);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes a device fixture gives for `source`: "memory" (its memory block)
// or a device query's key ("0x01", "0x0B", ...).
inline std::vector<uint8_t> SourceBytes(const testjson::Value& device, const std::string& source) {
  if (source == "memory") return ReadFile(device["memory"].Str());
  return ReadFile(device["replies"][source].Str());
}

// A fixture name as a test name: letters, digits and '_' only.
inline std::string TestName(const std::string& name) {
  std::string out;
  for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

inline void ExpectCurve(const testjson::Value& expected, const std::vector<uint16_t>& actual,
                        const char* name) {
  std::vector<uint16_t> want;
  for (const testjson::Value& v : expected.Elements())
    want.push_back(static_cast<uint16_t>(v.Int()));
  EXPECT_EQ(want, actual) << name;
}

// Compare a decoded record with a manifest record, field by field (doubles
// exactly: the manifest writes them for a round trip).
inline void ExpectRecord(const testjson::Value& expected,
                         const NV3318::sPwPhysicalInformation& actual) {
  EXPECT_EQ(expected["MinFreq"].Number(), actual.MinFreq);
  EXPECT_EQ(expected["MaxFreq"].Number(), actual.MaxFreq);
  EXPECT_EQ(expected["MinIF"].Number(), actual.MinIF);
  EXPECT_EQ(expected["MaxIF"].Number(), actual.MaxIF);
  EXPECT_EQ(expected["FreqMultiplier"].Number(), actual.FreqMultiplier);
  EXPECT_EQ(expected["GyroRatio"].Number(), actual.GyroRatio);
  EXPECT_EQ(expected["PulsePeriod"].Number(), actual.PulsePeriod);
  EXPECT_EQ(expected["T2"].Number(), actual.T2);
  EXPECT_EQ(expected["SampleLength"].Number(), actual.SampleLength);
  EXPECT_EQ(expected["DeadTime"].Int(), actual.DeadTime);
  ExpectCurve(expected["NoiseLevelCurve"], actual.NoiseLevelCurve, "NoiseLevelCurve");
  ExpectCurve(expected["TuningCurve"], actual.TuningCurve, "TuningCurve");
  ExpectCurve(expected["MatchingCurve"], actual.MatchingCurve, "MatchingCurve");
  ExpectCurve(expected["PulseWidthCurve"], actual.PulseWidthCurve, "PulseWidthCurve");
  ExpectCurve(expected["FreqStepCurve"], actual.FreqStepCurve, "FreqStepCurve");
}

}  // namespace peripheralfixtures
