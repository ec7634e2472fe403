// tests/board/board_periph_i2c_test.cpp - the peripheral message channel on
// the simulated board's slot branch, with a peripheral controller written
// here (it takes frames and answers with a prepared one): frames written
// whole, frames read into the caller's buffer or the channel's growing heap
// buffer, and the frame lengths that must fail rather than overrun.

#include "board/board_periph_i2c.h"

#include <gtest/gtest.h>

#include <vector>

#include "board/board_i2c.h"
#include "board_sim_fixture.h"
#include "sim/IicDevice.h"

namespace {

using board_test::SimBoardTest;

// Runs the message channel against a controller that records what it is sent and plays back a
// prepared reply. The fixture clears the slot branch, attaches that controller and points the
// channel at the board's bus. A read or write test then compares the call's result with the
// controller's record, the returned frame and length, or the bus trace. An empty trace shows that
// bad arguments were refused before any traffic.
constexpr uint8_t kController = 0x10;
// The device address moved up one bit, as it goes on the wire for a write: 0x10 becomes 0x20. The
// channel's functions take this form, not the bare address.
constexpr uint8_t kAddressByte = kController * 2;

// A peripheral controller: keeps what is written to it; reads give `reply`
// from its start after every START (then 0xFF).
class FakeController : public sim::IicDevice {
 public:
  std::vector<uint8_t> written;
  std::vector<uint8_t> reply;

  void on_start() override { m_next = 0; }
  bool on_address(bool read) override {
    // Reads leave the record alone, so it holds the bytes of the latest write until the next write
    // begins.
    if (!read) written.clear();
    return true;
  }
  bool on_write(uint8_t byte) override {
    written.push_back(byte);
    return true;
  }
  uint8_t on_read() override { return m_next < reply.size() ? reply[m_next++] : 0xFF; }

 private:
  size_t m_next = 0;
};

// The bytes a controller sends for a frame: the length (big-endian) and the
// body; the address byte is the master's.
std::vector<uint8_t> reply_frame(uint16_t length) {
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(length >> 8),
                                static_cast<uint8_t>(length & 0xFF)};
  // The index is the byte's place in the finished frame, where 0 is the address and 1 and 2 are
  // the length, so frame[i] must equal i * 7 cut to 8 bits. The announced length counts the
  // address byte, which is not sent from here: reply_frame(8) gives 2 + 5 = 7 bytes.
  for (uint16_t i = 3; i < length; ++i) bytes.push_back(static_cast<uint8_t>(i * 7));
  return bytes;
}

class PeriphI2cTest : public SimBoardTest {
 protected:
  void SetUp() override {
    // The base class creates the board, so board() can be used only after this call.
    SimBoardTest::SetUp();
    auto hold = board().lock();
    for (uint8_t a = 0x11; a <= 0x18; ++a) board().slot_branch().detach(a);  // the board's own
    board().slot_branch().attach(kController, m_controller);
    periph_i2c_set_bus(&i2c_board_bus());
    // Set again for each test, because the frequency test leaves the channel at 10000.
    periph_i2c_set_frequency(100000);
  }
  void TearDown() override {
    {
      // The inner block gives the lock back before the base class destroys the board it belongs
      // to.
      auto hold = board().lock();
      board().slot_branch().detach(kController);
    }
    SimBoardTest::TearDown();
  }

  FakeController m_controller;
};

TEST_F(PeriphI2cTest, FrameIsWrittenWholeToTheAddressInItsFirstByte) {
  const uint8_t frame[] = {kAddressByte, 0x00, 0x05, 0x30, 0x15};
  ASSERT_TRUE(periph_i2c_write_message(frame, sizeof frame));
  EXPECT_EQ(m_controller.written, (std::vector<uint8_t>{0x00, 0x05, 0x30, 0x15}));
  const auto trace = board().iic_trace();
  // START, the address byte, four data bytes and STOP make seven events.
  ASSERT_EQ(trace.size(), 7u);
  EXPECT_EQ(trace.front().branch, 1u) << "on the peripheral branch";
  EXPECT_EQ(trace[1].byte, kAddressByte);
  EXPECT_EQ(trace.back().kind, sim::IicEvent::Kind::kStop);
}

TEST_F(PeriphI2cTest, FrameWhoseLengthDoesNotFitItsBufferIsNotWritten) {
  const uint8_t zero[] = {kAddressByte, 0x00, 0x00, 0x00};
  // Two is less than the three bytes that the address and the length themselves take.
  const uint8_t two[] = {kAddressByte, 0x00, 0x02, 0x00};
  const uint8_t beyond[] = {kAddressByte, 0x00, 0x09, 0x00, 0x00};
  EXPECT_FALSE(periph_i2c_write_message(zero, sizeof zero));
  EXPECT_FALSE(periph_i2c_write_message(two, sizeof two));
  EXPECT_FALSE(periph_i2c_write_message(beyond, sizeof beyond));
  EXPECT_FALSE(periph_i2c_write_message(zero, 2)) << "no room for the length itself";
  EXPECT_TRUE(board().iic_trace().empty());
}

TEST_F(PeriphI2cTest, FrameIsReadIntoTheCallersBuffer) {
  m_controller.reply = reply_frame(8);
  uint8_t buffer[16] = {};
  uint8_t* frame = buffer;
  uint16_t length = 0;
  ASSERT_TRUE(periph_i2c_read_message(kAddressByte, &frame, true, sizeof buffer, &length));
  EXPECT_EQ(frame, buffer);
  EXPECT_EQ(length, 8);
  EXPECT_EQ(buffer[0], kAddressByte);
  EXPECT_TRUE(std::equal(m_controller.reply.begin(), m_controller.reply.end(), buffer + 1));
  EXPECT_EQ(board().iic_trace().back().kind, sim::IicEvent::Kind::kStop);
}

TEST_F(PeriphI2cTest, FrameLongerThanTheCallersBufferFails) {
  m_controller.reply = reply_frame(300);
  std::vector<uint8_t> buffer(64, 0xCC);
  uint8_t* frame = buffer.data();
  uint16_t length = 0;
  EXPECT_FALSE(periph_i2c_read_message(kAddressByte, &frame, true, 64, &length));
  // The announced length comes back even on failure, so the caller can learn the size needed.
  EXPECT_EQ(length, 300);
  EXPECT_EQ(buffer[3], 0xCC) << "nothing beyond the header was read into it";
}

TEST_F(PeriphI2cTest, FrameAnnouncingFourBytesOrLessFailsWithItsLength) {
  for (const uint16_t announced : {4, 0, 3}) {
    m_controller.reply = {0x00, static_cast<uint8_t>(announced), 0x00, 0x00};
    uint8_t* frame = nullptr;
    // Starts at a value no case announces, so the check also shows that 0 was stored.
    uint16_t length = 99;
    EXPECT_FALSE(periph_i2c_read_message(kAddressByte, &frame, false, 0, &length)) << announced;
    EXPECT_EQ(length, announced);
  }
}

TEST_F(PeriphI2cTest, LongFrameWithoutABufferGrowsTheChannelsOwn) {
  m_controller.reply = reply_frame(300);
  uint8_t* frame = nullptr;
  uint16_t length = 0;
  ASSERT_TRUE(periph_i2c_read_message(kAddressByte, &frame, false, 0, &length));
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(length, 300);
  EXPECT_EQ(frame[0], kAddressByte);
  EXPECT_TRUE(std::equal(m_controller.reply.begin(), m_controller.reply.end(), frame + 1));

  // A short frame after a long one must report its own length and content, not those of the 300
  // bytes before it.
  m_controller.reply = reply_frame(6);
  ASSERT_TRUE(periph_i2c_read_message(kAddressByte, &frame, false, 0, &length));
  EXPECT_EQ(length, 6);
  EXPECT_EQ(frame[5], static_cast<uint8_t>(5 * 7));
}

TEST_F(PeriphI2cTest, CallerBufferBelowFourBytesOrNoAnswerFails) {
  uint8_t buffer[3] = {};
  uint8_t* frame = buffer;
  uint16_t length = 7;
  EXPECT_FALSE(periph_i2c_read_message(kAddressByte, &frame, true, sizeof buffer, &length));
  EXPECT_TRUE(board().iic_trace().empty());

  uint8_t big[16] = {};
  frame = big;
  {
    auto hold = board().lock();
    board().slot_branch().detach(0x18);  // the board's peripheral controller
  }
  EXPECT_FALSE(periph_i2c_read_message(0x30, &frame, true, sizeof big, &length))
      << "nothing at 0x18";
  EXPECT_EQ(length, 0);
}

TEST_F(PeriphI2cTest, FrequencySetsTheClockPeriodAndZeroLeavesItAlone) {
  periph_i2c_set_frequency(50000);
  // The period is in nanoseconds: 1000000000 / 50000 = 20000.
  EXPECT_EQ(periph_i2c_clock_period(), 20000u);
  periph_i2c_set_frequency(0);
  EXPECT_EQ(periph_i2c_clock_period(), 20000u);
  periph_i2c_set_frequency(10000);
  EXPECT_EQ(periph_i2c_clock_period(), 100000u);
}

}  // namespace
