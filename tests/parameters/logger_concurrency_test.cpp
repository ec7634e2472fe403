// The logger under several logging threads: every stored line stays whole.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "parameters/CLogger.h"

namespace {

TEST(LoggerConcurrency, LinesFromManyThreadsAreNeverInterleaved) {
  // 50-byte lines into a 5000-byte ring: line boundaries stay aligned with
  // the ring, so the copy is a sequence of whole lines.
  CLogger logger(5000, 350);
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLines; ++i) {
        logger.Printf("thread %d line %06d %s\n", t, i,
                      std::string(28, static_cast<char>('a' + t)).c_str());
        if (i % 97 == 0) delete[] logger.CopyBuffer();  // readers race writers too
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::unique_ptr<char[]> copy(logger.CopyBuffer());
  const std::string text(copy.get());
  ASSERT_EQ(5000u, text.size());
  for (size_t at = 0; at < text.size(); at += 50) {
    const std::string line = text.substr(at, 50);
    ASSERT_EQ(0u, line.rfind("thread ", 0)) << line;
    const int t = line[7] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(std::string(28, static_cast<char>('a' + t)) + "\n", line.substr(21)) << line;
  }
}

}  // namespace
