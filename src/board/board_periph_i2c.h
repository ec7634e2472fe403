// board_periph_i2c.h - the I2C message channel of the peripheral link: whole
// length-prefixed frames written to and read from the peripheral controllers
// on the peripheral branch of the board's bus.
//
// Frame as the channel sees it: byte 0 the address byte (the controller's
// 7-bit address times 2), bytes 1 and 2 the total frame length, big-endian,
// counting the address byte; the rest follows.
//
// Frames are bounded by the buffers that hold them: a frame to write whose
// length field is below 3 or beyond the caller's buffer is refused; a frame
// read whose announced length is 4 or less, or beyond the caller's buffer,
// fails. Without a caller buffer the channel reads into its own heap buffer,
// kept between calls and enlarged as needed; its address is handed out
// through the frame pointer and stays valid until the next read.
//
// Context: any thread (the peripheral link calls it with its link mutex
// held); the channel's own lock makes each call one step.
// Depends on: board_i2c.h.
#pragma once

#include <cstdint>

#include "board/board_i2c.h"

// Use `bus` for the channel's frames.
void periph_i2c_set_bus(I2cBus* bus);
// Set the channel's bus clock: period = 10^9 / frequency ns. A frequency of
// 0 names no clock and leaves the period as it was.
void periph_i2c_set_frequency(uint32_t frequency_hz);
// The clock period now in use (ns).
uint32_t periph_i2c_clock_period();

// Write one frame of a buffer of `buffer_size` bytes; true when every byte
// after the address byte was sent and acknowledged.
bool periph_i2c_write_message(const uint8_t* frame, uint32_t buffer_size);

// Read one frame from the controller whose address byte is given. With
// `caller_buffer`, *frame designates a buffer of `caller_size` bytes (at least
// 4); without, *frame receives the channel's heap buffer. *frame_length
// receives the length read from the header (0 when the header did not come).
// True when a whole frame was read.
bool periph_i2c_read_message(uint8_t address_byte, uint8_t** frame, bool caller_buffer,
                             uint16_t caller_size, uint16_t* frame_length);
