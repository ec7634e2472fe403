// CFakeCallLog.h - test support: the call record that every service fake
// keeps, with gates that hold a call until the test releases it.
//
// A fake operation calls Enter(name, detail) first: the call is recorded
// (and counted as entered) and then, while the test holds the operation's
// name, waits until the test releases it. So a test can stop the parser in
// the middle of an acquisition call, act from another thread, and let it go
// on. Waits are bounded (kGateLimit, WaitForCalls' limit): a test that
// forgets a release fails instead of hanging.
//
// Context: test threads; every member is guarded by one std::mutex.
// Depends on: GoogleTest (a gate that times out adds a failure).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace NV3318::test {

class CFakeCallLog {
 public:
  static constexpr std::chrono::seconds kGateLimit{10};

  // Records a call ("name" or "name(detail)"), then waits while the name is held.
  void Enter(const std::string& name, const std::string& detail = {});

  // Every call recorded so far, oldest first.
  std::vector<std::string> Calls() const;
  // Calls of one operation.
  size_t Count(const std::string& name) const;
  void Clear();

  // Calls of `name` entered from now on wait in Enter until Release(name).
  void Hold(const std::string& name);
  void Release(const std::string& name);
  // Waits until `count` calls of `name` have entered (held ones included);
  // false when the limit passes first.
  bool WaitForCalls(const std::string& name, size_t count,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  size_t CountLocked(const std::string& name) const;

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<std::pair<std::string, std::string>> m_calls;
  std::set<std::string> m_held;
};

}  // namespace NV3318::test
