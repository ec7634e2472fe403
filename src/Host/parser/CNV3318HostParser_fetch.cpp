// CNV3318HostParser_fetch.cpp - the FETCh queries: the results that the
// acquisition already holds (the latest measurement record, the
// intermediate results of the latest measurement, the search progress),
// reported without starting a measurement.
//
// Every FETCh query is one row of the table below: the result kind, the
// node that bounds its count (ARRay forms; the count is mandatory) and the
// node that bounds its decimals (optional everywhere: absent gives the
// node's default; MINimum, MAXimum and DEFault its attributes). A number
// outside its node's range is refused (-222, reported after the unit): a
// scalar form then ends without output; an ARRay form reports all the same
// with the value as read. Its decimals print as many as they ask for (the
// formatter bounds them), and its count only says how many measurements
// must be present (fewer: 204 after the values) or how many elements of an
// intermediate array to report (more than the array holds: 204, no
// output); a negative count asks for none.
//
// All FETCh queries of one program message see the same record and the
// same intermediate results; the parser thread hands them back at the end
// of the message. A per-measurement FETCh while a measurement is initiated
// waits for its record (a device clear releases it with 204).
//
// Context: the parser thread. Depends on: FormatFetch
// (CNV3318HostParser_format.cpp), GetInt32Argument, the bound nodes.
#include <cstdint>

#include "Host/CNV3318HostParser.h"
#include "parameters/BoundParameterNodes.h"

namespace NV3318 {

namespace {

struct sFetchRow {
  uint8_t index;
  CNV3318HostParser::eFetchKind kind;
  CParameterNode** countNode;     // ARRay forms: argument 0; null: count 1
  CParameterNode** decimalsNode;  // the decimals argument after the count; null: decimals 1
};

using P = CNV3318HostParser;

const sFetchRow kFetchRows[] = {
    {75, P::kFetchFlux, nullptr, &ResultsFluxDigitsNode},               // FETCh[:SCALar][:FLUX]?
    {76, P::kFetchSigma, nullptr, &ResultsSigmaDigitsNode},             // FETCh[:SCALar]:SIGMa?
    {77, P::kFetchUniformity, nullptr, &ResultsUniformityDigitsNode},   // :UNIFormity?
    {78, P::kFetchChannel, nullptr, nullptr},                           // :CHANnel?
    {79, P::kFetchTimestamp, nullptr, nullptr},                         // :TIMestamp?
    {80, P::kFetchStatus, nullptr, nullptr},                            // :STATus?
    {81, P::kFetchValidMeasurements, nullptr, nullptr},                 // :VLMeasurements?
    {82, P::kFetchIFFrequency, nullptr, &ResultsUniformityDigitsNode},  // :IFRequency?
    {83, P::kFetchRelaxation, nullptr, &ResultsUniformityDigitsNode},   // :RELaxation?
    {84, P::kFetchRFFrequency, nullptr, &ResultsUniformityDigitsNode},  // :RFFRequency?
    {85, P::kFetchSearchProgress, nullptr, nullptr},                    // :SPRogress?
    {86, P::kFetchFlux, &ResultsSizeNode, &ResultsFluxDigitsNode},      // FETCh:ARRay[:FLUX]?
    {87, P::kFetchSigma, &ResultsSizeNode, &ResultsSigmaDigitsNode},    // FETCh:ARRay:SIGMa?
    {88, P::kFetchUniformity, &ResultsSizeNode, &ResultsUniformityDigitsNode},  // :UNIFormity?
    {89, P::kFetchChannel, &ResultsSizeNode, nullptr},            // FETCh:ARRay:CHANnel?
    {90, P::kFetchTimestamp, &ResultsSizeNode, nullptr},          // FETCh:ARRay:TIMestamp?
    {91, P::kFetchStatus, &ResultsSizeNode, nullptr},             // FETCh:ARRay:STATus?
    {92, P::kFetchValidMeasurements, &ResultsSizeNode, nullptr},  // :VLMeasurements?
    {93, P::kFetchNMRSignal, &IntermediateResultsNmrSignalSizeNode, nullptr},    // :NMRSignal?
    {94, P::kFetchFFTBuffer, &IntermediateResultsFftBufferSizeNode, nullptr},    // :FFTBuffer?
    {95, P::kFetchSpectrum, &IntermediateResultsPeakSpectrumSizeNode, nullptr},  // :SPECtrum?
    {96, P::kFetchFit, &IntermediateResultsFitCoeffsSizeNode, nullptr},          // FETCh:ARRay:FIT?
};

const sFetchRow* FindFetchRow(uint8_t index) {
  for (const sFetchRow& row : kFetchRows) {
    if (row.index == index) return &row;
  }
  return nullptr;
}

}  // namespace

void CNV3318HostParser::_CaseFetch(sParsedCommand& unit, CNV3318CommandHost& host) {
  const sFetchRow* row = FindFetchRow(unit.commandIndex);
  if (row == nullptr) {
    unit.SetStatus(kUnitFirmware);
    return;
  }
  const bool array = row->countNode != nullptr;
  int slot = 0;
  int32_t count = 1;
  int32_t decimals = 1;
  const uint8_t countStatus = !array ? 0 : StatusOfRead(unit, [&] {
    count = GetInt32Argument(unit, slot++, *row->countNode);
  });
  const uint8_t decimalsStatus = row->decimalsNode == nullptr ? 0 : StatusOfRead(unit, [&] {
    decimals = GetInt32Argument(unit, slot, *row->decimalsNode);
  });
  // The parser thread reports a refusal; only the ARRay forms go on, and
  // only past a range refusal.
  for (const uint8_t status : {countStatus, decimalsStatus}) {
    if (status != 0 && (!array || status != kUnitDataOutOfRange)) return;
  }
  FormatFetch(unit, row->kind, count < 0 ? 0u : static_cast<uint32_t>(count), decimals,
              host.GetStatusRecord());
}

}  // namespace NV3318
