// CSCPIStatus_concurrency_test.cpp - the status registers under real
// threads: posters set conditions (own and every-record) and post errors on
// shared records, a reader reads and clears them as the commands would, and
// an opener opens and closes its own records (some with a template) all the
// while. The record list must end as it began, no queue may pass its
// capacity, and every record opened meanwhile must start in its power-on
// state. Bounded by a watchdog; run it under ThreadSanitizer.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "Host/CSCPIStatus.h"
#include "TestWatchdog.h"

namespace {

using namespace NV3318;
using S = CSCPIStatus;

constexpr uint32_t kPosterSteps = 20000;
constexpr uint32_t kPosters = 3;
constexpr uint32_t kOpenerRounds = 3000;

// A device that refuses every third request and reads its own record's
// status byte from inside the call, as a host answering at once could (the
// status lock is recursive and held during the call).
class CCountingDevice {
 public:
  uint32_t RequestService() {
    const uint32_t n = m_calls.fetch_add(1) + 1;
    if (m_record != nullptr) (void)S::ReadStatusByte(*m_record, 1);
    return n % 3 == 0 ? 1 : 0;
  }
  void Bind(CSCPIStatus* record) { m_record = record; }
  uint32_t Calls() const { return m_calls.load(); }

 private:
  std::atomic<uint32_t> m_calls{0};
  CSCPIStatus* m_record = nullptr;
};

struct sShared {
  CCountingDevice device;
  std::atomic<bool> response{false};
  CSCPIStatus status;
};

TEST(StatusConcurrency, PostersReaderAndOpenerShareTheRecords) {
  CWatchdog watchdog(std::chrono::seconds(120), "status concurrency");
  StartupStatusSet();
  const size_t baseline = S::OpenRecordCount();

  std::array<sShared, 2> shared;
  for (sShared& s : shared) {
    s.device.Bind(&s.status);
    S::Open(s.status, CServiceRequestTarget(s.device), CMessageAvailableSource(s.response),
            &StartupStatusSet());
    S::SetEnable(s.status, kSetStatusByte, 0xBF, false);
    S::SetEnable(s.status, kSetStandardEvent, 0xFF, false);
    S::SetEnable(s.status, kSetOperation, 0x7FFF, false);
    S::SetEnable(s.status, kSetQuestionable, 0x7FFF, false);
  }

  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  const auto wait = [&go] {
    while (!go.load()) std::this_thread::yield();
  };
  std::atomic<uint32_t> badPowerOn{0};
  std::atomic<uint32_t> overfull{0};

  auto poster = [&](uint32_t seed) {
    wait();
    std::mt19937 random(seed);
    for (uint32_t step = 0; step < kPosterSteps; ++step) {
      sShared& s = shared[random() % shared.size()];
      const bool defer = random() % 2 == 0;
      switch (random() % 6) {
        case 0:
          S::SetCondition(s.status, random() % kStatusEventCount, random() % 2 == 0, defer);
          break;
        case 1:
          S::SetDeviceCondition(random() % kStatusEventCount, random() % 2 == 0, defer);
          break;
        case 2:
          S::PostError(s.status, random() % kScpiErrorCount, defer);
          break;
        case 3:
          s.response.store(random() % 2 == 0);
          break;
        case 4:
          S::SetEnable(s.status, random() % kStatusRegisterSetCount,
                       static_cast<uint16_t>(random()), defer);
          break;
        default:
          S::UpdateAllLocked();
          break;
      }
    }
  };

  auto reader = [&] {
    wait();
    while (!stop.load()) {
      for (sShared& s : shared) {
        (void)S::ReadStatusByte(s.status, 0);
        const uint32_t set = static_cast<uint32_t>(&s - shared.data()) + 1;
        (void)S::ReadEvent(s.status, set);
        S::ClearEvent(s.status, set);
        (void)S::PopError(s.status);
        if (S::Registers(s.status).queue.size() > S::kQueueCapacity) overfull.fetch_add(1);
      }
      S::Preset(shared[0].status);
      S::Clear(shared[1].status);
    }
  };

  auto opener = [&] {
    wait();
    for (uint32_t round = 0; round < kOpenerRounds; ++round) {
      CCountingDevice device;
      std::atomic<bool> response{true};
      auto record = std::make_unique<CSCPIStatus>();
      const CSCPIStatus* templateRecord = round % 2 == 0 ? &shared[0].status : nullptr;
      S::Open(*record, CServiceRequestTarget(device), CMessageAvailableSource(response),
              templateRecord);
      if ((S::Registers(*record).event[kSetStandardEvent] & 0x80) == 0) badPowerOn.fetch_add(1);
      S::SetEnable(*record, kSetStatusByte, 0x10, false);
      S::Close(*record);
      if (round % 3 == 0) S::Close(*record);  // a second close changes nothing
    }
  };

  std::vector<std::thread> threads;
  threads.emplace_back(reader);
  threads.emplace_back(opener);
  for (uint32_t i = 0; i < kPosters; ++i) threads.emplace_back(poster, 17 + i);
  go.store(true);
  for (size_t i = 1; i < threads.size(); ++i) threads[i].join();
  stop.store(true);
  threads[0].join();

  EXPECT_EQ(0u, badPowerOn.load()) << "a record opened under load missed its power-on state";
  EXPECT_EQ(0u, overfull.load()) << "a queue passed its capacity";
  EXPECT_EQ(baseline + shared.size(), S::OpenRecordCount());
  EXPECT_GT(shared[0].device.Calls() + shared[1].device.Calls(), 0u);

  // After the storm the records still behave: an every-record error is
  // queued last in both shared records and raises their service request.
  for (sShared& s : shared) {
    S::Clear(s.status);
    S::SetEnable(s.status, kSetStatusByte, 0x04, false);
  }
  const uint32_t before0 = shared[0].device.Calls();
  const uint32_t before1 = shared[1].device.Calls();
  S::PostError(shared[0].status, kScpiErrorExecutionError, false);
  EXPECT_GT(shared[0].device.Calls(), before0);
  EXPECT_GT(shared[1].device.Calls(), before1);
  for (sShared& s : shared) {
    EXPECT_EQ(kScpiErrorExecutionError, S::PopError(s.status));
    S::Close(s.status);
  }
  EXPECT_EQ(baseline, S::OpenRecordCount());
}

}  // namespace
