// CNV3318HostParser_format.cpp - the measurement response formatter: one
// kind of acquisition result as text values (ASCii data format) or as one
// IEEE 488.2 definite-length block (any other data format), appended to the
// answer of the unit. The FETCh, READ and MEASure queries end in it.
//
// Text values: fixed-point with the requested decimals (formatted with a
// bounded call into a 20-byte buffer: a text keeps at most 19 characters;
// fewer decimals than none print none, more than 20 print 20, since no more
// can show in 19 characters), "%u" counts, "%llu" time stamps, "00"/"01" statuses, the
// channel list "(@1!2,1!3)", and the scalars and arrays of the intermediate
// results as a text stream prints a double by default (%g). Flux values
// carry the selected unit keyword, frequencies " HZ", the relaxation " S".
// Blocks: "#6%06u" and the data in the instrument's memory layout
// (scpi_binary.h); a block longer than 999,999 bytes takes as many length
// digits as it needs.
//
// Failures are posted deferred to the host's status record: -240 when the
// acquisition does not run, 204 when data are missing (a value the DSP
// holds as NaN, "not measured", is missing data: it is never printed nor
// sent as a block element), 202 when a value
// needs the probe's ratio to reach the selected unit and no probe is
// selected (200 for another conversion failure): such a value is not
// reported, the output stops there as at a missing value.
//
// Context: the parser thread. Depends on: CAcquisitionServices (results and
// intermediate results; the result getters may wait for a running
// measurement), the units (ConvertUnits), the nodes "host_if/parameters/
// format" and "units_parms/selected" (read once per call, under
// ParameterTreeLock), sParsedCommand's response helpers, CSCPIStatus.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Host/CNV3318HostParser.h"
#include "Host/scpi_binary.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/Units.h"
#include "parameters/eError.h"

namespace NV3318 {

namespace {

using Kind = CNV3318HostParser::eFetchKind;

// The data format whose answers are text; every other value selects blocks.
const char* const kAsciiFormat = "ASCii";
// Decimals a fixed-point text is printed with at most: a text keeps 19
// characters, so more cannot show (and a precision of millions would have
// the formatter build a text of that length).
constexpr int32_t kMaxDecimals = 20;
// A value text keeps at most 19 characters (and its terminating zero).
constexpr size_t kValueTextBytes = 20;

std::string StringValueOf(CParameterNode* node) {
  return node != nullptr ? node->GetStringAttribute(Value) : std::string();
}

void Post(CSCPIStatus& status, uint32_t error) { CSCPIStatus::PostError(status, error, true); }

// The error of a unit conversion that failed: the probe's ratio was needed
// and no probe is selected, or another failure.
uint32_t ConversionError(int result) {
  return result == kErrorNoProbe ? kScpiErrorNoSelectedChannel : kScpiErrorFirmwareError;
}

// Fixed-point text with the decimals, at most 19 characters.
std::string FixedText(double value, int32_t decimals) {
  const int places = static_cast<int>(std::clamp<int32_t>(decimals, 0, kMaxDecimals));
  char buffer[kValueTextBytes];
  const int written = std::snprintf(buffer, sizeof buffer, "%.*f", places, value);
  if (written < 0) return {};
  return std::string(buffer);  // cut to the buffer by the bounded call
}

// A double as a text stream prints it by default: six significant digits,
// fixed or exponent notation, trailing zeros removed.
std::string DefaultText(double value) {
  char buffer[32];
  const int written = std::snprintf(buffer, sizeof buffer, "%g", value);
  if (written < 0) return {};
  return std::string(buffer);
}

bool IsMeasurementKind(Kind kind) { return kind <= CNV3318HostParser::kFetchStatus; }

// Bytes of one element of a per-measurement kind in a block.
uint64_t ElementBytes(Kind kind) {
  switch (kind) {
    case CNV3318HostParser::kFetchTimestamp:
    case CNV3318HostParser::kFetchFlux:
      return 8;
    case CNV3318HostParser::kFetchStatus:
      return 1;
    default:
      return 4;
  }
}

// One element of a per-measurement kind, read and (flux) converted.
struct sElement {
  uint64_t integer = 0;  // time stamp, valid-measurement count, status 0/1
  double real = 0.0;     // flux (selected unit), sigma, uniformity
};

// Reads element i; kScpiErrorNoError, or the error to post.
uint32_t ReadElement(CAcquisitionServices& acquisition, Kind kind, uint32_t i, int selectedUnit,
                     sElement& element) {
  switch (kind) {
    case CNV3318HostParser::kFetchTimestamp:
      return acquisition.GetTimestamp(i, element.integer) == 0 ? kScpiErrorNoError
                                                               : kScpiErrorDataNotAllAvailable;
    case CNV3318HostParser::kFetchFlux: {
      double value = 0.0;
      uint32_t unitIndex = 0;
      if (acquisition.GetFlux(i, value) != 0 || acquisition.GetFluxUnit(i, unitIndex) != 0) {
        return kScpiErrorDataNotAllAvailable;
      }
      if (!std::isfinite(value)) return kScpiErrorDataNotAllAvailable;
      const int result = ConvertUnits(&value, static_cast<int>(unitIndex), selectedUnit, 0.0);
      if (result != 0) return ConversionError(result);
      element.real = value;
      return kScpiErrorNoError;
    }
    case CNV3318HostParser::kFetchSigma:
    case CNV3318HostParser::kFetchUniformity: {
      float value = 0.0f;
      const int result = kind == CNV3318HostParser::kFetchSigma
                             ? acquisition.GetSigma(i, value)
                             : acquisition.GetUniformity(i, value);
      if (result != 0 || !std::isfinite(value)) return kScpiErrorDataNotAllAvailable;
      element.real = value;
      return kScpiErrorNoError;
    }
    case CNV3318HostParser::kFetchValidMeasurements: {
      uint32_t value = 0;
      if (acquisition.GetValidMeasurements(i, value) != 0) return kScpiErrorDataNotAllAvailable;
      element.integer = value;
      return kScpiErrorNoError;
    }
    case CNV3318HostParser::kFetchStatus: {
      uint8_t value = 0;
      if (acquisition.GetStatus(i, value) != 0) return kScpiErrorDataNotAllAvailable;
      element.integer = value != 0 ? 1 : 0;
      return kScpiErrorNoError;
    }
    default:
      return kScpiErrorFirmwareError;
  }
}

std::string ElementText(Kind kind, const sElement& element, int32_t decimals,
                        const std::string& unitKeyword) {
  char buffer[32];
  switch (kind) {
    case CNV3318HostParser::kFetchTimestamp:
      std::snprintf(buffer, sizeof buffer, "%llu",
                    static_cast<unsigned long long>(element.integer));
      return buffer;
    case CNV3318HostParser::kFetchFlux:
      return FixedText(element.real, decimals) + " " + unitKeyword;
    case CNV3318HostParser::kFetchValidMeasurements:
      std::snprintf(buffer, sizeof buffer, "%u", static_cast<unsigned>(element.integer));
      return buffer;
    case CNV3318HostParser::kFetchStatus:
      std::snprintf(buffer, sizeof buffer, "%02X", static_cast<unsigned>(element.integer));
      return buffer;
    default:  // sigma, uniformity
      return FixedText(element.real, decimals);
  }
}

char* WriteElement(char* out, Kind kind, const sElement& element) {
  switch (kind) {
    case CNV3318HostParser::kFetchTimestamp:
      return scpi_put_uint64(out, element.integer);
    case CNV3318HostParser::kFetchFlux:
      return scpi_put_double(out, element.real);
    case CNV3318HostParser::kFetchValidMeasurements:
      return scpi_put_uint32(out, static_cast<uint32_t>(element.integer));
    case CNV3318HostParser::kFetchStatus:
      *out = static_cast<char>(element.integer);
      return out + 1;
    default:  // sigma, uniformity: the float they were read as
      return scpi_put_float(out, static_cast<float>(element.real));
  }
}

// The channel list of the record: "(@1!2,1!3)", or its path bytes with one
// zero byte between channels as a block. False when a read or the block
// failed (204 posted, nothing appended).
bool FormatChannels(CAcquisitionServices& acquisition, sParsedCommand& unit, uint32_t n, bool ascii,
                    CSCPIStatus& status) {
  std::vector<CNV3318Channel> channels;
  for (uint32_t i = 0; i < n; ++i) {
    CNV3318Channel channel;
    if (acquisition.GetChannel(i, channel) != 0) {
      Post(status, kScpiErrorDataNotAllAvailable);
      return false;
    }
    channels.push_back(channel);
  }
  if (ascii) {
    std::string text = "(@";
    char number[8];
    for (size_t c = 0; c < channels.size(); ++c) {
      if (c > 0) text.push_back(',');
      for (uint32_t k = 0; k < channels[c].GetLength(); ++k) {
        if (k > 0) text.push_back('!');
        std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(channels[c][k]));
        text.append(number);
      }
    }
    text.push_back(')');
    unit.AppendResponse(text, true);
    return true;
  }
  std::string body;
  for (size_t c = 0; c < channels.size(); ++c) {
    if (c > 0) body.push_back('\0');
    for (uint32_t k = 0; k < channels[c].GetLength(); ++k) {
      body.push_back(static_cast<char>(channels[c][k]));
    }
  }
  const std::string header = scpi_block_header(body.size());
  if (header.empty()) {
    Post(status, kScpiErrorDataNotAllAvailable);
    return false;
  }
  unit.AppendResponse(header + body, true);
  return true;
}

// Kinds 0 to 6: every measurement of the record being read.
void FormatMeasurements(CAcquisitionServices& acquisition, sParsedCommand& unit, Kind kind,
                        uint32_t count, int32_t decimals, bool ascii, CSCPIStatus& status) {
  uint32_t n = 0;
  if (acquisition.GetResultCount(n) != 0) {
    Post(status, kScpiErrorDataNotAllAvailable);
    return;
  }
  if (kind == CNV3318HostParser::kFetchChannel) {
    if (!FormatChannels(acquisition, unit, n, ascii, status)) return;
  } else {
    std::string unitKeyword;
    int selectedUnit = 0;
    if (kind == CNV3318HostParser::kFetchFlux) {
      unitKeyword = StringValueOf(UnitsParmsSelectedNode);
      selectedUnit = GetUnitIndex(unitKeyword);
    }
    sElement element;
    if (ascii) {
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t error = ReadElement(acquisition, kind, i, selectedUnit, element);
        if (error != kScpiErrorNoError) return Post(status, error);
        unit.AppendResponse(ElementText(kind, element, decimals, unitKeyword), true);
      }
    } else {
      // The whole block is reserved at once and filled in place; elements
      // not written (a failed read) stay zero bytes.
      const uint64_t length = ElementBytes(kind) * n;
      const std::string header = scpi_block_header(length);
      if (header.empty()) return Post(status, kScpiErrorDataNotAllAvailable);
      const std::optional<size_t> position = unit.GrowResponse(header.size() + length, true);
      if (!position) return Post(status, kScpiErrorDataNotAllAvailable);
      char* out = unit.response->data() + *position;
      std::memcpy(out, header.data(), header.size());
      out += header.size();
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t error = ReadElement(acquisition, kind, i, selectedUnit, element);
        if (error != kScpiErrorNoError) return Post(status, error);
        out = WriteElement(out, kind, element);
      }
    }
  }
  // Every measurement of the record is reported; fewer than asked for is
  // reported after them.
  if (n < count) Post(status, kScpiErrorDataNotAllAvailable);
}

// Kinds 7, 9 and 10: one value with its unit.
void FormatSingle(CAcquisitionServices& acquisition, sParsedCommand& unit, Kind kind,
                  int32_t decimals, bool ascii, CSCPIStatus& status) {
  double value = 0.0;
  float relaxation = 0.0f;
  int result = 0;
  switch (kind) {
    case CNV3318HostParser::kFetchIFFrequency:
      result = acquisition.GetIFFrequency(value);
      break;
    case CNV3318HostParser::kFetchRFFrequency:
      result = acquisition.GetRFFrequency(value);
      break;
    default:
      result = acquisition.GetRelaxation(relaxation);
      value = relaxation;
      break;
  }
  if (result != 0 || !std::isfinite(value)) return Post(status, kScpiErrorDataNotAllAvailable);
  const bool isFloat = kind == CNV3318HostParser::kFetchRelaxation;
  if (ascii) {
    unit.AppendResponse(FixedText(value, decimals) + (isFloat ? " S" : " HZ"), true);
    return;
  }
  char data[8];
  char* end = isFloat ? scpi_put_float(data, relaxation) : scpi_put_double(data, value);
  const size_t length = static_cast<size_t>(end - data);
  unit.AppendResponse(scpi_block_header(length) + std::string(data, length), true);
}

// Kind 8: the search's progress in percent and the frequency being tried,
// in the selected unit (-1 unconverted: none tried yet).
void FormatProgress(CAcquisitionServices& acquisition, sParsedCommand& unit, bool ascii,
                    CSCPIStatus& status) {
  uint8_t percent = 0;
  float tried = 0.0f;
  acquisition.GetSearchProgress(percent, tried);
  if (!std::isfinite(tried)) return Post(status, kScpiErrorDataNotAllAvailable);
  const std::string unitKeyword = StringValueOf(UnitsParmsSelectedNode);
  double frequency = tried;
  if (frequency >= 0.0) {
    const int result = ConvertUnits(&frequency, kUnitHertz, GetUnitIndex(unitKeyword), 0.0);
    if (result != 0) return Post(status, ConversionError(result));
  }
  if (ascii) {
    unit.AppendResponse(std::to_string(percent) + " %", true);
    unit.AppendResponse(DefaultText(frequency) + " " + unitKeyword, true);
    return;
  }
  const std::string header = scpi_block_header(9);
  const std::optional<size_t> position = unit.GrowResponse(header.size() + 9, true);
  if (!position) return Post(status, kScpiErrorDataNotAllAvailable);
  char* out = unit.response->data() + *position;
  std::memcpy(out, header.data(), header.size());
  out += header.size();
  *out++ = static_cast<char>(percent);
  scpi_put_double(out, frequency);
}

// Kinds 11 to 14: the scalar or scalars, then `count` array elements.
void FormatIntermediate(CAcquisitionServices& acquisition, sParsedCommand& unit, Kind kind,
                        uint32_t count, bool ascii, CSCPIStatus& status) {
  // The getters take a 16-bit count: a larger one is beyond every array.
  if (count > std::numeric_limits<uint16_t>::max()) {
    return Post(status, kScpiErrorDataNotAllAvailable);
  }
  const uint16_t elements = static_cast<uint16_t>(count);
  float scalars[2] = {};
  int scalarCount = 1;
  bool inHertz = false;
  const float* data = nullptr;
  int result = 0;
  switch (kind) {
    case CNV3318HostParser::kFetchNMRSignal:
      result = acquisition.GetNMRSignalScalar(scalars[0]);
      if (result == 0) result = acquisition.GetNMRSignal(data, elements);
      break;
    case CNV3318HostParser::kFetchFFTBuffer:
      inHertz = true;
      result = acquisition.GetFFTBufferScalar(scalars[0]);
      if (result == 0) result = acquisition.GetFFTBuffer(data, elements);
      break;
    case CNV3318HostParser::kFetchSpectrum:
      inHertz = true;
      scalarCount = 2;
      result = acquisition.GetSpectrumScalar1(scalars[0]);
      if (result == 0) result = acquisition.GetSpectrumScalar2(scalars[1]);
      if (result == 0) result = acquisition.GetSpectrum(data, elements);
      break;
    default:
      result = acquisition.GetFitScalar(scalars[0]);
      if (result == 0) result = acquisition.GetFit(data, elements);
      break;
  }
  if (result != 0 || (elements > 0 && data == nullptr)) {
    return Post(status, kScpiErrorDataNotAllAvailable);
  }
  // A scalar the DSP did not measure is missing data; the elements are a
  // signal or a spectrum and go as they are, a NaN sample among them.
  const auto finite = [](float v) { return std::isfinite(v); };
  if (!std::all_of(scalars, scalars + scalarCount, finite)) {
    return Post(status, kScpiErrorDataNotAllAvailable);
  }
  if (ascii) {
    for (int s = 0; s < scalarCount; ++s) {
      unit.AppendResponse(DefaultText(scalars[s]) + (inHertz ? " HZ" : ""), true);
    }
    if (elements > 0) {
      std::string text;
      for (uint16_t i = 0; i < elements; ++i) {
        if (i > 0) text.push_back(',');
        text.append(DefaultText(data[i]));
      }
      unit.AppendResponse(text, true);
    }
    return;
  }
  const uint64_t length = 4u * static_cast<uint64_t>(scalarCount) + 4u * elements;
  const std::string header = scpi_block_header(length);
  const std::optional<size_t> position = unit.GrowResponse(header.size() + length, true);
  if (!position) return Post(status, kScpiErrorDataNotAllAvailable);
  char* out = unit.response->data() + *position;
  std::memcpy(out, header.data(), header.size());
  out += header.size();
  for (int s = 0; s < scalarCount; ++s) out = scpi_put_float(out, scalars[s]);
  for (uint16_t i = 0; i < elements; ++i) out = scpi_put_float(out, data[i]);
}

}  // namespace

void CNV3318HostParser::FormatFetch(sParsedCommand& unit, eFetchKind kind, uint32_t count,
                                    int32_t decimals, CSCPIStatus& status) {
  const bool ascii = StringValueOf(HostIfParametersFormatNode) == kAsciiFormat;
  if (!m_acquisition.AcquisitionRunning()) return Post(status, kScpiErrorHardwareError);
  if (IsMeasurementKind(kind)) {
    FormatMeasurements(m_acquisition, unit, kind, count, decimals, ascii, status);
    return;
  }
  switch (kind) {
    case kFetchIFFrequency:
    case kFetchRelaxation:
    case kFetchRFFrequency:
      FormatSingle(m_acquisition, unit, kind, decimals, ascii, status);
      return;
    case kFetchSearchProgress:
      FormatProgress(m_acquisition, unit, ascii, status);
      return;
    case kFetchNMRSignal:
    case kFetchFFTBuffer:
    case kFetchSpectrum:
    case kFetchFit:
      FormatIntermediate(m_acquisition, unit, kind, count, ascii, status);
      return;
    default:
      Post(status, kScpiErrorFirmwareError);
      return;
  }
}

}  // namespace NV3318
