// CRpcRecordReader.cpp - record marking (RFC 5531 §11) over a byte source.
//
// Context: the thread that serves the stream. Depends on: OncRpc, COSClock.
#include "engine/vxi11/network/CRpcRecordReader.h"

#include <cstring>
#include <new>

#include "engine/os/COSClock.h"
#include "engine/vxi11/network/OncRpc.h"

// Rebuilds records from a byte stream: Read takes marks and fragment bytes out of the staging
// buffer, and calls Fill whenever that buffer is empty. Bytes received beyond a record stay staged
// between m_head and m_tail for the next Read, so one reader must serve the stream throughout. The
// staging size is raised to at least 16 bytes, and a failed allocation shows up in Valid.
CRpcRecordReader::CRpcRecordReader(CRpcByteSource& source, size_t stagingBytes,
                                   uint32_t recordTimeMs)
    : m_source(source),
      m_recordTimeMs(recordTimeMs),
      m_staging(new (std::nothrow) uint8_t[stagingBytes < 16 ? 16 : stagingBytes]),
      m_stagingBytes(stagingBytes < 16 ? 16 : stagingBytes) {}

// Must be called only when the staging buffer is used up, since it restarts both indexes and
// overwrites the content.
bool CRpcRecordReader::Fill(bool begun, uint32_t* status) {
  m_head = 0;
  m_tail = 0;
  uint32_t timeoutMs = kOSWaitForever;
  if (begun && m_recordTimeMs != kOSWaitForever) {
    const uint64_t elapsedMs = (COSClock::Microseconds() - m_recordStartUs) / 1000;
    if (elapsedMs >= m_recordTimeMs) {
      *status = kOSStatusTimeout;
      return false;
    }
    // Each receive gets only what is left of the record's time: with a limit of 5000 ms and 1200
    // ms gone, it may wait 3800 ms.
    timeoutMs = static_cast<uint32_t>(m_recordTimeMs - elapsedMs);
  }
  uint32_t receiveStatus = 0;
  const size_t received =
      m_source.Receive(m_staging.get(), m_stagingBytes, timeoutMs, &receiveStatus);
  // No bytes with a zero status still counts as a failure and is given status 1, so a false return
  // always carries a non-zero status.
  if (received == 0 || receiveStatus != 0) {
    *status = receiveStatus != 0 ? receiveStatus : 1;
    return false;
  }
  m_tail = received > m_stagingBytes ? m_stagingBytes : received;
  return true;
}

CRpcRecordReader::eResult CRpcRecordReader::Read(uint8_t* record, size_t capacity, size_t* length,
                                                 uint32_t* status) {
  *length = 0;
  if (!Valid()) {
    *status = 1;
    return eResult::kEnded;
  }
  size_t stored = 0;
  bool overLong = false;
  bool begun = false;
  for (;;) {
    // The record mark, possibly split across receives.
    uint8_t mark[kRpcRecordMarkBytes];
    size_t markBytes = 0;
    while (markBytes < sizeof mark) {
      const bool inside = begun || markBytes != 0;
      if (m_head == m_tail && !Fill(inside, status)) {
        return inside ? eResult::kBroken : eResult::kEnded;
      }
      // The clock starts once the first byte is there, so idle time between records does not
      // count.
      if (!inside) m_recordStartUs = COSClock::Microseconds();
      begun = true;
      mark[markBytes++] = m_staging[m_head++];
    }
    const uint32_t word = XdrReadWord(mark);
    const bool last = (word & kRpcLastFragment) != 0;
    size_t remaining = word & kRpcFragmentLengthMask;
    // stored never exceeds capacity, so the subtraction cannot wrap. With 100 bytes of room, a
    // fragment of 150 stores 100 and drops 50.
    if (remaining > capacity - stored) overLong = true;
    // The fragment's bytes: stored while the buffer has room, dropped after.
    while (remaining != 0) {
      if (m_head == m_tail && !Fill(true, status)) return eResult::kBroken;
      size_t piece = m_tail - m_head;
      if (piece > remaining) piece = remaining;
      const size_t room = capacity - stored;
      const size_t kept = piece < room ? piece : room;
      if (kept != 0) std::memcpy(record + stored, m_staging.get() + m_head, kept);
      stored += kept;
      m_head += piece;
      remaining -= piece;
    }
    if (last) {
      *length = stored;
      return overLong ? eResult::kOverLong : eResult::kRecord;
    }
  }
}
