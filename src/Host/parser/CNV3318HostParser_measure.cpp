// CNV3318HostParser_measure.cpp - the measurement control commands: ABORt,
// INITiate, INITiate:CONTinuous, and the queries MEASure? and READ? with
// their ARRay forms, which abort, select the channels, set the trigger for
// one immediate sequence, initiate and report the flux values of the record.
//
// MEASure? and READ? arguments: (count,) expected value, decimals, channel
// list. The count is bounded by "results/size", the decimals by
// "results/flux/digits"; the expected value is in the selected unit (a unit
// suffix converts it; 0: none). A count or decimals outside its node's
// range is refused (-222, reported after the unit) and the query measures
// all the same: the decimals as read (the formatter bounds them), the count
// brought into "results/size"'s range first, since it becomes the trigger
// count (whose node has the same range; a count of 2^30 would arm no
// trigger at all, modulo 65536) and the number of values awaited. Any other
// refused argument ends the query before anything is aborted, routed or
// started.
// Without a channel list MEASure? rescans the input and measures on every
// measuring device found; READ? takes the current selection and rescans
// only when there is none. MEASure? also returns the acquisition's modes to
// their defaults; READ? keeps them. The trigger source of both is IMMediate
// for one sequence (the ARRay count for the ARRay forms), whatever source
// INITiate uses (IMMediate, TIMer, BUS or EXTernal).
//
// Failures are thrown as eError values, which the dispatcher translates by
// the command's rule (MEASure[:SCALar]? reports a refused initiate as 200,
// the others as -221). With no measuring device on the input the route of
// MEASure? fails: 201 "No probe".
//
// Context: the parser thread, blocked in AbortTrigger and InitiateTrigger
// until the acquisition thread has taken the request, and in FormatFetch
// until the record is complete (a device clear releases it). Depends on:
// CAcquisitionServices, CPeripheralServices, FormatFetch, the argument
// readers and node writers, CSCPIStatus.
#include <cstdint>
#include <string>
#include <vector>

#include "Host/CNV3318HostParser.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/Units.h"
#include "parameters/eError.h"

namespace NV3318 {

namespace {

const char* const kImmediateSource = "IMMediate";

// The unit (UnitFactorTable index) a number's suffix gives it in; 0 for a
// bare number.
int SuffixUnit(uint32_t quantity) {
  switch (quantity) {
    case kQuantityFluxDensity:
      return 1;  // "T": the suffix already scaled the value to tesla
    case kQuantityPpm:
      return 9;  // "PPM"
    case kQuantityProtonFrequency:
      return 10;  // "HZP"
    case kQuantityFrequency:
      return 14;  // "HZ"
    default:
      return 0;
  }
}

// `value` brought into the node's minimum to maximum range.
int32_t WithinRange(int32_t value, CParameterNode* node) {
  int32_t minimum = value;
  int32_t maximum = value;
  if (node != nullptr) {
    node->GetAttribute(Minimum, minimum);
    node->GetAttribute(Maximum, maximum);
  }
  return value < minimum ? minimum : value > maximum ? maximum : value;
}

// Holds the unit's range refusal aside while the query runs (the node
// writers skip their write after an earlier error of the unit) and gives
// it back at the end as the unit's first error, also when a step throws.
class CSetAsideRefusal {
 public:
  explicit CSetAsideRefusal(sParsedCommand& unit) : m_unit(unit), m_status(unit.status) {
    unit.status = 0;
  }
  ~CSetAsideRefusal() {
    if (m_status != 0) m_unit.status = m_status;
  }
  CSetAsideRefusal(const CSetAsideRefusal&) = delete;
  CSetAsideRefusal& operator=(const CSetAsideRefusal&) = delete;

 private:
  sParsedCommand& m_unit;
  const uint8_t m_status;
};

bool BooleanValue(CParameterNode* node) {
  bool value = false;
  if (node != nullptr) node->GetAttribute(Value, value);
  return value;
}

}  // namespace

// The running measurement is aborted; continuous triggering stays as it was.
void CNV3318HostParser::CaseAbort(sParsedCommand&, CNV3318CommandHost& host) {
  if (m_acquisition.AbortTrigger(false) != 0) {
    CSCPIStatus::PostError(host.GetStatusRecord(), kScpiErrorExecutionError, false);
  }
}

void CNV3318HostParser::InitiateOnSelection(CNV3318CommandHost& host) {
  std::vector<CNV3318Channel> selection;
  m_peripherals.GetCurrentChannelList(selection);
  const int result = m_acquisition.InitiateTrigger(host.GetStatusRecord(), selection, 0.0);
  if (result != 0) throw static_cast<eError>(result);
}

void CNV3318HostParser::CaseInitiate(sParsedCommand&, CNV3318CommandHost& host) {
  InitiateOnSelection(host);
}

// The generic handler has written the argument to
// "trigger_parms/trigger_in/continuous"; ON also initiates. A refused
// argument or a refused write (the node keeps its earlier value) initiates
// nothing.
void CNV3318HostParser::CaseInitiateContinuous(sParsedCommand& unit, CNV3318CommandHost& host) {
  if (unit.status != 0) return;
  const bool requested = GetBooleanArgument(unit, 0, TriggerParmsTriggerInContinuousNode);
  if (unit.status != 0) return;
  if (requested && BooleanValue(TriggerParmsTriggerInContinuousNode)) InitiateOnSelection(host);
}

void CNV3318HostParser::CaseMeasure(sParsedCommand& unit, CNV3318CommandHost& host) {
  MeasureOrRead(unit, host, true);
}

void CNV3318HostParser::CaseRead(sParsedCommand& unit, CNV3318CommandHost& host) {
  MeasureOrRead(unit, host, false);
}

void CNV3318HostParser::MeasureOrRead(sParsedCommand& unit, CNV3318CommandHost& host,
                                      bool measure) {
  CSCPIStatus& status = host.GetStatusRecord();
  const bool array =
      unit.commandIndex == kCmdMeasureArrayFluxQuery || unit.commandIndex == kCmdReadArrayFluxQuery;

  // 1. Arguments: a range refusal of the count or the decimals goes on,
  // any other refusal starts nothing.
  int slot = 0;
  int32_t count = 1;
  const uint8_t countStatus =
      !array ? 0
             : StatusOfRead(unit, [&] { count = GetInt32Argument(unit, slot, ResultsSizeNode); });
  if (array) ++slot;
  const int expectedSlot = slot++;
  double expected = 0.0;
  const uint8_t expectedStatus = StatusOfRead(unit, [&] {
    expected = GetFloat64Argument(unit, expectedSlot, ResultsFluxExpectedValueNode, false);
    const int sourceUnit =
        unit.slotKind[expectedSlot] == kSlotReal || unit.slotKind[expectedSlot] == kSlotInteger
            ? SuffixUnit(unit.slotQuantity[expectedSlot])
            : 0;
    if (sourceUnit == 0) return;
    const std::string selected =
        UnitsParmsSelectedNode != nullptr ? UnitsParmsSelectedNode->GetStringAttribute(Value) : "";
    const int result = ConvertUnits(&expected, sourceUnit, GetUnitIndex(selected), 0.0);
    if (result == kErrorNoProbe) {
      unit.SetStatus(kUnitNoProbe);
    } else if (result != 0) {
      unit.SetStatus(kUnitWrongUnits);
    }
  });
  int32_t decimals = 0;
  const uint8_t decimalsStatus =
      StatusOfRead(unit, [&] { decimals = GetInt32Argument(unit, slot, ResultsFluxDigitsNode); });
  ++slot;
  const int listSlot = slot;
  const bool listGiven = unit.slotKind[listSlot] == kSlotChannelList;
  std::vector<CNV3318Channel> channels;
  if (listGiven) channels = unit.GetChannelList(listSlot);
  if (expectedStatus != 0) return;
  for (const uint8_t status : {countStatus, decimalsStatus}) {
    if (status != 0 && status != kUnitDataOutOfRange) return;
  }
  // A refused count is kept within the store's bounds for the trigger
  // count; the answer is measured against the count asked for.
  const int32_t requested = count;
  if (countStatus != 0) count = WithinRange(count, ResultsSizeNode);
  CSetAsideRefusal refusal(unit);

  // 2. Nothing may run while the channels and trigger change.
  if (m_acquisition.AbortTrigger(true) != 0) throw kErrorNotAllowed;

  // The trigger for one immediate sequence, announced to the host.
  auto immediateTrigger = [&] {
    SetNodeBoolean(unit, TriggerParmsTriggerInContinuousNode, Value, false);
    SetNodeString(unit, TriggerParmsTriggerInSourceNode, Value, kImmediateSource);
    CSCPIStatus::SetCondition(status, kStatusTriggerChanged, true, true);
  };
  // Every measuring device of a new scan of the input (OPERation bit 2
  // while it runs).
  auto rescan = [&] {
    CSCPIStatus::SetCondition(status, kStatusChannelScan, true, false);
    const int result = m_peripherals.RetrieveTopology();
    m_peripherals.GetProbeChannels(channels);
    CSCPIStatus::SetCondition(status, kStatusChannelScan, false, false);
    if (result != 0) throw kErrorSelectFailed;
  };

  // 3. The channels.
  if (!measure) immediateTrigger();
  if (!listGiven) {
    if (!measure) m_peripherals.GetCurrentChannelList(channels);
    if (measure || channels.empty()) rescan();
  }
  if (m_peripherals.RouteToChannel(channels) != 0) throw kErrorSelectFailed;
  if (measure) {
    immediateTrigger();
    m_acquisition.SetDefaultModes();
  }
  SetNodeInt32(unit, TriggerParmsTriggerInCountNode, Value,
               array ? static_cast<int32_t>(static_cast<uint32_t>(count) % 65536u) : 1);

  // 4. The measurement, then its flux values.
  const int result = m_acquisition.InitiateTrigger(status, channels, expected);
  if (result != 0) {
    if (measure) throw static_cast<eError>(result);
    CSCPIStatus::PostError(status, kScpiErrorFirmwareError, true);
    return;
  }
  FormatFetch(unit, kFetchFlux, static_cast<uint32_t>(requested), decimals, status);
}

// The cases of this family by command.
std::span<const CNV3318HostParser::sCommandCaseRow> CNV3318HostParser::MeasureCases() {
  static constexpr sCommandCaseRow kRows[] = {
      {kCmdAbort, &CNV3318HostParser::CaseAbort},
      {kCmdInitiateImmediateAll, &CNV3318HostParser::CaseInitiate},
      {kCmdInitiateImmediateContinuous, &CNV3318HostParser::CaseInitiateContinuous},
      {kCmdMeasureScalarFluxQuery, &CNV3318HostParser::CaseMeasure},
      {kCmdMeasureArrayFluxQuery, &CNV3318HostParser::CaseMeasure},
      {kCmdReadScalarFluxQuery, &CNV3318HostParser::CaseRead},
      {kCmdReadArrayFluxQuery, &CNV3318HostParser::CaseRead},
  };
  return kRows;
}

}  // namespace NV3318
