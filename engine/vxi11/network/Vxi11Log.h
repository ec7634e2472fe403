// Vxi11Log.h - the VXI-11 server's lines on the diagnostic console.
//
// The server writes few lines: why it cannot offer its service (the
// portmapper cannot be reached or started, another server is registered) and
// what to do about it. They go to standard error unless a sink is installed
// (the executable's console, a test that reads them).
//
// Context: any thread. Depends on: nothing.
// Limits: a line is cut at 255 characters.
#pragma once

// Receives one formatted line (with its new-line character).
using Vxi11LogSink = void (*)(const char* line);

// Installs the sink; null restores standard error.
void Vxi11SetLogSink(Vxi11LogSink sink);

// Formats one line (printf style) and hands it to the sink.
void Vxi11Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
