// ScpiSpellings.h - an independent reading of the command-pattern syntax for
// the tests: every spelling of a pattern (short and long forms, optional
// parts given or not, numeric suffixes, lower case), and a minimal valid
// argument list for a command from its descriptors.
//
// Context: test thread. Depends on: the command tables of nv_host_scpi.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Host/scpi_command_table.h"
#include "Host/scpi_parameters.h"

namespace NV3318::test {

// One element of a pattern: a node word (short and long spelling), a
// numeric-suffix placeholder, a literal character, or an optional group.
struct sElement {
  enum Kind { kWord, kSuffix, kLiteral, kOptional } kind;
  std::string shortForm;
  std::string longForm;
  char literal = 0;
  std::vector<sElement> group;
};

inline std::vector<sElement> ParsePattern(const std::string& pattern, size_t& i, bool inGroup) {
  std::vector<sElement> elements;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == ']') {
      EXPECT_TRUE(inGroup) << pattern;
      ++i;
      return elements;
    }
    if (c == '[') {
      EXPECT_FALSE(inGroup) << "nested optional part in " << pattern;
      ++i;
      sElement e{sElement::kOptional, "", "", 0, ParsePattern(pattern, i, true)};
      elements.push_back(e);
    } else if (c == '#') {
      elements.push_back({sElement::kSuffix, "", "", 0, {}});
      ++i;
    } else if (std::isalnum(static_cast<unsigned char>(c))) {
      sElement word{sElement::kWord, "", "", 0, {}};
      while (i < pattern.size() && std::isalnum(static_cast<unsigned char>(pattern[i]))) {
        const char w = pattern[i++];
        if (!std::islower(static_cast<unsigned char>(w))) word.shortForm += w;
        word.longForm += static_cast<char>(std::toupper(static_cast<unsigned char>(w)));
      }
      elements.push_back(word);
    } else {
      elements.push_back({sElement::kLiteral, "", "", c, {}});
      ++i;
    }
  }
  EXPECT_FALSE(inGroup) << "unclosed optional part in " << pattern;
  return elements;
}

struct sSpelling {
  std::string text;
  uint32_t suffixCount;
  uint32_t suffix;
};

// Every spelling: each word short or long, each optional group given or not,
// each suffix placeholder left bare or given as 1, 2, 9 or 258.
inline void Spell(const std::vector<sElement>& elements, size_t k, sSpelling current,
                  std::vector<sSpelling>& out) {
  if (k == elements.size()) {
    out.push_back(current);
    return;
  }
  const sElement& e = elements[k];
  switch (e.kind) {
    case sElement::kLiteral:
      current.text += e.literal;
      Spell(elements, k + 1, current, out);
      break;
    case sElement::kWord:
      for (const std::string& form : {e.shortForm, e.longForm}) {
        sSpelling next = current;
        next.text += form;
        Spell(elements, k + 1, next, out);
        if (e.shortForm == e.longForm) break;
      }
      break;
    case sElement::kSuffix: {
      const std::pair<const char*, uint32_t> variants[] = {
          {"", 1}, {"1", 1}, {"2", 2}, {"9", 9}, {"258", 258}};
      for (const auto& [digits, value] : variants) {
        sSpelling next = current;
        next.text += digits;
        next.suffixCount = 1;
        next.suffix = value;
        Spell(elements, k + 1, next, out);
      }
      break;
    }
    case sElement::kOptional: {
      Spell(elements, k + 1, current, out);  // left out
      std::vector<sSpelling> inner;
      Spell(e.group, 0, current, inner);
      for (const sSpelling& s : inner) Spell(elements, k + 1, s, out);
      break;
    }
  }
}

inline std::vector<sSpelling> Spellings(const std::string& pattern) {
  size_t i = 0;
  const std::vector<sElement> elements = ParsePattern(pattern, i, false);
  std::vector<sSpelling> spellings;
  Spell(elements, 0, sSpelling{"", 0, 0}, spellings);
  // And the same spellings in lower case.
  const size_t n = spellings.size();
  for (size_t s = 0; s < n; ++s) {
    sSpelling lower = spellings[s];
    for (char& c : lower.text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    spellings.push_back(lower);
  }
  return spellings;
}

inline std::vector<std::string> Patterns() {
  std::vector<std::string> patterns;
  for (int i = 0; i < kScpiCommandCount; ++i) patterns.emplace_back(SCPICommandPatterns[i]);
  return patterns;
}

// A minimal valid argument list for a command, from its descriptors.
inline std::string SampleArguments(int index) {
  std::string arguments;
  bool optionalSeen = false;
  for (const sScpiParameterDescriptor& d : SCPIParameterDescriptors[index]) {
    if (d.type == kParameterEnd) break;
    if (d.flags & kDescriptorOptional) {
      optionalSeen = true;
      continue;
    }
    EXPECT_FALSE(optionalSeen) << "required after optional, command " << index;
    if (!arguments.empty()) arguments += ",";
    switch (d.type) {
      case kParameterNumber:
        arguments += "1";
        break;
      case kParameterBoolean:
        arguments += "ON";
        break;
      case kParameterKeyword: {
        // The first keyword's short form.
        for (const char* c = d.keyword->list; *c != '\0' && *c != '|'; ++c) {
          if (!std::islower(static_cast<unsigned char>(*c))) arguments += *c;
        }
        break;
      }
      case kParameterString:
        arguments += "'x'";
        break;
      case kParameterText:
        arguments += "x";
        break;
      case kParameterChannelList:
        arguments += "(@1!1)";
        break;
      case kParameterBlock:
        arguments += "#11x";
        break;
      default:
        ADD_FAILURE() << "unknown descriptor type " << d.type << " of command " << index;
    }
  }
  return arguments;
}

}  // namespace NV3318::test
