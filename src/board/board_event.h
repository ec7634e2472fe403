// board_event.h - the event-interrupt devices: three external interrupt lines
// of the board offered as devices whose only operation is select.
//
//   "/dev/dsp-int"    EINT0, low level   the DSP's host interrupt (HINT)
//   "/dev/temp-al"    EINT2, low level   the temperature sensor's O.S. output
//   "/dev/on-off_rd"  EINT7, both edges  the power button (group vector 4)
//
// A device becomes readable once for every interrupt on its line: each
// select that reports it ready consumes one event. The line is masked from
// its interrupt until the next select that finds no event re-arms it, so with
// one device per vector the count is 0 or 1.
//
// Context: select from any thread; the ISR and DSR run in the kernel's
// interrupt delivery. event_lines_setup and event_devices_register belong to
// the board start-up.
// Depends on: platform/devices.h, platform/kernel.h, platform/registers.h.
#pragma once

#include <cstdint>

constexpr const char* kEventDeviceDspInterrupt = "/dev/dsp-int";
constexpr const char* kEventDeviceTemperatureAlarm = "/dev/temp-al";
constexpr const char* kEventDevicePowerButton = "/dev/on-off_rd";

// Configure the external interrupt lines as the devices expect them: EINT0
// and EINT2 low level, EINT1 rising edge, EINT7 both edges; EINT7 masked in
// EINTMASK with its pending bit cleared. Safe to repeat after a board reset.
void event_lines_setup();

// Enter the three devices in the device table (their interrupts are created
// by the first registration and live on). Repeating it does nothing.
bool event_devices_register();

// Forget every event counted on "/dev/dsp-int" and not yet taken by a select.
// The host port's acknowledge of the DSP interrupt calls it, so that a reply
// interrupt that came after its exchange had given up cannot be taken by the
// next exchange as its own reply.
void event_dsp_interrupt_discard();
