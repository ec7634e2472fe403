// scpi_types.h - records and codes shared by the SCPI message engine.
//
// The message engine (scpi_message.h, scpi_parameters.h) turns one program
// message into message units, a command index per unit and up to four parsed
// parameter records, driven by the constant tables of scpi_command_table.h.
// This header holds what those pieces share: the engine's status codes, the
// parameter descriptor records that the tables are made of, and the parsed
// parameter record that the parsers fill and the getters read.
//
// Context: plain records, no state; used from the parser thread only.
// Depends on: the standard library; ScpiOptions.h.
// Limits: a parsed record refers into the program message it came from; it is
// valid only while that message's bytes live and do not move.
#pragma once

#include <cstdint>

#include "Host/ScpiOptions.h"

namespace NV3318 {

// Status codes of the message engine, one byte. The parser thread turns a
// non-zero code into an SCPI error (IEEE 488.2 / SCPI error numbers).
enum eScpiStatus : uint8_t {
  kScpiOk = 0,
  kScpiSecondSuffix = 5,         // a second numeric suffix in one header
  kScpiEmptyUnit = 10,           // nothing left in the program message
  kScpiSuffixInvalid = 14,       // numeric suffix 0, or beyond 32 bits
  kScpiInvalidListValue = 16,    // malformed block header; bad channel value
  kScpiChannelDimensions = 17,   // channel path with a wrong number count
  kScpiNumericOverflow = 20,     // exponent, digits or integer conversion
  kScpiWrongUnit = 30,           // unit suffix unknown or not accepted
  kScpiDataType = 40,            // parameter syntax or type error
  kScpiParameterCount = 50,      // parameter count outside the descriptors
  kScpiUnterminatedString = 60,  // quoted string not closed
  kScpiInvalidExpression = 65,   // ")" without "(", or "(" not closed
  kScpiSyntax = 70,              // no pattern matches; misplaced #0 block
  kScpiChannelEnd = 200,         // channel-list entry past the last one
  kScpiChannelCapacity = 210,    // more numbers in a path than the capacity
  // Dispatcher code shared with the unit's status byte: a channel list whose
  // ranges expand to more paths than kScpiMaxChannelListPaths (-225).
  kScpiOutOfMemory = 255,
};

// Most channel paths one channel-list argument may expand to
// (NV_SCPI_MAX_CHANNEL_LIST_PATHS, Host/ScpiOptions.h).
constexpr uint32_t kScpiMaxChannelListPaths = NV_SCPI_MAX_CHANNEL_LIST_PATHS;

// Kinds of quantity that a unit suffix gives a number; 8 ends a list.
enum eScpiQuantity : uint32_t {
  kQuantityNone = 0,
  kQuantityDecibel = 1,
  kQuantityFrequency = 2,
  kQuantityProtonFrequency = 3,
  kQuantityPpm = 4,
  kQuantityTime = 5,
  kQuantityFluxDensity = 6,
  kQuantityVoltage = 7,
  kQuantityListEnd = 8,
};

// Types of parameter a descriptor asks for; 0 ends a command's list.
enum eScpiParameterType : uint32_t {
  kParameterEnd = 0,
  kParameterNumber = 1,       // number with an optional unit suffix
  kParameterBoolean = 2,      // ON, OFF or a number
  kParameterKeyword = 3,      // character data from a keyword list
  kParameterString = 4,       // quoted string
  kParameterText = 5,         // unquoted text, taken as written
  kParameterChannelList = 8,  // (@...) channel list
  kParameterBlock = 9,        // IEEE 488.2 arbitrary block
};

// Kind of a parsed parameter record (the same numbers as the types).
enum eScpiRecordKind : uint32_t {
  kRecordAbsent = 0,
  kRecordNumber = 1,
  kRecordBoolean = 2,
  kRecordKeyword = 3,
  kRecordString = 4,
  kRecordText = 5,
  kRecordChannelList = 8,
  kRecordBlock = 9,
};

// Flags of a parsed number.
constexpr uint8_t kNumberNegative = 0x01;
constexpr uint8_t kExponentNegative = 0x02;

// Flags of a descriptor.
constexpr uint8_t kDescriptorOptional = 0x01;

// Flags word of a boolean descriptor.
constexpr uint16_t kBooleanHasDefault = 0x0001;
constexpr uint16_t kBooleanDefaultOn = 0x0002;

// Flags of a channel-list record.
constexpr uint8_t kChannelFractions = 0x01;
constexpr uint8_t kChannelNegatives = 0x02;
constexpr uint8_t kChannelRangeCheck = 0x04;

// What a number parameter accepts: its default quantity (and so the quantity
// of a bare number), the further quantities a suffix may give (ended by
// kQuantityListEnd, or none), and the power of ten of a bare number.
struct sScpiNumericRecord {
  uint32_t defaultQuantity;
  const uint32_t* furtherQuantities;
  int8_t defaultPower;
};

// What a channel-list parameter accepts.
struct sScpiChannelListRecord {
  uint8_t flags;
  uint8_t minimumCount;  // numbers in one path
  uint8_t maximumCount;
  int32_t minimumValue;
  int32_t maximumValue;
};

struct sScpiKeywordRecord;

// One parameter descriptor of a command. The type says which type data is
// set: a numeric record (number), the flags word (boolean), a keyword record
// (keyword) or a channel-list record (channel list).
struct sScpiParameterDescriptor {
  uint8_t flags;
  uint32_t type;
  const sScpiNumericRecord* number;
  uint16_t booleanFlags;
  const sScpiKeywordRecord* keyword;
  const sScpiChannelListRecord* channels;
};

// Keyword list ("MINimum|MAXimum|DEFault", each keyword in pattern syntax),
// the default index (255: none) and the descriptor that parses a text that no
// keyword matches (or none).
struct sScpiKeywordRecord {
  const char* list;
  uint8_t defaultIndex;
  const sScpiParameterDescriptor* fallback;
};

// One row of the unit-suffix table.
struct sScpiUnitSuffix {
  const char* suffix;  // pattern spelling; the full form must be given
  uint32_t quantity;
  int8_t power;  // power of ten that the suffix applies
};

// One parsed parameter. Which fields are valid depends on the kind; texts
// refer into the program message.
struct sScpiParameter {
  uint32_t kind = kRecordAbsent;
  // number: value = mantissa * 10^(exponent), exponent in -43..43
  uint64_t mantissa = 0;
  uint8_t exponentMagnitude = 0;
  uint8_t numberFlags = 0;  // kNumberNegative, kExponentNegative
  uint32_t quantity = kQuantityNone;
  // boolean
  uint8_t boolean = 0;
  // keyword: index into the list
  uint8_t keywordIndex = 0;
  const char* keywordList = nullptr;
  // string (between the quotes, doubled quotes still doubled), text,
  // channel list (between "(@" and ")") and block data
  const uint8_t* text = nullptr;
  uint32_t length = 0;
  uint8_t quote = 0;
};

}  // namespace NV3318
