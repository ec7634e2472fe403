// CPointerList.h - the USB stack's singly linked list of element pointers,
// used as an ordered list (controller endpoints, interface-class I/O
// managers, descriptors of every kind).
//
// The list never owns its elements: the owner empties it before it goes.
// Nodes come from the heap without throwing; an allocation failure is the
// answer false. Iterators are node pointers: none (null) stands before the
// first element. `InsertOrdered` places an element after every element that
// does not compare greater than it, so equal keys keep the order in which
// they were inserted.
//
// Context: the thread of the owner (the USB stack serialises its users).
// Depends on: nothing. Limits: removal walks the list (lists hold a handful).
#pragma once

#include <new>

template <typename T>
class CPointerList {
 public:
  struct SNode {
    T* element;
    SNode* next;
  };
  using Iterator = SNode*;

  CPointerList() = default;
  // The owner empties the list first; nodes left over are freed here so
  // that nothing leaks when an owner forgets.
  ~CPointerList() {
    while (m_head != nullptr) {
      SNode* next = m_head->next;
      delete m_head;
      m_head = next;
    }
  }
  CPointerList(const CPointerList&) = delete;
  CPointerList& operator=(const CPointerList&) = delete;

  bool IsEmpty() const { return m_head == nullptr; }

  bool PushFront(T* element) {
    SNode* node = new (std::nothrow) SNode{element, m_head};
    if (node == nullptr) return false;
    m_head = node;
    if (m_tail == nullptr) m_tail = node;
    return true;
  }

  // Inserts after `after` (none: at the front); after the tail it becomes
  // the tail.
  bool InsertAfter(SNode* after, T* element) {
    if (after == nullptr) return PushFront(element);
    SNode* node = new (std::nothrow) SNode{element, after->next};
    if (node == nullptr) return false;
    after->next = node;
    if (m_tail == after) m_tail = node;
    return true;
  }

  bool PushBack(T* element) {
    return m_tail == nullptr ? PushFront(element) : InsertAfter(m_tail, element);
  }

  // Unlinks and frees the first node holding `element`.
  bool Remove(const T* element) {
    SNode* previous = nullptr;
    for (SNode* node = m_head; node != nullptr; previous = node, node = node->next) {
      if (node->element != element) continue;
      if (previous == nullptr) {
        m_head = node->next;
      } else {
        previous->next = node->next;
      }
      if (m_tail == node) m_tail = previous;
      delete node;
      return true;
    }
    return false;
  }

  bool PopFront(T** element) {
    if (m_head == nullptr) return false;
    SNode* node = m_head;
    *element = node->element;
    m_head = node->next;
    if (m_head == nullptr) m_tail = nullptr;
    delete node;
    return true;
  }

  void Begin(Iterator* iterator) const { *iterator = nullptr; }
  // Moves to the head (from none) or the next node and yields its element;
  // false at the end (the iterator then stays on the last node).
  bool Next(Iterator* iterator, T** element) const {
    SNode* node = *iterator == nullptr ? m_head : (*iterator)->next;
    if (node == nullptr) return false;
    *iterator = node;
    *element = node->element;
    return true;
  }

  // Ordered insertion: after the last element for which
  // `isAfter(existing, element)` is false, i.e. before the first element
  // that belongs after the new one.
  template <typename IsAfter>
  bool InsertOrdered(T* element, IsAfter isAfter) {
    SNode* previous = nullptr;
    for (SNode* node = m_head; node != nullptr; node = node->next) {
      if (isAfter(*node->element, *element)) break;
      previous = node;
    }
    return InsertAfter(previous, element);
  }

  SNode* Head() const { return m_head; }
  SNode* Tail() const { return m_tail; }

 private:
  SNode* m_head = nullptr;
  SNode* m_tail = nullptr;
};
