// platform/simulated_board.h - the simulated board under the firmware
// executable: built once, early, and tied to the instance directory.
//
// The executable's main calls install() once it has read its options
// (no firmware static initialiser touches a register). The board starts with the
// default identity in its EEPROM; once main knows the instance directory,
// attach_instance() loads the instance's EEPROM image (when it has one) and
// serves the board's control socket "<instance>/sim.sock" (sim/README.md).
//
// Context: the main thread.
// Depends on: sim/ (this file's source only; firmware never sees it).
// Limits: one board per process.
#pragma once

#include <string>

namespace plat::simboard {

// Builds and installs the board (register bus, interrupt controller,
// watchdog, DSP). Nothing happens when it exists already.
void install();

// Loads "<instance>/eeprom.bin" when present and starts the control socket.
// False with a message in `error` when either fails (the board keeps
// running with what it had).
bool attach_instance(const std::string& instance, std::string* error);

// Runs a scenario file's control lines on the board (sim/README.md, "The
// peripheral controller"): which devices are plugged into the input, and any
// other control line. False with a message naming the refused line.
bool load_scenario(const std::string& path, std::string* error);

// Exports the board's USB device controller over usbredir: connects to the
// unix socket PATH on which a virtual machine's usb-redir device listens
// (sim/UsbRedirBridge.h), and keeps trying while it is not there; its log
// lines go to standard error (one per packet as well when the environment
// has NV_USB_REDIR_TRACE=1). False with
// a message when the build has no usbredir support or the bridge cannot
// start.
bool start_usb_redir(const std::string& path, std::string* error);

// Stops the control socket and takes the board down (every driver thread
// must have stopped). Nothing happens when none is installed.
void remove();

}  // namespace plat::simboard
