// ScpiOptions.h - the tunables of the SCPI command processor (resource
// bounds of the message engine and the status module), each with its default
// and why it was chosen.
//
// Every knob is a macro that keeps its default unless the build defines it
// first, so a test configuration overrides a knob for a whole build (the
// top-level NV_OPTIONS list), never for one source file. The processor's
// headers name each knob under its public name (kScpiMaxChannelListPaths,
// CSCPIStatus::kQueueCapacity).
//
// What IEEE 488.2, SCPI or the command table fix (status codes, error
// numbers, register layouts, the 246 command patterns, the parameter slots
// per command, the five bytes of a channel path, the exponent range) is no
// knob and stays with the tables.
//
// Context: constants only.
// Limits: the checks at the end refuse a build whose overrides break an
// assumption of the code.
#pragma once

// Most channel paths one channel-list argument may expand to; a list whose
// ranges name more is refused (-225 "Out of memory"). A range such as
// (@1!1!1!1!1:1!255!255!255!255) names 4e9 paths; the instrument's input tree
// (multiplexers and cameras) never holds more than a few hundred.
#ifndef NV_SCPI_MAX_CHANNEL_LIST_PATHS
#define NV_SCPI_MAX_CHANNEL_LIST_PATHS 4096
#endif

// Entries of a host connection's error/event queue; when it is full the last
// entry becomes -350 "Queue overflow". A host that reads the queue after its
// program messages finds only a few entries in it.
#ifndef NV_SCPI_ERROR_QUEUE_CAPACITY
#define NV_SCPI_ERROR_QUEUE_CAPACITY 10
#endif

// Largest file MMEMory:DATA? answers; a larger one is refused with -225
// "Out of memory" before anything is read, since the whole file is held in
// memory twice (read buffer and response). The settings files and the debug
// log are far smaller.
#ifndef NV_SCPI_MAX_FILE_ANSWER_BYTES
#define NV_SCPI_MAX_FILE_ANSWER_BYTES (4 * 1024 * 1024)
#endif

// Room a program message needs beside a file's bytes to write it with
// MMEMory:DATA: the header, the quoted file name (a path keeps at most 255
// bytes), the block's "#9" and nine length digits, the message terminator,
// with ample spare for a few more units in the same message.
#ifndef NV_SCPI_PROGRAM_MESSAGE_SPARE
#define NV_SCPI_PROGRAM_MESSAGE_SPARE 4096
#endif

// Longest program message text one host connection takes, its parts
// joined: the largest file MMEMory:DATA? reads back, written with
// MMEMory:DATA, plus the room of its command. A longer message is refused
// with -363 "Input buffer overrun" and its rest discarded up to its END, so
// a host that never ends its message cannot make the text grow without
// bound.
#ifndef NV_SCPI_MAX_PROGRAM_MESSAGE
#define NV_SCPI_MAX_PROGRAM_MESSAGE (NV_SCPI_MAX_FILE_ANSWER_BYTES + NV_SCPI_PROGRAM_MESSAGE_SPARE)
#endif
// --------------------------------------------------------------- checks ---

static_assert(NV_SCPI_MAX_CHANNEL_LIST_PATHS > 0, "NV_SCPI_MAX_CHANNEL_LIST_PATHS");
static_assert(NV_SCPI_ERROR_QUEUE_CAPACITY >= 2,
              "NV_SCPI_ERROR_QUEUE_CAPACITY: room for an error and the overflow mark");
static_assert(NV_SCPI_MAX_PROGRAM_MESSAGE >= 4096,
              "NV_SCPI_MAX_PROGRAM_MESSAGE: at least one input buffer");
static_assert(NV_SCPI_PROGRAM_MESSAGE_SPARE >= 512,
              "NV_SCPI_PROGRAM_MESSAGE_SPARE: room for the command, a file name and a header");
static_assert(NV_SCPI_MAX_PROGRAM_MESSAGE >=
                  NV_SCPI_MAX_FILE_ANSWER_BYTES + NV_SCPI_PROGRAM_MESSAGE_SPARE,
              "NV_SCPI_MAX_PROGRAM_MESSAGE: every file MMEMory:DATA? reads can be written");
