// board_periph_i2c.cpp - the peripheral I2C message channel (see
// board_periph_i2c.h).
//
// Context: any thread; one channel lock around each call (it is taken before
// the bus lock).
// Depends on: board_i2c.h, platform/kernel.h.
#include "board/board_periph_i2c.h"

#include <vector>

#include "board/board_sync.h"
#include "platform/byte_order.h"
#include "platform/kernel.h"

namespace {

constexpr uint32_t kHeaderBytes = 3;    // address byte and length
constexpr uint16_t kShortestFrame = 5;  // a read frame of 4 bytes or less is refused
constexpr uint32_t kInitialHeapBytes = 4;

struct Channel {
  plat::Mutex lock;
  I2cDevice device{nullptr, 0, kI2cFlagPeripheralBranch, kI2cPeriod100kHz};
  std::vector<uint8_t> heap;  // frames read without a caller buffer
};

// Built on first use and never destroyed.
Channel& channel() {
  static Channel* state = new Channel;
  return *state;
}

}  // namespace

// Choose the channel's bus.
void periph_i2c_set_bus(I2cBus* bus) {
  Channel& c = channel();
  board_sync::MutexHold hold(c.lock);
  c.device.bus = bus;
}

// Set the channel's bus clock.
void periph_i2c_set_frequency(uint32_t frequency_hz) {
  if (frequency_hz == 0) return;
  Channel& c = channel();
  board_sync::MutexHold hold(c.lock);
  const uint32_t period = 1000000000u / frequency_hz;
  c.device.clock_period_ns = period == 0 ? 1 : period;
}

uint32_t periph_i2c_clock_period() {
  Channel& c = channel();
  board_sync::MutexHold hold(c.lock);
  return c.device.clock_period_ns;
}

// Write one frame to its controller.
bool periph_i2c_write_message(const uint8_t* frame, uint32_t buffer_size) {
  if (frame == nullptr || buffer_size < kHeaderBytes) return false;
  const uint16_t length = plat::load_be16(frame + 1);
  if (length < kHeaderBytes || length > buffer_size) return false;
  Channel& c = channel();
  board_sync::MutexHold hold(c.lock);
  if (c.device.bus == nullptr) return false;
  I2cDevice device = c.device;
  device.address = static_cast<uint16_t>(frame[0] / 2);
  const uint32_t count = length - 1u;
  return i2c_transmit(device, frame + 1, count) == count;
}

// Read one frame from a controller.
bool periph_i2c_read_message(uint8_t address_byte, uint8_t** frame, bool caller_buffer,
                             uint16_t caller_size, uint16_t* frame_length) {
  if (frame == nullptr || frame_length == nullptr) return false;
  *frame_length = 0;
  Channel& c = channel();
  board_sync::MutexHold hold(c.lock);
  if (c.device.bus == nullptr) return false;
  uint8_t* buffer = nullptr;
  if (caller_buffer) {
    if (caller_size < 4 || *frame == nullptr) return false;
    buffer = *frame;
  } else {
    if (c.heap.size() < kInitialHeapBytes) c.heap.resize(kInitialHeapBytes);
    buffer = c.heap.data();
    *frame = buffer;
  }

  buffer[0] = address_byte;
  I2cDevice device = c.device;
  device.address = static_cast<uint16_t>(address_byte / 2);
  i2c_transaction_begin(device);
  bool ok = false;
  uint16_t length = 0;
  const uint32_t header = i2c_transaction_receive(device, true, buffer + 1, 2, false, false);
  if (header == 2) {
    length = plat::load_be16(buffer + 1);
    bool room = length >= kShortestFrame;
    if (room && caller_buffer) {
      room = length <= caller_size;
    } else if (room) {
      if (c.heap.size() < length) c.heap.resize(length);  // keeps the header bytes
      buffer = c.heap.data();
      *frame = buffer;
    }
    if (room) {
      const uint32_t rest = length - kHeaderBytes;
      ok = i2c_transaction_receive(device, false, buffer + kHeaderBytes, rest, true, false) == rest;
    }
  }
  i2c_transaction_stop(device);
  i2c_transaction_end(device);
  *frame_length = length;
  return ok;
}
