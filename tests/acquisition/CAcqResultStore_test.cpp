// The result store: its hand-over rules as scripts of writer, reader and
// Clear steps, the reader's wait, and Clear racing a reader that holds a
// record while the writer keeps writing.
#include "Host/acquisition/CAcqResultStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "TestWatchdog.h"

using NV3318::CAcqResultStore;
using NV3318::kAcqReader;
using NV3318::kAcqWriter;
using NV3318::sAcqResults;

namespace {

constexpr uint32_t kCapacity = 16;

// Fill a record as the writer does: generation `g` in the count and in
// every entry.
void Fill(sAcqResults& record, uint32_t g) {
  record.count = g % (kCapacity + 1);
  for (uint32_t i = 0; i < record.capacity; ++i) {
    record.timeStamps[i] = g;
    record.flux[i] = g;
    record.sigma[i] = static_cast<float>(g);
    record.status[i] = static_cast<uint8_t>(g);
  }
}

// The generation a record holds, or -1 when its entries disagree (a record
// written while it was read).
int64_t Generation(const sAcqResults& record) {
  const uint64_t g = record.timeStamps[0];
  for (uint32_t i = 0; i < record.capacity; ++i) {
    if (record.timeStamps[i] != g || record.flux[i] != static_cast<double>(g) ||
        record.sigma[i] != static_cast<float>(g) || record.status[i] != static_cast<uint8_t>(g)) {
      return -1;
    }
  }
  return static_cast<int64_t>(g);
}

// ---------------------------------------------------------------- scripts --

// Steps: 'w' the writer fills the next generation and hands it over;
// 'h' the writer fills the next generation and keeps it; 'H' it hands over
// the record kept by 'h'; 'r' the reader takes its record (the one it holds,
// else the ready one) and notes its generation (0 for none); 'x' the reader
// returns its record as the parser does after a program message
// (ReleaseRecord of GetRecord(reader)); 'c' Clear.
struct sStoreScript {
  const char* name;
  const char* steps;
  std::vector<int64_t> reads;
};

void PrintTo(const sStoreScript& script, std::ostream* out) { *out << script.steps; }

class StoreScript : public ::testing::TestWithParam<sStoreScript> {};

TEST_P(StoreScript, ReaderSeesTheExpectedGenerations) {
  CAcqResultStore store(3);
  store.Resize(kCapacity);
  uint32_t generation = 0;
  sAcqResults* kept = nullptr;
  sAcqResults* readerHeld = nullptr;
  int64_t readerValue = 0;
  std::vector<int64_t> reads;
  for (const char* step = GetParam().steps; *step != '\0'; ++step) {
    switch (*step) {
      case 'w':
      case 'h': {
        sAcqResults* record = store.GetRecord(kAcqWriter);
        if (record == nullptr) record = store.TryTake(kAcqWriter);
        ASSERT_NE(nullptr, record)
            << "the writer found no free record at step " << (step - GetParam().steps);
        Fill(*record, ++generation);
        if (*step == 'w') {
          EXPECT_NE(nullptr, store.ReleaseAndTake(record, kAcqWriter));
        } else {
          kept = record;
        }
        break;
      }
      case 'H':
        ASSERT_NE(nullptr, kept);
        EXPECT_NE(nullptr, store.ReleaseAndTake(kept, kAcqWriter));
        kept = nullptr;
        break;
      case 'r': {
        sAcqResults* record = store.GetRecord(kAcqReader);
        if (record == nullptr) record = store.TryTake(kAcqReader);
        readerHeld = record;
        readerValue = record != nullptr ? Generation(*record) : 0;
        reads.push_back(readerValue);
        break;
      }
      case 'x':
        store.ReleaseRecord(store.GetRecord(kAcqReader));
        readerHeld = nullptr;
        break;
      case 'c':
        store.Clear();
        break;
      default:
        FAIL() << "unknown step " << *step;
    }
    // Nobody writes into the record the reader holds.
    if (readerHeld != nullptr) {
      ASSERT_EQ(readerValue, Generation(*readerHeld))
          << "the reader's record changed at step " << (step - GetParam().steps);
    }
  }
  EXPECT_EQ(GetParam().reads, reads);
}

INSTANTIATE_TEST_SUITE_P(
    HandOver, StoreScript,
    ::testing::Values(
        sStoreScript{"OneResult", "wr", {1}}, sStoreScript{"NothingWritten", "r", {0}},
        sStoreScript{"UnreadOlderResultIsDropped", "wwr", {2}},
        sStoreScript{"ReleasedRecordIsReadAgain", "wrxr", {1, 1}},
        sStoreScript{"NewerResultReplacesTheReleasedOne", "wrwxr", {1, 2}},
        sStoreScript{"HeldRecordStaysWhileTheWriterGoesOn", "wrwwwwr", {1, 1}},
        sStoreScript{"ManyRoundsWithAReaderAlwaysHolding", "wrwxrwwxrwxrx", {1, 2, 4, 5}},
        sStoreScript{"ClearDropsTheReadyResult", "wcr", {0}},
        sStoreScript{"ClearTakesTheReadersRecordFromItsSlot", "wrcr", {1, 0}},
        sStoreScript{"NewResultAfterClearIsRead", "wrcwr", {1, 2}},
        // The reader's record, cleared while held, is not handed to the
        // writer before the reader is done with it.
        sStoreScript{"WriterGoesOnWhileTheReaderHoldsAClearedRecord", "wrcwwwwwwr", {1, 7}},
        sStoreScript{"ReaderReleasesAfterClearThenWritesGoOn", "wrcxwwwwr", {1, 5}},
        sStoreScript{"TwoClearsWhileTheReaderHolds", "wrcwcwwwr", {1, 5}},
        // The record being written when Clear runs belongs to the
        // measurement under way: it is published when handed over.
        sStoreScript{"RecordBeingWrittenIsPublishedAfterClear", "hcHr", {1}},
        sStoreScript{"WriterGoesOnAfterClearWhileItHeldItsRecord", "hcHwwr", {3}},
        sStoreScript{"BothHoldWhenClearRuns", "wrhcHr", {1, 2}},
        sStoreScript{"BothHoldWhenClearRunsThenTheWriterGoesOn", "wrhcHwwwr", {1, 5}}),
    [](const ::testing::TestParamInfo<sStoreScript>& info) { return info.param.name; });

// ------------------------------------------------------------ the records --

TEST(AcqResults, ResizeSizesARecordOnce) {
  CAcqResultStore store(3);
  store.Resize(8);
  sAcqResults* record = store.TryTake(kAcqWriter);
  ASSERT_NE(nullptr, record);
  const double* flux = record->flux.get();
  store.Resize(32);
  EXPECT_EQ(8u, record->capacity);
  EXPECT_EQ(flux, record->flux.get());
  for (uint32_t i = 0; i < record->capacity; ++i) {
    EXPECT_EQ(0, record->channels[i].GetLength());
  }
}

TEST(AcqResults, FreeAndAllocateAgainSizesAfresh) {
  sAcqResults record;
  record.Allocate(4);
  record.Free();
  EXPECT_EQ(nullptr, record.flux.get());
  EXPECT_EQ(nullptr, record.status.get());
  record.Allocate(6);
  EXPECT_EQ(6u, record.capacity);
  EXPECT_NE(nullptr, record.channels.get());
}

TEST(AcqResultStore, OtherSidesTakeNothing) {
  CAcqResultStore store(3);
  store.Resize(4);
  EXPECT_EQ(nullptr, store.TryTake(2));
  EXPECT_EQ(nullptr, store.WaitTake(7));
  EXPECT_EQ(nullptr, store.GetRecord(2));
  EXPECT_EQ(3u, store.FreeCount());
}

TEST(AcqResultStore, HeldRecordsComeBackAfterClear) {
  CAcqResultStore store(3);
  store.Resize(4);
  sAcqResults* first = store.TryTake(kAcqWriter);
  sAcqResults* writing = store.ReleaseAndTake(first, kAcqWriter);
  sAcqResults* reading = store.TryTake(kAcqReader);
  ASSERT_EQ(first, reading);
  ASSERT_NE(nullptr, writing);
  store.Clear();
  EXPECT_EQ(1u, store.FreeCount()) << "held records must stay with their holders";
  EXPECT_EQ(nullptr, store.GetRecord(kAcqReader));
  EXPECT_EQ(writing, store.GetRecord(kAcqWriter));
  store.ReleaseRecord(reading);
  EXPECT_EQ(2u, store.FreeCount());
  store.ReleaseRecord(reading);  // a second hand-back changes nothing
  EXPECT_EQ(2u, store.FreeCount());
  // The record being written is handed over as the next result.
  store.ReleaseRecord(writing);
  EXPECT_EQ(2u, store.FreeCount());
  EXPECT_EQ(writing, store.TryTake(kAcqReader));
}

// ------------------------------------------------------------- the waits --

TEST(AcqResultStoreWait, ReaderWaitsForTheWritersRelease) {
  CWatchdog watchdog(std::chrono::seconds(20), "ReaderWaitsForTheWritersRelease");
  CAcqResultStore store(3);
  store.Resize(4);
  sAcqResults* taken = nullptr;
  std::thread reader([&] { taken = store.WaitTake(kAcqReader); });
  sAcqResults* record = store.TryTake(kAcqWriter);
  ASSERT_NE(nullptr, record);
  Fill(*record, 9);
  store.ReleaseAndTake(record, kAcqWriter);
  reader.join();
  ASSERT_EQ(record, taken);
  EXPECT_EQ(9, Generation(*taken));
}

TEST(AcqResultStoreWait, ClearWakesAWaitingReaderWithNothing) {
  CWatchdog watchdog(std::chrono::seconds(20), "ClearWakesAWaitingReaderWithNothing");
  CAcqResultStore store(3);
  store.Resize(4);
  std::atomic<bool> returned{false};
  sAcqResults* taken = reinterpret_cast<sAcqResults*>(1);
  std::thread reader([&] {
    taken = store.WaitTake(kAcqReader);
    returned = true;
  });
  // Clear until the reader has gone: a Clear before it waits wakes nobody.
  while (!returned) {
    store.Clear();
    std::this_thread::yield();
  }
  reader.join();
  EXPECT_EQ(nullptr, taken);
}

// A reader holding a record while Clear runs in a third thread and the
// writer keeps writing: no record is written while it is read.
TEST(AcqResultStoreRace, ClearWhileTheReaderHoldsARecord) {
  CWatchdog watchdog(std::chrono::seconds(60), "ClearWhileTheReaderHoldsARecord");
  CAcqResultStore store(3);
  store.Resize(kCapacity);
  constexpr uint32_t kRounds = 3000;
  std::atomic<bool> writerDone{false};
  std::atomic<uint32_t> torn{0};
  std::atomic<uint32_t> starved{0};
  std::thread writer([&] {
    for (uint32_t g = 1; g <= kRounds; ++g) {
      sAcqResults* record = store.GetRecord(kAcqWriter);
      if (record == nullptr) record = store.TryTake(kAcqWriter);
      if (record == nullptr) {
        ++starved;
        continue;
      }
      Fill(*record, g);
      store.ReleaseAndTake(record, kAcqWriter);
    }
    writerDone = true;
  });
  std::thread clearer([&] {
    while (!writerDone) {
      store.Clear();
      std::this_thread::yield();
    }
  });
  do {
    sAcqResults* record = store.GetRecord(kAcqReader);
    if (record == nullptr) record = store.TryTake(kAcqReader);
    if (record != nullptr) {
      const int64_t first = Generation(*record);
      std::this_thread::yield();
      if (first < 0 || Generation(*record) != first) ++torn;
    }
    store.ReleaseRecord(store.GetRecord(kAcqReader));
  } while (!writerDone);
  writer.join();
  clearer.join();
  EXPECT_EQ(0u, torn.load());
  EXPECT_EQ(0u, starved.load());
}

}  // namespace
