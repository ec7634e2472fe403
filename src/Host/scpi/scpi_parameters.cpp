// scpi_parameters.cpp - cutting and parsing SCPI parameters, and the getters
// of the parsed records.
//
// Context: the parser thread. Depends on: scpi_command_table (descriptors,
// unit suffixes), scpi_message (keyword matching).
// Limits: see scpi_parameters.h.
#include "Host/scpi_parameters.h"

#include <cstring>

#include "Host/scpi_command_table.h"
#include "Host/scpi_lexical.h"

namespace NV3318 {
namespace {

// A parsed exponent must lie in -43..43.
constexpr int64_t kExponentLimit = 44;

// The lengths must agree before a character is compared, so text needs no terminating zero and "O"
// does not pass for "ON".
bool EqualsIgnoringCase(const uint8_t* text, uint32_t length, const char* word) {
  const uint32_t n = static_cast<uint32_t>(std::strlen(word));
  if (n != length) return false;
  for (uint32_t i = 0; i < n; ++i) {
    if (scpi_upper(text[i]) != scpi_upper(static_cast<uint8_t>(word[i]))) return false;
  }
  return true;
}

// Splits a signed exponent into a magnitude and the kExponentNegative flag. The flag is cleared
// first because scpi_parse_numeric_with_unit calls this again on a record that already has an
// exponent. Callers bring the exponent into -43..43 beforehand, so the magnitude fits its byte.
void SetExponent(sScpiParameter& record, int64_t exponent) {
  record.numberFlags = static_cast<uint8_t>(record.numberFlags & ~kExponentNegative);
  if (exponent < 0) {
    record.numberFlags |= kExponentNegative;
    exponent = -exponent;
  }
  record.exponentMagnitude = static_cast<uint8_t>(exponent);
}

// True when the number is a whole number whose value fits int32_t and lies
// in [minimum, maximum].
bool IntegerInRange(const sScpiParameter& number, int32_t minimum, int32_t maximum) {
  int32_t value = 0;
  // The parser strips trailing zeros from a nonzero mantissa, so 2.0 arrives as 2 with exponent 0
  // and passes, while 2.5 arrives as 25 with exponent -1 and fails. The test must come first,
  // because scpi_get_integer_scaled would cut 2.5 down to 2.
  if (scpi_number_exponent(number) < 0) return false;
  if (scpi_get_integer_scaled(number, value) != kScpiOk) return false;
  return value >= minimum && value <= maximum;
}

}  // namespace

// Reads a sign, digits, fraction and exponent into a decimal mantissa and a power of ten, so no
// binary rounding happens here. The record and consumed are written on success alone. consumed
// includes the blanks after the number, so a caller finds either the end of the text or the first
// character of a suffix there.
uint8_t scpi_parse_number(const uint8_t* text, uint32_t length, sScpiParameter& record,
                          uint32_t& consumed) {
  uint32_t i = 0;
  while (i < length && scpi_is_blank(text[i])) ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  uint64_t mantissa = 0;
  int64_t exponent = 0;  // dropped integer digits minus kept fraction digits
  uint32_t digits = 0;
  auto takeDigit = [&](uint8_t c, bool fraction) {
    const uint64_t d = c - '0';
    ++digits;
    // True exactly when mantissa * 10 + d still fits 64 bits. A fraction digit that does not fit
    // is dropped without a trace, since it lies below the kept precision.
    if (mantissa <= (UINT64_MAX - d) / 10) {
      mantissa = mantissa * 10 + d;
      if (fraction) --exponent;
    } else if (!fraction) {
      ++exponent;  // the digit is dropped; its place still counts
    }
  };
  while (i < length && scpi_is_digit(text[i])) takeDigit(text[i++], false);
  if (i < length && text[i] == '.') {
    ++i;
    while (i < length && scpi_is_digit(text[i])) takeDigit(text[i++], true);
  }
  // Digits on one side of the point are enough: ".5" and "5." pass, while "." and "+" fail here.
  if (digits == 0) return kScpiDataType;

  // Exponent: blanks may stand before and after the "E".
  uint32_t j = i;
  while (j < length && scpi_is_blank(text[j])) ++j;
  // An "E" after the number is taken as an exponent and must be followed by digits, so a unit
  // suffix beginning with "E" cannot be reached from here; it ends in kScpiDataType.
  if (j < length && (text[j] == 'E' || text[j] == 'e')) {
    ++j;
    while (j < length && scpi_is_blank(text[j])) ++j;
    bool exponentNegative = false;
    if (j < length && (text[j] == '+' || text[j] == '-')) {
      exponentNegative = text[j] == '-';
      ++j;
    }
    if (j >= length || !scpi_is_digit(text[j])) return kScpiDataType;
    int64_t given = 0;
    bool overflow = false;
    while (j < length && scpi_is_digit(text[j])) {
      // After an overflow the remaining digits are still walked but no longer added, which keeps
      // given far inside 64 bits however long the exponent is.
      if (!overflow) {
        given = given * 10 + (text[j] - '0');
        if (given > int64_t{INT32_MAX} + 1) overflow = true;
      }
      ++j;
    }
    // The loop lets 2147483648 through for the sake of a negative exponent; a positive one may
    // reach INT32_MAX at most.
    if (overflow || (!exponentNegative && given > INT32_MAX)) return kScpiNumericOverflow;
    exponent += exponentNegative ? -given : given;
    i = j;
  }
  // Moves trailing zeros into the exponent: 1500 becomes 15 with exponent 2. IntegerInRange and
  // the fraction test of channel lists rely on this form. Zero must be kept out, as 0 % 10 is 0
  // and the loop would not end.
  if (mantissa != 0) {
    while (mantissa % 10 == 0) {
      mantissa /= 10;
      ++exponent;
    }
  }
  // The limits apply to the stripped form: 10E43 becomes 1 with exponent 44 and overflows, while
  // 1E-44 is too small and becomes zero.
  if (exponent >= kExponentLimit) return kScpiNumericOverflow;
  if (exponent <= -kExponentLimit) {
    mantissa = 0;
    exponent = 0;
  }
  while (i < length && scpi_is_blank(text[i])) ++i;

  record = sScpiParameter{};
  record.kind = kRecordNumber;
  record.mantissa = mantissa;
  // The sign is kept even when the mantissa is zero, so "-0" carries kNumberNegative; code that
  // asks for a truly negative value must test the mantissa too.
  record.numberFlags = negative ? kNumberNegative : 0;
  SetExponent(record, exponent);
  consumed = i;
  return kScpiOk;
}

// Parses the number, then treats whatever follows it as a unit suffix. The suffix changes the
// exponent and the quantity but not the mantissa: 5 with a suffix of power 3 is stored as mantissa
// 5, exponent 3. Without a suffix the descriptor's default quantity and power apply.
uint8_t scpi_parse_numeric_with_unit(const uint8_t* text, uint32_t length,
                                     const sScpiNumericRecord& numeric, sScpiParameter& record) {
  uint32_t consumed = 0;
  sScpiParameter number;
  const uint8_t status = scpi_parse_number(text, length, number, consumed);
  if (status != kScpiOk) return status;

  uint32_t quantity = numeric.defaultQuantity;
  int64_t power = numeric.defaultPower;
  if (consumed < length) {
    // The rest must spell one suffix in full; blanks inside are ignored.
    const uint8_t* rest = text + consumed;
    const uint32_t restLength = length - consumed;
    const sScpiUnitSuffix* found = nullptr;
    // The search ends at the first row with the given spelling, before its quantity is looked at,
    // so the row order of SCPIUnitSuffixes decides between equal spellings.
    for (const sScpiUnitSuffix* row = SCPIUnitSuffixes; row->suffix[0] != '\0'; ++row) {
      const char* s = row->suffix;
      uint32_t k = 0;
      bool same = true;
      for (uint32_t r = 0; r < restLength && same; ++r) {
        if (scpi_is_blank(rest[r])) continue;
        // The test for the end of the suffix comes first and stops the comparison before s is read
        // past its zero byte.
        if (s[k] == '\0' || scpi_upper(rest[r]) != scpi_upper(static_cast<uint8_t>(s[k])))
          same = false;
        ++k;
      }
      // The row's suffix must be used up as well, otherwise the beginning of a longer suffix would
      // match it.
      if (same && s[k] == '\0') {
        found = row;
        break;
      }
    }
    if (found == nullptr) return kScpiWrongUnit;
    // The default quantity is accepted without being listed; a null furtherQuantities means that
    // no other one is.
    bool accepted = found->quantity == numeric.defaultQuantity;
    for (const uint32_t* q = numeric.furtherQuantities; q != nullptr && *q != kQuantityListEnd;
         ++q) {
      if (*q == found->quantity) accepted = true;
    }
    if (!accepted) return kScpiWrongUnit;
    quantity = found->quantity;
    power = found->power;
  }
  // The power can push an exponent that was in range out of it, so both limits are applied again:
  // 44 and above is an overflow, below -43 the value becomes zero.
  int64_t exponent = scpi_number_exponent(number) + power;
  if (exponent >= kExponentLimit) return kScpiNumericOverflow;
  if (exponent < -(kExponentLimit - 1)) {
    number.mantissa = 0;
    exponent = 0;
  }
  SetExponent(number, exponent);
  number.quantity = quantity;
  record = number;
  return kScpiOk;
}

// Accepts ON, OFF or a number, and empty text if the descriptor has a default. The sign of a
// number plays no part, so -1 reads as on. A number that is out of range gives kScpiDataType here,
// not kScpiNumericOverflow.
uint8_t scpi_parse_boolean(const uint8_t* text, uint32_t length, uint16_t booleanFlags,
                           sScpiParameter& record) {
  uint8_t value = 0;
  if (length == 0) {
    if (!(booleanFlags & kBooleanHasDefault)) return kScpiDataType;
    value = (booleanFlags & kBooleanDefaultOn) ? 1 : 0;
  } else if (EqualsIgnoringCase(text, length, "ON")) {
    value = 1;
  } else if (EqualsIgnoringCase(text, length, "OFF")) {
    value = 0;
  } else {
    // Anything that does not read as a plain number, suffix included, is no
    // boolean.
    sScpiParameter number;
    uint32_t consumed = 0;
    if (scpi_parse_number(text, length, number, consumed) != kScpiOk || consumed != length) {
      return kScpiDataType;
    }
    // Rounded half away from zero, the value is non-zero from 0.5 on.
    const int32_t exponent = scpi_number_exponent(number);
    if (number.mantissa == 0) {
      value = 0;
    } else if (exponent >= 0) {
      // A nonzero mantissa with no negative exponent is at least 1.
      value = 1;
    } else if (-exponent - 1 >= 19) {
      value = 0;  // 5 * 10^19 and more exceed any 64-bit mantissa
    } else {
      // half is 0.5 in units of the mantissa's last digit, 5 * 10^(-exponent - 1). For 0.5 the
      // mantissa 5 meets half = 5 and gives 1; for 0.49 the mantissa 49 is below half = 50 and
      // gives 0. The largest half, 5 * 10^18, fits 64 bits.
      uint64_t half = 5;
      for (int32_t k = 0; k < -exponent - 1; ++k) half *= 10;
      value = number.mantissa >= half ? 1 : 0;
    }
  }
  record = sScpiParameter{};
  record.kind = kRecordBoolean;
  record.boolean = value;
  return kScpiOk;
}

// Handles keyword parameters: empty text takes the default word if there is one, other text is
// tried against the words of the list in order, and what matches none goes to the fallback
// descriptor. Empty text without a default reaches the fallback too, which may have a default of
// its own.
uint8_t scpi_parse_parameter(const uint8_t* text, uint32_t length,
                             const sScpiParameterDescriptor& descriptor, sScpiParameter& record) {
  const sScpiKeywordRecord* keywords = descriptor.keyword;
  if (keywords == nullptr) return kScpiDataType;
  // A defaultIndex of 255 means that the list has no default word.
  if (length == 0 && keywords->defaultIndex != 255) {
    record = sScpiParameter{};
    record.kind = kRecordKeyword;
    record.keywordIndex = keywords->defaultIndex;
    record.keywordList = keywords->list;
    return kScpiOk;
  }
  if (length > 0) {
    // The list is one text with its words separated by "|". The first match wins and its position,
    // counted from 0, becomes keywordIndex, so reordering the words changes what scpi_get_char
    // returns.
    const char* word = keywords->list;
    for (uint8_t index = 0;; ++index) {
      const char* bar = std::strchr(word, '|');
      const uint32_t wordLength = bar != nullptr ? static_cast<uint32_t>(bar - word)
                                                 : static_cast<uint32_t>(std::strlen(word));
      // The count starts at 0 for each word, because the matcher refuses a "#" in the pattern once
      // a suffix has been counted.
      uint32_t suffixValue = 0;
      uint32_t suffixCount = 0;
      // kMatchKeyword keeps the current compound path out of the comparison; short and long forms
      // follow the same rules as in headers.
      if (scpi_match_pattern(word, wordLength, text, length, kMatchKeyword, suffixValue,
                             suffixCount) == kScpiOk) {
        record = sScpiParameter{};
        record.kind = kRecordKeyword;
        record.keywordIndex = index;
        record.keywordList = keywords->list;
        return kScpiOk;
      }
      if (bar == nullptr) break;
      word = bar + 1;
    }
  }
  if (keywords->fallback == nullptr) return kScpiDataType;
  return scpi_parse_by_descriptor(text, length, *keywords->fallback, record);
}

// Checks a list "(@...)" whose entries are separated by ",", with "!" between the numbers of a
// path and ":" between the two ends of a range. A syntax error returns at once. A value or
// dimension error is held in pending while the scan goes on, so a later syntax error takes
// precedence and a later pending error replaces an earlier one.
uint8_t scpi_parse_channel_list(const uint8_t* text, uint32_t length,
                                const sScpiChannelListRecord& channels, sScpiParameter& record) {
  // The minimum of 4 demands at least one character between "(@" and ")", so "(@)" is refused
  // here.
  if (length < 4 || text[0] != '(' || text[1] != '@' || text[length - 1] != ')') {
    return kScpiDataType;
  }
  const uint8_t* body = text + 2;
  const uint32_t bodyLength = length - 3;
  uint8_t pending = kScpiOk;  // the last value or dimension error seen

  uint32_t i = 0;
  while (true) {
    // One entry: a path, or two paths joined by ":".
    uint32_t counts[2] = {0, 0};
    // Selects the side of ":" being counted. "1!2:1!4" ends with counts {2, 2}, and "3!1" with {2,
    // 0} and end still 0.
    int end = 0;
    bool entryDone = false;
    bool listDone = false;
    while (!entryDone) {
      sScpiParameter number;
      uint32_t consumed = 0;
      if (scpi_parse_number(body + i, bodyLength - i, number, consumed) != kScpiOk) {
        return kScpiDataType;
      }
      i += consumed;
      const int32_t exponent = scpi_number_exponent(number);
      // "-0" carries the sign flag but is not a negative channel number.
      const bool negative = (number.numberFlags & kNumberNegative) && number.mantissa != 0;
      if (exponent < 0 && !(channels.flags & kChannelFractions)) pending = kScpiInvalidListValue;
      if (negative && !(channels.flags & kChannelNegatives)) pending = kScpiInvalidListValue;
      // IntegerInRange refuses fractions as well, so a list with kChannelRangeCheck rejects 2.5
      // even when kChannelFractions is set.
      if ((channels.flags & kChannelRangeCheck) &&
          !IntegerInRange(number, channels.minimumValue, channels.maximumValue)) {
        pending = kScpiInvalidListValue;
      }
      ++counts[end];
      if (i == bodyLength) {
        entryDone = listDone = true;
        break;
      }
      switch (body[i]) {
        case '!':
          ++i;
          break;
        case ':':
          // An entry has at most two ends, so "1:2:3" is a syntax error.
          if (end == 1) return kScpiDataType;
          end = 1;
          ++i;
          break;
        case ',':
          ++i;
          if (i == bodyLength) return kScpiDataType;
          entryDone = true;
          break;
        default:
          return kScpiDataType;
      }
      if (i == bodyLength) return kScpiDataType;  // a separator before ")"
    }
    // The second end is checked for a range alone; for a single path its count of 0 would fall
    // foul of any positive minimum.
    for (int e = 0; e <= end; ++e) {
      if (counts[e] < channels.minimumCount || counts[e] > channels.maximumCount) {
        pending = kScpiChannelDimensions;
      }
    }
    if (end == 1 && counts[0] != counts[1]) pending = kScpiChannelDimensions;
    if (listDone) break;
  }
  // The record is filled even when pending holds an error, so callers must go by the status. It
  // stores the text between "(@" and ")" rather than numbers; scpi_extract_channels parses that
  // text again.
  record = sScpiParameter{};
  record.kind = kRecordChannelList;
  record.text = body;
  record.length = bodyLength;
  return pending;
}

// Returns one entry of a parsed list, counted from 0. count comes in as the room in each of the
// two arrays and goes out as the numbers per end. A caller can raise entryIndex until
// kScpiChannelEnd. On other failures count is unchanged, but the arrays may already be partly
// written.
uint8_t scpi_extract_channels(const sScpiParameter& record, uint32_t entryIndex, uint32_t& count,
                              bool& isRange, sScpiParameter* firstEnd, sScpiParameter* secondEnd) {
  if (record.kind != kRecordChannelList) return kScpiDataType;
  const uint8_t* s = record.text;
  const uint32_t n = record.length;
  uint32_t i = 0;
  // Stops just behind the comma before the wanted entry: in "1,2,3" entry 2 begins at offset 4,
  // and entry 3 runs off the end. Counting bare commas is enough because the accepted list syntax
  // has them between entries alone.
  for (uint32_t skipped = 0; skipped < entryIndex; ++i) {
    if (i >= n) return kScpiChannelEnd;
    if (s[i] == ',') ++skipped;
  }
  if (i >= n) return kScpiChannelEnd;

  const uint32_t capacity = count;
  uint32_t counts[2] = {0, 0};
  int end = 0;
  while (true) {
    sScpiParameter number;
    uint32_t consumed = 0;
    const uint8_t status = scpi_parse_number(s + i, n - i, number, consumed);
    if (status != kScpiOk) return status;
    i += consumed;
    // Tested before the store, so neither array is written beyond the caller's capacity.
    if (counts[end] >= capacity) return kScpiChannelCapacity;
    (end == 0 ? firstEnd : secondEnd)[counts[end]++] = number;
    if (i >= n || s[i] == ',') break;
    if (s[i] == ':') {
      if (end == 1) return kScpiDataType;
      end = 1;
    } else if (s[i] != '!') {
      return kScpiDataType;
    }
    ++i;
  }
  isRange = end == 1;
  if (isRange && counts[0] != counts[1]) return kScpiChannelDimensions;
  count = counts[0];
  return kScpiOk;
}

// Chooses the parser by descriptor type. It calls scpi_parse_parameter for keywords, which may
// come back here with the fallback descriptor, so a chain of fallbacks must not lead back to
// itself.
uint8_t scpi_parse_by_descriptor(const uint8_t* text, uint32_t length,
                                 const sScpiParameterDescriptor& descriptor,
                                 sScpiParameter& record) {
  switch (descriptor.type) {
    case kParameterNumber:
      if (descriptor.number == nullptr) return kScpiDataType;
      return scpi_parse_numeric_with_unit(text, length, *descriptor.number, record);
    case kParameterBoolean:
      return scpi_parse_boolean(text, length, descriptor.booleanFlags, record);
    case kParameterKeyword:
      return scpi_parse_parameter(text, length, descriptor, record);
    case kParameterString: {
      if (length == 0 || (text[0] != '\'' && text[0] != '"')) return kScpiDataType;
      const uint8_t quote = text[0];
      for (uint32_t i = 1; i < length; ++i) {
        if (text[i] != quote) continue;
        if (i + 1 < length && text[i + 1] == quote) {
          ++i;  // a doubled quote stands for one
          continue;
        }
        // The closing quote must be the last character; scpi_parse_parameters has already cut off
        // trailing blanks.
        if (i + 1 != length) return kScpiDataType;
        record = sScpiParameter{};
        record.kind = kRecordString;
        // The record covers the raw text between the outer quotes. Doubled quotes stay doubled, so
        // 'it''s' gives the five characters it''s, and the reader has to fold them with the help
        // of quote.
        record.text = text + 1;
        record.length = i - 1;
        record.quote = quote;
        return kScpiOk;
      }
      return kScpiUnterminatedString;
    }
    case kParameterText:
      // Takes the text as it stands, empty text included, and so cannot fail.
      record = sScpiParameter{};
      record.kind = kRecordText;
      record.text = text;
      record.length = length;
      return kScpiOk;
    case kParameterChannelList:
      if (descriptor.channels == nullptr) return kScpiDataType;
      return scpi_parse_channel_list(text, length, *descriptor.channels, record);
    case kParameterBlock: {
      // Two bytes must be present before text[1] is read, and scpi_read_definite_block subtracts 2
      // from the length without a check of its own.
      if (length < 2 || text[0] != '#') return kScpiDataType;
      uint32_t dataStart = 2;
      uint32_t dataLength = length - 2;  // "#0": to the end of the message
      if (text[1] >= '1' && text[1] <= '9') {
        if (!scpi_read_definite_block(text, length, dataStart, dataLength))
          return kScpiInvalidListValue;
        // Only white space may follow the declared bytes: "#13abcxyz" is not
        // a block of three bytes.
        for (uint32_t i = dataStart + dataLength; i < length; ++i) {
          if (!scpi_is_blank(text[i])) return kScpiDataType;
        }
      } else if (text[1] == '0') {
        // The NL that ends an indefinite block is the program message
        // terminator, not data (IEEE 488.2 §7.7.6.2).
        if (dataLength > 0 && text[length - 1] == '\n') --dataLength;
      } else {
        return kScpiDataType;
      }
      record = sScpiParameter{};
      record.kind = kRecordBlock;
      record.text = text + dataStart;
      record.length = dataLength;
      return kScpiOk;
    }
    default:
      return kScpiDataType;
  }
}

// Cuts the section at its top-level commas and parses one piece per descriptor. Descriptors beyond
// the last piece see empty text, which yields a default, an absent optional record or an error.
// Surplus parameters are not noticed here; ResolveAmong compares the count beforehand.
uint8_t scpi_parse_parameters(int commandIndex, const uint8_t* section, uint32_t sectionLength,
                              sScpiParameter (&records)[kScpiParameterSlots]) {
  for (auto& record : records) record = sScpiParameter{};
  if (commandIndex < 0 || commandIndex >= kScpiCommandCount) return kScpiSyntax;
  const sScpiParameterDescriptor* descriptors = SCPIParameterDescriptors[commandIndex];

  uint32_t pos = 0;
  for (int d = 0; d < kScpiDescriptorsPerCommand && descriptors[d].type != kParameterEnd; ++d) {
    while (pos < sectionLength && scpi_is_blank(section[pos])) ++pos;
    const uint32_t start = pos;
    uint32_t end = pos;
    uint32_t next = pos;  // where the following parameter begins
    int64_t depth = 0;
    while (end < sectionLength) {
      const uint8_t c = section[end];
      if (c == '"' || c == '\'') {
        // A comma or parenthesis inside a string must not count. A doubled quote looks like two
        // strings side by side, which brings the scan to the same end.
        uint32_t close = end + 1;
        while (close < sectionLength && section[close] != c) ++close;
        if (close >= sectionLength) return kScpiUnterminatedString;
        end = close + 1;
        continue;
      }
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (depth == 0) return kScpiInvalidExpression;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      } else if (c == '#' && end + 1 < sectionLength) {
        if (section[end + 1] == '0') {
          end = sectionLength;  // an indefinite block takes the rest
          break;
        }
        if (section[end + 1] >= '1' && section[end + 1] <= '9') {
          uint32_t dataStart = 0;
          uint32_t dataLength = 0;
          if (!scpi_read_definite_block(section + end, sectionLength - end, dataStart,
                                        dataLength)) {
            return kScpiInvalidListValue;
          }
          // Jumps over the block's data, whose bytes may look like commas, quotes or parentheses.
          end += dataStart + dataLength;
          continue;
        }
      }
      ++end;
    }
    if (depth != 0) return kScpiInvalidExpression;
    next = end < sectionLength ? end + 1 : end;  // past the ","
    uint32_t stop = end;
    // Trailing blanks are kept for a block because they may be data: in "#13ab " the space is the
    // third declared byte, and without it the block would be too short.
    if (!(stop > start && section[start] == '#')) {
      while (stop > start && scpi_is_blank(section[stop - 1])) --stop;
    }
    pos = next;

    const uint32_t length = stop - start;
    const uint8_t status =
        scpi_parse_by_descriptor(section + start, length, descriptors[d], records[d]);
    if (status != kScpiOk) {
      // A failed parser may have filled the record, as a channel list does with a pending error,
      // so it is cleared before an omitted optional parameter is passed over as absent. An
      // optional parameter that has text still fails the command.
      records[d] = sScpiParameter{};
      if (length == 0 && (descriptors[d].flags & kDescriptorOptional)) continue;
      for (auto& record : records) record = sScpiParameter{};
      return status;
    }
  }
  return kScpiOk;
}

uint8_t scpi_get_number_info(const sScpiParameter& record, bool& negative, bool& exponentNegative) {
  if (record.kind != kRecordNumber) return kScpiDataType;
  negative = record.numberFlags & kNumberNegative;
  exponentNegative = record.numberFlags & kExponentNegative;
  return kScpiOk;
}

// The quantity is the one set by scpi_parse_numeric_with_unit. Numbers from scpi_extract_channels
// have not been through it and carry no unit.
uint8_t scpi_get_unit_kind(const sScpiParameter& record, uint32_t& quantity) {
  if (record.kind != kRecordNumber) return kScpiDataType;
  quantity = record.quantity;
  return kScpiOk;
}

uint8_t scpi_get_char(const sScpiParameter& record, uint8_t& keywordIndex) {
  if (record.kind != kRecordKeyword) return kScpiDataType;
  keywordIndex = record.keywordIndex;
  return kScpiOk;
}

uint8_t scpi_get_bool(const sScpiParameter& record, uint8_t& value) {
  if (record.kind != kRecordBoolean) return kScpiDataType;
  value = record.boolean;
  return kScpiOk;
}

// Applies the exponent and cuts the fraction off towards zero, so 2.5 gives 2 and -2.5 gives -2.
uint8_t scpi_get_integer_scaled(const sScpiParameter& record, int32_t& value) {
  if (record.kind != kRecordNumber) return kScpiDataType;
  uint64_t magnitude = record.mantissa;
  // Keeping the magnitude within 32 bits before each step means that the multiplication by ten
  // cannot overflow 64 bits.
  if (magnitude > UINT32_MAX) return kScpiNumericOverflow;
  for (int32_t e = scpi_number_exponent(record); e != 0;) {
    if (e > 0) {
      magnitude *= 10;
      if (magnitude > UINT32_MAX) return kScpiNumericOverflow;
      --e;
    } else {
      magnitude /= 10;
      ++e;
    }
  }
  // The range is symmetric, -INT32_MAX to INT32_MAX, so the negation below cannot overflow.
  if (magnitude > static_cast<uint64_t>(INT32_MAX)) return kScpiNumericOverflow;
  const auto signedValue = static_cast<int32_t>(magnitude);
  value = (record.numberFlags & kNumberNegative) ? -signedValue : signedValue;
  return kScpiOk;
}

// Scales one power of ten at a time, so rounding can build up over as many as 43 steps. The
// largest parsed value, about 1.8 * 10^62, is far inside the range of a double.
uint8_t scpi_get_double(const sScpiParameter& record, double& value) {
  if (record.kind != kRecordNumber) return kScpiDataType;
  double v = static_cast<double>(record.mantissa);
  for (int32_t e = scpi_number_exponent(record); e != 0;) {
    if (e > 0) {
      v *= 10.0;
      --e;
    } else {
      v /= 10.0;
      ++e;
    }
  }
  value = (record.numberFlags & kNumberNegative) ? -v : v;
  return kScpiOk;
}

// Serves strings, plain text and channel lists. The text points into the program message, has no
// terminating zero and is valid as long as the message is. The parsers here set quote for
// kRecordString alone.
uint8_t scpi_get_string(const sScpiParameter& record, const uint8_t*& text, uint32_t& length,
                        uint8_t& quote) {
  if (record.kind != kRecordString && record.kind != kRecordText &&
      record.kind != kRecordChannelList) {
    return kScpiDataType;
  }
  text = record.text;
  length = record.length;
  quote = record.quote;
  return kScpiOk;
}

// end points one past the last data byte, so an empty block has start equal to end. The data may
// contain zero bytes and must be measured by the two pointers.
uint8_t scpi_get_block(const sScpiParameter& record, const uint8_t*& start, const uint8_t*& end) {
  if (record.kind != kRecordBlock) return kScpiDataType;
  start = record.text;
  end = record.text + record.length;
  return kScpiOk;
}

}  // namespace NV3318
