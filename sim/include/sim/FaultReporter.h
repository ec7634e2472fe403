// sim/FaultReporter.h - where the simulated board reports what a driver must
// never do: an access that no register window claims, a register used in a
// way the hardware does not allow, a DSP address that nothing answers.
//
// A test fixture installs a handler that turns each report into a test
// failure; the default prints the report on stderr and aborts, so that a
// fault never passes unnoticed in a run of the firmware either.
//
// Context: any thread; the handler is called in the thread that made the
// faulty access (often with the board's lock held: it must not call back
// into the board).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace sim {

class FaultReporter {
 public:
  using Handler = std::function<void(const std::string& message)>;

  // Install the handler (an empty one restores the default: message + abort).
  void set_handler(Handler handler);

  // Report one fault, printf-style.
  void report(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Faults reported so far.
  uint64_t count() const;

 private:
  mutable std::mutex m_lock;
  std::shared_ptr<Handler> m_handler;
  uint64_t m_count = 0;
};

}  // namespace sim
