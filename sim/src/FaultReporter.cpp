// sim/src/FaultReporter.cpp - reports of faulty accesses to the board.
//
// Context: any thread. The handler is copied under the reporter's own lock
// and called outside it.

#include "sim/FaultReporter.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace sim {

// Install a handler, or restore the default with an empty one.
void FaultReporter::set_handler(Handler handler) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_handler = handler ? std::make_shared<Handler>(std::move(handler)) : nullptr;
}

// Format and hand one fault to the handler.
void FaultReporter::report(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);

  std::shared_ptr<Handler> handler;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_count;
    handler = m_handler;
  }
  if (handler) {
    (*handler)(text);
    return;
  }
  std::fprintf(stderr, "sim: fault: %s\n", text);
  std::fflush(stderr);
  std::abort();
}

// Number of faults reported.
uint64_t FaultReporter::count() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_count;
}

}  // namespace sim
