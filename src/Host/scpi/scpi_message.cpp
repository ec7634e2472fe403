// scpi_message.cpp - splitting program messages into units, matching headers
// against the command patterns, counting parameters.
//
// Context: the parser thread; the current path is thread-local state.
// Depends on: scpi_command_table (patterns, descriptors), scpi_header_index
// (the patterns worth trying for a header), scpi_parameters (parameter
// parsing).
// Limits: patterns are at most kMaxPatternLength characters (checked by the
// table tests); program messages of any length and content.
#include "Host/scpi_message.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "Host/scpi_command_table.h"
#include "Host/scpi_header_index.h"
#include "Host/scpi_lexical.h"
#include "Host/scpi_parameters.h"

namespace NV3318 {
namespace {

constexpr uint32_t kMaxPatternLength = 64;

// The current compound path: the pattern of the last resolved command that is
// not a common command, up to and including its last ":".
struct sCurrentPath {
  const char* pattern = nullptr;
  uint32_t rawLength = 0;
  uint32_t visibleLength = 0;
  char visible[kMaxPatternLength] = {};
};

thread_local sCurrentPath t_path;

// What the resolution needs of every constant pattern, worked out once: its
// length and the parameter counts that its descriptors allow (at most the
// number of leading descriptors, at least one more than the position of the
// last required one).
struct sPatternFacts {
  uint32_t length[kScpiCommandCount];
  uint8_t minimumParameters[kScpiCommandCount];
  uint8_t maximumParameters[kScpiCommandCount];
};

const sPatternFacts& PatternFacts() {
  static const sPatternFacts facts = [] {
    sPatternFacts f{};
    for (int i = 0; i < kScpiCommandCount; ++i) {
      f.length[i] = static_cast<uint32_t>(std::strlen(SCPICommandPatterns[i]));
      const sScpiParameterDescriptor* descriptors = SCPIParameterDescriptors[i];
      uint8_t maximum = 0;
      while (maximum < kScpiDescriptorsPerCommand && descriptors[maximum].type != kParameterEnd) {
        ++maximum;
      }
      uint8_t minimum = 0;
      for (uint8_t d = 0; d < maximum; ++d) {
        if (!(descriptors[d].flags & kDescriptorOptional)) minimum = d + 1;
      }
      f.minimumParameters[i] = minimum;
      f.maximumParameters[i] = maximum;
    }
    return f;
  }();
  return facts;
}

void SetPath(const char* pattern, uint32_t patternLength) {
  uint32_t raw = 0;
  for (uint32_t i = 0; i < patternLength; ++i) {
    if (pattern[i] == ':') raw = i + 1;
  }
  t_path.pattern = pattern;
  t_path.rawLength = raw;
  t_path.visibleLength = 0;
  for (uint32_t i = 0; i < raw && t_path.visibleLength < kMaxPatternLength; ++i) {
    if (pattern[i] != '[' && pattern[i] != ']') t_path.visible[t_path.visibleLength++] = pattern[i];
  }
}

// The text the matcher walks: an optional prefix (the path's visible
// characters) followed by the header itself.
struct sMatchText {
  const uint8_t* prefix;
  uint32_t prefixLength;
  const uint8_t* text;
  uint32_t length;  // prefix plus text
  uint8_t At(uint32_t t) const { return t < prefixLength ? prefix[t] : text[t - prefixLength]; }
};

// The same text in one piece.
struct sFlatText {
  const uint8_t* text;
  uint32_t length;
  uint8_t At(uint32_t t) const { return text[t]; }
};

// The characters that the splitter looks at: the ends of a unit (NUL and
// ";"), the quotes of a string and the "#" of a block.
bool IsSplitSpecial(uint8_t c) {
  return c == '\0' || c == ';' || c == '"' || c == '\'' || c == '#';
}

// Skips a definite block's "#n" header and data starting at `pos` (on "#");
// returns false when the header is malformed or the data run past `end`.
bool SkipDefiniteBlock(const uint8_t* s, uint32_t end, uint32_t& pos) {
  uint32_t dataStart = 0;
  uint32_t dataLength = 0;
  if (!scpi_read_definite_block(s + pos, end - pos, dataStart, dataLength)) return false;
  pos += dataStart + dataLength;
  return true;
}

}  // namespace

int scpi_count_patterns() {
  int count = 0;
  while (SCPICommandPatterns[count][0] != '\0') ++count;
  return count;
}

void scpi_reset_path() {
  t_path.pattern = nullptr;
  t_path.rawLength = 0;
  t_path.visibleLength = 0;
}

namespace {

// Walks the pattern and the text together (the rules are those of
// scpi_match_pattern).
template <typename Text>
uint8_t MatchText(const char* pattern, uint32_t patternLength, const Text& m, uint32_t& suffixValue,
                  uint32_t& suffixCount) {
  const auto* pat = reinterpret_cast<const uint8_t*>(pattern);

  uint32_t p = 0;
  uint32_t t = 0;
  bool longForm = false;  // the long form of the current node has begun
  uint32_t count = suffixCount;
  uint32_t value = 0;
  // State at the open "[", restored when the optional part is left out.
  bool optionalOpen = false;
  uint32_t restartT = 0;
  bool restartLongForm = false;
  uint32_t restartCount = 0;
  uint32_t restartValue = 0;

  // Leaves the open optional part out: the pattern resumes at its "]", the
  // text where the part began. Returns false outside an optional part.
  auto skipOptional = [&]() {
    if (!optionalOpen) return false;
    while (p < patternLength && pat[p] != ']') ++p;
    t = restartT;
    longForm = restartLongForm;
    count = restartCount;
    value = restartValue;
    return true;
  };

  // Leading upper-case letters and other literal characters that the text
  // gives as they stand: no node's long form begins among them and no ":"
  // among them ends one, so the state is as at the start.
  while (p < patternLength && t < m.length) {
    const uint8_t pc = pat[p];
    if (scpi_is_lower(pc) || pc == '[' || pc == ']' || pc == '#' || pc != scpi_upper(m.At(t))) {
      break;
    }
    ++p;
    ++t;
  }

  while (p < patternLength) {
    const uint8_t pc = pat[p];
    if (pc == '[') {
      optionalOpen = true;
      restartT = t;
      restartLongForm = longForm;
      restartCount = count;
      restartValue = value;
      ++p;
      continue;
    }
    if (pc == ']') {
      optionalOpen = false;
      ++p;
      continue;
    }
    if (pc == '#') {
      if (count > 0) return kScpiSecondSuffix;
      if (t < m.length && scpi_is_digit(m.At(t))) {
        uint64_t v = 0;
        while (t < m.length && scpi_is_digit(m.At(t))) {
          v = v * 10 + (m.At(t) - '0');
          if (v > UINT32_MAX) return kScpiSuffixInvalid;
          ++t;
        }
        if (v == 0) return kScpiSuffixInvalid;
        value = static_cast<uint32_t>(v);
      } else {
        value = 1;
      }
      count = 1;
      ++p;
      continue;
    }
    const bool textLeft = t < m.length;
    if (textLeft && scpi_upper(pc) == scpi_upper(m.At(t))) {
      if (scpi_is_lower(pc)) longForm = true;
      if (pc == ':') longForm = false;
      ++p;
      ++t;
      continue;
    }
    if (scpi_is_lower(pc) && !longForm) {
      // The short form was given: the rest of this node's long form is not.
      while (p < patternLength && scpi_is_lower(pat[p])) ++p;
      continue;
    }
    if (!skipOptional()) return kScpiSyntax;
  }
  if (t != m.length) return kScpiSyntax;
  suffixCount = count;
  if (count > 0) suffixValue = value;
  return kScpiOk;
}

}  // namespace

uint8_t scpi_match_pattern(const char* pattern, uint32_t patternLength, const uint8_t* text,
                           uint32_t textLength, int mode, uint32_t& suffixValue,
                           uint32_t& suffixCount) {
  if (mode == kMatchHeader && !(textLength > 0 && text[0] == '*') && t_path.visibleLength > 0) {
    const sMatchText m{reinterpret_cast<const uint8_t*>(t_path.visible), t_path.visibleLength, text,
                       t_path.visibleLength + textLength};
    return MatchText(pattern, patternLength, m, suffixValue, suffixCount);
  }
  return MatchText(pattern, patternLength, sFlatText{text, textLength}, suffixValue, suffixCount);
}

void scpi_find_parameters(const uint8_t* unit, uint32_t unitLength, uint32_t headerEnd,
                          uint32_t& count, uint32_t& sectionStart, uint32_t& sectionLength) {
  sectionStart = std::min(headerEnd, unitLength);
  sectionLength = unitLength - sectionStart;
  const uint8_t* s = unit + sectionStart;
  const uint32_t n = sectionLength;

  count = 0;
  if (std::all_of(s, s + n, scpi_is_blank)) return;
  count = 1;
  bool inQuotes = false;
  uint8_t quote = 0;
  int64_t depth = 0;
  uint32_t i = 0;
  while (i < n) {
    const uint8_t c = s[i];
    if (inQuotes) {
      if (c == quote) inQuotes = false;
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      inQuotes = true;
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      ++count;
    } else if (c == '#' && i + 1 < n) {
      if (s[i + 1] == '0') return;  // an indefinite block runs to the end
      if (s[i + 1] >= '1' && s[i + 1] <= '9') {
        uint32_t next = i;
        if (SkipDefiniteBlock(s, n, next)) {
          i = next;
          continue;
        }
      }
    }
    ++i;
  }
}

namespace {

// Resolves one unit against the given patterns (ascending command indexes):
// the first whose header matches and whose parameters parse wins; otherwise
// the smallest failure code of all of them, starting from "no match".
// `match(index, value, count)` matches the unit's header against a pattern.
template <typename Matcher>
uint8_t ResolveAmong(const uint8_t* candidates, uint32_t candidateCount, const Matcher& match,
                     const uint8_t* unit, uint32_t unitLength, uint32_t headerEnd,
                     int32_t& commandIndex, uint32_t& suffixCount,
                     uint32_t (&suffixValues)[kScpiMaxSuffixes],
                     sScpiParameter (&records)[kScpiParameterSlots]) {
  uint32_t count = 0;
  uint32_t sectionStart = 0;
  uint32_t sectionLength = 0;
  scpi_find_parameters(unit, unitLength, headerEnd, count, sectionStart, sectionLength);

  const sPatternFacts& facts = PatternFacts();
  uint8_t best = kScpiSyntax;
  commandIndex = -1;
  suffixCount = 0;
  for (uint32_t candidate = 0; candidate < candidateCount; ++candidate) {
    const int index = candidates[candidate];
    uint32_t value = 0;
    uint32_t suffixes = 0;
    const uint8_t matched = match(index, value, suffixes);
    if (matched != kScpiOk) {
      best = std::min(best, matched);
      continue;
    }
    if (commandIndex < 0) {
      commandIndex = index;
      suffixCount = suffixes;
      if (suffixes > 0) suffixValues[0] = value;
    }
    if (count < facts.minimumParameters[index] || count > facts.maximumParameters[index]) {
      best = std::min<uint8_t>(best, kScpiParameterCount);
      continue;
    }
    const uint8_t parsed =
        scpi_parse_parameters(index, unit + sectionStart, sectionLength, records);
    if (parsed != kScpiOk) {
      best = std::min(best, parsed);
      continue;
    }
    commandIndex = index;
    suffixCount = suffixes;
    if (suffixes > 0) suffixValues[0] = value;
    const bool common = unitLength > 0 && unit[0] == '*';
    if (!common) SetPath(SCPICommandPatterns[index], facts.length[index]);
    return kScpiOk;
  }
  for (auto& record : records) record = sScpiParameter{};
  return best;
}

// Drops a leading ":" (which empties the path, as a new message does) and
// finds the end of the header.
void StartUnit(const uint8_t*& unit, uint32_t& unitLength, bool newMessage, uint32_t& headerEnd) {
  if (newMessage) scpi_reset_path();
  if (unitLength > 0 && unit[0] == ':') {
    ++unit;
    --unitLength;
    scpi_reset_path();
  }
  headerEnd = 0;
  while (headerEnd < unitLength && unit[headerEnd] > 32) ++headerEnd;
}

// Every command index in ascending order.
struct sAllPatterns {
  uint8_t indexes[kScpiCommandCount];
  constexpr sAllPatterns() : indexes() {
    for (int i = 0; i < kScpiCommandCount; ++i) indexes[i] = static_cast<uint8_t>(i);
  }
};
constexpr sAllPatterns kAllPatterns;

// Headers up to this length are matched as one piece with the path in front.
constexpr uint32_t kFlatHeaderCapacity = 256;

// Resolves the unit among the patterns that the header index gives for the
// text the matcher walks.
template <typename Text>
uint8_t ResolveIndexed(const Text& text, const uint8_t* unit, uint32_t unitLength,
                       uint32_t headerEnd, int32_t& commandIndex, uint32_t& suffixCount,
                       uint32_t (&suffixValues)[kScpiMaxSuffixes],
                       sScpiParameter (&records)[kScpiParameterSlots]) {
  const sPatternFacts& facts = PatternFacts();
  auto match = [&](int index, uint32_t& value, uint32_t& suffixes) {
    return MatchText(SCPICommandPatterns[index], facts.length[index], text, value, suffixes);
  };
  sScpiCandidates candidates{};
  if constexpr (std::is_same_v<Text, sFlatText>) {
    candidates = scpi_header_candidates(nullptr, 0, text.text, text.length);
  } else {
    candidates = scpi_header_candidates(text.prefix, text.prefixLength, text.text,
                                        text.length - text.prefixLength);
  }
  return ResolveAmong(candidates.indexes, candidates.count, match, unit, unitLength, headerEnd,
                      commandIndex, suffixCount, suffixValues, records);
}

}  // namespace

uint8_t scpi_resolve_header(const uint8_t* unit, uint32_t unitLength, bool newMessage,
                            int32_t& commandIndex, uint32_t& suffixCount,
                            uint32_t (&suffixValues)[kScpiMaxSuffixes],
                            sScpiParameter (&records)[kScpiParameterSlots]) {
  uint32_t headerEnd = 0;
  StartUnit(unit, unitLength, newMessage, headerEnd);
  // The path goes in front of the header, except for a common command.
  const uint32_t prefixLength = headerEnd > 0 && unit[0] == '*' ? 0 : t_path.visibleLength;
  if (prefixLength == 0) {
    return ResolveIndexed(sFlatText{unit, headerEnd}, unit, unitLength, headerEnd, commandIndex,
                          suffixCount, suffixValues, records);
  }
  const auto* prefix = reinterpret_cast<const uint8_t*>(t_path.visible);
  if (headerEnd <= kFlatHeaderCapacity - prefixLength) {
    uint8_t joined[kFlatHeaderCapacity];
    std::memcpy(joined, prefix, prefixLength);
    std::memcpy(joined + prefixLength, unit, headerEnd);
    return ResolveIndexed(sFlatText{joined, prefixLength + headerEnd}, unit, unitLength, headerEnd,
                          commandIndex, suffixCount, suffixValues, records);
  }
  return ResolveIndexed(sMatchText{prefix, prefixLength, unit, prefixLength + headerEnd}, unit,
                        unitLength, headerEnd, commandIndex, suffixCount, suffixValues, records);
}

uint8_t scpi_resolve_header_linear(const uint8_t* unit, uint32_t unitLength, bool newMessage,
                                   int32_t& commandIndex, uint32_t& suffixCount,
                                   uint32_t (&suffixValues)[kScpiMaxSuffixes],
                                   sScpiParameter (&records)[kScpiParameterSlots]) {
  uint32_t headerEnd = 0;
  StartUnit(unit, unitLength, newMessage, headerEnd);
  const sPatternFacts& facts = PatternFacts();
  auto match = [&](int index, uint32_t& value, uint32_t& suffixes) {
    return scpi_match_pattern(SCPICommandPatterns[index], facts.length[index], unit, headerEnd,
                              kMatchHeader, value, suffixes);
  };
  return ResolveAmong(kAllPatterns.indexes, kScpiCommandCount, match, unit, unitLength, headerEnd,
                      commandIndex, suffixCount, suffixValues, records);
}

uint8_t scpi_split_message(const uint8_t* message, uint32_t length, uint32_t& cursor,
                           bool newMessage, int32_t& commandIndex,
                           sScpiParameter (&records)[kScpiParameterSlots], uint32_t& suffixCount,
                           uint32_t (&suffixValues)[kScpiMaxSuffixes]) {
  commandIndex = -1;
  suffixCount = 0;
  // A unit that is resolved leaves the records as the resolution does (all
  // absent on a failure); one that is not has them all absent.
  auto unresolved = [&records](uint8_t status) {
    for (auto& record : records) record = sScpiParameter{};
    return status;
  };
  // The bytes of the message proper: everything before the terminating NUL.
  const uint32_t end = length > 0 ? length - 1 : 0;
  if (cursor > end) cursor = end;

  while (cursor < end && (message[cursor] == ';' || scpi_is_blank(message[cursor]))) ++cursor;
  const uint32_t start = cursor;
  uint32_t pos = start;
  while (pos < end) {
    // Characters that neither end the unit nor open a string or a block.
    while (pos < end && !IsSplitSpecial(message[pos])) ++pos;
    if (pos == end) break;
    const uint8_t c = message[pos];
    if (c == '\0' || c == ';') break;
    if (c == '"' || c == '\'') {
      // A ";" in a string is text; its end is the same quote character (a
      // NUL ends the unit here too).
      ++pos;
      while (pos < end && message[pos] != c && message[pos] != '\0') ++pos;
      if (pos < end && message[pos] == c) ++pos;
      continue;
    }
    // "#": a block.
    const uint8_t next = pos + 1 < end ? message[pos + 1] : 0;
    if (next == '0') {
      // An indefinite block ends the program message (IEEE 488.2
      // §7.7.6.2), which must end with its new line.
      if (message[end - 1] != '\n') {
        cursor = end;
        return unresolved(kScpiSyntax);
      }
      pos = end;
      break;
    }
    if (next < '1' || next > '9' || !SkipDefiniteBlock(message, end, pos)) {
      cursor = pos;
      return unresolved(kScpiInvalidListValue);
    }
  }
  cursor = pos;
  if (pos == start) return unresolved(kScpiEmptyUnit);
  return scpi_resolve_header(message + start, pos - start, newMessage, commandIndex, suffixCount,
                             suffixValues, records);
}

}  // namespace NV3318
