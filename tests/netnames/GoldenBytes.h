// GoldenBytes.h - the golden NetBIOS frames of tests/fixtures/netnames:
// annotated hex (bytes, then "#" and the field's comment; lines starting
// with "#" carry the provenance), and a comparison that names the first
// differing offset.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Turns a fixture's annotated hex into raw bytes and compares frames with it, so that a test can
// hold a built packet against a golden one. LoadGolden keeps what stands before the "#" of each
// line. SameBytes returns an AssertionResult for EXPECT_TRUE, whose message tells where the frames
// part.
inline std::vector<uint8_t> LoadGolden(const std::string& name) {
  std::ifstream file(std::string(NV_FIXTURES_DIR) + "/netnames/" + name);
  // A non-fatal check: with the file missing, the test is marked failed and an empty vector comes
  // back.
  EXPECT_TRUE(file.good()) << "missing fixture " << name;
  std::vector<uint8_t> bytes;
  std::string line;
  while (std::getline(file, line)) {
    const size_t hash = line.find('#');
    // Without a "#", find gives npos and substr takes the whole line; a line starting with "#"
    // yields no tokens.
    std::istringstream fields(line.substr(0, hash));
    std::string token;
    while (fields >> token) bytes.push_back(static_cast<uint8_t>(std::stoul(token, nullptr, 16)));
  }
  return bytes;
}

inline ::testing::AssertionResult SameBytes(const std::vector<uint8_t>& expected,
                                            const uint8_t* actual, size_t length) {
  // The shared prefix goes first, so with 50 bytes expected and 48 received a wrong byte 10 is
  // reported rather than the lengths.
  const size_t common = expected.size() < length ? expected.size() : length;
  for (size_t i = 0; i < common; ++i) {
    if (expected[i] != actual[i]) {
      char text[96];
      std::snprintf(text, sizeof text,
                    "first difference at offset %zu: expected 0x%02X, got 0x%02X", i, expected[i],
                    actual[i]);
      return ::testing::AssertionFailure() << text;
    }
  }
  if (expected.size() != length) {
    return ::testing::AssertionFailure()
           << "lengths differ: expected " << expected.size() << ", got " << length;
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult SameBytes(const std::vector<uint8_t>& expected,
                                            const std::vector<uint8_t>& actual) {
  return SameBytes(expected, actual.data(), actual.size());
}
