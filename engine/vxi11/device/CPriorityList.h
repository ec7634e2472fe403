// CPriorityList.h - a singly linked list of entries ordered by priority and,
// among equal priorities, by arrival: the order in which the link operations
// of one VXI-11 device run.
//
// The list links entries that live elsewhere (each in the frame of the
// operation it stands for); it allocates nothing and never frees an entry.
// An entry type provides `TEntry* next` and `uint32_t priority`.
//
// Context: the owner's mutex guards the list and the fields it touches.
// Depends on: nothing.
// Limits: operations walk the list (a device has a handful of links).
#pragma once

#include <cstdint>

template <typename TEntry>
class CPriorityList {
 public:
  TEntry* Head() const { return m_head; }
  bool IsEmpty() const { return m_head == nullptr; }

  // Appends the entry at the tail, whatever its priority.
  void Append(TEntry* entry) {
    entry->next = nullptr;
    if (m_tail == nullptr) {
      m_head = entry;
    } else {
      m_tail->next = entry;
    }
    m_tail = entry;
  }

  // Gives the entry a new priority. A raised entry moves forward to stand
  // directly behind the last entry in front of it whose priority is at least
  // the new one (at the head when there is none), so that arrival order holds
  // among equal priorities. An entry not in the list is left alone.
  void UpdatePriority(TEntry* entry, uint32_t priority) {
    TEntry* before = nullptr;
    TEntry* at = m_head;
    while (at != nullptr && at != entry) {
      before = at;
      at = at->next;
    }
    if (at == nullptr) return;
    entry->priority = priority;
    if (before == nullptr || before->priority >= priority) return;
    // Unlink, then find the last entry in front whose priority is at least the new one.
    Unlink(entry, before);
    TEntry* stop = nullptr;
    for (TEntry* e = m_head; e != nullptr && e != before->next; e = e->next) {
      if (e->priority >= priority) stop = e;
    }
    if (stop == nullptr) {
      entry->next = m_head;
      m_head = entry;
      if (m_tail == nullptr) m_tail = entry;
    } else {
      entry->next = stop->next;
      stop->next = entry;
      if (m_tail == stop) m_tail = entry;
    }
  }

  // Unlinks the entry; false when it was not in the list.
  bool Remove(TEntry* entry) {
    TEntry* before = nullptr;
    for (TEntry* at = m_head; at != nullptr; before = at, at = at->next) {
      if (at == entry) {
        Unlink(entry, before);
        return true;
      }
    }
    return false;
  }

  // The first entry that satisfies the predicate, or null.
  template <typename TPredicate>
  TEntry* Find(TPredicate predicate) const {
    for (TEntry* at = m_head; at != nullptr; at = at->next) {
      if (predicate(*at)) return at;
    }
    return nullptr;
  }

  // Empties the list (the entries themselves are left as they are).
  void Clear() {
    m_head = nullptr;
    m_tail = nullptr;
  }

 private:
  void Unlink(TEntry* entry, TEntry* before) {
    if (before == nullptr) {
      m_head = entry->next;
    } else {
      before->next = entry->next;
    }
    if (m_tail == entry) m_tail = before;
    entry->next = nullptr;
  }

  TEntry* m_head = nullptr;
  TEntry* m_tail = nullptr;
};
