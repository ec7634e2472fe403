// board_adc.h - the S3C2410's 10-bit analogue-to-digital converter as the
// device "/dev/adc0": one read of two bytes makes one conversion of input
// channel 0 and returns it as an unsigned 16-bit value (0 to 1023) in host
// byte order. The peripheral link samples the input's path-state line
// through it.
//
// read: the length must be exactly 2 and the buffer given (EINVAL otherwise,
// before any conversion). A conversion that does not end within
// kAdcConversionTicks fails with EIO, which the peripheral link reports as a
// failed ADC read. select for reading: ready while no conversion is running.
// get_config and set_config refuse every key (EINVAL).
//
// Context: any thread; conversions of all channels are serialised by one
// converter lock, and the converting thread busy-waits (it does not sleep)
// until the end of conversion.
// Depends on: platform/devices.h, platform/kernel.h, platform/registers.h.
#pragma once

#include <cstdint>

#include "board/BoardOptions.h"
#include "platform/kernel.h"

constexpr const char* kAdcDevice = "/dev/adc0";

// Longest wait for the end of a conversion (BoardOptions.h).
constexpr plat::tick_t kAdcConversionTicks = NV_BOARD_ADC_CONVERSION_TICKS;

// Program the converter: prescaler 49 (conversion clock PCLK/50) enabled,
// normal operation, conversions started explicitly. The first registration
// does it; a board reset needs it again.
void adc_converter_setup();

// Enter "/dev/adc0" in the device table. Repeating it does nothing.
bool adc_devices_register();
