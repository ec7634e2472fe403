// COSInterruptList.cpp - FIFO of created kernel interrupts.
//
// Context: the owning OS device's thread. Depends on: nothing but the heap.
#include "engine/os/COSInterruptList.h"

#include <new>

// Frees the remaining items (the owner detached and deleted their interrupts).
COSInterruptList::~COSInterruptList() {
  while (m_head != nullptr) {
    SItem* next = m_head->next;
    delete m_head;
    m_head = next;
  }
}

// Appends an item.
bool COSInterruptList::Push(uint32_t vector, plat::interrupt_handle handle) {
  SItem* item = new (std::nothrow) SItem;
  if (item == nullptr) return false;
  item->vector = vector;
  item->handle = handle;
  if (m_tail == nullptr) {
    m_head = item;
  } else {
    m_tail->next = item;
  }
  m_tail = item;
  return true;
}

// Takes the head item out.
bool COSInterruptList::Pop(uint32_t* vector, plat::interrupt_handle* handle) {
  if (m_head == nullptr) return false;
  SItem* item = m_head;
  m_head = item->next;
  if (m_head == nullptr) m_tail = nullptr;
  *vector = item->vector;
  *handle = item->handle;
  delete item;
  return true;
}
