// Vxi11CallWait.h - tells a connection whether the call its thread runs
// only waits: a device_read that holds nothing, or a request waiting for
// another link's device lock. Such a call holds nothing that another client
// waits for, so the connection cap may take its connection for a new
// client (the call then ends as aborted).
//
// The connection's serve loop installs a mark for its thread
// (CThreadMark); each wait that holds nothing stamps it with the time the
// wait began (COnlyWaiting) and clears it when the wait ends. Threads with
// no mark installed (the engine's, a test's) stamp nothing.
//
// Context: connection threads (the stamps); any thread reads a mark.
// Depends on: COSClock.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/os/COSClock.h"

class CVxi11CallWait {
 public:
  // For the scope of a serve loop: the thread's waits stamp `since`
  // (monotonic microseconds; 0 while the call does not only wait).
  class CThreadMark {
   public:
    explicit CThreadMark(std::atomic<uint64_t>* since) : m_outer(Current()) { Current() = since; }
    ~CThreadMark() { Current() = m_outer; }
    CThreadMark(const CThreadMark&) = delete;
    CThreadMark& operator=(const CThreadMark&) = delete;

   private:
    std::atomic<uint64_t>* m_outer;
  };

  // For the scope of one wait that holds nothing; with `active` false it
  // stamps nothing (a wait that may hold something). End() clears the stamp
  // before the scope's end.
  class COnlyWaiting {
   public:
    explicit COnlyWaiting(bool active = true) : m_mark(active ? Current() : nullptr) {
      if (m_mark != nullptr) m_mark->store(COSClock::Microseconds() | 1u);
    }
    ~COnlyWaiting() { End(); }
    void End() {
      if (m_mark != nullptr) m_mark->store(0);
      m_mark = nullptr;
    }
    COnlyWaiting(const COnlyWaiting&) = delete;
    COnlyWaiting& operator=(const COnlyWaiting&) = delete;

   private:
    std::atomic<uint64_t>* m_mark;
  };

 private:
  static std::atomic<uint64_t>*& Current() {
    static thread_local std::atomic<uint64_t>* t_mark = nullptr;
    return t_mark;
  }
};
