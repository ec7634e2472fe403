// sim/src/ControlCommands.cpp - parsing and execution of control lines.
//
// Context: any thread; the board's control API locks.
//
// Limits: a path is one word (no blanks); numbers are bounded (address 0-127,
// count up to 1000000, temperature -55 to 125, ADC code 0-1023, a button
// hold of 1 ms to one hour).

#include "sim/ControlCommands.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ControlLexing.h"
#include "sim/Board.h"
#include "sim/DspControlCommands.h"
#include "sim/PeripheralControlCommands.h"

namespace sim {
namespace {

using control_lexing::parse_unsigned;
using control_lexing::words;

// Longest timed button hold, in milliseconds of board time.
constexpr uint32_t kMaxButtonHoldMs = 3600000;

// A temperature in °C, -55 to 125.
bool parse_celsius(std::string_view text, double& value) {
  return control_lexing::parse_real(text, -55.0, 125.0, value);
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
  if (verb == "button" && w.size() == 3 && w[1] == "press") {
    uint32_t ms = 0;
    if (!parse_unsigned(w[2], kMaxButtonHoldMs, ms) || ms == 0) {
      return "error hold must be 1 to 3600000 ms";
    }
    m_board.press_button_for(plat::ms_to_ticks(ms));
    return "ok";
  }
  if (verb == "keepalive" && w.size() == 2 && (w[1] == "stop" || w[1] == "run")) {
    m_board.set_watchdog_reloads_lost(w[1] == "stop");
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
  if (verb == "periph") {
    return PeripheralControlCommands(m_board.peripherals(), m_board.dsp().physics().field_tesla)
        .execute(line);
  }
  return "error unknown command";
}

}  // namespace sim
