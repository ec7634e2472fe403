// CAcqResultStore.h - the measurement result store: a fixed pool of result
// records handed between one writer (the acquisition thread) and one reader
// (the SCPI parser thread).
//
// A record moves through four places, matching its state:
//
//   free queue --TakeLocked(writer)--> being written
//   being written --release--> ready   (an unread older ready record is
//                                       dropped back to the free queue)
//   ready --TakeLocked(reader)--> being read
//   being read --release--> free       (when a newer record is ready)
//              --release--> ready      (nothing newer: read it again)
//
// The writer never waits: with three records it always finds a free one
// when it hands its record over (ReleaseAndTake). The reader may wait for
// the next completed record (WaitTake).
//
// Clear drops every result. The record being written is not a result yet:
// it stays with the writer and is published when the writer hands it over,
// so a measurement that goes on after a clear delivers its record. The
// record being read is taken out of its slot (the reader's next GetRecord
// answers null) but stays with the reader, marked kAcqRecordCleared, until
// the reader hands it back: by ReleaseRecord, or by its next take (a reader
// takes a record only when it has finished with the one it had). Only then
// does it go back to the free queue, so no other thread writes into a
// record that is still being read.
//
// Context: the writer side from the acquisition thread, the reader side from
// the parser thread, Clear and Resize from any thread. All store state is
// guarded by the store mutex; the semaphores are waited on with it released.
// A record's contents belong to the thread that holds the record.
// Depends on: platform/kernel.h (Mutex, Semaphore, delay), CNV3318Channel.
// Limits: one writer thread and one reader thread; a record is sized once.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "peripherals/CNV3318Channel.h"
#include "platform/kernel.h"

namespace NV3318 {

// Where a record is.
enum eAcqRecordState : uint32_t {
  kAcqRecordFree = 0,
  kAcqRecordBeingWritten = 1,
  kAcqRecordReady = 2,
  kAcqRecordBeingRead = 3,
  // Still held by its reader after Clear dropped its results; it returns to
  // the free queue when the reader hands it back.
  kAcqRecordCleared = 4,
};

// The two sides of the store.
enum eAcqStoreSide : uint32_t {
  kAcqWriter = 0,
  kAcqReader = 1,
};

// One record of results for up to `capacity` measurements.
struct sAcqResults {
  uint32_t capacity = 0;
  std::unique_ptr<uint64_t[]> timeStamps;
  std::unique_ptr<double[]> flux;       // in the unit that fluxUnit gives
  std::unique_ptr<double[]> frequency;  // measured NMR frequency
  std::unique_ptr<float[]> sigma;
  std::unique_ptr<float[]> uniformity;
  std::unique_ptr<uint32_t[]> validMeasurements;
  std::unique_ptr<CNV3318Channel[]> channels;  // allocated with every length 0
  std::unique_ptr<uint32_t[]> fluxUnit;        // UnitFactorTable index
  std::unique_ptr<uint8_t[]> status;
  uint32_t state = kAcqRecordFree;  // eAcqRecordState
  uint32_t count = 0;               // measurements filled in, 0..capacity

  // Allocate every array that is still absent for `n` entries; capacity
  // becomes `n` only when the flux array was absent (a record is sized once).
  void Allocate(uint32_t n);
  // Release every array that is present.
  void Free();
};

class CAcqResultStore {
 public:
  // A store of `records` records, all free, none sized yet.
  explicit CAcqResultStore(uint32_t records);
  ~CAcqResultStore();
  CAcqResultStore(const CAcqResultStore&) = delete;
  CAcqResultStore& operator=(const CAcqResultStore&) = delete;

  // Size every record's arrays for `n` measurements (first call only).
  void Resize(uint32_t n);

  // The record being written (writer) or being read (reader), or null; any
  // other side gets null.
  sAcqResults* GetRecord(uint32_t side);
  // Take a record without waiting: the writer the oldest free record, the
  // reader the ready one; null when there is none. A side that holds a
  // record already gets that record again.
  sAcqResults* TryTake(uint32_t side);
  // Take a record, waiting once for that side's wake-up when none is there;
  // null when the wake-up came from Clear.
  sAcqResults* WaitTake(uint32_t side);
  // Take a record; when none is there, wait once for the wake-up only while
  // `coming()` says that one is still to come, else null. `coming` is asked
  // under the store mutex, so it is consistent with a writer that changes
  // its answer in the `beforeHandOver` of ReleaseAndTake.
  sAcqResults* WaitTakeWhile(uint32_t side, bool (*coming)());
  // Hand a record back by its state (null does nothing).
  void ReleaseRecord(sAcqResults* record);
  // Hand `record` back and take the next one for `side`, under one hold of
  // the store mutex.
  sAcqResults* ReleaseAndTake(sAcqResults* record, uint32_t side);
  // The same, calling `beforeHandOver` (when not null) under that hold
  // before the record is handed back.
  sAcqResults* ReleaseAndTake(sAcqResults* record, uint32_t side, void (*beforeHandOver)());
  // Drop every result and wake a waiting writer and reader.
  void Clear();

  // For diagnostics and tests: the number of records in the free queue.
  size_t FreeCount();

 private:
  sAcqResults* TakeLocked(uint32_t side);
  void ReleaseRecordLocked(sAcqResults* record);
  // The wake-ups of the hand-over rules (each posts, then yields).
  void WakeWriterLocked();
  void WakeReaderLocked();
  void PushFreeLocked(sAcqResults* record);

  class Hold;

  plat::Mutex m_mutex;
  std::vector<sAcqResults*> m_allRecords;
  std::deque<sAcqResults*> m_freeRecords;
  sAcqResults* m_beingWritten = nullptr;
  sAcqResults* m_ready = nullptr;
  sAcqResults* m_beingRead = nullptr;
  // Records that Clear took from their holder, by side (the reader's only),
  // until the holder returns them.
  sAcqResults* m_clearedHeld[2] = {nullptr, nullptr};
  plat::Semaphore m_writerSemaphore{0};
  plat::Semaphore m_readerSemaphore{0};
  uint8_t m_writerWaiting = 0;
  uint8_t m_readerWaiting = 0;
  bool m_wokeWaiter = false;  // the operation under way posted a waiter
};

}  // namespace NV3318
