// tests/board/board_pipe_test.cpp - the two pipe devices through the device
// table: byte order and wrap-around, select for reading and writing, a full
// pipe blocking its writer until a reader takes bytes, short reads, the
// emptying get-config keys, release of blocked readers and writers, and a
// producer/consumer run of whole records (label "concurrency").

#include "board/board_pipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "board_test_support.h"
#include "platform/devices.h"
#include "platform/kernel.h"

namespace {

using board_test::spin_until;
using board_test::TestThread;
using board_test::within;

// Sizes in terms of the pipe's capacity (kPipeBufferBytes, 256 by default),
// so that the cases hold for any capacity a build chooses.
constexpr size_t kCapacity = kPipeBufferBytes;
constexpr size_t kExcess = kCapacity / 4;  // what does not fit after a full pipe
static_assert(kExcess > 0, "the cases need a pipe of 4 bytes or more");

class PipeTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    plat::set_tick_microseconds(1000);
    ASSERT_TRUE(pipe_devices_register());
    m_fd = plat::dev_open(GetParam(), plat::kDevRead | plat::kDevWrite);
    ASSERT_GE(m_fd, 0);
    ASSERT_EQ(plat::dev_get_config(m_fd, kPipeEmptyKeys[0], nullptr, nullptr), 0);
  }
  void TearDown() override {
    EXPECT_EQ(plat::dev_close(m_fd), 0);
    plat::set_tick_microseconds(plat::kDefaultTickMicroseconds);
  }

  uint32_t ready(uint32_t wanted) {
    plat::SelectEntry entry{m_fd, wanted, 0};
    EXPECT_GE(plat::select(&entry, 1, 0), 0);
    return entry.ready;
  }

  // Bytes that repeat every 251 (a prime), so that a byte taken from the
  // wrong place of a pipe of any power-of-two size shows.
  static std::vector<uint8_t> pattern(size_t length, uint8_t first = 0) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>((first + i) % 251);
    return bytes;
  }

  int m_fd = -1;
};

TEST_P(PipeTest, BytesComeOutInOrderAcrossTheWrapAndSelectFollowsTheCount) {
  EXPECT_EQ(ready(plat::kSelectRead | plat::kSelectWrite), plat::kSelectWrite);
  // Three quarters in and out leave the indices near the end, so the next
  // half wraps.
  for (int round = 0; round < 2; ++round) {
    const size_t length = round == 0 ? kCapacity - kCapacity / 4 : kCapacity / 2;
    const std::vector<uint8_t> in = pattern(length, static_cast<uint8_t>(round));
    ASSERT_EQ(plat::dev_write(m_fd, in.data(), in.size()), static_cast<long>(in.size()));
    EXPECT_EQ(ready(plat::kSelectRead | plat::kSelectWrite),
              plat::kSelectRead | plat::kSelectWrite);
    std::vector<uint8_t> out(in.size());
    ASSERT_EQ(plat::dev_read(m_fd, out.data(), out.size()), static_cast<long>(out.size()));
    EXPECT_EQ(out, in);
    EXPECT_EQ(ready(plat::kSelectRead), 0u) << "empty again";
  }
}

TEST_P(PipeTest, ReadReturnsWhatIsHeldWithoutWaitingForTheRest) {
  const std::vector<uint8_t> in = pattern(8);
  ASSERT_EQ(plat::dev_write(m_fd, in.data(), in.size()), 8);
  std::vector<uint8_t> out(16);
  EXPECT_EQ(plat::dev_read(m_fd, out.data(), out.size()), 8);
  EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
  EXPECT_EQ(plat::dev_read(m_fd, out.data(), 0), 0) << "a read of 0 bytes returns at once";
}

TEST_P(PipeTest, FullPipeBlocksItsWriterUntilAReaderTakesBytes) {
  const std::vector<uint8_t> in = pattern(kCapacity + kExcess);
  std::atomic<long> written{-2};
  TestThread writer([&] { written = plat::dev_write(m_fd, in.data(), in.size()); });

  // The first kCapacity bytes fill the pipe; the other kExcess cannot go in.
  ASSERT_TRUE(spin_until([&] { return ready(plat::kSelectWrite) == 0; }));
  EXPECT_FALSE(writer.finished());
  EXPECT_EQ(written.load(), -2);

  // Taking half makes room for the rest.
  const long half = static_cast<long>(kCapacity / 2);
  std::vector<uint8_t> out(in.size());
  ASSERT_EQ(plat::dev_read(m_fd, out.data(), kCapacity / 2), half);
  ASSERT_TRUE(writer.wait_finished());
  EXPECT_EQ(written.load(), static_cast<long>(in.size()));
  ASSERT_EQ(plat::dev_read(m_fd, out.data() + half, out.size() - half),
            static_cast<long>(out.size()) - half);
  EXPECT_EQ(out, in);
}

TEST_P(PipeTest, EmptyingKeysDiscardTheContentAndFreeABlockedWriter) {
  for (const uint32_t key : kPipeEmptyKeys) {
    const std::vector<uint8_t> in = pattern(kCapacity + kExcess);
    std::atomic<long> written{-2};
    TestThread writer([&] { written = plat::dev_write(m_fd, in.data(), in.size()); });
    ASSERT_TRUE(spin_until([&] { return ready(plat::kSelectWrite) == 0; }));
    EXPECT_EQ(plat::dev_get_config(m_fd, key, nullptr, nullptr), 0) << "key " << key;
    ASSERT_TRUE(writer.wait_finished()) << "key " << key;
    EXPECT_EQ(written.load(), static_cast<long>(in.size()));
    // The pipe was emptied once the first kCapacity were in: the last kExcess
    // remain.
    std::vector<uint8_t> out(kCapacity);
    EXPECT_EQ(plat::dev_read(m_fd, out.data(), out.size()), static_cast<long>(kExcess))
        << "key " << key;
    EXPECT_TRUE(std::equal(in.begin() + kCapacity, in.end(), out.begin())) << "key " << key;
  }
}

TEST_P(PipeTest, OtherConfigurationKeysAreRefused) {
  errno = 0;
  EXPECT_EQ(plat::dev_get_config(m_fd, 261, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(plat::dev_set_config(m_fd, 258, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_P(PipeTest, ReleasedReaderOnAnEmptyPipeFailsWithEintr) {
  std::atomic<long> result{0};
  std::atomic<int> error{0};
  TestThread reader([&] {
    uint8_t byte = 0;
    result = plat::dev_read(m_fd, &byte, 1);
    error = errno;
  });
  plat::thread_release(reader.handle());
  ASSERT_TRUE(reader.wait_finished());
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(error.load(), EINTR);
}

TEST_P(PipeTest, ReleasedWriterOnAFullPipeReportsWhatWentIn) {
  const std::vector<uint8_t> in = pattern(kCapacity + kExcess);
  std::atomic<long> written{-2};
  TestThread writer([&] { written = plat::dev_write(m_fd, in.data(), in.size()); });
  ASSERT_TRUE(spin_until([&] { return ready(plat::kSelectWrite) == 0; }));
  plat::thread_release(writer.handle());
  ASSERT_TRUE(writer.wait_finished());
  EXPECT_EQ(written.load(), static_cast<long>(kCapacity));
}

// Records of 16 bytes written whole by several writers arrive whole at one
// reader that waits with select, as the acquisition's mailboxes are used.
TEST_P(PipeTest, ConcurrentWritersDeliverWholeRecordsToASelectingReader) {
  constexpr int kWriters = 3;
  constexpr int kRecordsEach = 200;
  constexpr size_t kRecord = 16;
  std::vector<std::unique_ptr<TestThread>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::make_unique<TestThread>([this, w] {
      for (int i = 0; i < kRecordsEach; ++i) {
        std::vector<uint8_t> record(kRecord, static_cast<uint8_t>(w));
        record[1] = static_cast<uint8_t>(i);
        ASSERT_EQ(plat::dev_write(m_fd, record.data(), record.size()), static_cast<long>(kRecord));
      }
    }));
  }
  std::vector<int> next(kWriters, 0);
  for (int n = 0; n < kWriters * kRecordsEach; ++n) {
    plat::SelectEntry entry{m_fd, plat::kSelectRead, 0};
    ASSERT_EQ(plat::select(&entry, 1, static_cast<int64_t>(within() - plat::now_ticks())), 1);
    std::vector<uint8_t> record(kRecord);
    size_t got = 0;
    while (got < kRecord) {
      const long r = plat::dev_read(m_fd, record.data() + got, kRecord - got);
      ASSERT_GT(r, 0);
      got += static_cast<size_t>(r);
    }
    const int w = record[0];
    ASSERT_LT(w, kWriters);
    EXPECT_EQ(record[1], static_cast<uint8_t>(next[w])) << "records of one writer stay in order";
    EXPECT_EQ(record[15], static_cast<uint8_t>(w)) << "a record is not mixed with another";
    ++next[w];
  }
  for (auto& w : writers) w->join();
}

INSTANTIATE_TEST_SUITE_P(Pipes, PipeTest,
                         ::testing::Values(kPipeDeviceHostAcqMsg, kPipeDeviceHostAcqAbort),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).find("Abort") != std::string::npos
                                      ? "Abort"
                                      : "Msg";
                         });

}  // namespace
