// scpi_message.h - the SCPI message engine: message units, header matching
// against the command patterns with the current compound path, parameter
// counting.
//
// A program message (IEEE 488.2 §7.3: units separated by ";", the header of a
// unit relative to the compound path of the previous one unless it starts
// with ":" or "*") is cut into units with scpi_split_message; each unit is
// resolved to a command index, its numeric suffix and up to four parsed
// parameter records (scpi_parameters.h). Every function returns an engine
// status code (eScpiStatus); nothing throws and nothing is logged.
//
// Context: the parser thread. The current compound path is state of the
// calling thread (one per thread; the firmware has one parser thread).
// Depends on: scpi_types.h, scpi_command_table.h, scpi_parameters.h.
// Limits: bytes are lexed as unsigned char and every read is bounded by the
// given lengths; blocks may hold any byte, NUL included. Records refer into
// the program message.
#pragma once

#include <cstdint>

#include "Host/scpi_types.h"

namespace NV3318 {

// A header carries at most one numeric suffix.
constexpr int kScpiMaxSuffixes = 1;
constexpr int kScpiParameterSlots = 4;

// Matching modes of scpi_match_pattern.
constexpr int kMatchHeader = 0;   // the current path applies
constexpr int kMatchKeyword = 1;  // a keyword parameter against one keyword

// Cuts the next message unit from the program message at the cursor and
// resolves it. `length` counts the message's bytes plus its terminating NUL;
// the cursor is an offset into the message and is left on the ";" or end
// that stopped the unit. `commandIndex` is -1 when no pattern's header
// matched. Returns kScpiEmptyUnit when nothing is left.
uint8_t scpi_split_message(const uint8_t* message, uint32_t length, uint32_t& cursor,
                           bool newMessage, int32_t& commandIndex,
                           sScpiParameter (&records)[kScpiParameterSlots], uint32_t& suffixCount,
                           uint32_t (&suffixValues)[kScpiMaxSuffixes]);

// Finds the command of one message unit and parses its parameters: the
// patterns are tried in command-index order (only those that the header
// index gives for the header) and the first whose header matches and whose
// parameters parse wins. On a failure the records are all absent, the
// result is the smallest failure code, and `commandIndex` and the suffix
// are those of the first pattern whose header matched, or -1 and none.
uint8_t scpi_resolve_header(const uint8_t* unit, uint32_t unitLength, bool newMessage,
                            int32_t& commandIndex, uint32_t& suffixCount,
                            uint32_t (&suffixValues)[kScpiMaxSuffixes],
                            sScpiParameter (&records)[kScpiParameterSlots]);

// The same resolution trying every pattern in command-index order, without
// the header index: the reference that the index is checked against.
uint8_t scpi_resolve_header_linear(const uint8_t* unit, uint32_t unitLength, bool newMessage,
                                   int32_t& commandIndex, uint32_t& suffixCount,
                                   uint32_t (&suffixValues)[kScpiMaxSuffixes],
                                   sScpiParameter (&records)[kScpiParameterSlots]);

// Matches one text against one pattern: a header (mode kMatchHeader: the
// current path's visible characters precede the text unless it starts with
// "*") or a keyword (kMatchKeyword). `suffixCount` comes in as the number of
// suffixes already counted. Returns 0, kScpiSecondSuffix, kScpiSuffixInvalid
// or kScpiSyntax.
uint8_t scpi_match_pattern(const char* pattern, uint32_t patternLength, const uint8_t* text,
                           uint32_t textLength, int mode, uint32_t& suffixValue,
                           uint32_t& suffixCount);

// Locates and counts the parameters behind the header (which ends at unit
// offset `headerEnd`): one more than the "," outside quotes, outside
// parentheses and before any "#0" block; 0 for a blank section.
void scpi_find_parameters(const uint8_t* unit, uint32_t unitLength, uint32_t headerEnd,
                          uint32_t& count, uint32_t& sectionStart, uint32_t& sectionLength);

// Empties the current compound path.
void scpi_reset_path();

// Number of patterns in SCPICommandPatterns before its empty text.
int scpi_count_patterns();

}  // namespace NV3318
