// UsbLog.h - the USB device stack's lines on the diagnostic console (the
// controller's register dump, consistency-check failures).
//
// Lines go to standard error unless a sink is installed (the executable's
// console, a test that reads them).
//
// Context: any thread. Depends on: nothing.
// Limits: a line is cut at 255 characters.
#pragma once

// Receives one formatted piece of text as printed.
using UsbLogSink = void (*)(const char* text);

// Installs the sink; null restores standard error.
void UsbSetLogSink(UsbLogSink sink);

// Formats (printf style) and hands the text to the sink.
void UsbLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
