// scpi_arguments.h - turns the engine's parsed parameter records of
// one message unit into the typed argument slots of sParsedCommand.
//
// The parser thread calls scpi_collect_arguments once a unit has parsed: numbers
// become integers (non-negative exponent) or reals with their quantity,
// booleans bytes, keywords the keyword's text from the command's list,
// strings their text with doubled quotes made single, channel lists the
// expanded list of paths, blocks their bytes.
//
// Context: the parser thread. Depends on: scpi_parameters (getters),
// sParsedCommand, CNV3318Channel.
// Limits: a channel-list argument expands to at most kScpiMaxChannelListPaths
// paths (status 255, "Out of memory", above); a path holds at most five
// numbers (status 17 for six).
#pragma once

#include <cstdint>
#include <vector>

#include "Host/sParsedCommand.h"
#include "Host/scpi_message.h"
#include "Host/scpi_types.h"
#include "peripherals/CNV3318Channel.h"

namespace NV3318 {

// Converts the four records into the unit's slots (the unit's command
// index selects the keyword lists). The first getter error becomes the
// unit's status and ends the collection; returns the unit's status.
uint8_t scpi_collect_arguments(const sScpiParameter (&records)[kScpiParameterSlots],
                               sParsedCommand& unit);

// Expands a parsed channel list into its paths, ranges dimension by
// dimension (the first dimension varying slowest). Returns 0, or 16 for a
// first number other than 1 or another number outside 1..255, 17 for a
// path of more than five numbers, 210 for more than six, 255 when the list
// names more than kScpiMaxChannelListPaths paths.
uint8_t scpi_collect_argument_list(const sScpiParameter& record,
                                   std::vector<CNV3318Channel>& channels);

}  // namespace NV3318
