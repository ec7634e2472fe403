// CAcqResultStore.cpp - the measurement result store and its records.
//
// Context: writer (acquisition thread), reader (parser thread), Clear from
// any thread; everything below the public operations runs with the store
// mutex held. A wake-up posts the waiter's semaphore under the mutex and
// yields once the mutex is released, so that the woken thread finds the
// store free.
#include "Host/acquisition/CAcqResultStore.h"

#include <utility>

#include "platform/lock_hold.h"

namespace NV3318 {

namespace {

template <typename T>
void AllocateArray(std::unique_ptr<T[]>& array, uint32_t n) {
  if (!array) array = std::make_unique<T[]>(n);
}

}  // namespace

void sAcqResults::Allocate(uint32_t n) {
  if (!flux) capacity = n;
  AllocateArray(timeStamps, n);
  AllocateArray(flux, n);
  AllocateArray(frequency, n);
  AllocateArray(sigma, n);
  AllocateArray(uniformity, n);
  AllocateArray(validMeasurements, n);
  AllocateArray(channels, n);
  AllocateArray(fluxUnit, n);
  AllocateArray(status, n);
}

void sAcqResults::Free() {
  timeStamps.reset();
  flux.reset();
  frequency.reset();
  sigma.reset();
  uniformity.reset();
  validMeasurements.reset();
  channels.reset();
  fluxUnit.reset();
  status.reset();
}

// Holds the store mutex for one operation; yields after releasing it when
// the operation woke a waiter.
class CAcqResultStore::Hold {
 public:
  explicit Hold(CAcqResultStore& store) : m_store(store) { plat::lock_retrying(m_store.m_mutex); }
  ~Hold() {
    const bool yield = std::exchange(m_store.m_wokeWaiter, false);
    m_store.m_mutex.unlock();
    if (yield) plat::delay(0);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  CAcqResultStore& m_store;
};

CAcqResultStore::CAcqResultStore(uint32_t records) {
  m_allRecords.reserve(records);
  for (uint32_t i = 0; i < records; ++i) {
    sAcqResults* record = new sAcqResults();
    m_allRecords.push_back(record);
    m_freeRecords.push_back(record);
  }
}

CAcqResultStore::~CAcqResultStore() {
  for (sAcqResults* record : m_allRecords) {
    record->Free();
    delete record;
  }
}

void CAcqResultStore::Resize(uint32_t n) {
  Hold hold(*this);
  for (sAcqResults* record : m_allRecords) record->Allocate(n);
}

sAcqResults* CAcqResultStore::GetRecord(uint32_t side) {
  Hold hold(*this);
  if (side == kAcqWriter) return m_beingWritten;
  if (side == kAcqReader) return m_beingRead;
  return nullptr;
}

sAcqResults* CAcqResultStore::TryTake(uint32_t side) {
  Hold hold(*this);
  return TakeLocked(side);
}

sAcqResults* CAcqResultStore::WaitTake(uint32_t side) {
  if (side != kAcqWriter && side != kAcqReader) return nullptr;
  plat::Semaphore& semaphore = side == kAcqWriter ? m_writerSemaphore : m_readerSemaphore;
  {
    Hold hold(*this);
    if (sAcqResults* record = TakeLocked(side)) return record;
    (side == kAcqWriter ? m_writerWaiting : m_readerWaiting) = 1;
  }
  semaphore.wait();
  Hold hold(*this);
  return TakeLocked(side);
}

sAcqResults* CAcqResultStore::WaitTakeWhile(uint32_t side, bool (*coming)()) {
  if (side != kAcqWriter && side != kAcqReader) return nullptr;
  plat::Semaphore& semaphore = side == kAcqWriter ? m_writerSemaphore : m_readerSemaphore;
  {
    Hold hold(*this);
    if (sAcqResults* record = TakeLocked(side)) return record;
    if (coming == nullptr || !coming()) return nullptr;
    (side == kAcqWriter ? m_writerWaiting : m_readerWaiting) = 1;
  }
  semaphore.wait();
  Hold hold(*this);
  return TakeLocked(side);
}

void CAcqResultStore::ReleaseRecord(sAcqResults* record) {
  Hold hold(*this);
  ReleaseRecordLocked(record);
}

sAcqResults* CAcqResultStore::ReleaseAndTake(sAcqResults* record, uint32_t side) {
  return ReleaseAndTake(record, side, nullptr);
}

sAcqResults* CAcqResultStore::ReleaseAndTake(sAcqResults* record, uint32_t side,
                                             void (*beforeHandOver)()) {
  Hold hold(*this);
  if (beforeHandOver != nullptr) beforeHandOver();
  ReleaseRecordLocked(record);
  return TakeLocked(side);
}

void CAcqResultStore::Clear() {
  Hold hold(*this);
  // The record being written is not a result yet: it belongs to the
  // measurement under way, which a clear does not stop, and it is published
  // when that measurement completes (otherwise a reader waiting for it
  // would wait for ever). The record being read stays in the reader's
  // hands until handed back.
  if (m_beingRead != nullptr) {
    if (m_clearedHeld[kAcqReader] != nullptr) {
      // Its holder has since taken another record: it is done with it.
      m_clearedHeld[kAcqReader]->state = kAcqRecordFree;
    }
    m_beingRead->state = kAcqRecordCleared;
    m_clearedHeld[kAcqReader] = std::exchange(m_beingRead, nullptr);
  }
  m_ready = nullptr;
  m_freeRecords.clear();
  for (sAcqResults* record : m_allRecords) {
    if (record == nullptr || record == m_beingWritten || record->state == kAcqRecordCleared) {
      continue;
    }
    record->state = kAcqRecordFree;
    m_freeRecords.push_back(record);
  }
  if (m_writerWaiting != 0) WakeWriterLocked();
  if (m_readerWaiting != 0) WakeReaderLocked();
}

size_t CAcqResultStore::FreeCount() {
  Hold hold(*this);
  return m_freeRecords.size();
}

sAcqResults* CAcqResultStore::TakeLocked(uint32_t side) {
  if (side != kAcqWriter && side != kAcqReader) return nullptr;
  // A side that takes a record has finished with one that Clear left it.
  if (sAcqResults* cleared = std::exchange(m_clearedHeld[side], nullptr)) PushFreeLocked(cleared);
  if (side == kAcqWriter) {
    if (m_beingWritten != nullptr) return m_beingWritten;
    if (m_freeRecords.empty()) return nullptr;
    sAcqResults* record = m_freeRecords.front();
    m_freeRecords.pop_front();
    record->state = kAcqRecordBeingWritten;
    m_beingWritten = record;
    return record;
  }
  if (m_beingRead != nullptr) return m_beingRead;
  sAcqResults* record = std::exchange(m_ready, nullptr);
  if (record == nullptr) return nullptr;
  record->state = kAcqRecordBeingRead;
  m_beingRead = record;
  return record;
}

void CAcqResultStore::ReleaseRecordLocked(sAcqResults* record) {
  if (record == nullptr) return;
  switch (record->state) {
    case kAcqRecordBeingWritten:
      if (record != m_beingWritten) return;
      m_beingWritten = nullptr;
      // An unread older result is dropped in favour of the newer one.
      if (m_ready != nullptr) PushFreeLocked(std::exchange(m_ready, nullptr));
      record->state = kAcqRecordReady;
      m_ready = record;
      if (m_readerWaiting != 0) WakeReaderLocked();
      return;
    case kAcqRecordBeingRead:
      if (record != m_beingRead) return;
      m_beingRead = nullptr;
      if (m_ready != nullptr) {
        // A newer result arrived while this one was read.
        PushFreeLocked(record);
        if (m_writerWaiting != 0) WakeWriterLocked();
      } else {
        // Nothing newer: the next reader reads the same results again.
        record->state = kAcqRecordReady;
        m_ready = record;
        if (m_readerWaiting != 0) WakeReaderLocked();
      }
      return;
    case kAcqRecordFree:
      if (m_writerWaiting != 0) WakeWriterLocked();
      return;
    case kAcqRecordReady:
      if (m_readerWaiting != 0) WakeReaderLocked();
      return;
    case kAcqRecordCleared:
      for (sAcqResults*& held : m_clearedHeld) {
        if (held == record) held = nullptr;
      }
      PushFreeLocked(record);
      if (m_writerWaiting != 0) WakeWriterLocked();
      return;
    default:
      return;
  }
}

void CAcqResultStore::WakeWriterLocked() {
  m_writerWaiting = 0;
  m_writerSemaphore.post();
  m_wokeWaiter = true;
}

void CAcqResultStore::WakeReaderLocked() {
  m_readerWaiting = 0;
  m_readerSemaphore.post();
  m_wokeWaiter = true;
}

void CAcqResultStore::PushFreeLocked(sAcqResults* record) {
  record->state = kAcqRecordFree;
  m_freeRecords.push_back(record);
}

}  // namespace NV3318
