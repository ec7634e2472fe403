// COSInterruptList.h - FIFO of the kernel interrupt objects an OS device created.
//
// Context: the thread that owns the OS device. Depends on: platform/kernel.h
// (interrupt handles).
// Limits: none beyond memory; a failed allocation is reported by Push.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

class COSInterruptList {
 public:
  struct SItem {
    uint32_t vector = 0;
    plat::interrupt_handle handle = 0;
    SItem* next = nullptr;
  };

  COSInterruptList() = default;
  ~COSInterruptList();
  COSInterruptList(const COSInterruptList&) = delete;
  COSInterruptList& operator=(const COSInterruptList&) = delete;

  // Appends an item at the tail; false when it cannot be allocated.
  bool Push(uint32_t vector, plat::interrupt_handle handle);
  // Takes the head item out; false when the list is empty.
  bool Pop(uint32_t* vector, plat::interrupt_handle* handle);
  // The item after `item` (the head for null), or null at the end.
  const SItem* Next(const SItem* item) const { return item == nullptr ? m_head : item->next; }
  bool IsEmpty() const { return m_head == nullptr; }

 private:
  SItem* m_head = nullptr;
  SItem* m_tail = nullptr;
};
