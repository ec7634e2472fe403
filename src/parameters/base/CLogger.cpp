// CLogger.cpp - the instrument's in-memory log.
//
// Context: any thread except ISRs and DSRs. Depends on platform/kernel.h.
// Every operation runs under the logger's own mutex; the line buffer is
// used only under it.
#include "parameters/CLogger.h"

#include <cstdio>
#include <cstring>

#include "platform/lock_hold.h"

using MutexHold = plat::ScopedHold<plat::Mutex>;

// Built first among the firmware's static objects so that every other
// static initialiser can log.
__attribute__((init_priority(101))) CLogger Logger(kLogRingBytes, kLogLineBytes);

// Allocate the ring and the line buffer; the log starts empty.
CLogger::CLogger(uint32_t ringSize, uint32_t lineSize) : m_lineSize(lineSize) {
  m_ringBuffer = new char[ringSize];
  m_start = m_ringBuffer;
  m_write = m_ringBuffer;
  m_end = m_ringBuffer + ringSize;
  m_wrapped = false;
  m_lineBuffer = new char[lineSize];
}

CLogger::~CLogger() {
  delete[] m_ringBuffer;
  delete[] m_lineBuffer;
}

// Append one formatted text to the log.
void CLogger::Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VPrintf(format, args);
  va_end(args);
}

// Append one formatted text to the log (va_list form).
void CLogger::VPrintf(const char* format, va_list args) {
  MutexHold hold(m_mutex);
  if (m_lineSize == 0 || m_start == m_end) return;  // nothing can be stored

  vsnprintf(m_lineBuffer, m_lineSize, format, args);
  size_t remaining = strnlen(m_lineBuffer, m_lineSize);
  const char* source = m_lineBuffer;

  while (remaining > 0) {
    if (m_write < m_start || m_write >= m_end) {
      m_write = m_start;
      m_wrapped = true;
    }
    const size_t room = static_cast<size_t>(m_end - m_write);
    const size_t chunk = remaining < room ? remaining : room;
    memcpy(m_write, source, chunk);
    m_write += chunk;
    source += chunk;
    remaining -= chunk;
  }
}

// Copy the ring's contents, oldest byte first, NUL-terminated.
char* CLogger::CopyBuffer() {
  MutexHold hold(m_mutex);
  if (!m_wrapped) {
    const size_t used = static_cast<size_t>(m_write - m_start);
    char* copy = new char[used + 1];
    memcpy(copy, m_start, used);
    copy[used] = '\0';
    return copy;
  }
  const size_t ringSize = static_cast<size_t>(m_end - m_start);
  const size_t oldest = static_cast<size_t>(m_end - m_write);
  const size_t newest = static_cast<size_t>(m_write - m_start);
  char* copy = new char[ringSize + 1];
  memcpy(copy, m_write, oldest);
  memcpy(copy + oldest, m_start, newest);
  copy[ringSize] = '\0';
  return copy;
}

// True once the ring has been overwritten from its start.
bool CLogger::IsWrapped() const {
  MutexHold hold(m_mutex);
  return m_wrapped;
}
