// scpi_command_table.h - the constant tables of the NV3318 SCPI command set.
//
// Three parallel tables are indexed by the command index (0 to 245): the
// header patterns (SCPICommandPatterns), the parameter descriptors
// (SCPIParameterDescriptors) and, in the dispatcher, the command attributes.
// The unit-suffix table (SCPIUnitSuffixes) gives the quantity and power of
// ten of every unit suffix a number may carry.
//
// Context: constant data, read from any thread.
// Depends on: scpi_types.h.
// Limits: the pattern table is generated from the command reference; edit
// the command set there, never by hand in scpi_command_patterns.inc.
#pragma once

#include <cstdint>

#include "Host/scpi_types.h"

namespace NV3318 {

constexpr int kScpiCommandCount = 246;
constexpr int kScpiDescriptorsPerCommand = 4;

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
