// CMessageBuffer.cpp - input and output message buffers over application memory.
//
// Context: the owning device's serialisation. Depends on: CMessageChunk.
#include "engine/core/CMessageBuffer.h"

#include <cstring>
#include <new>

#include "engine/core/MxDeviceStatus.h"

// Creates the wrapper chunk.
CMessageBuffer::CMessageBuffer(eKind kind) : m_kind(kind) {
  m_wrapper.reset(new (std::nothrow) CMessageChunk());
  if (m_wrapper && !m_wrapper->InitializationFailed()) m_initFailed = 0;
}

// Creates the owned chunk.
void CMessageBuffer::AllocateChunk(uint32_t size, uint32_t* status) {
  if (*status != 0) return;
  if (m_current != nullptr && m_current == m_owned.get()) Drop();
  std::unique_ptr<CMessageChunk> chunk(new (std::nothrow) CMessageChunk(size));
  if (!chunk || chunk->InitializationFailed()) {
    *status = kMxNoMemory;
    return;
  }
  m_owned = std::move(chunk);
  m_ownedSize = size;
}

// Installs application memory.
void CMessageBuffer::Install(void* data, uint32_t length, bool end, uint32_t* status) {
  if (*status != 0) return;
  if (m_ownedSize < length || !m_owned) {
    m_wrapper->Wrap(data, length, status);
    if (*status != 0) return;
    m_current = m_wrapper.get();
  } else {
    m_current = m_owned.get();
    if (m_kind == kOutput) {
      if (length != 0) std::memcpy(m_owned->GetData(), data, length);
      m_owned->SetWindow(0, length);
    }
  }
  m_applicationData = data;
  m_end = end;
  m_totalLength = length;
  m_transferred = 0;
}

void CMessageBuffer::Uninstall(bool copyInput) {
  if (copyInput && m_current != nullptr && m_current == m_owned.get() && m_kind == kInput &&
      m_transferred != 0) {
    m_owned->SetWindow(0, m_transferred);
    std::memcpy(m_applicationData, m_owned->GetData(), m_transferred);
  }
  if (m_current != nullptr && m_current == m_wrapper.get()) m_wrapper->Unwrap();
  m_transferred = 0;
  m_current = nullptr;
  m_applicationData = nullptr;
  m_end = false;
  m_totalLength = 0;
}

// Hands the memory back to the application.
void CMessageBuffer::Release() { Uninstall(true); }

// Abandons the installation.
void CMessageBuffer::Drop() { Uninstall(false); }

// Counts transferred bytes.
void CMessageBuffer::AddTransferred(uint32_t count) {
  const uint32_t room = m_totalLength - m_transferred;
  m_transferred += count > room ? room : count;
}

// Starts the transfer of the installed memory again.
void CMessageBuffer::Restart() {
  m_transferred = 0;
  if (m_kind == kInput) m_end = false;
}
