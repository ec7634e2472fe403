// scpi_header_index.cpp - the command patterns filed by the first and the
// last keyword of the headers they can match.
//
// Context: any thread; built once on first use, read-only afterwards.
// Depends on: scpi_command_table (the patterns), scpi_lexical.
// Limits: at most 256 patterns (indexes are stored in one byte); optional
// parts are not nested (the matcher does not nest them either); a pattern
// whose shape the keys cannot describe is tried for every header.
#include "Host/scpi_header_index.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Host/scpi_command_table.h"
#include "Host/scpi_lexical.h"

namespace NV3318 {
namespace {

static_assert(kScpiCommandCount <= 256, "pattern indexes are stored in one byte");

// Letters of a keyword that make its key.
constexpr uint32_t kKeyLetters = 4;
// Set in a last-keyword key when the header ends with "?". Key bytes are
// upper-case letters or "*", so the top bit of the fourth byte is free.
constexpr uint32_t kQueryBit = 0x80000000u;
// Stands for every key that no pattern is filed under; no keyword packs to it.
constexpr uint32_t kOtherKey = 0xFFFFFFFFu;
// Optional parts of one pattern whose combinations are spelled out; a
// pattern with more is tried for every header.
constexpr size_t kMaxOptionalParts = 8;

bool IsUpperLetter(uint8_t c) { return c >= 'A' && c <= 'Z'; }
bool IsLetter(uint8_t c) { return IsUpperLetter(c) || scpi_is_lower(c); }

// The text the matcher walks: the path's visible characters, then the header.
struct sKeyText {
  const uint8_t* prefix;
  uint32_t prefixLength;
  const uint8_t* text;
  uint32_t length;  // prefix plus text
  uint8_t At(uint32_t t) const { return t < prefixLength ? prefix[t] : text[t - prefixLength]; }
};

// The same text in one piece.
struct sFlatKeyText {
  const uint8_t* text;
  uint8_t At(uint32_t t) const { return text[t]; }
};

// The key of the keyword at `from`: a leading "*" when `star`, then at most
// kKeyLetters letters in all, upper case, packed from the low byte up.
template <typename Text>
uint32_t KeywordKey(const Text& s, uint32_t length, uint32_t from, bool star) {
  uint32_t key = 0;
  uint32_t n = 0;
  uint32_t t = from;
  if (star && t < length && s.At(t) == '*') {
    key = '*';
    n = 1;
    ++t;
  }
  for (; n < kKeyLetters && t < length && IsLetter(s.At(t)); ++n, ++t) {
    key |= static_cast<uint32_t>(scpi_upper(s.At(t))) << (8 * n);
  }
  return key;
}

uint64_t PairKey(uint32_t first, uint32_t last) {
  return (static_cast<uint64_t>(first) << 32) | last;
}

// ---- filing the patterns ---------------------------------------------------

struct sStringText {
  const std::string& s;
  uint8_t At(uint32_t t) const { return static_cast<uint8_t>(s[t]); }
};

// Keys of the node at `from` of one spelled-out combination: its short form
// (the upper-case letters) and its long form (all its letters). False when
// the node's letters are not its short form followed by the rest of its long
// form, or when the header could go on with a letter after the node (a "#"
// may take no digit).
bool NodeKeys(const std::string& form, size_t from, bool star, uint32_t& shortKey,
              uint32_t& longKey) {
  std::string shortForm;
  std::string longForm;
  size_t i = from;
  if (star && i < form.size() && form[i] == '*') {
    shortForm += '*';
    longForm += '*';
    ++i;
  }
  while (i < form.size() && IsUpperLetter(static_cast<uint8_t>(form[i]))) {
    shortForm += form[i];
    longForm += form[i];
    ++i;
  }
  while (i < form.size() && scpi_is_lower(static_cast<uint8_t>(form[i]))) {
    longForm += static_cast<char>(scpi_upper(static_cast<uint8_t>(form[i])));
    ++i;
  }
  while (i < form.size() && form[i] == '#') ++i;
  if (i < form.size() && IsLetter(static_cast<uint8_t>(form[i]))) return false;
  shortKey = KeywordKey(sStringText{shortForm}, static_cast<uint32_t>(shortForm.size()), 0, star);
  longKey = KeywordKey(sStringText{longForm}, static_cast<uint32_t>(longForm.size()), 0, star);
  return true;
}

// The keys under which one combination of a pattern's optional parts is
// filed; an empty set with the wild flag stands for every key.
struct sFiling {
  bool anyFirst = false;
  bool anyLast = false;
  std::set<uint32_t> first;
  std::set<uint32_t> last;
};

sFiling FileCombination(const std::string& form, bool hasSuffix) {
  sFiling filing;
  uint32_t shortFirst = 0;
  uint32_t longFirst = 0;
  if (NodeKeys(form, 0, true, shortFirst, longFirst)) {
    filing.first = {shortFirst, longFirst};
  } else {
    filing.anyFirst = true;
  }
  // A "#" can fail with a suffix error before the last node is reached.
  if (hasSuffix) {
    filing.anyLast = true;
    return filing;
  }
  const size_t colon = form.rfind(':');
  const bool hasColon = colon != std::string::npos;
  uint32_t shortLast = 0;
  uint32_t longLast = 0;
  if (!NodeKeys(form, hasColon ? colon + 1 : 0, !hasColon, shortLast, longLast)) {
    filing.anyLast = true;
    return filing;
  }
  // The header's last character: the pattern's last one in the long form;
  // in the short form the trailing lower-case letters are left out.
  size_t shortEnd = form.size();
  while (shortEnd > 0 && scpi_is_lower(static_cast<uint8_t>(form[shortEnd - 1]))) --shortEnd;
  const bool longQuery = !form.empty() && form.back() == '?';
  const bool shortQuery = shortEnd > 0 && form[shortEnd - 1] == '?';
  filing.last = {shortLast | (shortQuery ? kQueryBit : 0), longLast | (longQuery ? kQueryBit : 0)};
  return filing;
}

// Every combination of a pattern's optional parts, each spelled without its
// brackets; false when the brackets are nested or unbalanced or too many.
bool SpellOut(const std::string& pattern, std::vector<std::string>& forms) {
  std::vector<std::pair<std::string, bool>> parts;  // text, optional
  std::string current;
  bool open = false;
  for (const char c : pattern) {
    if (c == '[' || c == ']') {
      if ((c == '[') == open) return false;
      parts.emplace_back(current, open);
      current.clear();
      open = !open;
    } else {
      current += c;
    }
  }
  if (open) return false;
  parts.emplace_back(current, false);
  size_t optional = 0;
  for (const auto& part : parts) optional += part.second ? 1 : 0;
  if (optional > kMaxOptionalParts) return false;
  for (uint32_t mask = 0; mask < (1u << optional); ++mask) {
    std::string form;
    size_t bit = 0;
    for (const auto& [text, isOptional] : parts) {
      if (!isOptional || (mask & (1u << bit++)) != 0) form += text;
    }
    forms.push_back(form);
  }
  return true;
}

// ---- the index -------------------------------------------------------------

struct sSlot {
  uint64_t key = 0;
  uint32_t begin = 0;
  uint32_t count = 0;  // 0: free slot
};

class CHeaderIndex {
 public:
  CHeaderIndex() {
    std::vector<std::vector<sFiling>> filings(kScpiCommandCount);
    std::set<uint32_t> allFirst;
    std::set<uint32_t> allLast;
    for (int index = 0; index < kScpiCommandCount; ++index) {
      const std::string pattern = SCPICommandPatterns[index];
      const bool hasSuffix = pattern.find('#') != std::string::npos;
      std::vector<std::string> forms;
      if (!SpellOut(pattern, forms)) {
        filings[index].push_back(sFiling{true, true, {}, {}});
        continue;
      }
      for (const std::string& form : forms) {
        filings[index].push_back(FileCombination(form, hasSuffix));
        allFirst.insert(filings[index].back().first.begin(), filings[index].back().first.end());
        allLast.insert(filings[index].back().last.begin(), filings[index].back().last.end());
      }
    }
    allFirst.insert(kOtherKey);
    allLast.insert(kOtherKey);

    // Key pair -> patterns in ascending order; a wild filing goes under
    // every key of its kind, "other" included.
    std::map<uint64_t, std::vector<uint8_t>> lists;
    for (int index = 0; index < kScpiCommandCount; ++index) {
      for (const sFiling& filing : filings[index]) {
        for (const uint32_t first : filing.anyFirst ? allFirst : filing.first) {
          for (const uint32_t last : filing.anyLast ? allLast : filing.last) {
            std::vector<uint8_t>& list = lists[PairKey(first, last)];
            if (list.empty() || list.back() != index) list.push_back(static_cast<uint8_t>(index));
          }
        }
      }
    }

    size_t size = 16;
    while (size < 2 * lists.size()) size *= 2;
    m_slots.resize(size);
    m_mask = static_cast<uint32_t>(size - 1);
    for (const auto& [key, list] : lists) {
      uint32_t h = Hash(key);
      while (m_slots[h].count != 0) h = (h + 1) & m_mask;
      m_slots[h] =
          sSlot{key, static_cast<uint32_t>(m_indexes.size()), static_cast<uint32_t>(list.size())};
      m_indexes.insert(m_indexes.end(), list.begin(), list.end());
    }
  }

  sScpiCandidates Lookup(uint32_t first, uint32_t last) const {
    // A key that no pattern is filed under finds the patterns filed under
    // every key of its kind, which are also filed under "other".
    const sSlot* slot = Find(PairKey(first, last));
    if (slot == nullptr) slot = Find(PairKey(first, kOtherKey));
    if (slot == nullptr) slot = Find(PairKey(kOtherKey, last));
    if (slot == nullptr) slot = Find(PairKey(kOtherKey, kOtherKey));
    if (slot == nullptr) return sScpiCandidates{nullptr, 0};
    return sScpiCandidates{m_indexes.data() + slot->begin, slot->count};
  }

 private:
  uint32_t Hash(uint64_t key) const {
    return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & m_mask;
  }

  const sSlot* Find(uint64_t key) const {
    for (uint32_t h = Hash(key); m_slots[h].count != 0; h = (h + 1) & m_mask) {
      if (m_slots[h].key == key) return &m_slots[h];
    }
    return nullptr;
  }

  std::vector<sSlot> m_slots;
  std::vector<uint8_t> m_indexes;
  uint32_t m_mask = 0;
};

const CHeaderIndex& Index() {
  // Never destroyed: a parser thread may still match while the process ends.
  static const CHeaderIndex* const index = new CHeaderIndex();
  return *index;
}

}  // namespace

sScpiCandidates scpi_header_candidates(const uint8_t* prefix, uint32_t prefixLength,
                                       const uint8_t* text, uint32_t textLength) {
  uint32_t first = 0;
  uint32_t last = 0;
  if (prefixLength == 0) {
    first = KeywordKey(sFlatKeyText{text}, textLength, 0, true);
    uint32_t colon = textLength;
    while (colon > 0 && text[colon - 1] != ':') --colon;
    last = colon == 0 ? first : KeywordKey(sFlatKeyText{text}, textLength, colon, false);
    if (textLength > 0 && text[textLength - 1] == '?') last |= kQueryBit;
  } else {
    const sKeyText s{prefix, prefixLength, text, prefixLength + textLength};
    first = KeywordKey(s, s.length, 0, true);
    uint32_t colon = s.length;
    while (colon > 0 && s.At(colon - 1) != ':') --colon;
    last = colon == 0 ? first : KeywordKey(s, s.length, colon, false);
    if (s.At(s.length - 1) == '?') last |= kQueryBit;
  }
  return Index().Lookup(first, last);
}

}  // namespace NV3318
