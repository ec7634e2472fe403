// sim/src/ControlLexing.h - the words and numbers of control lines, shared by
// the board's and the DSP program's control commands.
//
// Context: any thread; pure functions over the line's bytes.
// Limits: numbers are bounded by the caller's limits; a real number is at
// most 32 characters.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace sim::control_lexing {

inline bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The blank-separated words of a line.
inline std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> result;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(static_cast<unsigned char>(line[i]))) ++i;
    const size_t start = i;
    while (i < line.size() && !is_blank(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) result.push_back(line.substr(start, i - start));
  }
  return result;
}

// An unsigned number, decimal or 0x-prefixed hexadecimal, at most `limit`.
inline bool parse_unsigned(std::string_view text, uint32_t limit, uint32_t& value) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  uint64_t parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed, base);
  if (ec != std::errc() || end != text.data() + text.size() || parsed > limit) return false;
  value = static_cast<uint32_t>(parsed);
  return true;
}

// A finite real number (sign, fraction, exponent) within [low, high].
inline bool parse_real(std::string_view text, double low, double high, double& value) {
  if (text.empty() || text.size() > 32) return false;
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) {
      return false;
    }
  }
  const std::string copy(text);
  char* end = nullptr;
  value = std::strtod(copy.c_str(), &end);
  return end == copy.c_str() + copy.size() && std::isfinite(value) && value >= low && value <= high;
}

}  // namespace sim::control_lexing
