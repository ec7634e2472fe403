// device_memory_test.cpp - device memory access over the device link: the
// read of a self-describing block in chunks, the chunked write with the
// link's keep-polling flag, the device path sent, and the refusals that keep
// a read or write from looping for ever or wrapping onto the block header.
#include <gtest/gtest.h>

#include <ostream>

#include "ChannelPath.h"
#include "DeviceImages.h"
#include "ParamNames.h"
#include "parameters/eError.h"
#include "peripherals/CNV3318Peripheral.h"
#include "peripherals/PeripheralMemoryBlock.h"
#include "support/peripherals/CScriptedDeviceLink.h"

using namespace NV3318;
using nvtest::Bytes;
using nvtest::CScriptedDeviceLink;
using nvtest::sLinkCall;

namespace {

using nvtest::Path;

// A probe block of exactly `size` bytes (the last item padded).
Bytes ProbeBlockOfSize(size_t size) {
  // Builds the block twice: once without padding to learn its fixed length, then with as many 0xEE
  // bytes as are missing. The size asked for must not be below that fixed length, because the
  // subtraction is unsigned and would wrap to a huge count.
  Bytes padding;
  Bytes block = nvtest::ProbeBlock(nvtest::IdentityBytes("a", "b"), {}, padding);
  padding.assign(size - block.size(), 0xEE);
  block = nvtest::ProbeBlock(nvtest::IdentityBytes("a", "b"), {}, padding);
  EXPECT_EQ(size, block.size());
  return block;
}

class DeviceMemory : public ::testing::Test {
 protected:
  // Copies without a bound check, so start address plus block length must stay within the link's
  // memory.
  void Load(const Bytes& block, uint16_t at = 0) {
    std::copy(block.begin(), block.end(), link.memory.begin() + at);
  }
  CScriptedDeviceLink link;
};

// 1000 bytes in chunks of 512 make replies of 512 and 488 bytes. One set-up is sent for the whole
// read, and the queries after it carry on from where the last one ended.
TEST_F(DeviceMemory, ReadsABlockOf1000BytesInTwoChunks) {
  const Bytes block = ProbeBlockOfSize(1000);
  Load(block);
  std::vector<uint8_t> data;
  ASSERT_EQ(0, CNV3318Peripheral::ReadMemory(data, Path({1, 3, 2}), 0x1B86, 0xABCDEF, 0, 512));
  EXPECT_EQ(block, data);
  EXPECT_EQ((std::vector<std::string>{"send 0x0c", "query 0x0c", "query 0x0c"}), link.Trace());
  // The set-up: address 0 and chunk size 512, to the device path 3/2.
  EXPECT_EQ((Bytes{0x00, 0x00, 0x02, 0x00}), link.calls[0].data);
  // The routing path 1/3/2 loses its first number on the way to the device, which leaves 3/2.
  EXPECT_EQ("3/2", link.calls[0].path);
  EXPECT_EQ(0x1B86, link.calls[0].identifier);
  EXPECT_EQ(0xABCDEFu, link.calls[0].serial);
}

// The block is exactly as long as one chunk, so the reply is full and not short. The read has to
// stop by the length in the header; waiting for a short reply would cost a second query.
TEST_F(DeviceMemory, ABlockThatFitsTheFirstReplyNeedsNoSecondQuery) {
  const Bytes block = ProbeBlockOfSize(512);
  Load(block);
  std::vector<uint8_t> data;
  ASSERT_EQ(0, CNV3318Peripheral::ReadMemory(data, Path({1}), 0, 0, 0, 512));
  EXPECT_EQ(block, data);
  EXPECT_EQ(1u, link.Calls(sLinkCall::kQuery).size());
  EXPECT_EQ("", link.calls[0].path);
}

// A chunk of 18 bytes is just enough for the 17-byte header, so the length is known after the
// first reply. The set-up carries the address and the chunk size, high byte first: 0x0300 and
// 0x0012.
TEST_F(DeviceMemory, ReadsFromTheStartAddressGiven) {
  const Bytes block = ProbeBlockOfSize(40);
  Load(block, 0x0300);
  std::vector<uint8_t> data;
  ASSERT_EQ(0, CNV3318Peripheral::ReadMemory(data, Path({1}), 0, 0, 0x0300, 18));
  EXPECT_EQ(block, data);
  EXPECT_EQ((Bytes{0x03, 0x00, 0x00, 0x12}), link.calls[0].data);
  EXPECT_EQ(3u, link.Calls(sLinkCall::kQuery).size());  // 18 + 18 + 4
}

struct sBadRead {
  const char* name;
  std::vector<Bytes> replies;  // the memory query's replies in order
};

class RefusedRead : public DeviceMemory, public ::testing::WithParamInterface<sBadRead> {};

// The replies are queued for the link and handed out in order. The query count must not exceed the
// replies scripted, which shows that the read gave up at the bad one and did not ask again.
TEST_P(RefusedRead, AnswersNoData) {
  for (const Bytes& reply : GetParam().replies) link.memoryReplies.push_back(reply);
  std::vector<uint8_t> data;
  EXPECT_EQ(kErrorNoData, CNV3318Peripheral::ReadMemory(data, Path({1}), 0, 0, 0, 512));
  EXPECT_LE(link.Calls(sLinkCall::kQuery).size(), GetParam().replies.size());
}

// Takes the block by value, so the shared kBlock40 stays intact and calls can be nested to change
// two bytes.
Bytes WithByte(Bytes b, size_t at, uint8_t value) {
  b[at] = value;
  return b;
}

// At 40 bytes the block is longer than the 17-byte header, so the cases can cut it inside the
// header (16 bytes) or behind it (20 bytes).
const Bytes kBlock40 = ProbeBlockOfSize(40);

// Byte 16 is the header's check byte. Cases that alter another field also patch it, so that the
// XOR still comes to 0 and the field itself causes the refusal: for version 3, XOR with 2 removes
// the old version and XOR with 3 puts in the new one. The first case leaves byte 16 alone on
// purpose.
INSTANTIATE_TEST_SUITE_P(
    Blocks, RefusedRead,
    ::testing::Values(
        sBadRead{"HeaderXorNotZero", {WithByte(kBlock40, 8, kBlock40[8] ^ 0x01)}},
        sBadRead{"Version3", {WithByte(WithByte(kBlock40, 1, 3), 16, kBlock40[16] ^ 2 ^ 3)}},
        sBadRead{"FirstReplyShorterThanHeader", {Bytes(kBlock40.begin(), kBlock40.begin() + 16)}},
        sBadRead{"EmptyFirstReply", {Bytes{}}},
        // A zero-length chunk would keep the read where it is for ever.
        sBadRead{"EmptyChunk", {Bytes(kBlock40.begin(), kBlock40.begin() + 20), Bytes{}}},
        // A block length below the header's own length.
        sBadRead{"LengthBelowHeader",
                 {WithByte(WithByte(kBlock40, 5, 10), 16, kBlock40[16] ^ kBlock40[5] ^ 10)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceMemory, AReadRefusedByTheLinkAnswersNoData) {
  Load(kBlock40);
  // With 40 bytes in chunks of 20 there are three calls: 0 is the set-up, 1 and 2 are the queries.
  // Each of them fails in turn, so data already received must not turn a later failure into a
  // success.
  for (const uint8_t failing : {0, 1, 2}) {
    link.calls.clear();
    link.failFromCall = failing;
    std::vector<uint8_t> data;
    EXPECT_EQ(kErrorNoData, CNV3318Peripheral::ReadMemory(data, Path({1}), 0, 0, 0, 20))
        << int(failing);
  }
  // With the link working again, the refusal now comes from the device: the call gets through, but
  // its result is not 0.
  link.failFromCall = -1;
  link.deviceResult[0x0C] = 8;  // the read set-up not carried out
  std::vector<uint8_t> data;
  EXPECT_EQ(kErrorNoData, CNV3318Peripheral::ReadMemory(data, Path({1}), 0, 0, 0, 20));
}

// The header is checked whole: a chunk size below the header's length
// cannot carry it.
TEST_F(DeviceMemory, AChunkSizeBelowTheHeaderIsRefused) {
  Load(kBlock40);
  std::vector<uint8_t> data;
  // 16 is one byte less than the header needs; the test with chunks of 18 covers the accepted
  // side.
  EXPECT_EQ(kErrorNoData, CNV3318Peripheral::ReadMemory(data, Path({1}), 0, 0, 0, 16));
}

// A chunk of 0 bytes would never advance the address, so both directions have to refuse it before
// the first call.
TEST_F(DeviceMemory, ChunkSizeZeroIsRefusedWithoutTraffic) {
  std::vector<uint8_t> data;
  EXPECT_EQ(kErrorNoData, CNV3318Peripheral::ReadMemory(data, Path({1}), 0, 0, 0, 0));
  EXPECT_EQ(kErrorNoData, CNV3318Peripheral::WriteMemory(Bytes(10, 1), Path({1}), 0, 0, 0, 0));
  EXPECT_TRUE(link.calls.empty());
}

// 1025 is two full chunks plus one byte, so the last chunk has a count of 1. The addresses advance
// by 0x0200 from 0x0100.
TEST_F(DeviceMemory, Writes1025BytesInThreeChunksWithKeepPolling) {
  Bytes data(1025);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(0, CNV3318Peripheral::WriteMemory(data, Path({1, 4}), 0x0101, 0x42, 0x0100, 512));
  const std::vector<sLinkCall> sends = link.Calls(sLinkCall::kSend, 0x0C);
  ASSERT_EQ(3u, sends.size());
  const uint16_t addresses[] = {0x0100, 0x0300, 0x0500};
  const uint16_t counts[] = {512, 512, 1};
  for (size_t i = 0; i < 3; ++i) {
    const Bytes& chunk = sends[i].data;
    // Each chunk is sent as address and count, two bytes each with the high byte first, followed
    // by the data; hence 4 plus the count.
    ASSERT_EQ(4u + counts[i], chunk.size());
    EXPECT_EQ(addresses[i], chunk[0] << 8 | chunk[1]);
    EXPECT_EQ(counts[i], chunk[2] << 8 | chunk[3]);
    EXPECT_TRUE(sends[i].keepPolling);
    EXPECT_EQ("4", sends[i].path);
  }
  // The flag is raised for the sends alone and has to be down again afterwards, or later traffic
  // on the link would inherit it.
  EXPECT_FALSE(link.keepPolling);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), link.memory.begin() + 0x0100));
}

TEST_F(DeviceMemory, AFailedChunkEndsTheWriteAndLeavesTheEarlierChunks) {
  // Calls count from 0, so the chunks at 0 and 512 arrive and the third, holding byte 1024, fails.
  // Nothing is rolled back: 1023 is written, 1024 is not.
  link.failFromCall = 2;
  const Bytes data(1025, 0x77);
  EXPECT_EQ(kErrorNoData, CNV3318Peripheral::WriteMemory(data, Path({1}), 0, 0, 0, 512));
  EXPECT_EQ(3u, link.calls.size());
  EXPECT_EQ(0x77, link.memory[1023]);
  EXPECT_EQ(0x00, link.memory[1024]);
  // The failure path has to lower the flag as well, not just the normal end of the write.
  EXPECT_FALSE(link.keepPolling);
}

// The link delivers the chunk but the device answers 6. The caller sees kErrorNoData and not the
// device's own code.
TEST_F(DeviceMemory, ADeviceThatRefusesAChunkAnswersNoData) {
  link.deviceResult[0x0C] = 6;
  EXPECT_EQ(kErrorNoData, CNV3318Peripheral::WriteMemory(Bytes(3, 1), Path({1}), 0, 0, 0, 512));
}

// Nothing to write counts as success, unlike a chunk size of 0, which is an error.
TEST_F(DeviceMemory, AnEmptyWriteSendsNothing) {
  EXPECT_EQ(0, CNV3318Peripheral::WriteMemory({}, Path({1}), 0, 0, 0, 512));
  EXPECT_TRUE(link.calls.empty());
}

// The size is a size_t because the cases go up to 0x10000, one more than 16 bits can hold.
struct sWriteRange {
  uint16_t start;
  size_t size;
  int result;
};

// gtest finds this overload through the argument's type and prints the parameter with it. The
// stream is set back to decimal since the caller goes on using it.
void PrintTo(const sWriteRange& c, std::ostream* os) {
  *os << "start 0x" << std::hex << c.start << " size 0x" << c.size << std::dec;
}

class WriteRange : public DeviceMemory, public ::testing::WithParamInterface<sWriteRange> {};

// A write running past 0xFFFF would wrap its address onto the block header.
TEST_P(WriteRange, EndsAtTheTopOfTheAddressSpace) {
  const sWriteRange& c = GetParam();
  EXPECT_EQ(c.result,
            CNV3318Peripheral::WriteMemory(Bytes(c.size, 0x33), Path({1}), 0, 0, c.start, 512));
  // The range has to be checked before the first chunk. Otherwise the chunks that still fit would
  // be written before the refusal.
  if (c.result != 0) {
    EXPECT_TRUE(link.calls.empty());
    EXPECT_EQ(0, link.memory[0]);
  }
}

// The rule is start plus size at most 0x10000: 0xFF00 + 0x100 just reaches it and passes, while
// 0xFF00 + 0x101 gives 0x10001 and is refused with 48. A full 0x10000 bytes therefore fit from
// address 0 but not from 1.
INSTANTIATE_TEST_SUITE_P(Ranges, WriteRange,
                         ::testing::Values(sWriteRange{0xFF00, 0x100, 0},
                                           sWriteRange{0xFF00, 0x101, 48},
                                           sWriteRange{0xFFFF, 1, 0}, sWriteRange{0xFFFF, 2, 48},
                                           sWriteRange{0, 0x10000, 0}, sWriteRange{1, 0x10000, 48}),
                         nvtest::ByPrintout{});

struct sDevicePath {
  std::vector<uint8_t> path;
  uint8_t length;  // length byte of the routing path (may exceed its room)
  const char* sent;
};

void PrintTo(const sDevicePath& c, std::ostream* os) {
  *os << "length " << unsigned{c.length} << " sends \"" << c.sent << "\"";
}

class DevicePath : public ::testing::TestWithParam<sDevicePath> {};

// The first byte names the controller's input and means nothing to the device link, so paths of
// length 0 and 1 both come out empty.
TEST_P(DevicePath, DropsTheInputByte) {
  const sDevicePath& c = GetParam();
  EXPECT_EQ(c.sent,
            CNV3318Peripheral::DevicePath(CNV3318Channel(c.path.data(), c.length)).GetText());
}

// In the last case the length byte says 7, but a channel keeps five bytes: 1/2/3/4/5 remains, and
// without the first that is 2/3/4/5.
INSTANTIATE_TEST_SUITE_P(Paths, DevicePath,
                         ::testing::Values(sDevicePath{{}, 0, ""}, sDevicePath{{1}, 1, ""},
                                           sDevicePath{{1, 3, 2}, 3, "3/2"},
                                           sDevicePath{{1, 2, 3, 4, 5, 6, 7}, 7, "2/3/4/5"}),
                         nvtest::ByPrintout{});

}  // namespace
