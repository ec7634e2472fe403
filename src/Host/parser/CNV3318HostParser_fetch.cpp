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
    {kCmdFetchScalarFluxQuery, P::kFetchFlux, nullptr, &ResultsFluxDigitsNode},
    {kCmdFetchScalarSigmaQuery, P::kFetchSigma, nullptr, &ResultsSigmaDigitsNode},
    {kCmdFetchScalarUniformityQuery, P::kFetchUniformity, nullptr, &ResultsUniformityDigitsNode},
    {kCmdFetchScalarChannelQuery, P::kFetchChannel, nullptr, nullptr},
    {kCmdFetchScalarTimestampQuery, P::kFetchTimestamp, nullptr, nullptr},
    {kCmdFetchScalarStatusQuery, P::kFetchStatus, nullptr, nullptr},
    {kCmdFetchScalarVlmeasurementsQuery, P::kFetchValidMeasurements, nullptr, nullptr},
    {kCmdFetchScalarIfrequencyQuery, P::kFetchIFFrequency, nullptr, &ResultsUniformityDigitsNode},
    {kCmdFetchScalarRelaxationQuery, P::kFetchRelaxation, nullptr, &ResultsUniformityDigitsNode},
    {kCmdFetchScalarRffrequencyQuery, P::kFetchRFFrequency, nullptr, &ResultsUniformityDigitsNode},
    {kCmdFetchScalarSprogressQuery, P::kFetchSearchProgress, nullptr, nullptr},
    {kCmdFetchArrayFluxQuery, P::kFetchFlux, &ResultsSizeNode, &ResultsFluxDigitsNode},
    {kCmdFetchArraySigmaQuery, P::kFetchSigma, &ResultsSizeNode, &ResultsSigmaDigitsNode},
    {kCmdFetchArrayUniformityQuery, P::kFetchUniformity, &ResultsSizeNode,
     &ResultsUniformityDigitsNode},
    {kCmdFetchArrayChannelQuery, P::kFetchChannel, &ResultsSizeNode, nullptr},
    {kCmdFetchArrayTimestampQuery, P::kFetchTimestamp, &ResultsSizeNode, nullptr},
    {kCmdFetchArrayStatusQuery, P::kFetchStatus, &ResultsSizeNode, nullptr},
    {kCmdFetchArrayVlmeasurementsQuery, P::kFetchValidMeasurements, &ResultsSizeNode, nullptr},
    {kCmdFetchArrayNmrsignalQuery, P::kFetchNMRSignal, &IntermediateResultsNmrSignalSizeNode,
     nullptr},
    {kCmdFetchArrayFftbufferQuery, P::kFetchFFTBuffer, &IntermediateResultsFftBufferSizeNode,
     nullptr},
    {kCmdFetchArraySpectrumQuery, P::kFetchSpectrum, &IntermediateResultsPeakSpectrumSizeNode,
     nullptr},
    {kCmdFetchArrayFitQuery, P::kFetchFit, &IntermediateResultsFitCoeffsSizeNode, nullptr},
};

const sFetchRow* FindFetchRow(uint8_t index) {
  for (const sFetchRow& row : kFetchRows) {
    if (row.index == index) return &row;
  }
  return nullptr;
}

}  // namespace

void CNV3318HostParser::CaseFetch(sParsedCommand& unit, CNV3318CommandHost& host) {
  const sFetchRow* row = FindFetchRow(unit.commandIndex);
  if (row == nullptr) {
    unit.SetStatus(kUnitFirmware);
    return;
  }
  const bool array = row->countNode != nullptr;
  int slot = 0;
  int32_t count = 1;
  int32_t decimals = 1;
  const uint8_t countStatus =
      !array ? 0
             : StatusOfRead(unit, [&] { count = GetInt32Argument(unit, slot++, *row->countNode); });
  const uint8_t decimalsStatus = row->decimalsNode == nullptr ? 0 : StatusOfRead(unit, [&] {
    decimals = GetInt32Argument(unit, slot, *row->decimalsNode);
  });
  // The parser thread reports a refusal; only the ARRay forms go on, and
  // only past a range refusal.
  for (const uint8_t status : {countStatus, decimalsStatus}) {
    if (status != 0 && (!array || status != kUnitDataOutOfRange)) return;
  }
  // A refused negative count asks for more than any record or array holds.
  FormatFetch(unit, row->kind, static_cast<uint32_t>(count), decimals, host.GetStatusRecord());
}

// The cases of this family by command.
std::span<const CNV3318HostParser::sCommandCaseRow> CNV3318HostParser::FetchCases() {
  static constexpr sCommandCaseRow kRows[] = {
      {kCmdFetchScalarFluxQuery, &CNV3318HostParser::CaseFetch},
      {kCmdFetchScalarSigmaQuery, &CNV3318HostParser::CaseFetch},
      {kCmdFetchScalarUniformityQuery, &CNV3318HostParser::CaseFetch},
      {kCmdFetchScalarChannelQuery, &CNV3318HostParser::CaseFetch},
      {kCmdFetchScalarTimestampQuery, &CNV3318HostParser::CaseFetch},
      {kCmdFetchScalarStatusQuery, &CNV3318HostParser::CaseFetch},
      {kCmdFetchScalarVlmeasurementsQuery, &CNV3318HostParser::CaseFetch},
      {kCmdFetchScalarIfrequencyQuery, &CNV3318HostParser::CaseFetch},
      {kCmdFetchScalarRelaxationQuery, &CNV3318HostParser::CaseFetch},
      {kCmdFetchScalarRffrequencyQuery, &CNV3318HostParser::CaseFetch},
      {kCmdFetchScalarSprogressQuery, &CNV3318HostParser::CaseFetch},
      {kCmdFetchArrayFluxQuery, &CNV3318HostParser::CaseFetch},
      {kCmdFetchArraySigmaQuery, &CNV3318HostParser::CaseFetch},
      {kCmdFetchArrayUniformityQuery, &CNV3318HostParser::CaseFetch},
      {kCmdFetchArrayChannelQuery, &CNV3318HostParser::CaseFetch},
      {kCmdFetchArrayTimestampQuery, &CNV3318HostParser::CaseFetch},
      {kCmdFetchArrayStatusQuery, &CNV3318HostParser::CaseFetch},
      {kCmdFetchArrayVlmeasurementsQuery, &CNV3318HostParser::CaseFetch},
      {kCmdFetchArrayNmrsignalQuery, &CNV3318HostParser::CaseFetch},
      {kCmdFetchArrayFftbufferQuery, &CNV3318HostParser::CaseFetch},
      {kCmdFetchArraySpectrumQuery, &CNV3318HostParser::CaseFetch},
      {kCmdFetchArrayFitQuery, &CNV3318HostParser::CaseFetch},
  };
  return kRows;
}

}  // namespace NV3318
