// UsbLog.cpp - the USB device stack's console text.
//
// Context: any thread. Depends on: the C library's formatting and stderr.
#include "engine/usb/stack/UsbLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<UsbLogSink> g_sink{nullptr};
}  // namespace

void UsbSetLogSink(UsbLogSink sink) { g_sink.store(sink); }

void UsbLog(const char* format, ...) {
  char text[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  const UsbLogSink sink = g_sink.load();
  if (sink != nullptr) {
    sink(text);
    return;
  }
  std::fputs(text, stderr);
  std::fflush(stderr);
}
