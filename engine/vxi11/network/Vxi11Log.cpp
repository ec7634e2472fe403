// Vxi11Log.cpp - the VXI-11 server's console lines.
//
// Context: any thread. Depends on: the C library's formatting and stderr.
#include "engine/vxi11/network/Vxi11Log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<Vxi11LogSink> g_sink{nullptr};
}  // namespace

void Vxi11SetLogSink(Vxi11LogSink sink) { g_sink.store(sink); }

void Vxi11Log(const char* format, ...) {
  char line[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  const Vxi11LogSink sink = g_sink.load();
  if (sink != nullptr) {
    sink(line);
    return;
  }
  std::fputs(line, stderr);
  std::fflush(stderr);
}
