// system_log.cpp - log lines of the start-up module, kept and echoed.
//
// Context: any thread. The echo is one fputs of the formatted text (stdio
// locks the stream), so lines of two threads never interleave inside a line.
// Depends on: CLogger.
#include "system/system_log.h"

#include <cstdarg>
#include <cstdio>
#include <new>

#include "parameters/CLogger.h"

void SystemLog(const char* format, ...) {
  char line[kLogLineBytes];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  Logger.Printf("%s", line);
  std::fputs(line, stderr);
}

void DumpLogToConsole() {
  char* text = nullptr;
  try {
    text = Logger.CopyBuffer();
  } catch (const std::bad_alloc&) {
    return;
  }
  std::fputs(text, stderr);
  delete[] text;
}
