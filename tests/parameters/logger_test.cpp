// Tests of the in-memory log: cut at the line size, exact text, lazy wrap,
// and the copy always holding the newest ring-size bytes in order.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "ParamNames.h"
#include "parameters/CLogger.h"
#include "platform/kernel.h"

namespace {

constexpr uint32_t kRing = 5000;
constexpr uint32_t kLine = 350;

std::string Copy(CLogger& logger) {
  std::unique_ptr<char[]> copy(logger.CopyBuffer());
  return std::string(copy.get());
}

// Deterministic text whose bytes differ from their neighbours, so that a
// misplaced or reordered byte shows.
std::string Text(size_t length, size_t seed) {
  std::string text;
  for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('!' + (seed + i) % 90));
  return text;
}

TEST(Logger, EmptyLogCopiesAsOneNulByte) {
  CLogger logger(kRing, kLine);
  std::unique_ptr<char[]> copy(logger.CopyBuffer());
  EXPECT_EQ('\0', copy[0]);
  EXPECT_FALSE(logger.IsWrapped());
}

TEST(Logger, StoresTheFormattedTextExactly) {
  CLogger logger(kRing, kLine);
  logger.Printf("CNV3318HostAcquisition::SearchFlow, Entering\n");
  logger.Printf("Starting main thread; id = %d\n", 7);
  logger.Printf("%s: %s\n", "mount", "No such device");
  logger.Printf("100%% %.3f|%5s|%-3d|", 1.5, "ab", 4);
  EXPECT_EQ(
      "CNV3318HostAcquisition::SearchFlow, Entering\n"
      "Starting main thread; id = 7\n"
      "mount: No such device\n"
      "100% 1.500|   ab|4  |",
      Copy(logger));
}

struct sCutCase {
  size_t length;
  size_t stored;
};

void PrintTo(const sCutCase& c, std::ostream* os) { *os << "length " << c.length; }
class LoggerCut : public ::testing::TestWithParam<sCutCase> {};

TEST_P(LoggerCut, KeepsAtMostLineSizeMinusOneCharacters) {
  CLogger logger(kRing, kLine);
  const std::string text = Text(GetParam().length, 3);
  logger.Printf("%s", text.c_str());
  EXPECT_EQ(text.substr(0, GetParam().stored), Copy(logger));
}

INSTANTIATE_TEST_SUITE_P(Lengths, LoggerCut,
                         ::testing::Values(sCutCase{1, 1}, sCutCase{348, 348}, sCutCase{349, 349},
                                           sCutCase{350, 349}, sCutCase{400, 349},
                                           sCutCase{5000, 349}),
                         nvtest::ByPrintout{});

TEST(Logger, CutAppliesToTheGlobalLogger) {
  const size_t kept = kLogLineBytes - 1;
  const std::string text = Text(kLogLineBytes + 50, 11);
  Logger.Printf("%s", text.c_str());
  const std::string copy = Copy(Logger);
  ASSERT_GE(copy.size(), kept);
  EXPECT_EQ(text.substr(0, kept), copy.substr(copy.size() - kept));
  EXPECT_LE(copy.size(), kLogRingBytes);
}

// The lines of one case are logged in order; the copy must equal the newest
// min(total, 5000) bytes of everything logged.
struct sStreamCase {
  const char* name;
  std::vector<size_t> lines;  // lengths of the lines logged, each <= 349
  bool wrapped;
};
class LoggerStream : public ::testing::TestWithParam<sStreamCase> {};

std::vector<size_t> Repeat(size_t length, size_t count, std::vector<size_t> tail = {}) {
  std::vector<size_t> lines(count, length);
  lines.insert(lines.end(), tail.begin(), tail.end());
  return lines;
}

TEST_P(LoggerStream, CopyHoldsTheNewestBytesInOrder) {
  CLogger logger(kRing, kLine);
  std::string all;
  size_t seed = 0;
  for (size_t length : GetParam().lines) {
    const std::string line = Text(length, seed++);
    logger.Printf("%s", line.c_str());
    all += line;
  }
  const size_t kept = all.size() < kRing ? all.size() : kRing;
  EXPECT_EQ(all.substr(all.size() - kept), Copy(logger));
  EXPECT_EQ(GetParam().wrapped, logger.IsWrapped());
}

INSTANTIATE_TEST_SUITE_P(
    Streams, LoggerStream,
    ::testing::Values(sStreamCase{"BelowTheRing", Repeat(100, 49), false},
                      // Exactly 5000 bytes: the write position rests at the end, not wrapped.
                      sStreamCase{"ExactlyTheRing", Repeat(100, 50), false},
                      sStreamCase{"ExactlyTheRingThenTen", Repeat(100, 50, {10}), true},
                      // A line that does not fit is split across the end of the ring.
                      sStreamCase{"SplitLine", Repeat(300, 16, {210, 20}), true},
                      sStreamCase{"TwiceTheRing", Repeat(250, 40), true},
                      sStreamCase{"TwiceTheRingPlusOne", Repeat(250, 40, {1}), true},
                      sStreamCase{"ManyWraps", Repeat(349, 100, {7, 13}), true}),
    [](const ::testing::TestParamInfo<sStreamCase>& info) { return info.param.name; });

TEST(Logger, ThenTenBytesLeaveTheLast4990OfTheFirst5000) {
  CLogger logger(kRing, kLine);
  std::string first;
  for (size_t i = 0; i < 50; ++i) {
    const std::string line = Text(100, i);
    logger.Printf("%s", line.c_str());
    first += line;
  }
  EXPECT_EQ(first, Copy(logger));
  EXPECT_FALSE(logger.IsWrapped());
  logger.Printf("0123456789");
  EXPECT_TRUE(logger.IsWrapped());
  EXPECT_EQ(first.substr(10) + "0123456789", Copy(logger));
}

TEST(Logger, EmptyTextChangesNothingEvenAtTheEndOfTheRing) {
  CLogger logger(kRing, kLine);
  for (size_t i = 0; i < 50; ++i) logger.Printf("%s", Text(100, i).c_str());
  const std::string before = Copy(logger);
  logger.Printf("%s", "");
  logger.Printf("%.0s", "ignored");
  EXPECT_FALSE(logger.IsWrapped());  // an empty line must not trigger the lazy wrap
  EXPECT_EQ(before, Copy(logger));
}

TEST(Logger, TextEndsAtItsFirstNulByte) {
  CLogger logger(kRing, kLine);
  logger.Printf("ab%cde", '\0');
  EXPECT_EQ("ab", Copy(logger));
}

TEST(Logger, DegenerateSizesStoreNothing) {
  CLogger noRing(0, kLine);
  noRing.Printf("text");  // must return: there is no byte to write into
  EXPECT_EQ("", Copy(noRing));
  CLogger noLine(kRing, 0);
  noLine.Printf("text");
  EXPECT_EQ("", Copy(noLine));
}

}  // namespace

namespace {

// A thread released while it waits for the log's lock (a stop request) still
// logs its line and reads the log; the release stays pending for its next
// real wait instead of being lost.
TEST(Logger, AReleasedThreadStillLogsAndKeepsTheRelease) {
  CLogger logger(kRing, kLine);
  logger.Printf("first\n");
  plat::thread_release(plat::thread_self());
  logger.Printf("second\n");
  EXPECT_EQ("first\nsecond\n", Copy(logger));
  // A count is there, so only a pending release can fail these waits.
  plat::Semaphore ready(2);
  EXPECT_FALSE(ready.wait()) << "the release was swallowed";
  EXPECT_TRUE(ready.wait());
}

}  // namespace
