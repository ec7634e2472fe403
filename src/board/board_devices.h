// board_devices.h - the board start-up of the drivers: configure the
// controllers and lines they use and enter the board's devices
// ("/dev/dsp-int", "/dev/temp-al", "/dev/on-off_rd", "/dev/adc0",
// "/dev/pipeHostAcqMsg", "/dev/pipeHostAcqAbort") in the device table.
//
// Context: the start-up thread, once the register bus exists and before any
// device is opened; after a board reset (a test's fresh simulated board) it
// is called again to program the hardware anew (the devices stay entered).
// Depends on: the board driver files.
#pragma once

// Configure the pins, the interrupt lines, the IIC controller and the ADC, and register
// the devices. True when every device is in the table.
bool board_init();
