// CPointerQueue.h - the USB stack's first-in first-out queue of element
// pointers (the USB plug-in's list of physical interfaces).
//
// Same rules as CPointerList: elements are not owned, nodes come from the
// heap without throwing, iterators are node pointers.
//
// Context: the thread of the owner. Depends on: CPointerList.
#pragma once

#include "engine/usb/stack/CPointerList.h"

template <typename T>
class CPointerQueue {
 public:
  using Iterator = typename CPointerList<T>::Iterator;

  bool IsEmpty() const { return m_list.IsEmpty(); }
  bool PushBack(T* element) { return m_list.PushBack(element); }
  bool PopFront(T** element) { return m_list.PopFront(element); }
  bool Remove(const T* element) { return m_list.Remove(element); }
  void Begin(Iterator* iterator) const { m_list.Begin(iterator); }
  bool Next(Iterator* iterator, T** element) const { return m_list.Next(iterator, element); }

 private:
  CPointerList<T> m_list;
};
