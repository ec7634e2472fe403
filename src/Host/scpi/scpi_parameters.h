// scpi_parameters.h - SCPI parameter parsing: cutting a unit's parameter
// section, numbers with unit suffixes, booleans, keywords with a fallback,
// quoted strings, text, channel lists and arbitrary blocks, and the getters
// that read the parsed records.
//
// Program data forms follow IEEE 488.2 §7.7 (decimal numeric data with
// suffix, character data, string data, definite and indefinite length
// arbitrary blocks) and the SCPI channel list "(@...)": paths of numbers
// joined by "!", ranges of two paths joined by ":", entries separated by ",".
//
// Context: the parser thread (called by scpi_message.cpp and the argument
// collection). Depends on: scpi_types.h, scpi_command_table.h, scpi_message.h
// (keyword matching).
// Limits: every read is bounded by the given length; bytes are unsigned.
// Exponent arithmetic is 64-bit; results outside -43..43 are refused (20) or
// flushed to zero as documented per function.
#pragma once

#include <cstdint>

#include "Host/scpi_message.h"
#include "Host/scpi_types.h"

namespace NV3318 {

// Parses a parameter section against the descriptors of a command, one
// parameter per descriptor until the first of type 0.
uint8_t scpi_parse_parameters(int commandIndex, const uint8_t* section, uint32_t sectionLength,
                              sScpiParameter (&records)[kScpiParameterSlots]);

// Parses one cut parameter by its descriptor's type.
uint8_t scpi_parse_by_descriptor(const uint8_t* text, uint32_t length,
                                 const sScpiParameterDescriptor& descriptor,
                                 sScpiParameter& record);

// Parses character data: a keyword of the descriptor's list, else its fallback.
uint8_t scpi_parse_parameter(const uint8_t* text, uint32_t length,
                             const sScpiParameterDescriptor& descriptor, sScpiParameter& record);

// Reads a number with an optional unit suffix accepted by the numeric record.
uint8_t scpi_parse_numeric_with_unit(const uint8_t* text, uint32_t length,
                                     const sScpiNumericRecord& numeric, sScpiParameter& record);

// Lexes one decimal number (IEEE 488.2 §7.7.2 NRf with optional blanks
// around the exponent mark) and the blanks after it; `consumed` counts them.
// The non-decimal forms #H, #Q and #B are not read (40): the splitter already
// refuses a "#" that no digit follows outside quotes.
uint8_t scpi_parse_number(const uint8_t* text, uint32_t length, sScpiParameter& record,
                          uint32_t& consumed);

// Reads ON, OFF or a number rounded to 0 or 1.
uint8_t scpi_parse_boolean(const uint8_t* text, uint32_t length, uint16_t booleanFlags,
                           sScpiParameter& record);

// Checks a "(@...)" channel list against the channel-list record.
uint8_t scpi_parse_channel_list(const uint8_t* text, uint32_t length,
                                const sScpiChannelListRecord& channels, sScpiParameter& record);

// Reads entry `entryIndex` of a parsed channel list: the numbers of its first
// end, and of its second end when the entry is a range. `count` is the
// capacity of each array on entry and the numbers of one end on return.
// Returns kScpiChannelEnd past the last entry, kScpiChannelCapacity when an
// end holds more numbers than the capacity.
uint8_t scpi_extract_channels(const sScpiParameter& record, uint32_t entryIndex, uint32_t& count,
                              bool& isRange, sScpiParameter* firstEnd, sScpiParameter* secondEnd);

// Getters: each returns 0, or kScpiDataType when the record's kind does not fit.
uint8_t scpi_get_number_info(const sScpiParameter& record, bool& negative, bool& exponentNegative);
uint8_t scpi_get_unit_kind(const sScpiParameter& record, uint32_t& quantity);
uint8_t scpi_get_char(const sScpiParameter& record, uint8_t& keywordIndex);
uint8_t scpi_get_bool(const sScpiParameter& record, uint8_t& value);
// Signed 32-bit value of a number; kScpiNumericOverflow when the mantissa or
// a step of the scaling leaves 32 bits or the result leaves int32_t.
uint8_t scpi_get_integer_scaled(const sScpiParameter& record, int32_t& value);
uint8_t scpi_get_double(const sScpiParameter& record, double& value);
// Strings, text and channel lists.
uint8_t scpi_get_string(const sScpiParameter& record, const uint8_t*& text, uint32_t& length,
                        uint8_t& quote);
uint8_t scpi_get_block(const sScpiParameter& record, const uint8_t*& start, const uint8_t*& end);

// Signed exponent of a parsed number.
inline int32_t scpi_number_exponent(const sScpiParameter& record) {
  return (record.numberFlags & kExponentNegative) ? -int32_t{record.exponentMagnitude}
                                                  : int32_t{record.exponentMagnitude};
}

}  // namespace NV3318
