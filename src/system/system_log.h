// system_log.h - the start-up module's log lines: into the instrument's log
// (CLogger) and onto the diagnostic console (standard error).
//
// The board prints the start-up and module lines on its diagnostic console
// as well as keeping them in the in-memory log; on Linux that console is the
// process's standard error.
//
// Context: any thread. Depends on: CLogger.
// Limits: a line is cut as the logger cuts it (kLogLineBytes - 1).
#pragma once

// Formats one text (printf style) into the log and echoes it on stderr.
void SystemLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the whole in-memory log onto the diagnostic console: what a failed
// start-up leaves for whoever reads the console.
void DumpLogToConsole();
