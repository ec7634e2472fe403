// ScpiReference.cpp - the SCPI command reference (see ScpiReference.h).
#include "nvtools/ScpiReference.h"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "Host/sSCPICommandAttributes.h"
#include "Host/scpi_command_table.h"
#include "nvtools/HelpFile.h"
#include "parameters/BoundParameterNodes.h"

namespace nvtools {

namespace {

using NV3318::sSCPICommandAttributes;
using NV3318::sScpiKeywordRecord;
using NV3318::sScpiNumericRecord;
using NV3318::sScpiParameterDescriptor;

// ---- the factory settings file ----------------------------------------------

struct ParseState {
  std::vector<std::string> branches;  // names of the open branches below the root
  int depth = 0;                      // open elements
  FactoryNodes* nodes = nullptr;
};

const char* Attribute(const char** attributes, const char* name) {
  for (const char** a = attributes; a[0] != nullptr; a += 2) {
    if (std::strcmp(a[0], name) == 0) return a[1];
  }
  return nullptr;
}

void StartElement(void* data, const char* element, const char** attributes) {
  auto* state = static_cast<ParseState*>(data);
  const char* name = Attribute(attributes, "name");
  const std::string nodeName = name != nullptr ? name : "";
  ++state->depth;
  if (std::strcmp(element, "Branch") == 0) {
    // The outermost branch is the root itself: paths start below it.
    if (state->depth > 1) state->branches.push_back(nodeName);
    return;
  }
  std::string path;
  for (const std::string& branch : state->branches) path += branch + "/";
  path += nodeName;
  FactoryNode node;
  node.type = element;
  const char* minimum = Attribute(attributes, "minimum");
  const char* maximum = Attribute(attributes, "maximum");
  const char* defaultValue = Attribute(attributes, "default");
  const char* choices = Attribute(attributes, "choices");
  if (minimum != nullptr && maximum != nullptr) {
    node.minimum = minimum;
    node.maximum = maximum;
    node.hasBounds = true;
  }
  if (defaultValue != nullptr) node.defaultValue = defaultValue;
  if (choices != nullptr) node.choices = choices;
  (*state->nodes)[path] = node;
}

void EndElement(void* data, const char* element) {
  auto* state = static_cast<ParseState*>(data);
  if (std::strcmp(element, "Branch") == 0 && state->depth > 1 && !state->branches.empty()) {
    state->branches.pop_back();
  }
  --state->depth;
}

// ---- texts ---------------------------------------------------------------------

const char* QuantityName(uint32_t quantity) {
  switch (quantity) {
    case NV3318::kQuantityDecibel:
      return "level ratio";
    case NV3318::kQuantityFrequency:
      return "frequency";
    case NV3318::kQuantityProtonFrequency:
      return "proton frequency";
    case NV3318::kQuantityPpm:
      return "relative field";
    case NV3318::kQuantityTime:
      return "time";
    case NV3318::kQuantityFluxDensity:
      return "flux density";
    case NV3318::kQuantityVoltage:
      return "voltage";
    default:
      return "number";
  }
}

// A unit suffix as a client must send it: a suffix is matched only in full
// (any case), so the table's mixed-case spelling ("GAUSs") would suggest a
// short form ("GAUS") that the parser refuses.
std::string FullSuffix(const char* suffix) {
  std::string text = suffix;
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The suffixes of one quantity, written in full.
std::string Suffixes(uint32_t quantity) {
  std::string text;
  for (const NV3318::sScpiUnitSuffix* row = NV3318::SCPIUnitSuffixes; row->suffix[0] != '\0';
       ++row) {
    if (row->quantity != quantity) continue;
    if (!text.empty()) text += ", ";
    text += "`" + FullSuffix(row->suffix) + "`";
  }
  return text;
}

// The suffix that names a bare number's unit: the quantity's row with the
// record's power of ten; "" when there is none.
std::string BareUnit(const sScpiNumericRecord* record) {
  if (record == nullptr || record->defaultQuantity == NV3318::kQuantityNone) return "";
  for (const NV3318::sScpiUnitSuffix* row = NV3318::SCPIUnitSuffixes; row->suffix[0] != '\0';
       ++row) {
    if (row->quantity == record->defaultQuantity && row->power == record->defaultPower) {
      return FullSuffix(row->suffix);
    }
  }
  return "";
}

std::string KeywordList(const char* list) {
  std::string text;
  std::string keyword;
  for (const char* c = list;; ++c) {
    if (*c == '|' || *c == '\0') {
      if (!text.empty()) text += ", ";
      text += "`" + keyword + "`";
      keyword.clear();
      if (*c == '\0') break;
    } else {
      keyword += *c;
    }
  }
  return text;
}

std::string DescribeNumber(const sScpiNumericRecord* record) {
  std::vector<uint32_t> quantities;
  if (record != nullptr && record->defaultQuantity != NV3318::kQuantityNone) {
    quantities.push_back(record->defaultQuantity);
  }
  if (record != nullptr && record->furtherQuantities != nullptr) {
    for (const uint32_t* q = record->furtherQuantities; *q != NV3318::kQuantityListEnd; ++q) {
      if (std::find(quantities.begin(), quantities.end(), *q) == quantities.end()) {
        quantities.push_back(*q);
      }
    }
  }
  if (quantities.empty()) return "a number (`<NRf>`) without a unit";
  std::string text = "a number (`<NRf>`), bare";
  const std::string bare = BareUnit(record);
  if (!bare.empty()) {
    text += " (in `" + bare + "`)";
  } else if (record->defaultQuantity != NV3318::kQuantityNone) {
    text += std::string(" (a ") + QuantityName(record->defaultQuantity) + ")";
  }
  text += " or with the unit suffix of a ";
  for (size_t i = 0; i < quantities.size(); ++i) {
    if (i > 0) text += i + 1 == quantities.size() ? " or a " : ", a ";
    text += std::string(QuantityName(quantities[i])) + " (" + Suffixes(quantities[i]) + ")";
  }
  return text;
}

std::string DescribeParameter(const sScpiParameterDescriptor& descriptor);

std::string DescribeKeywords(const sScpiKeywordRecord* record) {
  if (record == nullptr) return "a keyword";
  std::string text = "one of " + KeywordList(record->list);
  if (record->fallback != nullptr) text += ", or " + DescribeParameter(*record->fallback);
  return text;
}

std::string DescribeParameter(const sScpiParameterDescriptor& descriptor) {
  switch (descriptor.type) {
    case NV3318::kParameterNumber:
      return DescribeNumber(descriptor.number);
    case NV3318::kParameterBoolean:
      return "a Boolean (`ON`, `OFF`, or a number: 0 is OFF)";
    case NV3318::kParameterKeyword:
      return DescribeKeywords(descriptor.keyword);
    case NV3318::kParameterString:
      return "a quoted string (`<string>`)";
    case NV3318::kParameterText:
      return "text taken as written, unquoted (`<text>`)";
    case NV3318::kParameterChannelList: {
      std::ostringstream text;
      text << "a channel list (`(@<channels>)`)";
      if (const NV3318::sScpiChannelListRecord* channels = descriptor.channels) {
        text << ": each path " << static_cast<int>(channels->minimumCount) << " to "
             << static_cast<int>(channels->maximumCount) << " numbers";
        if ((channels->flags & NV3318::kChannelRangeCheck) != 0) {
          text << " from " << channels->minimumValue << " to " << channels->maximumValue;
        }
      }
      return text.str();
    }
    case NV3318::kParameterBlock:
      return "an IEEE 488.2 definite-length arbitrary block (`<block>`)";
    default:
      return "(unknown parameter type)";
  }
}

// The subsystem of a pattern: its first node that is not optional, in the
// table's spelling; the common commands have one of their own.
std::string Subsystem(const std::string& pattern) {
  if (!pattern.empty() && pattern[0] == '*') return "*";
  size_t at = 0;
  while (at < pattern.size() && pattern[at] == '[') {
    const size_t close = pattern.find(']', at);
    if (close == std::string::npos) break;
    at = close + 1;
  }
  std::string node;
  for (; at < pattern.size(); ++at) {
    const char c = pattern[at];
    if (c == ':' || c == '[' || c == '?' || c == '#') {
      if (node.empty()) continue;
      break;
    }
    node += c;
  }
  return node;
}

std::string SubsystemTitle(const std::string& subsystem) {
  return subsystem == "*" ? "IEEE 488.2 common commands" : subsystem;
}

// A GitHub-style anchor of a title.
std::string Anchor(const std::string& title) {
  std::string anchor;
  for (const char c : title) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      anchor += c;
    } else if (c >= 'A' && c <= 'Z') {
      anchor += static_cast<char>(c - 'A' + 'a');
    } else if (c == ' ' || c == '-') {
      anchor += '-';
    }
  }
  return anchor;
}

// The vocabulary path of a command's node slot, "" for none.
bool NodePath(CParameterNode* const* slot, std::string& path) {
  path.clear();
  if (slot == &NV3318::NoParameterNode) return true;
  for (const sBoundNode& row : BoundNodeTable) {
    if (row.handle == slot) {
      path = row.path;
      return true;
    }
  }
  return false;
}

// A setting whose value follows the selected unit takes a number with a
// suffix in that suffix's unit; a bare number in its descriptor's default
// unit when it has one (`T` for the trigger level), else in the unit
// chosen with `UNIT`. Its query always answers in the chosen unit.
std::string UnitText(const sSCPICommandAttributes& attributes,
                     const sScpiParameterDescriptor* descriptors) {
  std::string unit = attributes.unit;
  if (attributes.unitFollowsSelection != 0) {
    if (attributes.isQuery != 0) {
      return "flux density, answered in the unit chosen with `UNIT` (stored in `" + unit + "`)";
    }
    std::string bare;
    for (size_t p = 0; p < NV3318::kScpiDescriptorsPerCommand; ++p) {
      const sScpiParameterDescriptor& d = descriptors[p];
      if (d.type == NV3318::kParameterEnd) break;
      const sScpiParameterDescriptor* number = &d;
      if (d.type == NV3318::kParameterKeyword && d.keyword != nullptr) number = d.keyword->fallback;
      if (number != nullptr && number->type == NV3318::kParameterNumber) {
        bare = BareUnit(number->number);
        break;
      }
    }
    return "flux density (stored in `" + unit + "`); a bare number is taken in " +
           (bare.empty() ? std::string("the unit chosen with `UNIT`") : "`" + bare + "`") +
           ", a number with a suffix in the suffix's unit; the query answers in the unit "
           "chosen with `UNIT`";
  }
  if (unit.empty()) return "";
  return "`" + unit + "`";
}

std::string NodeText(const std::string& path, const FactoryNode& node) {
  std::string text = "`" + path + "` (" + node.type;
  if (node.hasBounds) {
    text += "; factory bounds " + node.minimum + " to " + node.maximum;
  } else if (!node.choices.empty()) {
    text += "; factory bounds: one of " + KeywordList(node.choices.c_str());
  }
  if (!node.defaultValue.empty()) text += "; factory default " + node.defaultValue;
  return text + ")";
}

// While a measurement is initiated, a command of a restricted category
// reports -221; a command that the generic handler completes is then
// refused, one with handling of its own still goes on to it.
std::string CategoryText(const sSCPICommandAttributes& attributes) {
  std::string when;
  switch (attributes.category) {
    case NV3318::kCategoryManualOnly:
      when = "unless the search mode is `MANual`, ";
      break;
    case NV3318::kCategoryIdle:
      break;
    default:
      return "runs";
  }
  if (attributes.generic != 0) return when + "refused with -221 \"Settings conflict\"";
  return when + "reports -221 \"Settings conflict\", then runs its own handling";
}

// ---- the command texts ----------------------------------------------------------

// The field of a key of the command texts file; none for an unknown key.
std::string* Field(CommandText& text, const std::string& key) {
  if (key == "Does") return &text.does;
  if (key == "Answer") return &text.answer;
  if (key == "Example") return &text.example;
  if (key == "Value") return &text.value;
  if (key == "Effects") return &text.effects;
  if (key == "Errors") return &text.errors;
  return nullptr;
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") + 1 - first);
}

}  // namespace

bool ParseCommandTexts(const std::string& text, const std::string& name, CommandTexts& texts,
                       std::string& error) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  CommandText* entry = nullptr;
  std::string* field = nullptr;
  const auto fail = [&](const std::string& message) {
    error = name + ":" + std::to_string(number) + ": " + message;
    return false;
  };
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (Trimmed(line).empty() || line[0] == ';') continue;
    if (line.compare(0, 3, "== ") == 0) {
      const std::string header = Trimmed(line.substr(3));
      if (header.empty()) return fail("a \"==\" line without a header");
      if (!texts.emplace(header, CommandText{}).second) return fail(header + " given twice");
      entry = &texts[header];
      field = nullptr;
      continue;
    }
    if (line[0] == ' ' || line[0] == '\t') {
      if (field == nullptr) return fail("a continuation line outside a field");
      *field += " " + Trimmed(line);
      continue;
    }
    if (entry == nullptr) return fail("a line before the first \"== HEADER\"");
    const size_t colon = line.find(':');
    const std::string key = colon == std::string::npos ? "" : line.substr(0, colon);
    field = colon == std::string::npos ? nullptr : Field(*entry, key);
    if (field == nullptr) {
      return fail("\"" + line.substr(0, 20) +
                  "\" is not a field (Does, Answer, Example, Value, Effects, Errors)");
    }
    if (!field->empty()) return fail(key + " given twice");
    *field = Trimmed(line.substr(colon + 1));
    if (field->empty()) return fail(key + " is empty");
  }
  return true;
}

bool LoadCommandTexts(const std::string& path, CommandTexts& texts, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot read " + path;
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return ParseCommandTexts(text, path, texts, error);
}

bool ParseFactoryNodes(const std::string& text, const std::string& name, FactoryNodes& nodes,
                       std::string& error) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (parser == nullptr) {
    error = "cannot create an XML parser";
    return false;
  }
  ParseState state;
  state.nodes = &nodes;
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(parser, StartElement, EndElement);
  const bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  if (!ok) {
    error = name + ": line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ": " +
            XML_ErrorString(XML_GetErrorCode(parser));
  }
  XML_ParserFree(parser);
  return ok;
}

bool LoadFactoryNodes(const std::string& path, FactoryNodes& nodes, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot read " + path;
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return ParseFactoryNodes(text, path, nodes, error);
}

bool MakeScpiReference(const FactoryNodes& factory, const CommandTexts& texts, bool requireAll,
                       std::string& text, std::string& error) {
  const HelpCommandTable table = InstrumentCommandTable();

  // Every text belongs to a header of the table, and every header has its
  // text: a reference that lacks one, or keeps one for a header that is
  // gone, would look complete and mislead.
  for (const auto& [header, entry] : texts) {
    size_t index = 0;
    while (index < table.count && header != table.patterns[index]) ++index;
    if (index == table.count) {
      error = "the command texts name " + header + ", which is no header of the command table";
      return false;
    }
    const bool query = NV3318::SCPICommandAttributes[index].isQuery != 0;
    const char* missing = entry.does.empty()               ? "Does"
                          : query && entry.answer.empty()  ? "Answer"
                          : query && entry.example.empty() ? "Example"
                                                           : nullptr;
    if (missing != nullptr) {
      error = header + ": the command texts give no " + missing;
      return false;
    }
  }
  if (requireAll) {
    for (size_t index = 0; index < table.count; ++index) {
      if (texts.count(table.patterns[index]) == 0) {
        error = std::string(table.patterns[index]) + ": no text in the command texts";
        return false;
      }
    }
  }

  // Subsystems in their order of the reference, each with its commands.
  std::map<std::string, std::vector<size_t>> subsystems;
  for (size_t index = 0; index < table.count; ++index) {
    subsystems[Subsystem(table.patterns[index])].push_back(index);
  }
  std::vector<std::string> order;
  if (subsystems.count("*") != 0) order.push_back("*");
  for (const auto& [name, commands] : subsystems) {
    if (name != "*") order.push_back(name);
  }

  std::ostringstream out;
  out << "# SCPI command reference\n\n"
         "<!-- Generated by tools/mkscpidoc; do not edit. -->\n\n"
         "This file is generated at build time from the SCPI command table "
         "(`src/Host/scpi/scpi_commands.inc`, `src/Host/scpi/scpi_command_table.cpp`), "
         "the syntax texts of the help file "
         "(`SYSTem:HELP:SYNTax?`), the factory settings (`romfs/factory.xml`) and the "
         "command texts (`docs/scpi-commands.txt`, one entry per header). "
         "Do not edit it by hand: after a change to those, regenerate it with\n\n"
         "```sh\n"
         "cmake --build build --target scpi_doc && cp build/docs/scpi.md docs/scpi.md\n"
         "```\n\n"
         "(the test `scpi_doc_current` fails while the two differ).\n\n"
         "It lists all "
      << table.count
      << " command headers, grouped by subsystem. Headers are written as the "
         "instrument's help writes them: upper-case letters are the short form, "
         "the lower-case letters complete the long form, `[...]` is optional, `#` is a "
         "numeric suffix, `?` ends a query. For each header, first what it does, then:\n\n"
         "- **Syntax**: the header with its parameters, in the notation of "
         "`SYSTem:HELP:SYNTax?` (which writes keywords in their short form where a "
         "text would not fit its record);\n"
         "- **Kind**: a query (answers) or a setting (answers nothing);\n"
         "- **Parameters**: what each one accepts, and its unit suffixes;\n"
         "- **Node**: the settings node the command reads or writes, the unit of its "
         "value, and the node's **factory bounds** (and factory default) as the factory "
         "settings give them. A loaded settings file (`MMEMory:LOAD`) can change a node's "
         "bounds, so the bounds in force are those of the settings in use;\n"
         "- **Remote lock**: whether the command runs while another client holds the "
         "remote lock (`SYSTem:LOCK:REQuest?`);\n"
         "- **During a measurement**: whether it runs while a measurement is initiated;\n"
         "- **Answer** (queries): the answer's format and unit, and an **Example answer** "
         "as the instrument gives it;\n"
         "- **Value**: the value after a factory start (the instrument started with "
         "no saved settings), and whether `*RST` or `MEASure?` changes it. `*RST` "
         "restarts the instrument, which then starts with the settings saved last "
         "(at a power-off, `SYSTem:POFF`, or the restart after loading an `ALL` or "
         "`COMMunication` file), or with the factory settings when none are saved: a "
         "setting changed since then returns to the saved value;\n"
         "- **Side effects** and **Errors**: what else it changes, and the errors it "
         "posts to the error queue (`SYSTem:ERRor?`) and when. Every command can also "
         "leave the errors of the message's syntax (-1xx) and -221 \"Settings conflict\" "
         "as given by **Remote lock** and **During a measurement**; a number outside a "
         "node's bounds leaves -222 \"Data out of range\" and keeps the old value.\n\n"
         "## Subsystems\n\n";
  for (const std::string& name : order) {
    const std::string title = SubsystemTitle(name);
    out << "- [" << title << "](#" << Anchor(title) << ") (" << subsystems[name].size() << ")\n";
  }

  for (const std::string& name : order) {
    out << "\n## " << SubsystemTitle(name) << "\n";
    for (const size_t index : subsystems[name]) {
      const std::string pattern = table.patterns[index];
      const sSCPICommandAttributes& attributes = NV3318::SCPICommandAttributes[index];
      const auto described = texts.find(pattern);
      out << "\n### `" << pattern << "`\n\n";
      if (described != texts.end()) out << described->second.does << "\n\n";
      out << "- **Syntax**: `" << MakeSyntaxText(table, index, false) << "`\n";
      out << "- **Kind**: " << (attributes.isQuery != 0 ? "query" : "setting") << "\n";

      const sScpiParameterDescriptor* descriptors = table.descriptors[index];
      size_t parameters = 0;
      while (parameters < NV3318::kScpiDescriptorsPerCommand &&
             descriptors[parameters].type != NV3318::kParameterEnd) {
        ++parameters;
      }
      if (parameters == 0) {
        out << "- **Parameters**: none\n";
      } else {
        out << "- **Parameters**:\n";
        for (size_t p = 0; p < parameters; ++p) {
          const bool optional = (descriptors[p].flags & NV3318::kDescriptorOptional) != 0;
          out << "  " << p + 1 << ". " << (optional ? "optional: " : "")
              << DescribeParameter(descriptors[p]) << "\n";
        }
      }

      std::string first;
      std::string second;
      if (!NodePath(attributes.firstNode, first) || !NodePath(attributes.secondNode, second)) {
        error = pattern + ": a node slot that is no handle of the node vocabulary";
        return false;
      }
      for (const std::string* path : {&first, &second}) {
        if (!path->empty() && factory.count(*path) == 0) {
          error = pattern + ": node " + *path + " is not in the factory settings";
          return false;
        }
      }
      if (!first.empty()) {
        const std::string unit = UnitText(attributes, descriptors);
        out << "- **Node**: ";
        if (!second.empty()) out << "suffix 1 (or none): ";
        out << NodeText(first, factory.at(first));
        if (!second.empty()) out << "; suffix 2: " << NodeText(second, factory.at(second));
        out << "\n";
        if (!unit.empty()) out << "- **Unit of the value**: " << unit << "\n";
      }
      out << "- **Remote lock**: "
          << (attributes.allowedWhileLocked != 0 ? "runs"
                                                 : "refused with -221 \"Settings conflict\"")
          << " while another client holds it\n";
      out << "- **During a measurement**: " << CategoryText(attributes) << "\n";
      if (described != texts.end()) {
        const CommandText& d = described->second;
        if (!d.answer.empty()) out << "- **Answer**: " << d.answer << "\n";
        if (!d.example.empty()) out << "- **Example answer**: `" << d.example << "`\n";
        if (!d.value.empty()) out << "- **Value**: " << d.value << "\n";
        if (!d.effects.empty()) out << "- **Side effects**: " << d.effects << "\n";
        if (!d.errors.empty()) out << "- **Errors**: " << d.errors << "\n";
      }
    }
  }
  text = out.str();
  return true;
}

}  // namespace nvtools
