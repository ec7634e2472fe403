// scpi_command_table.h - the constant tables of the NV3318 SCPI command set.
//
// Three tables are indexed by the command index (0 to 245): the header
// patterns (SCPICommandPatterns), the parameter descriptors
// (SCPIParameterDescriptors) and, in the dispatcher, the command attributes.
// All three are made at compile time from one row per command in
// scpi_commands.inc, which also names every index (eScpiCommand). The
// unit-suffix table (SCPIUnitSuffixes) gives the quantity and power of ten
// of every unit suffix a number may carry.
//
// Context: constant data, read from any thread.
// Depends on: scpi_types.h, scpi_commands.inc.
// Limits: scpi_commands.inc is the source of the command set and is edited
// by hand; tests/Host/scpi_command_rows.golden lists every field the tables
// give, and the test beside it fails on any difference.
#pragma once

#include <cstdint>

#include "Host/scpi_types.h"

namespace NV3318 {

constexpr int kScpiCommandCount = 246;
constexpr int kScpiDescriptorsPerCommand = 4;

// The command index of every pattern, named after its long form
// (kCmdMeasureArrayFluxQuery is "MEASure:ARRay[:FLUX]?").
enum eScpiCommand : uint8_t {
#define NV_SCPI_COMMAND(name, pattern, parameters, attributes) name,
#include "Host/scpi_commands.inc"
#undef NV_SCPI_COMMAND
  kCmdEnd  // one past the last command
};
static_assert(kCmdEnd == kScpiCommandCount, "one row of scpi_commands.inc per command");

// Header patterns in command-index order, ended by one empty text.
// Pattern syntax: uppercase letters are the short form, the lowercase letters
// after them complete the long form; ":" separates nodes; "[...]" is optional;
// "#" is a numeric-suffix placeholder; "?" ends a query; "*" starts an
// IEEE 488.2 common command; every other character is literal.
extern const char* const SCPICommandPatterns[kScpiCommandCount + 1];

// Up to four parameter descriptors per command, unused ones of type 0.
extern const sScpiParameterDescriptor SCPIParameterDescriptors[kScpiCommandCount]
                                                              [kScpiDescriptorsPerCommand];

// Unit suffixes in search order, ended by a row with an empty text.
constexpr int kScpiUnitSuffixCount = 24;
extern const sScpiUnitSuffix SCPIUnitSuffixes[kScpiUnitSuffixCount + 1];

}  // namespace NV3318
