// SystemOptions.h - the tunables of the start-up and shut-down, each with
// its default and why it was chosen.
//
// Every knob is a macro that keeps its default unless the build defines it
// first (the top-level NV_OPTIONS list, or the sanitizer builds' settings in
// the top-level CMakeLists.txt), never for one source file.
//
// Context: constants only.
#pragma once

// ------------------------------------------------------------- start-up ---

// How long main waits for the trigger system to start once the DSP program
// runs, in milliseconds, before it panics: the DSP's configuration (three
// exchanges) must be done within it. 500 ms is the firmware's budget, ample
// on the board. A sanitized build runs the firmware several times slower on
// a host that may be busy with other work: the top-level CMakeLists.txt
// gives those builds a longer budget, so that a slow host is not taken for
// a hung acquisition (the start would end in the firmware-upgrade mode).
#ifndef NV_SYSTEM_ACQ_START_BUDGET_MS
#define NV_SYSTEM_ACQ_START_BUDGET_MS 500
#endif

// --------------------------------------------------------------- checks ---

static_assert(NV_SYSTEM_ACQ_START_BUDGET_MS > 0 && NV_SYSTEM_ACQ_START_BUDGET_MS <= 0xFFFF,
              "NV_SYSTEM_ACQ_START_BUDGET_MS: a 16-bit count of milliseconds");
