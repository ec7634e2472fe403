// sim/ControlCommands.h - the text commands of the board's control socket,
// one line each, answered "ok" or "error <reason>":
//   button press | button release
//   button press <ms>                      pressed now, released <ms> of board time later
//   keepalive stop | keepalive run         the watchdog's reloads are lost (it runs
//                                          out its period), or obeyed again
//   temperature <degrees Celsius>          e.g. "temperature 85", "temperature -5.5"
//   nack <address> <count>                 7-bit address, decimal or 0x hex
//   eeprom load <path>                     a 256-byte image, a regular file
//   adc <channel> <code>                   channel 0-7, code 0-1023
//   stuck on | stuck off                   a slave holds the I2C bus, or not
//   dsp ...                                the simulated DSP program (DspControlCommands.h)
//   periph ...                             the peripheral controller and the devices on the
//                                          input (PeripheralControlCommands.h)
// Words are separated by blanks; bytes are lexed as unsigned char, and only
// the bytes of the line are read (no terminator is needed).
//
// Context: the control socket's thread, or a test; the board's control API
// takes the board's lock.
#pragma once

#include <string>
#include <string_view>

namespace sim {

class Board;

class ControlCommands {
 public:
  explicit ControlCommands(Board& board) : m_board(board) {}

  // Carry out one command line (without its line end); the reply line.
  std::string execute(std::string_view line);

 private:
  Board& m_board;
};

}  // namespace sim
