// SettingsXml.cpp - writer, loader and check of the settings files.
//
// Context: any thread (the main thread at start-up and shut-down, the SCPI
// parser thread for the settings groups). See SettingsXml.h for the format,
// the locking and the limits.
//
// Depends on: CParameterNode and ParameterTreeLock, plat::fs (fopen, rename,
// unlink), expat (XML 1.0 parser; UTF-8 input, no DOCTYPE accepted).
//
// The loader works in three steps so that a bad file never leaves a
// half-merged tree: (1) parse the whole file into staging records, refusing
// bad names, types, attributes and numbers as they come; (2) under the tree
// lock, check the records against the target subtree (types of existing
// nodes, bound nodes the sweep would destroy); (3) merge, node operation by
// node operation, so that subscribers run outside any hold of this module.
#include "parameters/SettingsXml.h"

#include <expat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "parameters/CRecursiveMutex.h"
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
        if (node->GetAttribute(index, value) != 0) return kXmlWriteFailed;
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

void XMLCALL IgnoreStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL IgnoreEnd(void*, const XML_Char*) {}

void XMLCALL StageStart(void* userData, const XML_Char* element, const XML_Char** attributes) {
  XmlStartElementHandler(userData, element, attributes);
}

void XMLCALL StageEnd(void* userData, const XML_Char* element) {
  XmlEndElementHandler(userData, element);
}

// Convert one attribute text by the element's type; 0, 7 or 8.
int StageAttribute(eNodeType type, const char* name, const char* text, sXmlAttribute* out) {
  const int index = AttributeIndex(name);
  if (index == kNotFound || AttributePresenceTable[type][index] == 0) return kXmlBadAttribute;
  out->index = index;
  const std::string value(text);
  switch (type) {
    case Boolean: {
      int32_t v = 0;
      if (!ReadInt32Text(value, &v)) return kXmlBadValue;
      out->boolValue = v != 0;
      break;
    }
    case Int32:
      if (!ReadInt32Text(value, &out->intValue)) return kXmlBadValue;
      break;
    case Float64:
      if (!ReadDoubleText(value, &out->doubleValue)) return kXmlBadValue;
      break;
    case String:
      // What loads must save again: the writer refuses control bytes.
      if (!IsCarriableText(value, true)) return kXmlBadValue;
      out->text = value;
      break;
    default:  // Pointer: the value is never read
      break;
  }
  return kXmlOk;
}

// Parse a settings file block by block; 0, 9, 10 or the handlers' refusal.
int ParseFile(const std::string& path, sXmlLoadState* state) {
  FILE* file = plat::fs::fopen(path.c_str(), "r");
  if (file == nullptr) return kXmlCannotOpen;
  XML_Parser parser = XML_ParserCreate(nullptr);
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
  XML_SetStartDoctypeDeclHandler(parser, RefuseDoctype);
  XML_SetEntityDeclHandler(parser, RefuseEntity);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);

  int status = kXmlOk;
  char block[kXmlBlockBytes];
  for (;;) {
    const size_t got = std::fread(block, 1, sizeof block, file);
    if (std::ferror(file) != 0) {
      status = kXmlCannotOpen;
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

// Check a staged element against the existing node it matches: the types of
// matched children, and no bound node among those the sweep would destroy.
// Under ParameterTreeLock (held by the caller). 0, 7 or 47.
int CheckMatched(const sXmlElement& element, CParameterNode* node) {
  if (node->GetType() != element.type) return kXmlBadAttribute;
  std::vector<bool> matched(element.children.size(), false);
  for (CParameterNode* child = node->GetFirstChild(); child != nullptr;
       child = child->GetNextSibling()) {
    const auto it = element.childIndex.find(child->GetName());
    if (it != element.childIndex.end() && !matched[it->second]) {
      // The first child of that name is the one the file names.
      matched[it->second] = true;
      const int status = CheckMatched(*element.children[it->second], child);
      if (status != kXmlOk) return status;
    } else if (SubtreeHasBound(child)) {
      return kXmlNodeRefused;
    }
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

int ApplyAttributes(CParameterNode* node, const sXmlElement& element) {
  switch (element.type) {
    case Boolean:
      return ApplyBooleanAttributes(node, element.attributes);
    case String:
      return ApplyStringAttributes(node, element.attributes);
    case Int32:
      return ApplyInt32Attributes(node, element.attributes);
    case Float64:
      return ApplyFloat64Attributes(node, element.attributes);
    default:
      return kXmlOk;  // Branch has none; a Pointer keeps its run-time value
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
}

}  // namespace

// ------------------------------------------------------------ staging API --

void XmlStartElementHandler(void* userData, const char* element, const char** attributes) {
  auto* state = static_cast<sXmlLoadState*>(userData);
  if (state->status != kXmlOk) return;
  try {
    if (++state->elements > kXmlMaxElements ||
        state->open.size() >= static_cast<size_t>(kXmlMaxDepth)) {
      state->Refuse(kXmlBadFile);
      return;
    }
    const int type = ElementType(element);
    if (type == kNotFound || attributes[0] == nullptr) {
      state->Refuse(kXmlBadFile);
      return;
    }
    // The first attribute is the node's name, whatever it is called.
    const std::string name(attributes[1]);
    if (!IsValidNodeName(name)) {
      state->Refuse(kXmlBadFile);
      return;
    }
    sXmlElement* staged = nullptr;
    if (state->open.empty()) {
      if (type != Branch) {  // a leaf outside any Branch
        state->Refuse(kXmlBadFile);
        return;
      }
      state->top = std::make_unique<sXmlElement>();
      staged = state->top.get();
      staged->type = Branch;
      staged->name = name;
    } else {
      sXmlElement* parent = state->open.back();
      if (parent->type != Branch) {  // nothing nests in a leaf
        state->Refuse(kXmlBadFile);
        return;
      }
      const auto it = parent->childIndex.find(name);
      if (it != parent->childIndex.end()) {
        staged = parent->children[it->second].get();
        if (staged->type != type) {
          state->Refuse(kXmlBadAttribute);
          return;
        }
      } else {
        parent->children.push_back(std::make_unique<sXmlElement>());
        staged = parent->children.back().get();
        staged->type = static_cast<eNodeType>(type);
        staged->name = name;
        parent->childIndex.emplace(name, parent->children.size() - 1);
      }
    }
    for (size_t i = 2; attributes[i] != nullptr; i += 2) {
      sXmlAttribute attribute;
      const int status = StageAttribute(static_cast<eNodeType>(type), attributes[i],
                                        attributes[i + 1], &attribute);
      if (status != kXmlOk) {
        state->Refuse(status);
        return;
      }
      if (type != Pointer) staged->attributes.push_back(std::move(attribute));
    }
    state->open.push_back(staged);
  } catch (...) {  // no exception may cross the parser
    state->Refuse(kXmlBadFile);
  }
}

void XmlEndElementHandler(void* userData, const char*) {
  auto* state = static_cast<sXmlLoadState*>(userData);
  if (state->status != kXmlOk || state->open.empty()) return;
  state->open.pop_back();
}

int ApplyBooleanAttributes(CParameterNode* node, const std::vector<sXmlAttribute>& attributes) {
  for (const sXmlAttribute& a : attributes) {
    if (node->SetAttribute(a.index, a.boolValue) != 0) return kXmlBadAttribute;
  }
  return kXmlOk;
}

int ApplyStringAttributes(CParameterNode* node, const std::vector<sXmlAttribute>& attributes) {
  for (const sXmlAttribute& a : attributes) {
    if (node->SetAttribute(a.index, a.text) != 0) return kXmlBadAttribute;
  }
  return kXmlOk;
}

int ApplyInt32Attributes(CParameterNode* node, const std::vector<sXmlAttribute>& attributes) {
  for (const sXmlAttribute& a : attributes) {
    if (node->SetAttribute(a.index, a.intValue) != 0) return kXmlBadAttribute;
  }
  return kXmlOk;
}

int ApplyFloat64Attributes(CParameterNode* node, const std::vector<sXmlAttribute>& attributes) {
  for (const sXmlAttribute& a : attributes) {
    if (node->SetAttribute(a.index, a.doubleValue) != 0) return kXmlBadAttribute;
  }
  return kXmlOk;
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
  return WriteText(out.text, file);
}

int WritePointerNode(CParameterNode* node, FILE* file) {
  return WriteLeafNode(node, file, Pointer);
}

int WriteStringNode(CParameterNode* node, FILE* file) { return WriteLeafNode(node, file, String); }

int SaveParameterFile(const std::string& path, CParameterNode* node) {
  if (node == nullptr || node->GetType() != Branch) return kXmlNodeRefused;
  const std::string temporary = path + ".tmp";
  FILE* file = plat::fs::fopen(temporary.c_str(), "w");
  if (file == nullptr) return kXmlCannotOpen;
  int status = WriteParameterSubtree(node, file);
  if (std::fclose(file) != 0 && status == kXmlOk) status = kXmlWriteFailed;
  if (status == kXmlOk && plat::fs::rename(temporary.c_str(), path.c_str()) != 0) {
    status = kXmlWriteFailed;
  }
  if (status != kXmlOk) plat::fs::unlink(temporary.c_str());
  return status;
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
