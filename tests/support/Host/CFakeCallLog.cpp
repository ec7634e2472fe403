// CFakeCallLog.cpp - test support: call record with gates.
//
// Context: test threads. Depends on GoogleTest.
#include "CFakeCallLog.h"

#include <gtest/gtest.h>

namespace NV3318::test {

// Calls are kept as pairs of name and detail under one mutex, and one condition variable serves
// both directions: Enter announces a new call to WaitForCalls, and Release wakes the calls waiting
// in Enter. Waiting gives up the mutex, so a held call does not stop other threads from recording
// or releasing. A call held past kGateLimit adds a test failure and then goes on.
void CFakeCallLog::Enter(const std::string& name, const std::string& detail) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_calls.emplace_back(name, detail);
  m_changed.notify_all();
  const bool released =
      m_changed.wait_for(lock, kGateLimit, [&] { return m_held.count(name) == 0; });
  if (!released) ADD_FAILURE() << "fake call " << name << " was held and never released";
}

std::vector<std::string> CFakeCallLog::Calls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> calls;
  for (const auto& [name, detail] : m_calls) {
    calls.push_back(detail.empty() ? name : name + "(" + detail + ")");
  }
  return calls;
}

size_t CFakeCallLog::Count(const std::string& name) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return CountLocked(name);
}

// The caller must hold m_mutex. It is not recursive, so the predicate in WaitForCalls uses this
// instead of Count.
size_t CFakeCallLog::CountLocked(const std::string& name) const {
  size_t count = 0;
  for (const auto& call : m_calls) count += call.first == name ? 1 : 0;
  return count;
}

void CFakeCallLog::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Only the record is emptied; names on hold stay held.
  m_calls.clear();
}

void CFakeCallLog::Hold(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_held.insert(name);
}

void CFakeCallLog::Release(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_held.erase(name);
  m_changed.notify_all();
}

bool CFakeCallLog::WaitForCalls(const std::string& name, size_t count,
                                std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, limit, [&] { return CountLocked(name) >= count; });
}

}  // namespace NV3318::test
