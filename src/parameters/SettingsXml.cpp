// SettingsXml.cpp - writer, loader and check of the settings files.
//
// Context: any thread (the main thread at start-up and shut-down, the SCPI
// parser thread for the settings groups). See SettingsXml.h for the format,
// the locking and the limits.
//
// Depends on: CParameterNode and ParameterTreeLock, FileReplacement (the
// atomic save), plat::fs (fopen, stat), expat (XML 1.0 parser; UTF-8 input, no DOCTYPE accepted).
//
// The loader works in three steps so that a bad file never leaves a
// half-merged tree: (1) parse the whole file into staging records, refusing
// what makes it no settings file (bad names, structure, encoding, size) as
// it comes and skipping unknown elements; (2) under the tree lock, check the
// records against the target subtree (types of existing nodes, bound nodes
// the sweep would destroy); (3) merge, node operation by node operation, so
// that subscribers run outside any hold of this module. Attribute texts are
// converted only in step 3, by the apply routines, element by element: one
// that does not apply ends its element's attributes and nothing else.
#include "parameters/SettingsXml.h"

#include <expat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "parameters/CRecursiveMutex.h"
#include "parameters/FileReplacement.h"
#include "platform/files.h"

static_assert(std::is_same_v<XML_Char, char>, "expat must deliver UTF-8 (XML_Char = char)");

// ------------------------------------------------------------ name tables --

const char* const XmlElementNames[kNodeTypeCount] = {"Branch", "Boolean", "Pointer",
                                                     "String", "Int32",   "Float64"};
const char* const XmlAttributeNames[kNodeAttributeCount] = {"value",   "minimum", "maximum",
                                                            "default", "choices", "digits"};
const char* const XmlReadFormats[kNodeTypeCount] = {"", "%d", "", "", "%d", "%lf"};
const char* const XmlWriteFormats[kNodeTypeCount] = {"", "%d", "", "", "%d", "%.15g"};

namespace {

// ------------------------------------------------------------- text rules --

// True when the text is UTF-8 made only of XML 1.0 characters that the file
// can carry: no control byte except TAB, LF and CR (those only when
// `allowWhiteControls`), no DEL, no surrogates, no U+FFFE / U+FFFF.
bool IsCarriableText(const std::string& text, bool allowWhiteControls) {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == 0x7F) return false;
      if (c < 0x20 && !(allowWhiteControls && (c == '\t' || c == '\n' || c == '\r'))) return false;
      ++i;
      continue;
    }
    size_t length;
    uint32_t code;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;  // continuation byte, overlong lead (C0, C1) or beyond U+10FFFF
    }
    if (n - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const unsigned char t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      code = (code << 6) | (t & 0x3F);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF))) {
      return false;  // overlong or out of range
    }
    if ((code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF) return false;
    i += length;
  }
  return true;
}

// True when a node name can be a path component: not empty, not "." or
// "..", no '/', no control byte; the name then reaches only a child.
bool IsValidNodeName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string::npos) return false;
  return IsCarriableText(name, false);
}

// Append an attribute text, escaped for a double-quoted XML attribute.
void AppendEscaped(std::string& out, const std::string& text) {
  for (const char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out += ch;
        break;
    }
  }
}

// Read a base-10 integer that fits 32 bits, white space allowed around it.
bool ReadInt32Text(const std::string& text, int32_t* out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE) return false;
  while (*end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (end != begin + text.size()) return false;  // trailing text (or an embedded NUL)
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

// Read a double, white space allowed around it; "nan" and "inf" (as "%.15g"
// writes them) read, an overflow does not; an underflow reads as its
// rounded value.
bool ReadDoubleText(const std::string& text, double* out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(begin, &end);
  if (end == begin) return false;
  if (errno == ERANGE && std::isinf(v)) return false;
  while (*end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (end != begin + text.size()) return false;
  *out = v;
  return true;
}

// ------------------------------------------------------------------ writer --

// Serialises nodes into text under ParameterTreeLock (held by the caller).
class CSubtreeText {
 public:
  std::string text;
  int elements = 0;
  // When set, the value attribute of this String node is written as
  // `overrideValue` instead of the value it holds (the size a setting would
  // give the file, measured before the setting is made).
  const CParameterNode* overrideNode = nullptr;
  std::string overrideValue;

  int AppendBranch(CParameterNode* branch, int depth) {
    if (branch->GetType() != Branch) return kXmlNodeRefused;
    if (depth > kXmlMaxDepth || ++elements > kXmlMaxElements) return kXmlWriteFailed;
    int status = AppendOpening(branch);
    if (status != kXmlOk) return status;
    text += ">\n";
    for (CParameterNode* child = branch->GetFirstChild(); child != nullptr;
         child = child->GetNextSibling()) {
      switch (child->GetType()) {
        case Branch:
          status = AppendBranch(child, depth + 1);
          break;
        case Boolean:
        case Int32:
        case Float64:
        case Pointer:
        case String:
          status = AppendLeaf(child, depth + 1);
          break;
        default:
          status = kXmlNodeRefused;
          break;
      }
      if (status != kXmlOk) return status;
    }
    text += "</Branch>\n";
    return kXmlOk;
  }

  int AppendLeaf(CParameterNode* node, int depth) {
    if (depth > kXmlMaxDepth || ++elements > kXmlMaxElements) return kXmlWriteFailed;
    int status = AppendOpening(node);
    if (status != kXmlOk) return status;
    const eNodeType type = node->GetType();
    for (int index = 0; index < kNodeAttributeCount && status == kXmlOk; ++index) {
      if (AttributePresenceTable[type][index] == 0) continue;
      status = AppendAttribute(node, type, index);
    }
    if (status != kXmlOk) return status;
    text += "/>\n";
    return kXmlOk;
  }

 private:
  // '<', the element name and the escaped name attribute.
  int AppendOpening(CParameterNode* node) {
    const std::string& name = node->GetName();
    if (!IsValidNodeName(name)) return kXmlWriteFailed;
    text += '<';
    text += XmlElementNames[node->GetType()];
    text += " name=\"";
    AppendEscaped(text, name);
    text += '"';
    return kXmlOk;
  }

  int AppendAttribute(CParameterNode* node, eNodeType type, int index) {
    char number[48];
    std::string value;
    switch (type) {
      case Boolean: {
        bool v = false;
        if (node->GetAttribute(index, v) != 0) return kXmlWriteFailed;
        std::snprintf(number, sizeof number, "%d", v ? 1 : 0);
        value = number;
        break;
      }
      case Int32: {
        int32_t v = 0;
        if (node->GetAttribute(index, v) != 0) return kXmlWriteFailed;
        std::snprintf(number, sizeof number, "%d", static_cast<int>(v));
        value = number;
        break;
      }
      case Float64: {
        double v = 0.0;
        if (node->GetAttribute(index, v) != 0) return kXmlWriteFailed;
        std::snprintf(number, sizeof number, "%.15g", v);
        value = number;
        break;
      }
      case Pointer:
        value = "00000000";  // a run-time handle has no meaning in a file
        break;
      case String:
        if (node == overrideNode && index == Value) {
          value = overrideValue;
        } else if (node->GetAttribute(index, value) != 0) {
          return kXmlWriteFailed;
        }
        if (!IsCarriableText(value, true)) return kXmlWriteFailed;
        break;
      default:
        return kXmlNodeRefused;
    }
    text += ' ';
    text += XmlAttributeNames[index];
    text += "=\"";
    AppendEscaped(text, value);
    text += '"';
    return kXmlOk;
  }
};

// Write a whole text with one output call and push it out of the stream's
// buffer; 0 or 11.
int WriteText(const std::string& text, FILE* file) {
  if (file == nullptr) return kXmlWriteFailed;
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
    return kXmlWriteFailed;
  }
  if (std::fflush(file) != 0 || std::ferror(file) != 0) return kXmlWriteFailed;
  return kXmlOk;
}

int WriteLeafNode(CParameterNode* node, FILE* file, eNodeType expected) {
  if (node == nullptr || node->GetType() != expected) return kXmlWriteFailed;
  CSubtreeText out;
  int status;
  {
    CRecursiveMutexGuard guard(ParameterTreeLock);
    status = out.AppendLeaf(node, 1);
  }
  if (status != kXmlOk) return kXmlWriteFailed;
  return WriteText(out.text, file);
}

// ------------------------------------------------------------------ parser --

constexpr int kNotFound = -1;

int ElementType(const char* element) {
  const std::string name(element);  // expat delivers NUL-terminated UTF-8
  for (int type = 0; type < kNodeTypeCount; ++type) {
    if (name == XmlElementNames[type]) return type;
  }
  return kNotFound;
}

int AttributeIndex(const char* attribute) {
  const std::string name(attribute);
  for (int index = 0; index < kNodeAttributeCount; ++index) {
    if (name == XmlAttributeNames[index]) return index;
  }
  return kNotFound;
}

}  // namespace

struct sXmlLoadState {
  XML_Parser parser = nullptr;
  bool stage = true;    // false for the check: well-formedness only
  int status = kXmlOk;  // first refusal; the parser is stopped with it
  int elements = 0;
  std::unique_ptr<sXmlElement> top;
  std::vector<sXmlElement*> open;  // elements not yet closed, outermost first
  // Open elements of a skipped unknown element, itself included.
  int skipped = 0;

  void Refuse(int code) {
    if (status == kXmlOk) {
      status = code;
      XML_StopParser(parser, XML_FALSE);
    }
  }
};

namespace {

// A DOCTYPE (and with it every entity declaration) has no place in a
// settings file: refusing it at its start keeps entity expansion out.
void XMLCALL RefuseDoctype(void* userData, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<sXmlLoadState*>(userData)->Refuse(kXmlBadFile);
}

void XMLCALL RefuseEntity(void* userData, const XML_Char*, int, const XML_Char*, int,
                          const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<sXmlLoadState*>(userData)->Refuse(kXmlBadFile);
}

// The format is UTF-8: a declaration naming another encoding is refused
// (the parser is told UTF-8 and would otherwise misread the text).
void XMLCALL CheckDeclaration(void* userData, const XML_Char*, const XML_Char* encoding, int) {
  if (encoding == nullptr) return;
  const std::string name(encoding);
  static const char kUtf8[] = "utf-8";
  bool utf8 = name.size() == sizeof kUtf8 - 1;
  for (size_t i = 0; utf8 && i < name.size(); ++i) {
    utf8 = std::tolower(static_cast<unsigned char>(name[i])) == kUtf8[i];
  }
  if (!utf8) static_cast<sXmlLoadState*>(userData)->Refuse(kXmlBadFile);
}

// True when the first bytes are UTF-16 or UTF-32 text (with or without a
// byte-order mark), which the parser would detect and decode by itself. A
// UTF-8 settings file starts with '<' or a UTF-8 byte-order mark.
bool StartsAsWideText(const unsigned char* bytes, size_t count) {
  if (count < 2) return false;
  if (bytes[0] == 0x00 || bytes[1] == 0x00) return true;
  return (bytes[0] == 0xFE && bytes[1] == 0xFF) || (bytes[0] == 0xFF && bytes[1] == 0xFE);
}

void XMLCALL IgnoreStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL IgnoreEnd(void*, const XML_Char*) {}

void XMLCALL StageStart(void* userData, const XML_Char* element, const XML_Char** attributes) {
  XmlStartElementHandler(userData, element, attributes);
}

void XMLCALL StageEnd(void* userData, const XML_Char* element) {
  XmlEndElementHandler(userData, element);
}

// Parse a settings file block by block; 0, 9, 10 or the handlers' refusal.
int ParseFile(const std::string& path, sXmlLoadState* state) {
  // The size bound comes first: an oversized file is never parsed.
  plat::fs::FileStat info;
  if (plat::fs::stat(path.c_str(), &info) != 0) return kXmlCannotOpen;
  if (info.size > kXmlMaxFileBytes) return kXmlBadFile;
  FILE* file = plat::fs::fopen(path.c_str(), "r");
  if (file == nullptr) return kXmlCannotOpen;
  // Told UTF-8, the parser ignores an encoding that a declaration names.
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (parser == nullptr) {
    std::fclose(file);
    return kXmlBadFile;
  }
  state->parser = parser;
  XML_SetUserData(parser, state);
  if (state->stage) {
    XML_SetElementHandler(parser, StageStart, StageEnd);
  } else {
    XML_SetElementHandler(parser, IgnoreStart, IgnoreEnd);
  }
  XML_SetXmlDeclHandler(parser, CheckDeclaration);
  XML_SetStartDoctypeDeclHandler(parser, RefuseDoctype);
  XML_SetEntityDeclHandler(parser, RefuseEntity);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);

  int status = kXmlOk;
  char block[kXmlBlockBytes];
  size_t total = 0;
  for (;;) {
    const size_t got = std::fread(block, 1, sizeof block, file);
    if (std::ferror(file) != 0) {
      status = kXmlCannotOpen;
      break;
    }
    if (total == 0 && StartsAsWideText(reinterpret_cast<const unsigned char*>(block), got)) {
      status = kXmlBadFile;
      break;
    }
    total += got;
    if (total > kXmlMaxFileBytes) {  // grown since it was measured
      status = kXmlBadFile;
      break;
    }
    // A short block is the last; a file that is a multiple of the block size
    // ends with an empty final block.
    const bool last = got < sizeof block;
    if (XML_Parse(parser, block, static_cast<int>(got), last ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      status = state->status != kXmlOk ? state->status : kXmlBadFile;
      break;
    }
    if (last) break;
  }
  XML_ParserFree(parser);
  state->parser = nullptr;
  std::fclose(file);
  return status;
}

// ----------------------------------------------------------- target check --

// True when the node or any node below it is bound. Walks by links, without
// recursion, under ParameterTreeLock (held by the caller).
bool SubtreeHasBound(CParameterNode* top) {
  CParameterNode* node = top;
  while (node != nullptr) {
    if (node->IsBound()) return true;
    if (node->GetFirstChild() != nullptr) {
      node = node->GetFirstChild();
      continue;
    }
    while (node != top && node->GetNextSibling() == nullptr) node = node->GetParent();
    if (node == top) break;
    node = node->GetNextSibling();
  }
  return false;
}

// True when `name` is the name of a skipped unknown element of `element`
// that no known element of the same name overrides.
bool NamedOnlyByUnknown(const sXmlElement& element, const std::string& name) {
  return element.childIndex.count(name) == 0 && element.unknownNames.count(name) != 0;
}

// Check a staged element against the existing node it matches: the types of
// matched children, and no bound node among those the sweep would destroy.
// Under ParameterTreeLock (held by the caller). 0, 10 or 47.
int CheckMatched(const sXmlElement& element, CParameterNode* node) {
  if (node->GetType() != element.type) return kXmlBadFile;
  std::vector<bool> matched(element.children.size(), false);
  std::set<std::string> keptWhole;  // names already matched by an unknown element
  for (CParameterNode* child = node->GetFirstChild(); child != nullptr;
       child = child->GetNextSibling()) {
    // The first child of a name is the one the file names.
    const std::string& name = child->GetName();
    const auto it = element.childIndex.find(name);
    if (it != element.childIndex.end() && !matched[it->second]) {
      matched[it->second] = true;
      const int status = CheckMatched(*element.children[it->second], child);
      if (status != kXmlOk) return status;
      continue;
    }
    if (NamedOnlyByUnknown(element, name) && keptWhole.insert(name).second) {
      continue;  // kept as it is, with everything below it
    }
    if (SubtreeHasBound(child)) return kXmlNodeRefused;
  }
  return kXmlOk;
}

// ------------------------------------------------------------------- merge --

// Mark a node named by the file: keep it, but not (yet) what is below it.
void MarkNamed(CParameterNode* node) {
  CRecursiveMutexGuard guard(ParameterTreeLock);
  node->SetKeepFlag(1);
  for (CParameterNode* child = node->GetFirstChild(); child != nullptr;
       child = child->GetNextSibling()) {
    child->SetKeepFlag(0);
  }
}

// Apply the attribute list of each element of this name in document order.
// A list that ends early (status 7 or 8) ends only itself: the load goes on.
void ApplyAttributes(CParameterNode* node, const sXmlElement& element) {
  for (const std::vector<sXmlAttribute>& list : element.attributeLists) {
    switch (element.type) {
      case Boolean:
        ApplyBooleanAttributes(node, list);
        break;
      case String:
        ApplyStringAttributes(node, list);
        break;
      case Int32:
        ApplyInt32Attributes(node, list);
        break;
      case Float64:
        ApplyFloat64Attributes(node, list);
        break;
      default:
        break;  // Branch has none; a Pointer keeps its run-time value
    }
  }
}

// Build the detached node of a staged element that the tree lacks, with its
// attributes and (for a Branch) everything below it.
CParameterNode* BuildNew(const sXmlElement& element) {
  auto* node = new CParameterNode(element.name, element.type);
  ApplyAttributes(node, element);
  for (const auto& child : element.children) node->AddChild(BuildNew(*child));
  return node;
}

// Merge the children of a staged Branch into the existing Branch it matches.
void MergeChildren(const sXmlElement& element, CParameterNode* branch) {
  for (const auto& child : element.children) {
    CParameterNode* node = nullptr;
    if (branch->FindNode(child->name, &node) != 0) {
      // Attached whole, so the branch's subscribers see the complete node.
      CParameterNode* created = BuildNew(*child);
      if (branch->AddChild(created) != 0) delete created;
      continue;
    }
    MarkNamed(node);
    if (node->GetType() != child->type) continue;  // changed since the check: keep it as it is
    ApplyAttributes(node, *child);
    if (child->type == Branch) MergeChildren(*child, node);
  }
  // A node named only by an unknown element (the first child of that name)
  // stays, whole and unchanged.
  if (element.unknownNames.empty()) return;
  CRecursiveMutexGuard guard(ParameterTreeLock);
  std::set<std::string> kept;
  for (CParameterNode* child = branch->GetFirstChild(); child != nullptr;
       child = child->GetNextSibling()) {
    const std::string& name = child->GetName();
    if (NamedOnlyByUnknown(element, name) && kept.insert(name).second) child->SetKeepFlag(1);
  }
}

}  // namespace

// ------------------------------------------------------------ staging API --

void XmlStartElementHandler(void* userData, const char* element, const char** attributes) {
  auto* state = static_cast<sXmlLoadState*>(userData);
  if (state->status != kXmlOk) return;
  try {
    if (++state->elements > kXmlMaxElements ||
        state->open.size() + static_cast<size_t>(state->skipped) >=
            static_cast<size_t>(kXmlMaxDepth)) {
      state->Refuse(kXmlBadFile);
      return;
    }
    if (state->skipped > 0) {  // inside an unknown element: skipped with it
      ++state->skipped;
      return;
    }
    // The name attribute comes first, as the writer puts it.
    if (attributes[0] == nullptr || std::string(attributes[0]) != "name") {
      state->Refuse(kXmlBadFile);
      return;
    }
    const std::string name(attributes[1]);
    if (!IsValidNodeName(name)) {
      state->Refuse(kXmlBadFile);
      return;
    }
    const int type = ElementType(element);
    if (state->open.empty()) {
      if (type != Branch) {  // a leaf (or an unknown element) outside any Branch
        state->Refuse(kXmlBadFile);
        return;
      }
      state->top = std::make_unique<sXmlElement>();
      state->top->type = Branch;
      state->top->name = name;
      state->open.push_back(state->top.get());
      return;
    }
    sXmlElement* parent = state->open.back();
    if (parent->type != Branch) {  // nothing nests in a leaf
      state->Refuse(kXmlBadFile);
      return;
    }
    if (type == kNotFound) {
      // Another firmware's element: it creates nothing, and what it contains
      // is skipped with it; a node of its name is kept as it is.
      parent->unknownNames.insert(name);
      state->skipped = 1;
      return;
    }
    sXmlElement* staged = nullptr;
    const auto it = parent->childIndex.find(name);
    if (it != parent->childIndex.end()) {
      staged = parent->children[it->second].get();
      if (staged->type != type) {
        state->Refuse(kXmlBadFile);
        return;
      }
    } else {
      parent->children.push_back(std::make_unique<sXmlElement>());
      staged = parent->children.back().get();
      staged->type = static_cast<eNodeType>(type);
      staged->name = name;
      parent->childIndex.emplace(name, parent->children.size() - 1);
    }
    // Branch attributes and a Pointer's value are never applied.
    if (type != Branch && type != Pointer && attributes[2] != nullptr) {
      std::vector<sXmlAttribute> list;
      for (size_t i = 2; attributes[i] != nullptr; i += 2) {
        list.push_back(sXmlAttribute{attributes[i], attributes[i + 1]});
      }
      staged->attributeLists.push_back(std::move(list));
    }
    state->open.push_back(staged);
  } catch (...) {  // no exception may cross the parser
    state->Refuse(kXmlBadFile);
  }
}

void XmlEndElementHandler(void* userData, const char*) {
  auto* state = static_cast<sXmlLoadState*>(userData);
  if (state->status != kXmlOk) return;
  if (state->skipped > 0) {
    --state->skipped;
    return;
  }
  if (!state->open.empty()) state->open.pop_back();
}

namespace {

// Index of a known attribute name that the node's type has, or kNotFound.
int PresentAttributeIndex(const CParameterNode* node, const std::string& name) {
  const int index = AttributeIndex(name.c_str());
  const eNodeType type = node->GetType();
  if (index == kNotFound || type < 0 || type >= kNodeTypeCount) return kNotFound;
  return AttributePresenceTable[type][index] != 0 ? index : kNotFound;
}

// The shared loop of the apply routines: `read` converts one text into the
// routine's value type (false: it does not read).
template <typename T, typename Read>
int ApplyEach(CParameterNode* node, const std::vector<sXmlAttribute>& attributes, Read read) {
  for (const sXmlAttribute& a : attributes) {
    const int index = PresentAttributeIndex(node, a.name);
    if (index == kNotFound) return kXmlBadAttribute;
    T value{};
    if (!read(a.text, &value)) return kXmlBadValue;
    if (node->SetAttribute(index, value) != 0) return kXmlBadAttribute;
  }
  return kXmlOk;
}

}  // namespace

int ApplyBooleanAttributes(CParameterNode* node, const std::vector<sXmlAttribute>& attributes) {
  return ApplyEach<bool>(node, attributes, [](const std::string& text, bool* out) {
    int32_t v = 0;
    if (!ReadInt32Text(text, &v)) return false;
    *out = v != 0;
    return true;
  });
}

int ApplyStringAttributes(CParameterNode* node, const std::vector<sXmlAttribute>& attributes) {
  return ApplyEach<std::string>(node, attributes, [](const std::string& text, std::string* out) {
    // What loads must save again: the writer refuses control bytes.
    if (!IsCarriableText(text, true)) return false;
    *out = text;
    return true;
  });
}

int ApplyInt32Attributes(CParameterNode* node, const std::vector<sXmlAttribute>& attributes) {
  return ApplyEach<int32_t>(node, attributes, ReadInt32Text);
}

int ApplyFloat64Attributes(CParameterNode* node, const std::vector<sXmlAttribute>& attributes) {
  return ApplyEach<double>(node, attributes, ReadDoubleText);
}

// ------------------------------------------------------------- public API --

int WriteParameterSubtree(CParameterNode* branch, FILE* file) {
  if (branch == nullptr || branch->GetType() != Branch) return kXmlNodeRefused;
  CSubtreeText out;
  int status;
  {
    // One hold for the whole subtree: the links are read under the lock and
    // the file gets a consistent picture; the file I/O happens after.
    CRecursiveMutexGuard guard(ParameterTreeLock);
    status = out.AppendBranch(branch, 1);
  }
  if (status != kXmlOk) return status;
  // What is written must load again: the loader refuses longer files.
  if (out.text.size() > kXmlMaxFileBytes) return kXmlWriteFailed;
  return WriteText(out.text, file);
}

int WritePointerNode(CParameterNode* node, FILE* file) {
  return WriteLeafNode(node, file, Pointer);
}

int WriteStringNode(CParameterNode* node, FILE* file) { return WriteLeafNode(node, file, String); }

int StageParameterFile(const std::string& path, CParameterNode* node, std::string* staged) {
  if (node == nullptr || node->GetType() != Branch) return kXmlNodeRefused;
  CSubtreeText out;
  int status;
  {
    // One hold for the whole subtree, as WriteParameterSubtree does.
    CRecursiveMutexGuard guard(ParameterTreeLock);
    status = out.AppendBranch(node, 1);
  }
  if (status != kXmlOk) return status;
  if (out.text.size() > kXmlMaxFileBytes) return kXmlWriteFailed;
  return StageFileReplacement(path, out.text, staged);
}

int CheckStringValueSavable(CParameterNode* root, const CParameterNode* node,
                            const std::string& value) {
  if (!IsCarriableText(value, true)) return kXmlWriteFailed;
  if (root == nullptr || root->GetType() != Branch) return kXmlOk;
  CSubtreeText out;
  out.overrideNode = node;
  out.overrideValue = value;
  int status;
  {
    CRecursiveMutexGuard guard(ParameterTreeLock);
    status = out.AppendBranch(root, 1);
  }
  if (status != kXmlOk) return status;
  return out.text.size() > kXmlMaxFileBytes ? kXmlWriteFailed : kXmlOk;
}

int CommitParameterFile(const std::string& staged, const std::string& path) {
  // The check reads the temporary: a file that does not parse back never
  // replaces a good one.
  if (CheckSettingsFile(staged) != kXmlOk) {
    DiscardFileReplacement(staged);
    return kXmlWriteFailed;
  }
  return CommitFileReplacement(staged, path);
}

int SaveParameterFile(const std::string& path, CParameterNode* node) {
  std::string staged;
  const int status = StageParameterFile(path, node, &staged);
  if (status != kXmlOk) return status;
  return CommitParameterFile(staged, path);
}

int LoadParameterFile(const std::string& path, CParameterNode** handle, CParameterNode* subtree) {
  sXmlLoadState state;
  int status = ParseFile(path, &state);
  if (status != kXmlOk) return status;
  if (state.top == nullptr) return kXmlBadFile;  // (expat refuses a file without element)
  const sXmlElement& top = *state.top;

  if (subtree != nullptr) {
    if (subtree->GetName() != top.name) return kXmlBadFile;
    CRecursiveMutexGuard guard(ParameterTreeLock);
    status = CheckMatched(top, subtree);
    if (status != kXmlOk) return status;
  }

  CParameterNode* root = subtree;
  if (root == nullptr) {
    root = BuildNew(top);
  } else {
    root->SetKeepFlag(0);
    MarkNamed(root);
    MergeChildren(top, root);
  }
  // Every node is named or below an unnamed one, so the root itself stays.
  status = root->Prune();
  if (handle != nullptr) *handle = root;
  return status;
}

int CheckSettingsFile(const std::string& path) {
  sXmlLoadState state;
  state.stage = false;
  return ParseFile(path, &state);
}
