// scpi_header_index_test.cpp - header resolution through the header index
// against trying every pattern in command-index order: for every unit the
// same status (the smallest failure code included), command index, numeric
// suffix and parameter records, and the same path for the units after it.
// Headers: every spelling of every pattern alone, with arguments and with too
// many; every tail of them under every current path; edge cases of suffixes,
// common commands and paths; mutated and random messages.
#include "Host/scpi_header_index.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "Host/scpi_command_table.h"
#include "Host/scpi_message.h"
#include "ScpiSpellings.h"

namespace NV3318::test {
namespace {

using Resolver = uint8_t (*)(const uint8_t*, uint32_t, bool, int32_t&, uint32_t&,
                             uint32_t (&)[kScpiMaxSuffixes],
                             sScpiParameter (&)[kScpiParameterSlots]);

struct sOutcome {
  uint8_t status = 0;
  int32_t index = -1;
  uint32_t suffixCount = 0;
  uint32_t suffix = 0;
  sScpiParameter records[kScpiParameterSlots];
};

bool SameRecord(const sScpiParameter& a, const sScpiParameter& b) {
  return a.kind == b.kind && a.mantissa == b.mantissa &&
         a.exponentMagnitude == b.exponentMagnitude && a.numberFlags == b.numberFlags &&
         a.quantity == b.quantity && a.boolean == b.boolean && a.keywordIndex == b.keywordIndex &&
         a.keywordList == b.keywordList && a.text == b.text && a.length == b.length &&
         a.quote == b.quote;
}

// The units of one program message, resolved one after the other as the
// splitter hands them over (the first one starts the message).
std::vector<sOutcome> Resolve(Resolver resolve, const std::vector<std::string>& units) {
  std::vector<sOutcome> outcomes;
  for (size_t u = 0; u < units.size(); ++u) {
    sOutcome o;
    uint32_t values[kScpiMaxSuffixes] = {};
    o.status = resolve(reinterpret_cast<const uint8_t*>(units[u].data()),
                       static_cast<uint32_t>(units[u].size()), u == 0, o.index, o.suffixCount,
                       values, o.records);
    o.suffix = o.suffixCount > 0 ? values[0] : 0;
    outcomes.push_back(o);
  }
  return outcomes;
}

std::string Describe(const std::vector<std::string>& units) {
  std::string text;
  for (const std::string& unit : units) text += (text.empty() ? "\"" : "\";\"") + unit;
  return text + "\"";
}

// Resolves the units with the index and with the plain scan; true when every
// unit came out the same (the differences are reported).
bool ExpectSameAsLinear(const std::vector<std::string>& units) {
  const std::vector<sOutcome> indexed = Resolve(&scpi_resolve_header, units);
  const std::vector<sOutcome> linear = Resolve(&scpi_resolve_header_linear, units);
  bool same = true;
  for (size_t u = 0; u < units.size(); ++u) {
    const sOutcome& a = indexed[u];
    const sOutcome& b = linear[u];
    bool records = true;
    for (int r = 0; r < kScpiParameterSlots; ++r) {
      records = records && SameRecord(a.records[r], b.records[r]);
    }
    if (a.status != b.status || a.index != b.index || a.suffixCount != b.suffixCount ||
        a.suffix != b.suffix || !records) {
      ADD_FAILURE() << "unit " << u << " of " << Describe(units) << ": indexed status "
                    << int(a.status) << " index " << a.index << " suffix " << a.suffixCount << "/"
                    << a.suffix << ", plain scan status " << int(b.status) << " index " << b.index
                    << " suffix " << b.suffixCount << "/" << b.suffix
                    << (records ? "" : ", records differ");
      same = false;
    }
  }
  return same;
}

std::string WithArguments(const std::string& header, const std::string& arguments) {
  return arguments.empty() ? header : header + " " + arguments;
}

// The text after each ":" of a spelled header: the relative headers that a
// current path may complete.
std::vector<std::string> Tails(const std::string& header) {
  std::vector<std::string> tails;
  for (size_t i = 0; i < header.size(); ++i) {
    if (header[i] == ':') tails.push_back(header.substr(i + 1));
  }
  return tails;
}

TEST(HeaderIndex, EverySpellingAloneAsThePlainScan) {
  const std::vector<std::string> patterns = Patterns();
  for (int i = 0; i < kScpiCommandCount; ++i) {
    const std::string arguments = SampleArguments(i);
    for (const sSpelling& s : Spellings(patterns[i])) {
      if (!ExpectSameAsLinear({s.text})) return;
      if (!ExpectSameAsLinear({":" + s.text + " " + arguments})) return;
      // Too many parameters: the count error of this pattern, not "no match".
      if (!ExpectSameAsLinear({WithArguments(s.text, arguments + ",1,2,3,4,5")})) return;
      // A wrong parameter type: the parse error, the header's index.
      if (!ExpectSameAsLinear({s.text + " 'text',#11x"})) return;
    }
  }
}

// One unit per distinct current path, each resolving to a pattern that sets it.
std::vector<std::string> PathSetters() {
  const std::vector<std::string> patterns = Patterns();
  std::vector<std::string> setters;
  std::set<std::string> paths;
  for (int i = 0; i < kScpiCommandCount; ++i) {
    const size_t colon = patterns[i].rfind(':');
    if (colon == std::string::npos || !paths.insert(patterns[i].substr(0, colon + 1)).second) {
      continue;
    }
    const std::vector<sSpelling> spellings = Spellings(patterns[i]);
    setters.push_back(WithArguments(spellings.front().text, SampleArguments(i)));
  }
  return setters;
}

TEST(HeaderIndex, EveryTailUnderEveryPathAsThePlainScan) {
  const std::vector<std::string> patterns = Patterns();
  const std::vector<std::string> setters = PathSetters();
  // Every setter resolves on its own, so that the tails meet its path.
  for (const std::string& setter : setters) {
    ASSERT_EQ(Resolve(&scpi_resolve_header_linear, {setter})[0].status, kScpiOk) << setter;
  }
  for (int j = 0; j < kScpiCommandCount; ++j) {
    const std::string arguments = SampleArguments(j);
    const std::vector<sSpelling> spellings = Spellings(patterns[j]);
    // The first and the last spelling, and a few between (long and short
    // forms, optional parts given and left out, upper and lower case).
    const size_t step = spellings.size() > 6 ? spellings.size() / 6 : 1;
    for (size_t s = 0; s < spellings.size(); s += step) {
      for (const std::string& tail : Tails(spellings[s].text)) {
        const std::string unit = WithArguments(tail, arguments);
        for (const std::string& setter : setters) {
          if (!ExpectSameAsLinear({setter, unit})) return;
        }
        // A common command in between leaves the path as it was.
        if (!ExpectSameAsLinear({setters[j % setters.size()], "*CLS", unit, unit})) return;
      }
    }
  }
}

TEST(HeaderIndex, EdgeCasesAsThePlainScan) {
  const std::vector<std::vector<std::string>> messages = {
      {"AVER0:COUN 10"},
      {"CALC:AVER4294967296:COUN 10"},
      {"AVER4294967295:COUN 10"},
      {"AVER0:NOSUCH"},
      {"AVER00"},
      {"AVER:COUN 10", "STAT ON"},
      {"AVER2:STAT ON", "AVER3:COUN?"},
      {"SYST:ERR?", "STAT:OPER?"},
      {"SYST:ERR?", ":STAT:OPER?"},
      {"SYST:COMM:ETH:ADDR?", "MASK?"},
      {"SYST:COMM:ETH:ADDR?", "*IDN?", "MASK?"},
      {"SYST:COMM:ETH:ADDR?", "MASK?", ":SYST:COMM:MODB:F32?", "f32 on"},
      {"TRIG:SEQ2:LEV 1", "SLOP POS", "TRIG:COUN?"},
      {"CONF:SEAR:MODE AUTO", "LOW 1.2 T", "HIGH 2 T", "LIM:HIGH?"},
      {"FETC?", "ARR? 1"},
      {":"},
      {": *IDN?"},
      {"*"},
      {"?"},
      {"::SYST:ERR?"},
      {"*IDN:SYST?"},
      {"SYST:ERR?:"},
      {"SYSTEMERROR?"},
      {"SYSTEM:ERRORX?"},
      {"F32?"},
      {"*idn?"},
      {"\x85*CLS"},
      {"SYST:ERR?\xa0"},
      {"[CALC:]AVER:COUN 1"},
      {"CALC:AVER#:COUN 1"},
      {"STAT:OPER:BIT11:ENAB 1", "BIT12:ENAB 1", "NTR 2"},
      // Headers longer than the path and the header matched in one piece.
      {"AVER" + std::string(300, '0') + "5:COUN 1"},
      {"SYST:COMM:ETH:ADDR?", "MASK" + std::string(300, 'K') + "?"},
      {"SYST:COMM:ETH:ADDR?", std::string(300, ':') + "MASK?"},
  };
  for (const std::vector<std::string>& units : messages) ExpectSameAsLinear(units);
}

// A spelled unit of a random pattern, sometimes relative, sometimes bent.
class MessageMaker {
 public:
  explicit MessageMaker(uint32_t seed) : m_random(seed), m_patterns(Patterns()) {
    for (int i = 0; i < kScpiCommandCount; ++i) {
      m_spellings.push_back(Spellings(m_patterns[i]));
      m_arguments.push_back(SampleArguments(i));
    }
  }

  std::vector<std::string> Message() {
    std::vector<std::string> units(1 + Below(4));
    for (std::string& unit : units) unit = Unit();
    return units;
  }

 private:
  uint32_t Below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(m_random); }

  std::string Unit() {
    if (Below(10) == 0) return Random();
    const uint32_t i = Below(kScpiCommandCount);
    std::string header = m_spellings[i][Below(static_cast<uint32_t>(m_spellings[i].size()))].text;
    if (Below(3) == 0) {
      const std::vector<std::string> tails = Tails(header);
      if (!tails.empty()) header = tails[Below(static_cast<uint32_t>(tails.size()))];
    } else if (Below(4) == 0) {
      header = ":" + header;
    }
    for (uint32_t edits = Below(3); edits > 0; --edits) Mutate(header);
    switch (Below(4)) {
      case 0:
        return header;
      case 1:
        return WithArguments(header, "1,ON");
      default:
        return WithArguments(header, m_arguments[i]);
    }
  }

  static constexpr const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
      "0123456789:?*#[]_.";

  char RandomCharacter() { return kAlphabet[Below(sizeof(kAlphabet) - 1)]; }

  std::string Random() {
    std::string header;
    for (uint32_t n = Below(12); n > 0; --n) header += RandomCharacter();
    return header;
  }

  void Mutate(std::string& header) {
    const uint32_t at = Below(static_cast<uint32_t>(header.size()) + 1);
    switch (Below(6)) {
      case 0:  // insert
        header.insert(header.begin() + at, RandomCharacter());
        break;
      case 1:  // delete
        if (at < header.size()) header.erase(at, 1);
        break;
      case 2:  // replace
        if (at < header.size()) header[at] = RandomCharacter();
        break;
      case 3:  // flip the case
        if (at < header.size()) header[at] = static_cast<char>(header[at] ^ 0x20);
        break;
      case 4:  // cut
        header.resize(at);
        break;
      default:  // a digit string (a numeric suffix or a literal)
        header.insert(at, std::to_string(Below(3) == 0 ? 4294967296ull : Below(300)));
        break;
    }
  }

  std::mt19937 m_random;
  std::vector<std::string> m_patterns;
  std::vector<std::vector<sSpelling>> m_spellings;
  std::vector<std::string> m_arguments;
};

TEST(HeaderIndex, MutatedAndRandomMessagesAsThePlainScan) {
  MessageMaker maker(20240611);
  for (int n = 0; n < 20000; ++n) {
    if (!ExpectSameAsLinear(maker.Message())) return;
  }
}

// The index never leaves out the pattern that the plain scan resolves to,
// and keeps the command-index order.
TEST(HeaderIndex, CandidatesAscendAndHoldEverySpellingsOwnPattern) {
  const std::vector<std::string> patterns = Patterns();
  for (int i = 0; i < kScpiCommandCount; ++i) {
    for (const sSpelling& s : Spellings(patterns[i])) {
      const sScpiCandidates c =
          scpi_header_candidates(nullptr, 0, reinterpret_cast<const uint8_t*>(s.text.data()),
                                 static_cast<uint32_t>(s.text.size()));
      bool found = false;
      for (uint32_t k = 0; k < c.count; ++k) {
        if (k > 0) {
          ASSERT_LT(c.indexes[k - 1], c.indexes[k]) << s.text;
        }
        found = found || c.indexes[k] == i;
      }
      EXPECT_TRUE(found) << s.text;
    }
  }
}

}  // namespace
}  // namespace NV3318::test
