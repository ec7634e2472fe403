// ParameterOptions.h - the tunables of the parameter layer (settings file
// bounds, the in-memory log's sizes), each with its default and why it was
// chosen.
//
// Every knob is a macro that keeps its default unless the build defines it
// first, so a test configuration overrides a knob for a whole build (the
// top-level NV_OPTIONS list), never for one source file. The layer's headers
// name each knob under its public name (kXmlMaxDepth, kLogRingBytes, ...).
//
// What the settings format fixes (element and attribute names, the status
// values, the file version) is no knob and stays with the code.
//
// Context: constants only.
// Limits: the checks at the end refuse a build whose overrides break an
// assumption of the code.
#pragma once

// ------------------------------------------------------------- settings ---

// Nesting levels of a settings file, the top Branch counting as 1. The
// factory tree is five levels deep; the bound keeps the writer's recursion
// and the loader's stack of open elements short.
#ifndef NV_PARAM_XML_MAX_DEPTH
#define NV_PARAM_XML_MAX_DEPTH 16
#endif

// Elements of one settings file (nodes of one saved subtree). The factory
// tree has under two hundred.
#ifndef NV_PARAM_XML_MAX_ELEMENTS
#define NV_PARAM_XML_MAX_ELEMENTS 20000
#endif

// Read block of the loader and the file check, in bytes (a buffer on the
// loading thread's stack).
#ifndef NV_PARAM_XML_BLOCK_BYTES
#define NV_PARAM_XML_BLOCK_BYTES 1024
#endif

// Largest settings file accepted, checked before any parsing, and largest
// text the writer produces. The whole factory tree saves to about 12 KiB;
// the bound leaves room for twenty times that (long host-set texts
// included) while it keeps a parser's work on one oversized token small.
#ifndef NV_PARAM_XML_MAX_FILE_BYTES
#define NV_PARAM_XML_MAX_FILE_BYTES (256 * 1024)
#endif

// ------------------------------------------------------------------ log ---

// Size of the instrument's log ring in bytes: the oldest text is overwritten
// once this much has been logged. Enough for the start-up and the last
// errors; the panic routine and the SCPI log query copy all of it.
#ifndef NV_PARAM_LOG_RING_BYTES
#define NV_PARAM_LOG_RING_BYTES 5000
#endif

// Size of the log's line buffer in bytes: one call's text is cut to this
// size less one character.
#ifndef NV_PARAM_LOG_LINE_BYTES
#define NV_PARAM_LOG_LINE_BYTES 350
#endif

// --------------------------------------------------------------- checks ---

static_assert(NV_PARAM_XML_MAX_DEPTH > 0 && NV_PARAM_XML_MAX_ELEMENTS > 0,
              "NV_PARAM_XML_MAX_DEPTH, NV_PARAM_XML_MAX_ELEMENTS");
static_assert(NV_PARAM_XML_BLOCK_BYTES >= 4,
              "NV_PARAM_XML_BLOCK_BYTES: the first block shows UTF-16 or UTF-32 text");
static_assert(NV_PARAM_XML_MAX_FILE_BYTES > 0, "NV_PARAM_XML_MAX_FILE_BYTES");
static_assert(NV_PARAM_LOG_LINE_BYTES > 1 && NV_PARAM_LOG_RING_BYTES >= NV_PARAM_LOG_LINE_BYTES,
              "NV_PARAM_LOG_LINE_BYTES, NV_PARAM_LOG_RING_BYTES: a whole line fits the ring");
