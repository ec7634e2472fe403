// sim/src/ControlCommands.cpp - parsing and execution of control lines.
//
// Context: any thread; the board's control API locks.
//
// Limits: a path is one word (no blanks); numbers are bounded (address 0-127,
// count up to 1000000, temperature -55 to 125, ADC code 0-1023).

#include "sim/ControlCommands.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/Board.h"
#include "sim/DspControlCommands.h"

namespace sim {
namespace {

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::vector<std::string_view> words(std::string_view line) {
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
bool parse_unsigned(std::string_view text, uint32_t limit, uint32_t& value) {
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

// A decimal number with an optional sign and fraction.
bool parse_celsius(std::string_view text, double& value) {
  if (text.empty() || text.size() > 16) return false;
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.')) return false;
  }
  const std::string copy(text);
  char* end = nullptr;
  value = std::strtod(copy.c_str(), &end);
  return end == copy.c_str() + copy.size() && std::isfinite(value) && value >= -55.0 &&
         value <= 125.0;
}

}  // namespace

// Carry out one control line.
std::string ControlCommands::execute(std::string_view line) {
  const std::vector<std::string_view> w = words(line);
  if (w.empty()) return "error empty command";
  const std::string_view verb = w[0];

  if (verb == "button" && w.size() == 2 && (w[1] == "press" || w[1] == "release")) {
    if (w[1] == "press") {
      m_board.press_button();
    } else {
      m_board.release_button();
    }
    return "ok";
  }
  if (verb == "temperature" && w.size() == 2) {
    double celsius = 0;
    if (!parse_celsius(w[1], celsius)) return "error temperature must be -55 to 125";
    m_board.set_temperature(celsius);
    return "ok";
  }
  if (verb == "nack" && w.size() == 3) {
    uint32_t address = 0;
    uint32_t count = 0;
    if (!parse_unsigned(w[1], 0x7F, address)) return "error address must be 0 to 0x7f";
    if (!parse_unsigned(w[2], 1000000, count)) return "error count must be 0 to 1000000";
    m_board.nack_next(static_cast<uint8_t>(address), count);
    return "ok";
  }
  if (verb == "eeprom" && w.size() == 3 && w[1] == "load") {
    std::string error;
    if (!m_board.load_eeprom_file(std::string(w[2]), error)) return "error " + error;
    return "ok";
  }
  if (verb == "adc" && w.size() == 3) {
    uint32_t channel = 0;
    uint32_t code = 0;
    if (!parse_unsigned(w[1], 7, channel)) return "error channel must be 0 to 7";
    if (!parse_unsigned(w[2], 1023, code)) return "error code must be 0 to 1023";
    m_board.set_adc_input(channel, static_cast<uint16_t>(code));
    return "ok";
  }
  if (verb == "stuck" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
    m_board.set_iic_stuck(w[1] == "on");
    return "ok";
  }
  if (verb == "dsp") return DspControlCommands(m_board.dsp()).execute(line);
  return "error unknown command";
}

}  // namespace sim
