// CPriorityArray.h - a fixed-capacity array of element pointers kept in
// ascending priority (the controller's list of active endpoints).
//
// Entries of equal priority keep their order of insertion. The capacity is
// fixed at construction; an insertion beyond it is refused with kMxOutOfResources
// (out of resources) rather than written past the array: the stack never
// asks for more than the capacity it gave.
//
// Context: the thread of the owner. Depends on: engine/core/MxDeviceStatus.h.
#pragma once

#include <cstdint>
#include <new>

#include "engine/core/MxDeviceStatus.h"

template <typename T>
class CPriorityArray {
 public:
  struct SEntry {
    T* element;
    uint32_t priority;
  };

  // Allocates `capacity` entries; failure: status kMxNoMemory and capacity 0.
  CPriorityArray(uint32_t capacity, uint32_t* status) {
    if (*status != 0) return;
    m_entries = new (std::nothrow) SEntry[capacity == 0 ? 1 : capacity];
    if (m_entries == nullptr) {
      *status = kMxNoMemory;
      return;
    }
    m_capacity = capacity;
  }
  ~CPriorityArray() { delete[] m_entries; }
  CPriorityArray(const CPriorityArray&) = delete;
  CPriorityArray& operator=(const CPriorityArray&) = delete;

  SEntry* At(uint32_t i) { return &m_entries[i]; }
  uint32_t GetCount() const { return m_count; }
  uint32_t GetCapacity() const { return m_capacity; }
  void Clear() { m_count = 0; }

  // Inserts before the first entry of greater priority (or at the end).
  void Insert(T* element, uint32_t priority, uint32_t* status) {
    if (*status != 0) return;
    if (m_count >= m_capacity) {
      *status = kMxOutOfResources;
      return;
    }
    uint32_t i = 0;
    while (i < m_count && m_entries[i].priority <= priority) ++i;
    OpenSlot(i);
    m_entries[i] = {element, priority};
  }

  void RemoveAt(uint32_t i) {
    if (i >= m_count) return;
    CloseSlot(i);
  }

  // Moves entries i.. up by one (the count grows).
  void OpenSlot(uint32_t i) {
    for (uint32_t j = m_count; j > i; --j) m_entries[j] = m_entries[j - 1];
    ++m_count;
  }
  // Moves entries after i down by one (the count shrinks).
  void CloseSlot(uint32_t i) {
    for (uint32_t j = i; j + 1 < m_count; ++j) m_entries[j] = m_entries[j + 1];
    --m_count;
  }

 private:
  uint32_t m_capacity = 0;
  uint32_t m_count = 0;
  SEntry* m_entries = nullptr;
};
