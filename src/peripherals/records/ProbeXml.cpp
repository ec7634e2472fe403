// ProbeXml.cpp - loader of the probe parameter file. See ProbeXml.h for the
// format, the refusals and the threads.
//
// The expat handlers fill a record of the parse context; the context's record
// is copied to the caller's only when the whole file has been accepted. Text
// is collected only for a recognised element, and never beyond
// kProbeXmlMaxTextBytes; every number is read whole and checked against its
// field's width, so nothing is written outside the field it names.
#include "peripherals/ProbeXml.h"

#include <expat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "parameters/CLogger.h"
#include "parameters/eError.h"
#include "platform/files.h"

static_assert(std::is_same_v<XML_Char, char>, "expat must deliver UTF-8 (XML_Char = char)");

namespace NV3318 {

sProbeFileRecord ProbeFileRecord;
std::atomic<uint32_t> UseProbeMemory{1};

namespace {

enum class eTypeTag { kU16, kDouble, kU8, kCurve };

// One parse: the handlers' user data.
struct sProbeXmlContext {
  XML_Parser parser = nullptr;
  std::string text;  // character data of the current element, bounded
  eTypeTag tag = eTypeTag::kU16;
  void* target = nullptr;        // the scalar field of `record` being filled
  sProbeCurve* curve = nullptr;  // the curve being filled
  long count = 0;                // the curve element's count
  bool active = false;           // the current element is a recognised one
  sProbeFileRecord record;
  const char* refusal = nullptr;  // why the file is refused, once it is

  void Refuse(const char* why) {
    if (refusal != nullptr) return;
    refusal = why;
    XML_StopParser(parser, XML_FALSE);
  }
};

struct sScalarElement {
  const char* name;
  eTypeTag tag;
  size_t offset;
};

const sScalarElement kScalars[] = {
    {"StructVersion", eTypeTag::kU16, offsetof(sProbeFileRecord, StructVersion)},
    {"MinFreq", eTypeTag::kDouble, offsetof(sProbeFileRecord, MinFreq)},
    {"MaxFreq", eTypeTag::kDouble, offsetof(sProbeFileRecord, MaxFreq)},
    {"MinIF", eTypeTag::kDouble, offsetof(sProbeFileRecord, MinIF)},
    {"MaxIF", eTypeTag::kDouble, offsetof(sProbeFileRecord, MaxIF)},
    {"FreqMultiplier", eTypeTag::kDouble, offsetof(sProbeFileRecord, FreqMultiplier)},
    {"GyroRatio", eTypeTag::kDouble, offsetof(sProbeFileRecord, GyroRatio)},
    {"PulsePeriod", eTypeTag::kDouble, offsetof(sProbeFileRecord, PulsePeriod)},
    {"T2", eTypeTag::kDouble, offsetof(sProbeFileRecord, T2)},
    {"SampleLength", eTypeTag::kDouble, offsetof(sProbeFileRecord, SampleLength)},
    {"DeadTime", eTypeTag::kU8, offsetof(sProbeFileRecord, DeadTime)},
};

struct sCurveElement {
  const char* name;
  sProbeCurve sProbeFileRecord::*curve;
};

const sCurveElement kCurves[] = {
    {"NoiseLevelCurve", &sProbeFileRecord::NoiseLevelCurve},
    {"TuningCurve", &sProbeFileRecord::TuningCurve},
    {"MatchingCurve", &sProbeFileRecord::MatchingCurve},
    {"PulseWidthCurve", &sProbeFileRecord::PulseWidthCurve},
    {"FreqStepCurve", &sProbeFileRecord::FreqStepCurve},
};

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsXmlSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsXmlSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer of digits only (no sign), at most `limit`.
bool ReadDecimal(std::string_view s, unsigned long limit, unsigned long& value) {
  if (s.empty()) return false;
  unsigned long v = 0;
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < '0' || u > '9') return false;
    v = v * 10 + (u - '0');
    if (v > limit) return false;
  }
  value = v;
  return true;
}

// A finite double that takes the whole of `s`, which lies inside a
// NUL-terminated text and is followed there only by white space.
bool ReadDouble(std::string_view s, double& value) {
  if (s.empty() || IsXmlSpace(s.front())) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.data(), &end);
  if (end != s.data() + s.size() || !std::isfinite(v)) return false;
  if (errno == ERANGE && v != 0.0) return false;  // overflow; underflow to a tiny value is kept
  value = v;
  return true;
}

// The curve count of an element's first attribute: 0 to 65535. A count
// above the curve's 128 values is kept; a probe takes at most 128.
bool ReadCount(const XML_Char** attributes, long& count) {
  count = 0;
  if (attributes == nullptr || attributes[0] == nullptr) return true;
  unsigned long v = 0;
  if (!ReadDecimal(Trim(attributes[1]), 0xFFFF, v)) return false;
  count = static_cast<long>(v);
  return true;
}

// Start of an element: empty the text and find what the element fills.
void XMLCALL ProbeXmlStartElement(void* userData, const XML_Char* name,
                                  const XML_Char** attributes) {
  auto* context = static_cast<sProbeXmlContext*>(userData);
  if (context->refusal != nullptr) return;
  context->text.clear();
  context->active = false;
  for (const sScalarElement& scalar : kScalars) {
    if (std::strcmp(name, scalar.name) != 0) continue;
    context->tag = scalar.tag;
    context->target = reinterpret_cast<unsigned char*>(&context->record) + scalar.offset;
    context->active = true;
    return;
  }
  for (const sCurveElement& curve : kCurves) {
    if (std::strcmp(name, curve.name) != 0) continue;
    if (!ReadCount(attributes, context->count)) {
      context->Refuse("a curve count that is not a number from 0 to 65535");
      return;
    }
    context->curve = &(context->record.*curve.curve);
    context->curve->Count = static_cast<uint16_t>(context->count);
    context->tag = eTypeTag::kCurve;
    context->active = true;
    return;
  }
}

// Character data: collected for a recognised element, within the bound.
void XMLCALL ProbeXmlCharacterData(void* userData, const XML_Char* characters, int length) {
  auto* context = static_cast<sProbeXmlContext*>(userData);
  if (context->refusal != nullptr || !context->active || length <= 0) return;
  if (static_cast<size_t>(length) > kProbeXmlMaxTextBytes - context->text.size()) {
    context->Refuse("element text longer than 4096 characters");
    return;
  }
  context->text.append(characters, static_cast<size_t>(length));
}

void StoreScalar(sProbeXmlContext& context) {
  const std::string_view text = Trim(context.text);
  if (text.empty()) return;  // nothing given: the field keeps its value
  unsigned long integer = 0;
  switch (context.tag) {
    case eTypeTag::kU16:
      if (!ReadDecimal(text, 0xFFFF, integer))
        return context.Refuse("a value that is no 16-bit number");
      *static_cast<uint16_t*>(context.target) = static_cast<uint16_t>(integer);
      return;
    case eTypeTag::kU8:
      if (!ReadDecimal(text, 0xFF, integer))
        return context.Refuse("a value that is no 8-bit number");
      *static_cast<uint8_t*>(context.target) = static_cast<uint8_t>(integer);
      return;
    case eTypeTag::kDouble: {
      double value = 0.0;
      if (!ReadDouble(text, value)) return context.Refuse("a value that is no finite number");
      *static_cast<double*>(context.target) = value;
      return;
    }
    case eTypeTag::kCurve:
      return;
  }
}

// Every piece between commas is one value, an empty piece 0 ("10,,30" is
// 10, 0, 30).
void StoreCurve(sProbeXmlContext& context) {
  if (context.count < 1) return;  // a count of 0 stores nothing
  std::string_view rest(context.text);
  size_t stored = 0;
  for (bool more = true; more;) {
    const size_t comma = rest.find(',');
    const std::string_view piece = Trim(rest.substr(0, comma));
    more = comma != std::string_view::npos;
    rest = more ? rest.substr(comma + 1) : std::string_view();
    unsigned long value = 0;
    if (!piece.empty() && !ReadDecimal(piece, 0xFFFF, value))
      return context.Refuse("a curve value that is no 16-bit number");
    if (stored == kProbeCurveValues) return context.Refuse("more than 128 values in a curve");
    context.curve->Values[stored++] = static_cast<uint16_t>(value);
  }
}

// End of an element: convert its text into the field it names.
void XMLCALL ProbeXmlEndElement(void* userData, const XML_Char*) {
  auto* context = static_cast<sProbeXmlContext*>(userData);
  if (context->refusal != nullptr) return;
  if (context->active) {
    if (context->tag == eTypeTag::kCurve) {
      StoreCurve(*context);
    } else {
      StoreScalar(*context);
    }
  }
  context->text.clear();
  context->active = false;
}

// Entity declarations have no place in the file: refusing them keeps entity
// expansion (and with it any external entity) out.
void XMLCALL RefuseEntityDeclaration(void* userData, const XML_Char*, int, const XML_Char*, int,
                                     const XML_Char*, const XML_Char*, const XML_Char*,
                                     const XML_Char*) {
  static_cast<sProbeXmlContext*>(userData)->Refuse("an entity declaration");
}

constexpr char kCorruptedFile[] =
    "THE GIVEN XML FILE IS CORRUPTED OR CONTAINS A VERSION OF PARAMETERS THAT IS NOT HANDLED BY "
    "THIS FIRMWARE!\n";

// Parse the open file into the context: 0, 9 or 10.
int ParseProbeFile(FILE* file, sProbeXmlContext& context, unsigned long& line) {
  char block[kProbeXmlBlockBytes];
  size_t total = 0;
  for (;;) {
    const size_t got = std::fread(block, 1, sizeof block, file);
    if (std::ferror(file) != 0) return kErrorCannotOpen;
    total += got;
    if (total > kProbeXmlMaxFileBytes) {
      context.refusal = "a file longer than 65536 bytes";
      return kErrorBadXml;
    }
    // A short block is the last; a file that is a multiple of the block size
    // ends with an empty final block.
    const bool last = got < sizeof block;
    if (XML_Parse(context.parser, block, static_cast<int>(got), last ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      line = XML_GetCurrentLineNumber(context.parser);
      if (context.refusal == nullptr)
        context.refusal = XML_ErrorString(XML_GetErrorCode(context.parser));
      return kErrorBadXml;
    }
    if (last) break;
  }
  if (context.refusal != nullptr) return kErrorBadXml;
  if (context.record.StructVersion != 1) {
    context.refusal = "a StructVersion other than 1";
    return kErrorBadXml;
  }
  return kErrorNone;
}

}  // namespace

bool ProbeXmlExists() {
  FILE* file = plat::fs::fopen(kProbeXmlPath, "rb");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

int ProbeXmlLoad(const char* path, sProbeFileRecord& record) {
  FILE* file = plat::fs::fopen(path, "rb");
  if (file == nullptr) return kErrorCannotOpen;
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (parser == nullptr) {
    std::fclose(file);
    return kErrorCannotOpen;
  }
  int result = kErrorNone;
  unsigned long line = 0;
  const char* refusal = nullptr;
  try {
    sProbeXmlContext context;
    context.parser = parser;
    context.text.reserve(kProbeXmlMaxTextBytes);
    XML_SetUserData(parser, &context);
    XML_SetElementHandler(parser, ProbeXmlStartElement, ProbeXmlEndElement);
    XML_SetCharacterDataHandler(parser, ProbeXmlCharacterData);
    XML_SetEntityDeclHandler(parser, RefuseEntityDeclaration);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    result = ParseProbeFile(file, context, line);
    refusal = context.refusal;
    if (result == kErrorNone) record = context.record;
  } catch (const std::bad_alloc&) {
    result = kErrorNotAllowed;
  }
  XML_ParserFree(parser);
  std::fclose(file);
  if (result == kErrorBadXml) {
    Logger.Printf("%s", kCorruptedFile);
    Logger.Printf("ProbeXmlLoad, %s refused (kept): %s, line %lu\n", path,
                  refusal != nullptr ? refusal : "?", line);
  }
  return result;
}

int ProbeXmlLoad() { return ProbeXmlLoad(kProbeXmlPath, ProbeFileRecord); }

int LoadProbeFile() {
  UseProbeMemory.store(1);
  if (!ProbeXmlExists()) return kErrorCannotOpen;
  const int result = ProbeXmlLoad();
  if (result == kErrorNone) UseProbeMemory.store(0);
  return result;
}

bool ApplyProbeFileRecord(const sProbeFileRecord& source, sPwPhysicalInformation& target) {
  if (source.StructVersion != 1) return false;
  target.MinFreq = source.MinFreq;
  target.MaxFreq = source.MaxFreq;
  target.MinIF = source.MinIF;
  target.MaxIF = source.MaxIF;
  target.FreqMultiplier = source.FreqMultiplier;
  target.GyroRatio = source.GyroRatio;
  target.PulsePeriod = source.PulsePeriod;
  target.T2 = source.T2;
  target.SampleLength = source.SampleLength;
  target.DeadTime = source.DeadTime;
  const auto copy = [](const sProbeCurve& from, std::vector<uint16_t>& to) {
    const size_t n = std::min<size_t>(from.Count, kProbeCurveValues);
    to.assign(from.Values, from.Values + n);
  };
  copy(source.NoiseLevelCurve, target.NoiseLevelCurve);
  copy(source.TuningCurve, target.TuningCurve);
  copy(source.MatchingCurve, target.MatchingCurve);
  copy(source.PulseWidthCurve, target.PulseWidthCurve);
  copy(source.FreqStepCurve, target.FreqStepCurve);
  return true;
}

}  // namespace NV3318
