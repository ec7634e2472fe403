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
// A mark moves from "only waiting" either back to 0 (the wait ends, or a
// lock queue grants it: from then on the call holds what it waited for) or
// to "taken" (the connection cap took the connection); the two meet in one
// compare-exchange, so a call is never both granted and taken.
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

  // A mark's value once the connection cap has taken its connection.
  static constexpr uint64_t kTaken = 2;

  // For the scope of one wait that holds nothing (none when not `active`).
  class COnlyWaiting {
   public:
    explicit COnlyWaiting(bool active = true) : m_mark(active ? Current() : nullptr) {
      if (m_mark != nullptr) {
        m_since = COSClock::Microseconds() | 1u;
        m_mark->store(m_since);
      }
    }
    ~COnlyWaiting() {
      if (m_mark != nullptr) m_mark->store(0);
    }
    COnlyWaiting(const COnlyWaiting&) = delete;
    COnlyWaiting& operator=(const COnlyWaiting&) = delete;

    // The wait is granted what it waited for: false when the connection was
    // taken first (the call then ends as aborted).
    bool Granted() {
      if (m_mark == nullptr) return true;
      uint64_t seen = m_since;
      if (m_mark->compare_exchange_strong(seen, 0)) return true;
      return seen != kTaken;
    }

   private:
    std::atomic<uint64_t>* m_mark;
    uint64_t m_since = 0;
  };

  // The cap takes a connection whose call only waits: true when `mark` said
  // so and is now taken (*since: what it said, for Untake).
  static bool Take(std::atomic<uint64_t>* mark, uint64_t* since) {
    uint64_t seen = mark->load();
    *since = seen;
    return seen != 0 && seen != kTaken && mark->compare_exchange_strong(seen, kTaken);
  }
  // The connection was not taken after all.
  static void Untake(std::atomic<uint64_t>* mark, uint64_t since) {
    uint64_t seen = kTaken;
    mark->compare_exchange_strong(seen, since);
  }

 private:
  static std::atomic<uint64_t>*& Current() {
    static thread_local std::atomic<uint64_t>* t_mark = nullptr;
    return t_mark;
  }
};
