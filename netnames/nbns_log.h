// netnames/nbns_log.h - the name server's levelled debug log.
//
// A line of level N is written when the server's debug level (0 unless a
// test configures another) is N or more: level 0 lines always. Lines go to
// the configured sink, else to the diagnostic console (standard error),
// one whole line per call.
//
// Context: any thread (the server thread and the callers of nbns_stop).
// Depends on: nothing.
#pragma once

// printf-style; a line longer than 1535 bytes is cut.
void nbns_debug_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
