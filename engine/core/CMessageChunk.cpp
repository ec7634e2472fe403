// CMessageChunk.cpp - byte area with a transfer window.
//
// Context: see the header. Depends on: MxDeviceStatus.
#include "engine/core/CMessageChunk.h"

#include <new>

#include "engine/core/MxDeviceStatus.h"

// Allocates the bytes; the chunk stays init-failed when that fails.
CMessageChunk::CMessageChunk(uint32_t size) {
  m_ownedData.reset(new (std::nothrow) unsigned char[size == 0 ? 1 : size]);
  if (!m_ownedData) return;
  m_descriptor = {m_ownedData.get(), size};
  m_size = size;
  m_windowStart = 0;
  m_windowEnd = size;
  m_initFailed = 0;
}

// An empty chunk.
CMessageChunk::CMessageChunk() { m_initFailed = 0; }

// Deletes the attached object and the owned bytes.
CMessageChunk::~CMessageChunk() {
  delete m_attached;
  m_descriptor = {};
}

// Wraps memory of others.
void CMessageChunk::Wrap(void* data, uint32_t length, uint32_t* status) {
  if (*status != 0) return;
  m_descriptor = {static_cast<unsigned char*>(data), length};
  m_wrapsExternal = 1;
  m_size = length;
  m_userWord = 0;
  m_cursor = 0;
  m_windowStart = 0;
  m_windowEnd = 0;
}

// Forgets wrapped memory.
void CMessageChunk::Unwrap() {
  m_descriptor = {};
  m_userWord = 0;
  m_wrapsExternal = 0;
  m_size = 0;
  m_cursor = 0;
  m_windowStart = 0;
  m_windowEnd = 0;
}

// Sets the window, clipped to the data.
void CMessageChunk::SetWindow(uint32_t start, uint32_t end) {
  const uint32_t length = m_descriptor.length;
  if (end > length) end = length;
  if (start > end) start = end;
  m_windowStart = start;
  m_windowEnd = end;
}

// Bounded scan for one byte.
bool CMessageChunk::FindByte(unsigned char byte, uint32_t from, uint32_t count,
                             uint32_t* offset) const {
  const uint32_t length = m_descriptor.length;
  if (m_descriptor.data == nullptr || from >= length) return false;
  const uint32_t available = length - from;
  if (count > available) count = available;
  for (uint32_t i = 0; i < count; ++i) {
    if (m_descriptor.data[from + i] == byte) {
      *offset = i;
      return true;
    }
  }
  return false;
}

// Hands an object to the chunk.
void CMessageChunk::SetAttachedObject(CMessageChunkAttachment* object) {
  if (m_attached != object) delete m_attached;
  m_attached = object;
}
