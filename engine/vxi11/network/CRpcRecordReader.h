// CRpcRecordReader.h - reads ONC RPC records from a byte stream with record
// marking (RFC 5531 §11): fragments joined into one record in the caller's
// buffer, read ahead through a staging buffer of its own so that a whole
// call usually costs one receive.
//
// A record is complete at the fragment that carries the last-fragment flag;
// fragments of any length, 0 included, are joined. A record longer than the
// caller's buffer is read to its end all the same (drained), so the stream
// keeps its framing: its first bytes stay in the buffer, enough for the call
// header, so that the call can be answered with its own xid.
//
// A record that has begun must end within the reader's record time: a peer
// that sends part of a record and stops would otherwise hold its connection
// (one of a bounded number) for ever. Between records the source's own
// limit applies (none for a core channel: an idle link is normal).
//
// Context: the one thread that serves the stream. Depends on: OncRpc,
// COSClock.
// Limits: the record's length is bounded by the caller's buffer; the bytes
// beyond it are received and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/os/OSStatus.h"

// Where the reader's bytes come from: a connected socket, or a test's or
// fuzz target's script.
class CRpcByteSource {
 public:
  virtual ~CRpcByteSource() = default;
  // Receives between 1 and `length` bytes, waiting `timeoutMs` at most
  // (kOSWaitForever: as long as the source's own limit allows); 0 with a
  // non-zero status when the stream ended, failed or the time ran out.
  virtual size_t Receive(uint8_t* buffer, size_t length, uint32_t timeoutMs, uint32_t* status) = 0;
};

class CRpcRecordReader {
 public:
  // Staging bytes by default: a whole VXI-11 call of the largest size.
  static constexpr size_t kDefaultStagingBytes = 8192;

  enum class eResult {
    kRecord,    // a record is in the buffer
    kOverLong,  // a record longer than the buffer was drained; its first bytes are in the buffer
    kEnded,     // the stream ended or failed before the first byte of a record
    kBroken,    // the stream ended or failed inside a record, or the record's time ran out
  };

  // `recordTimeMs`: the time a record has from its first byte to its last
  // (kOSWaitForever: no limit).
  explicit CRpcRecordReader(CRpcByteSource& source, size_t stagingBytes = kDefaultStagingBytes,
                            uint32_t recordTimeMs = kOSWaitForever);
  CRpcRecordReader(const CRpcRecordReader&) = delete;
  CRpcRecordReader& operator=(const CRpcRecordReader&) = delete;

  // False when the staging buffer could not be allocated.
  bool Valid() const { return m_staging != nullptr; }

  // Reads the next record into `record` (at most `capacity` bytes stored);
  // `*length` gets the bytes stored (the record's length, or `capacity`
  // for an over-long record). `*status` gets the source's status of a
  // failed stream.
  eResult Read(uint8_t* record, size_t capacity, size_t* length, uint32_t* status);

  // Bytes received but not yet read as part of a record.
  size_t Pending() const { return m_tail - m_head; }

 private:
  // Receives into an empty staging buffer, within the record's time once
  // `begun`; false when the source failed or the time ran out.
  bool Fill(bool begun, uint32_t* status);

  CRpcByteSource& m_source;
  uint32_t m_recordTimeMs;
  uint64_t m_recordStartUs = 0;
  std::unique_ptr<uint8_t[]> m_staging;
  size_t m_stagingBytes;
  size_t m_head = 0;
  size_t m_tail = 0;
};
