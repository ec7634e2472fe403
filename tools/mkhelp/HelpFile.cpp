// HelpFile.cpp - the header list and syntax records of "/romfs/help.dat".
//
// Context: host tool. Depends on the SCPI command table (nv_host_scpi).
#include "nvtools/HelpFile.h"

#include <cctype>
#include <cstring>
#include <set>

#include "Host/scpi_help_file.h"

namespace nvtools {

using namespace NV3318;

namespace {

const char* const kListTitle =
    "Headers (upper case: short form; [ ]: optional; #: numeric suffix; "
    "X[?]: setting X and query X?):";

// The little-endian rule of the file's header, the one helper.
void StoreLe32(std::vector<uint8_t>& image, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A keyword in its short form: its upper-case letters and digits.
std::string ShortForm(const std::string& keyword) {
  std::string text;
  for (const char c : keyword) {
    if (!std::islower(static_cast<unsigned char>(c))) text.push_back(c);
  }
  return text;
}

// A bar-separated keyword list, each keyword full or short.
std::string KeywordList(const char* list, bool shortKeywords) {
  if (!shortKeywords) return list;
  std::string text;
  std::string keyword;
  for (const char* c = list;; ++c) {
    if (*c == '|' || *c == '\0') {
      if (!text.empty()) text.push_back('|');
      text += ShortForm(keyword);
      keyword.clear();
      if (*c == '\0') break;
    } else {
      keyword.push_back(*c);
    }
  }
  return text;
}

// The base unit (the power-0 suffix) of a quantity, or "".
std::string BaseUnit(const HelpCommandTable& table, uint32_t quantity) {
  for (const sScpiUnitSuffix* row = table.suffixes; row != nullptr && row->suffix[0] != '\0';
       ++row) {
    if (row->quantity == quantity && row->power == 0) return row->suffix;
  }
  return {};
}

// "<NRf>", followed by the base units of the quantities a suffix may give.
std::string NumberForm(const HelpCommandTable& table, const sScpiNumericRecord* number) {
  std::string text = "<NRf>";
  if (number == nullptr) return text;
  std::vector<uint32_t> quantities;
  if (number->defaultQuantity != kQuantityNone) quantities.push_back(number->defaultQuantity);
  for (const uint32_t* q = number->furtherQuantities; q != nullptr && *q != kQuantityListEnd; ++q) {
    quantities.push_back(*q);
  }
  std::set<uint32_t> seen;
  std::string units;
  for (const uint32_t quantity : quantities) {
    if (!seen.insert(quantity).second) continue;
    const std::string unit = BaseUnit(table, quantity);
    if (unit.empty()) continue;
    if (!units.empty()) units.push_back('|');
    units += unit;
  }
  if (!units.empty()) text += "[" + units + "]";
  return text;
}

// The form of one parameter.
std::string ParameterForm(const HelpCommandTable& table, const sScpiParameterDescriptor& descriptor,
                          bool shortKeywords, int depth = 0) {
  switch (descriptor.type) {
    case kParameterNumber:
      return NumberForm(table, descriptor.number);
    case kParameterBoolean:
      return "ON|OFF|1|0";
    case kParameterKeyword: {
      if (descriptor.keyword == nullptr) return "<keyword>";
      const std::string list = KeywordList(descriptor.keyword->list, shortKeywords);
      // A list that parses another form when no keyword matches shows that
      // form first (a fallback never chains further than one level).
      if (descriptor.keyword->fallback != nullptr && depth == 0) {
        return ParameterForm(table, *descriptor.keyword->fallback, shortKeywords, depth + 1) + "|" +
               list;
      }
      return list;
    }
    case kParameterString:
      return "<string>";
    case kParameterText:
      return "<text>";
    case kParameterChannelList:
      return "(@<channels>)";
    case kParameterBlock:
      return "<block>";
    default:
      return "<?>";
  }
}

// The text fits its region with the zero byte that ends it.
bool Fits(const std::string& text, size_t region) { return text.size() + 1 <= region; }

}  // namespace

HelpCommandTable InstrumentCommandTable() {
  HelpCommandTable table;
  table.patterns = SCPICommandPatterns;
  table.descriptors = SCPIParameterDescriptors;
  table.count = kScpiCommandCount;
  table.suffixes = SCPIUnitSuffixes;
  return table;
}

std::string MakeHeaderList(const HelpCommandTable& table) {
  std::set<std::string> patterns;
  for (size_t i = 0; i < table.count; ++i) patterns.insert(table.patterns[i]);
  std::string list = kListTitle;
  std::set<std::string> written;  // headers already on a line
  for (size_t i = 0; i < table.count; ++i) {
    const std::string pattern = table.patterns[i];
    if (written.count(pattern) != 0) continue;
    const bool query = !pattern.empty() && pattern.back() == '?';
    const std::string setting = query ? pattern.substr(0, pattern.size() - 1) : pattern;
    const bool both = query ? patterns.count(setting) != 0 : patterns.count(pattern + "?") != 0;
    list.push_back('\n');
    if (both) {
      list += setting + "[?]";
      written.insert(setting);
      written.insert(setting + "?");
    } else {
      list += pattern;
      written.insert(pattern);
    }
  }
  return list;
}

std::string MakeSyntaxText(const HelpCommandTable& table, size_t index, bool shortKeywords) {
  std::string text = table.patterns[index];
  const sScpiParameterDescriptor* descriptors = table.descriptors[index];
  int count = 0;
  while (count < kScpiDescriptorsPerCommand && descriptors[count].type != kParameterEnd) ++count;
  // A parameter is optional when it and every one after it are (a required
  // one after it makes it required: the count of parameters decides).
  int firstOptional = count;
  while (firstOptional > 0 && (descriptors[firstOptional - 1].flags & kDescriptorOptional) != 0) {
    --firstOptional;
  }
  std::string closing;
  for (int p = 0; p < count; ++p) {
    const std::string separator = p == 0 ? " " : ",";
    const std::string form = ParameterForm(table, descriptors[p], shortKeywords);
    if (p >= firstOptional) {
      // The space after the header stays outside the brackets.
      text += p == 0 ? " [" : "[,";
      text += form;
      closing.push_back(']');
    } else {
      text += separator + form;
    }
  }
  return text + closing;
}

bool MakeRecordText(const HelpCommandTable& table, size_t index, std::string& text,
                    std::string& error) {
  text = MakeSyntaxText(table, index, false);
  if (Fits(text, kHelpRecordBytes)) return true;
  text = MakeSyntaxText(table, index, true);
  if (Fits(text, kHelpRecordBytes)) return true;
  error = "the syntax of command " + std::to_string(index) + " (" + table.patterns[index] +
          ") takes " + std::to_string(text.size()) + " characters even with short keywords; a " +
          "record holds " + std::to_string(kHelpRecordBytes - 1);
  text.clear();
  return false;
}

bool MakeHelpFile(const HelpCommandTable& table, std::vector<uint8_t>& image, std::string& error) {
  image.clear();
  const std::string list = MakeHeaderList(table);
  if (!Fits(list, kHelpListBytes)) {
    error = "the header list takes " + std::to_string(list.size()) +
            " characters; its region holds " + std::to_string(kHelpListBytes - 1);
    return false;
  }
  std::vector<uint8_t> file(HelpRecordOffset(table.count), 0);
  std::memcpy(file.data(), kHelpMagic, sizeof kHelpMagic);
  StoreLe32(file, 12, kHelpFormatVersion);
  StoreLe32(file, 16, static_cast<uint32_t>(table.count));
  StoreLe32(file, 20, static_cast<uint32_t>(kHelpHeaderBytes));
  StoreLe32(file, 24, static_cast<uint32_t>(kHelpListBytes));
  StoreLe32(file, 28, static_cast<uint32_t>(kHelpRecordBytes));
  StoreLe32(file, 32, static_cast<uint32_t>(list.size()));
  std::memcpy(file.data() + kHelpListOffset, list.data(), list.size());
  for (size_t i = 0; i < table.count; ++i) {
    std::string text;
    if (!MakeRecordText(table, i, text, error)) return false;
    std::memcpy(file.data() + HelpRecordOffset(i), text.data(), text.size());
  }
  image.swap(file);
  return true;
}

}  // namespace nvtools
