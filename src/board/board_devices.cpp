// board_devices.cpp - the board start-up of the drivers (see board_devices.h).
//
// Context: the start-up thread.
// Depends on: board_event.h, board_adc.h, board_pipe.h, board_iic.h.
#include "board/board_devices.h"

#include <atomic>

#include "board/board_adc.h"
#include "board/board_event.h"
#include "board/board_i2c.h"
#include "board/board_iic.h"
#include "board/board_pipe.h"

// Program the board's controllers and register its devices.
bool board_init() {
  static std::atomic<bool> started{false};
  event_lines_setup();
  iic_init(i2c_board_bus());
  // The ADC's first registration programs the converter; a later start-up
  // (after a board reset) programs it here.
  if (started.exchange(true)) adc_converter_setup();
  bool ok = event_devices_register();
  ok = adc_devices_register() && ok;
  ok = pipe_devices_register() && ok;
  return ok;
}
