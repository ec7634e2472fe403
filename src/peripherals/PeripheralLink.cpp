// PeripheralLink.cpp - the link layer to the peripheral controller (see
// PeripheralLink.h).
//
// Context: any thread; the link state is guarded by the link mutex, the
// path-state reader by its own lock.
// Depends on: the board's peripheral message channel, ADC device and GPIO.
#include "peripherals/PeripheralLink.h"

#include "board/board_adc.h"
#include "board/board_gpio.h"
#include "board/board_i2c.h"
#include "board/board_periph_i2c.h"
#include "board/board_registers.h"
#include "parameters/eError.h"
#include "peripherals/sPeripheralLinkFrame.h"
#include "platform/devices.h"
#include "platform/lock_hold.h"

namespace NV3318 {

namespace {

using MutexHold = plat::ScopedHold<plat::Mutex>;

// The last byte is the XOR of the three before it (0x20 ^ 0x00 ^ 0x04 = 0x24), so the whole
// request XORs to 0. Changing a byte means recomputing it.
constexpr uint8_t kResetRequest[] = {0x20, 0x00, 0x04, 0x24};
constexpr uint8_t kStatusReadByte = LinkReadByte(kLinkAddressReset);
// Mask of the pin's two-bit function field. Writing 0 into it releases the pin, and kGpb7Output
// makes it drive.
constexpr uint32_t kGpb7Field = 3u << board_reg::kGpbconGpb7Shift;
constexpr uint32_t kGpb7Output = 1u << board_reg::kGpbconGpb7Shift;

// Guarded by `mutex`.
struct LinkState {
  plat::Mutex mutex;
  bool keepPolling = false;
  uint32_t busClock = kLinkClockHigh;
  // Good frames since the last bad one, saturating at kLinkGoodFramesToRaise.
  uint8_t goodFrames = 0;
};

// Built on first use (the link is used from static start-up on) and never
// destroyed, so that no thread meets a destroyed mutex at exit.
LinkState& state() {
  static LinkState* link = new LinkState;
  return *link;
}

// A status error still counts as completed: a valid frame arrived and merely carries error bits,
// so sending again is not called for.
bool Completed(uint32_t result) {
  return result == kLinkResultOk || result == kLinkResultStatusError;
}

// The bus-clock adaptation, told of every frame read and send attempt.
void ReportFrame(LinkState& s, bool good) {
  // Kept so that the bus is reprogrammed only when the clock really moves.
  const uint32_t before = s.busClock;
  if (!good) {
    // Each bad frame drops the clock one step at once, down to the lowest, and restarts the count.
    s.goodFrames = 0;
    if (s.busClock == kLinkClockHigh) {
      s.busClock = kLinkClockMiddle;
    } else if (s.busClock == kLinkClockMiddle) {
      s.busClock = kLinkClockLow;
    }
  } else if (s.goodFrames < kLinkGoodFramesToRaise) {
    // The count is not cleared when the clock rises. From the low clock with a count of 0,
    // kLinkGoodFramesToRaise good frames fill it, the next one raises to middle and the one after
    // that to high.
    ++s.goodFrames;
  } else if (s.busClock == kLinkClockLow) {
    s.busClock = kLinkClockMiddle;
  } else if (s.busClock == kLinkClockMiddle) {
    s.busClock = kLinkClockHigh;
  }
  if (s.busClock != before) periph_i2c_set_frequency(s.busClock);
}

// One status frame with five attempts; true and the status byte when read.
bool ReadStatus(uint8_t& status) {
  uint8_t frame[kLinkStatusFrameBytes] = {};
  uint16_t length = 0;
  if (!PeripheralLinkReadFrame(kStatusReadByte, frame, sizeof frame, length)) return false;
  status = frame[kLinkStatusByteOffset];
  return true;
}

ePeripheralErrorType ResultOfStatus(uint8_t status) {
  return (status & kLinkStatusErrorMask) != 0 ? kLinkResultStatusError : kLinkResultOk;
}

}  // namespace

// PeripheralLinkReadFrame, PeripheralLinkReadyWait and PeripheralLinkTransaction use the link
// state without locking, so their callers must hold this mutex around them.
plat::Mutex& PeripheralLinkMutex() { return state().mutex; }

bool PeripheralLinkReadFrame(uint8_t readByte, uint8_t* buffer, uint16_t size, uint16_t& length) {
  LinkState& s = state();
  length = 0;
  for (uint32_t attempt = 0; attempt < kLinkAttempts; ++attempt) {
    uint8_t* frame = buffer;
    uint16_t read = 0;
    // The length is compared with `size` before the checksum runs, so the checksum never reads
    // past the caller's buffer.
    const bool good = periph_i2c_read_message(readByte, &frame, true, size, &read) &&
                      read <= size && PeripheralLinkChecksumOk(frame, read);
    ReportFrame(s, good);
    if (good) {
      length = read;
      return true;
    }
  }
  return false;
}

bool PeripheralLinkReadFrame(uint8_t readByte, std::vector<uint8_t>& frame) {
  LinkState& s = state();
  frame.clear();
  for (uint32_t attempt = 0; attempt < kLinkAttempts; ++attempt) {
    uint8_t* heap = nullptr;
    uint16_t read = 0;
    const bool good = periph_i2c_read_message(readByte, &heap, false, 0, &read) &&
                      heap != nullptr && PeripheralLinkChecksumOk(heap, read);
    ReportFrame(s, good);
    if (good) {
      // The channel's buffer is reused by the next read: copy it out now.
      frame.assign(heap, heap + read);
      return true;
    }
  }
  return false;
}

ePeripheralErrorType PeripheralLinkReadyWait(plat::tick_t pollTicks, uint8_t& status) {
  const LinkState& s = state();
  ePeripheralErrorType result = kLinkResultOk;
  status = 0;
  uint32_t polls = 0;
  // Starts from status 0, so the controller is asked before any success is reported. A status with
  // error bits but no ready bit keeps the loop going.
  while ((status & kLinkStatusReady) == 0) {
    // Without keepPolling the first unread status ends the wait; with it, failures are tolerated
    // up to the poll limit.
    if (!s.keepPolling && !Completed(result)) break;
    if (polls >= kLinkReadyPolls) {
      // Running out of polls counts as no frame even if the last status was read correctly,
      // because the controller never became ready.
      result = kLinkResultNoFrame;
      break;
    }
    uint8_t read = 0;
    if (ReadStatus(read)) {
      status = read;
      result = ResultOfStatus(status);
    } else {
      result = kLinkResultNoFrame;
    }
    ++polls;
    plat::delay(pollTicks);
  }
  return result;
}

// Waits for ready, sends, then reads the status that answers the request. `code` is written only
// when such a status was read, so callers must look at the result first.
ePeripheralErrorType PeripheralLinkTransaction(const uint8_t* request, size_t size,
                                               uint32_t& code) {
  LinkState& s = state();
  uint8_t status = 0;
  ePeripheralErrorType result = PeripheralLinkReadyWait(kLinkPollTicks, status);
  if (!Completed(result)) return result;

  for (uint32_t attempt = 0; attempt < kLinkAttempts; ++attempt) {
    if (!periph_i2c_write_message(request, static_cast<uint32_t>(size))) {
      result = kLinkResultSendFailed;
    } else {
      bool valid = false;
      if (!s.keepPolling) {
        // One call here already retries the frame up to kLinkAttempts times; the keepPolling
        // branch repeats that whole call with a delay after each.
        valid = ReadStatus(status);
      } else {
        for (uint32_t poll = 0; poll < NV_PERIPH_WRITE_CHECK_POLLS && !valid; ++poll) {
          valid = ReadStatus(status);
          plat::delay(kLinkPollTicks);
        }
      }
      result = valid ? ResultOfStatus(status) : kLinkResultNoFrame;
      if (Completed(result)) {
        code = status & kLinkStatusCodeMask;
        // A refusal arrives in a valid status, but turning it into a send failure makes the loop
        // send the request again.
        if (code == kLinkCodeRefused) result = kLinkResultSendFailed;
      }
    }
    // Comes on top of the reports made by the frame reads: a refused request counts one good
    // status frame and then one bad attempt, which lowers the clock.
    ReportFrame(s, Completed(result));
    if (Completed(result)) break;
  }
  return result;
}

void PeripheralLinkInit() {
  LinkState& s = state();
  MutexHold hold(s.mutex);
  gpio_modify(board_reg::GPBCON, kGpb7Field, 0);
  periph_i2c_set_bus(&i2c_board_bus());
  periph_i2c_set_frequency(s.busClock);
}

void PeripheralLinkReset(bool wait) {
  LinkState& s = state();
  MutexHold hold(s.mutex);
  uint32_t code = 0;
  // The result is ignored; the hardware pulse below follows whether or not the controller
  // answered.
  PeripheralLinkTransaction(kResetRequest, sizeof kResetRequest, code);

  // GPB7 driven low, then released to the controller's pull-up.
  gpio_modify(board_reg::GPBDAT, board_reg::kGpbPeripheralReset, 0);
  // The data bit was cleared first, so the pin drives low from the moment it becomes an output.
  gpio_modify(board_reg::GPBCON, kGpb7Field, kGpb7Output);
  plat::delay(NV_PERIPH_RESET_PULSE_TICKS);
  gpio_modify(board_reg::GPBCON, kGpb7Field, 0);
  plat::delay(NV_PERIPH_RESET_SETTLE_TICKS);

  if (!wait) return;
  uint8_t status = 0;
  PeripheralLinkReadyWait(kLinkPollTicks, status);
  // Failed reads while the controller restarts may have lowered the clock, so it goes back to high
  // after the wait.
  s.busClock = kLinkClockHigh;
  periph_i2c_set_frequency(s.busClock);
}

void PeripheralLinkSetKeepPolling(bool flag) {
  LinkState& s = state();
  MutexHold hold(s.mutex);
  s.keepPolling = flag;
}

bool PeripheralLinkChecksumOk(const uint8_t* bytes, uint16_t count) {
  // An empty frame passes, so a true answer does not prove that bytes arrived.
  if (count == 0) return true;
  return LinkXor(bytes, count) == 0;
}

int PeripheralLinkWaitReady(uint8_t* status) {
  MutexHold hold(state().mutex);
  uint8_t last = 0;
  const ePeripheralErrorType result = PeripheralLinkReadyWait(kLinkPollTicks, last);
  // Stored on failure too: it is the last status read, or 0 if none was.
  if (status != nullptr) *status = last;
  return Completed(result) ? kErrorNone : kErrorShortRead;
}

// A status error maps to no error, so callers who care about it must inspect the status or code
// themselves.
int PeripheralLinkErrorOf(ePeripheralErrorType result) {
  switch (result) {
    case kLinkResultOk:
    case kLinkResultStatusError:
      return kErrorNone;
    case kLinkResultNoFrame:
      return kErrorShortRead;
    case kLinkResultSendFailed:
      return kErrorWriteFailed;
  }
  return kErrorNotAllowed;
}

// Bands run from high level to low, each bound belonging to the band above it: 700 gives 1, 455
// gives 2, 454 gives 3, while 188 and 902 give 0.
uint32_t PeripheralLinkClassifyPathState(uint32_t value) {
  if (value >= 902) return 0;
  if (value >= 675) return 1;
  if (value >= 455) return 2;
  if (value >= 189) return 3;
  return 0;
}

int PeripheralLinkReadPathState(uint32_t& state) {
  // Constructed on the first call (thread-safe static) and never destroyed.
  static plat::Mutex* const lock = new plat::Mutex;
  MutexHold hold(*lock);
  // Cleared first, so every early return leaves 0.
  state = 0;
  const int fd = plat::dev_open(kAdcDevice, plat::kDevRead);
  if (fd < 0) return kErrorCannotOpen;
  uint32_t value = 0;
  for (uint32_t i = 0; i < NV_PERIPH_PATH_STATE_READINGS; ++i) {
    uint16_t reading = 0;
    if (plat::dev_read(fd, &reading, sizeof reading) != static_cast<long>(sizeof reading)) {
      plat::dev_close(fd);
      return kErrorShortRead;
    }
    // The first reading seeds the value and each later one is averaged in with half the weight,
    // rounding down: 400, 500, 601 give 400, 450, 525, which is state 2.
    value = i == 0 ? reading : (value + reading) / 2;
  }
  plat::dev_close(fd);
  state = PeripheralLinkClassifyPathState(value);
  return kErrorNone;
}

uint32_t PeripheralLinkGetBusClock() {
  LinkState& s = state();
  MutexHold hold(s.mutex);
  return s.busClock;
}

uint8_t PeripheralLinkGetGoodFrames() {
  LinkState& s = state();
  MutexHold hold(s.mutex);
  return s.goodFrames;
}

bool PeripheralLinkGetKeepPolling() {
  LinkState& s = state();
  MutexHold hold(s.mutex);
  return s.keepPolling;
}

void PeripheralLinkRestoreInitialState() {
  LinkState& s = state();
  MutexHold hold(s.mutex);
  s.keepPolling = false;
  s.goodFrames = 0;
  s.busClock = kLinkClockHigh;
  // Set unconditionally, so the bus matches the stored clock whatever it ran at before.
  periph_i2c_set_frequency(s.busClock);
}

}  // namespace NV3318
