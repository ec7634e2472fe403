// PeripheralLink.h - the link layer to the peripheral controller: the
// request/status exchange with its retries and ready wait, the bus clock
// that adapts to the quality of the line, the controller's reset line, the
// link's mutex, and the input's analogue path-state line read through the
// ADC.
//
// The exchange. A request is sent only once the controller reports ready
// (bit 0 of its status byte, polled at 0x21 every 10 ticks, at most 50
// polls). It is then written, and the status read once (with keep-polling
// on: up to five polls until one reads), up to five times while the write
// fails or the controller answers result code 4 (refused). Every frame read
// is tried five times; a read is good when the channel delivers the whole
// frame and its bytes XOR to 0.
//
// The bus clock steps down one level (100 -> 50 -> 10 kHz) on every bad
// frame or failed send attempt and resets the good-frame counter; a good one
// counts up to 20, and once there each further good one steps the clock up
// one level. Only a reset with wait sets 100 kHz back directly.
//
// Path state: 20 ADC readings of the path-state line, averaged as
// (value + reading) / 2, then classified: 902-1023 -> 0 (nothing
// connected), 675-901 -> 1, 455-674 -> 2, 189-454 -> 3, below 189 -> 0.
//
// Context: any thread. Every operation below that says so takes the link
// mutex (a kernel mutex, not recursive) for its whole run, waits and sleeps
// included; the operations under "for the link commands" take nothing and
// expect the caller to hold it. The path-state reader has its own lock and
// touches no link state. Lock order: the peripherals' own lock, then this
// one; the logger innermost.
// Depends on: board/board_periph_i2c.h (frames), board/board_adc.h
// ("/dev/adc0"), board/board_gpio.h and board/board_registers.h (GPB7, the
// reset line), platform/kernel.h, platform/devices.h.
// Limits: one controller and one link per board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "peripherals/PeripheralOptions.h"
#include "platform/kernel.h"

namespace NV3318 {

// The result of one exchange.
enum ePeripheralErrorType : uint32_t {
  kLinkResultOk = 0,            // done, status without error flags
  kLinkResultNoFrame = 16,      // no valid status or reply frame; ready bit not seen in time
  kLinkResultSendFailed = 32,   // five send attempts failed or were refused
  kLinkResultStatusError = 48,  // valid status with error flags set (a completed exchange)
};

// The bus-clock levels (Hz).
constexpr uint32_t kLinkClockHigh = 100000;
constexpr uint32_t kLinkClockMiddle = 50000;
constexpr uint32_t kLinkClockLow = 10000;

constexpr uint32_t kLinkAttempts = NV_PERIPH_LINK_ATTEMPTS;
constexpr uint32_t kLinkReadyPolls = NV_PERIPH_READY_POLLS;
constexpr plat::tick_t kLinkPollTicks = NV_PERIPH_POLL_TICKS;
constexpr plat::tick_t kLinkScanPollTicks = NV_PERIPH_SCAN_POLL_TICKS;
constexpr uint8_t kLinkGoodFramesToRaise = NV_PERIPH_GOOD_FRAMES_TO_RAISE;

// Make GPB7 (the controller's reset line) an input and bind the link to the
// board's I2C bus, at the link's present bus clock. Under the link mutex.
// Start-up calls it once, before any other link operation.
void PeripheralLinkInit();

// Reset the controller: the reset request (its result unused), a 200 ms
// pulse on the reset line and 50 ms to settle; with `wait`, the ready wait
// and then 100 kHz whatever the wait gave. Under the link mutex.
void PeripheralLinkReset(bool wait);

// Keep polling the status while the controller is slow (a device memory
// write programming a block). Under the link mutex.
void PeripheralLinkSetKeepPolling(bool flag);

// True when the `count` bytes XOR to 0 (and for a count of 0).
bool PeripheralLinkChecksumOk(const uint8_t* bytes, uint16_t count);

// The ready wait alone, under the link mutex: 0 when the controller became
// ready (also with error flags), 12 when no valid status came or it stayed
// busy. The last status byte goes to *status when given.
int PeripheralLinkWaitReady(uint8_t* status);

// Sample the path-state line: 0 and the state 0 to 3; 9 (no ADC device) or
// 12 (a reading failed) with the state 0. Under the path-state reader's lock.
int PeripheralLinkReadPathState(uint32_t& state);

// The path state of an averaged ADC value.
uint32_t PeripheralLinkClassifyPathState(uint32_t value);

// The eError value of an exchange result for the callers of the link: 0 and
// 48 give 0, 16 gives 12, 32 gives 11, anything else 47.
int PeripheralLinkErrorOf(ePeripheralErrorType result);

// ------------------------------------------------ for the link commands ---
// The caller holds PeripheralLinkMutex().

plat::Mutex& PeripheralLinkMutex();

// The exchange: ready wait, then up to five send attempts of the complete
// request frame (`size` bytes, checksum in place, sent unchanged). `code`
// receives the result code (status AND 0x0E) of the last status that was
// read after a write.
ePeripheralErrorType PeripheralLinkTransaction(const uint8_t* request, size_t size, uint32_t& code);

// Step A, the ready wait, with `pollTicks` between polls: 0, 48 (ready, error
// flags set) or 16. `status` receives the last status byte read (0 if none).
ePeripheralErrorType PeripheralLinkReadyWait(plat::tick_t pollTicks, uint8_t& status);

// Read one frame at `readByte` with five attempts into the caller's buffer of
// `size` bytes; `length` receives the frame's length. False after five bad
// attempts.
bool PeripheralLinkReadFrame(uint8_t readByte, uint8_t* buffer, uint16_t size, uint16_t& length);
// The same for a frame of any length: `frame` receives a copy of it.
bool PeripheralLinkReadFrame(uint8_t readByte, std::vector<uint8_t>& frame);

// ------------------------------------------------------------ diagnostics ---
// Each takes the link mutex.
uint32_t PeripheralLinkGetBusClock();
uint8_t PeripheralLinkGetGoodFrames();
bool PeripheralLinkGetKeepPolling();
// The state the link has at power-on: 100 kHz applied, no good frames
// counted, keep-polling off (a fresh board).
void PeripheralLinkRestoreInitialState();

}  // namespace NV3318
