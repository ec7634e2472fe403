// C4882DeviceBuffer.cpp - application memory records for the engine.
//
// Context: application threads. Depends on: MxDeviceStatus.
#include "engine/core/C4882DeviceBuffer.h"

#include <cstdlib>

#include "engine/core/MxDeviceStatus.h"

// Holds one data area for the application, either the caller's memory or a block of its own. The
// constructor settles everything: a bad size, misaligned data or failed allocation leaves m_valid
// at 0 and the reason in m_status.
C4882DeviceBuffer::C4882DeviceBuffer(uint32_t size, void* data) : m_size(size) {
  if (size == 0 || (size != 1 && (size % 4) != 0)) {
    m_status = kMxBufferSizeInvalid;
    return;
  }
  if (data != nullptr) {
    if ((reinterpret_cast<uintptr_t>(data) & 3) != 0) {
      m_status = kMxBufferNotAligned;
      return;
    }
    m_data = static_cast<unsigned char*>(data);
    m_valid = 1;
    return;
  }
  void* block = std::malloc(size);
  if (block != nullptr && (reinterpret_cast<uintptr_t>(block) & 3) != 0) {
    std::free(block);
    block = std::malloc(static_cast<size_t>(size) + 4);
    if (block != nullptr) {
      // Rounds up past the block's start: 0x1002 becomes 0x1004. The step is at most 4 bytes,
      // which the enlarged allocation covers.
      const uintptr_t aligned = (reinterpret_cast<uintptr_t>(block) & ~uintptr_t{3}) + 4;
      m_data = reinterpret_cast<unsigned char*>(aligned);
    }
  } else {
    m_data = static_cast<unsigned char*>(block);
  }
  if (block == nullptr) {
    m_data = nullptr;
    m_status = kMxNoMemory;
    return;
  }
  // Keeps malloc's own pointer, since m_data may lie past it and free needs the original.
  m_ownedBlock = block;
  m_valid = 1;
}

C4882DeviceBuffer::~C4882DeviceBuffer() { std::free(m_ownedBlock); }
