// CLogger.h - the instrument's in-memory log.
//
// A ring of raw text bytes (no terminating NUL, no time stamps, no record
// boundaries) into which every subsystem writes its progress and error lines
// with a printf-style call. Each call is formatted into one fixed line
// buffer, cut to line size - 1 characters, and copied into the ring; a line
// that does not fit is split, its rest continuing at the start of the ring.
// The wrap to the start is lazy: a line that ends exactly at the end of the
// ring leaves the write position there until the next non-empty line.
// Nothing is written to a console or a file: CopyBuffer hands out a copy,
// oldest byte first (the panic routine and the SCPI log query use it).
//
// Context: any thread; never an ISR or DSR (the logger's mutex may sleep).
// The logger's mutex is the innermost lock of the firmware: no other lock is
// taken while it is held, so a thread may log while holding any lock.
// Depends on: platform/kernel.h (Mutex).
// Limits: Printf never allocates and never waits for output; text beyond
// line size - 1 characters is cut silently; the text of one call ends at its
// first NUL byte.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "parameters/ParameterOptions.h"
#include "platform/kernel.h"

class CLogger {
 public:
  CLogger(uint32_t ringSize, uint32_t lineSize);
  virtual ~CLogger();
  CLogger(const CLogger&) = delete;
  CLogger& operator=(const CLogger&) = delete;

  // Append one formatted text (vsnprintf rules) to the log.
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void VPrintf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

  // A new[]-allocated, NUL-terminated copy of the log, oldest byte first;
  // the caller frees it with delete[]. Throws std::bad_alloc (with the
  // logger's mutex released) when the heap is exhausted.
  char* CopyBuffer();

  // True once the ring has been overwritten from its start at least once.
  bool IsWrapped() const;

 private:
  mutable plat::Mutex m_mutex;
  uint32_t m_lineSize;
  char* m_lineBuffer = nullptr;
  char* m_ringBuffer = nullptr;  // owning pointer of the ring
  char* m_start = nullptr;       // first byte of the ring
  char* m_end = nullptr;         // one past the last byte of the ring
  char* m_write = nullptr;       // where the next byte goes, m_start <= m_write <= m_end
  bool m_wrapped = false;
};

// Sizes of the instrument's log (defaults in parameters/ParameterOptions.h:
// a 5000-byte ring and a 350-byte line buffer).
constexpr uint32_t kLogRingBytes = NV_PARAM_LOG_RING_BYTES;
constexpr uint32_t kLogLineBytes = NV_PARAM_LOG_LINE_BYTES;

// The instrument's log: a ring of kLogRingBytes and a line buffer of
// kLogLineBytes. It is built before every other static object of the
// firmware (so that static initialisers may log) and is never destroyed
// while the firmware runs.
extern CLogger Logger;
