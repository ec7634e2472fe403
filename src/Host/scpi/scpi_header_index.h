// scpi_header_index.h - the index of the command patterns by the first and
// the last keyword of a header.
//
// Resolving a header tries the command patterns in command-index order; the
// index narrows them to the few that can give that header anything but
// "no match", still in command-index order, so that the first match and the
// smallest failure code stay those of trying every pattern. A header's key is
// taken from the text the matcher walks (the current path's visible
// characters, then the header; the header alone when it starts with "*"):
// - the first keyword: the leading letters (after a leading "*"), upper case,
//   at most four of them;
// - the last keyword: the letters after the last ":" (the first keyword when
//   there is no ":"), upper case, at most four, and whether the text ends
//   with "?".
// A pattern is filed under the short and long forms of its first and last
// node in every combination of its optional parts. What this relies on: a
// node's letters are its short form then the rest of its long form, and no
// letter follows them within the node; a pattern for which that does not hold
// is filed under every key. A pattern with a numeric suffix can fail at its
// "#" with a suffix error whatever follows, so it is filed under every last
// keyword.
//
// Context: any thread. The index is built from SCPICommandPatterns on first
// use (a thread-safe static initialisation) and only read afterwards.
// Depends on: scpi_command_table.h.
#pragma once

#include <cstdint>

namespace NV3318 {

// Pattern indexes in ascending order.
struct sScpiCandidates {
  const uint8_t* indexes;
  uint32_t count;
};

// The patterns that the header `text` can match (or fail at with a suffix
// error) under the path `prefix` (its visible characters; length 0 for none).
sScpiCandidates scpi_header_candidates(const uint8_t* prefix, uint32_t prefixLength,
                                       const uint8_t* text, uint32_t textLength);

}  // namespace NV3318
