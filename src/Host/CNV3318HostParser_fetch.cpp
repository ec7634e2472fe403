// CNV3318HostParser_fetch.cpp - the FETCh queries: the results that the
// acquisition already holds (the latest measurement record, the
// intermediate results of the latest measurement, the search progress),
// reported without starting a measurement.
//
// Every FETCh query is one row of the table below: the result kind, the
// node that bounds its count (ARRay forms; the count is mandatory) and the
// node that bounds its decimals (optional everywhere: absent gives the
// node's default; MINimum, MAXimum and DEFault its attributes). A refused
// argument (outside its node's range: -222) ends the query before anything
// is read, so a count beyond what the result store or an intermediate array
// can hold never reaches the formatter.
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
  int slot = 0;
  uint32_t count = 1;
  if (row->countNode != nullptr) {
    // The node's minimum (at least 1) keeps an accepted count positive.
    count = static_cast<uint32_t>(GetInt32Argument(unit, slot++, *row->countNode));
  }
  int32_t decimals = 1;
  if (row->decimalsNode != nullptr) decimals = GetInt32Argument(unit, slot, *row->decimalsNode);
  // A refused argument starts nothing; the parser thread reports it.
  if (unit.status != 0) return;
  FormatFetch(unit, row->kind, count, decimals, host.GetStatusRecord());
}

}  // namespace NV3318
