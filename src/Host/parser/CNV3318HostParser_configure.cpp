// CNV3318HostParser_configure.cpp - the cases of the measurement
// configuration commands: the configuration answer (CONFigure?), the search
// mode, the search and tracking windows, the reference clock input and the
// trigger output settings handed to the DSP.
//
// For the window and trigger-output settings the generic parameter handler
// has already read the argument, written the node and raised the record's
// status event when the case starts; the case keeps the windows consistent
// or passes the settings on to the DSP. A setting whose argument was
// refused (the unit holds a status) starts no DSP exchange.
//
// Context: the parser thread. Node attributes are read and written one
// access at a time under ParameterTreeLock (inside CParameterNode); a write
// stores and notifies the node's subscribers only when the value changes,
// the subscribers running in this thread after the lock is released.
// Depends on: the parameter tree (BoundParameterNodes, SearchLimits),
// CAcquisitionServices (ConfigureExtRef, TriggerOut, the initiated flag),
// CSCPIStatus.
#include <cstdio>
#include <string>

#include "Host/CNV3318HostParser.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CParameterNode.h"
#include "parameters/SearchLimits.h"
#include "parameters/eError.h"

namespace NV3318 {

namespace {

// How the value of one configuration field is read.
enum eFieldValue {
  kFieldInteger,  // Boolean or Int32 value, "%d"
  kFieldReal,     // Float64 attribute, "%.15e"
  kFieldText,     // String value
};

struct sConfigurationField {
  const char* label;
  CParameterNode* const* node;
  eFieldValue kind;
  int attribute;     // of a real field: 0 value, 1 minimum, 2 maximum
  const char* unit;  // written as it stands, no conversion
};

// The sixteen fields of the configuration answer, in answer order. The unit
// texts differ on purpose (" HZ" and " Hz"): clients parse them as sent.
const sConfigurationField kConfigurationFields[] = {
    {":CONF:MEAS:REJ ", &MeasureParmsMeasurementRejectNode, kFieldInteger, Value, ""},
    {":CONF:MEAS:LEV ", &MeasureParmsMeasurementLevelNode, kFieldReal, Value, " V"},
    {":CONF:MEAS:BAND ", &MeasureParmsMeasurementBandwidthNode, kFieldReal, Value, " HZ"},
    {":CONF:MEAS:POIN ", &MeasureParmsMeasurementPointsNode, kFieldInteger, Value, ""},
    {":CONF:PROB:MODE ", &MeasureParmsProbeMatchingTuningModeNode, kFieldText, Value, ""},
    {":CONF:PROB:MATC ", &MeasureParmsProbeMatchingNode, kFieldReal, Value, " V"},
    {":CONF:PROB:TUN ", &MeasureParmsProbeTuningNode, kFieldReal, Value, " V"},
    {":CONF:SEAR:LEV ", &MeasureParmsSearchLevelNode, kFieldReal, Value, " V"},
    {":CONF:SEAR:FSTEP ", &MeasureParmsSearchFstepNode, kFieldReal, Value, " Hz"},
    {":CONF:SEAR:MODE ", &MeasureParmsSearchModeNode, kFieldText, Value, ""},
    {":CONF:SEAR:LOW ", &MeasureParmsSearchValueNode, kFieldReal, Minimum, " T"},
    {":CONF:SEAR:HIGH ", &MeasureParmsSearchValueNode, kFieldReal, Maximum, " T"},
    {":CONF:SEAR:VAL ", &MeasureParmsSearchValueNode, kFieldReal, Value, " T"},
    {":CONF:TRAC:LOW ", &MeasureParmsTrackingMinFreqNode, kFieldReal, Value, " HZ"},
    {":CONF:TRAC:HIGH ", &MeasureParmsTrackingMaxFreqNode, kFieldReal, Value, " HZ"},
    {":CONF:TRAC:HYST ", &MeasureParmsTrackingHysteresisNode, kFieldInteger, Value, ""},
};

// The value of a Boolean or Int32 node by the node-type format ("%d" into
// a 26-byte buffer); "" and status 254 when it cannot be read or formatted.
std::string FormatIntegerValue(sParsedCommand& unit, const CParameterNode* node) {
  int32_t number = 0;
  bool readable = false;
  if (node != nullptr && node->GetType() == Boolean) {
    bool flag = false;
    readable = node->GetAttribute(Value, flag) == 0;
    number = flag ? 1 : 0;
  } else if (node != nullptr && node->GetType() == Int32) {
    readable = node->GetAttribute(Value, number) == 0;
  }
  char buffer[26];
  const int written = readable ? std::snprintf(buffer, sizeof buffer, "%d", number) : -1;
  if (written <= 0 || written >= static_cast<int>(sizeof buffer)) {
    unit.SetStatus(kUnitFirmware);
    return {};
  }
  return std::string(buffer, static_cast<size_t>(written));
}

// A Float64 node's value; 0.0 for an unbound node or one without a value.
double Float64Value(const CParameterNode* node) {
  double value = 0.0;
  if (node != nullptr) node->GetAttribute(Value, value);
  return value;
}

// Maps TriggerOut's result to the error it posts (none for 0).
uint32_t TriggerOutError(int result) {
  switch (result) {
    case 0:
      return kScpiErrorNoError;
    case kErrorNotRunning:
    case kErrorDspTimeout:
      return kScpiErrorExecutionError;  // -200
    case kErrorTriggerState:
      return kScpiErrorSettingsConflict;  // -221
    default:
      return kScpiErrorFirmwareError;  // 200
  }
}

}  // namespace

// CONFigure?: the sixteen fields as one answer, each ending with ";". A
// field that cannot be read is left empty (status 254); the rest is sent.
void CNV3318HostParser::CaseConfigureQuery(sParsedCommand& unit, CNV3318CommandHost&) {
  std::string answer;
  for (const sConfigurationField& field : kConfigurationFields) {
    answer += field.label;
    switch (field.kind) {
      case kFieldInteger:
        answer += FormatIntegerValue(unit, *field.node);
        break;
      case kFieldReal:
        answer += unit.FormatNodeAttribute(*field.node, field.attribute);
        break;
      case kFieldText:
        answer += GetNodeStringAttribute(unit, *field.node, Value);
        break;
    }
    answer += field.unit;
    answer += ';';
  }
  unit.AppendResponse(answer, true);
}

// CONFigure:SEARch:MODE: while a measurement is initiated only MANual may
// follow MANual. No status event.
void CNV3318HostParser::CaseSearchMode(sParsedCommand& unit, CNV3318CommandHost& host) {
  CParameterNode* node = MeasureParmsSearchModeNode;
  const std::string mode = GetStringArgument(unit, 0, node);
  if (unit.status != 0) return;
  if (m_acquisition.AcquisitionInitiated() != 0) {
    const std::string current = GetNodeStringAttribute(unit, node, Value);
    if (current != "MANual" || mode != "MANual") {
      CSCPIStatus::PostError(host.GetStatusRecord(), kScpiErrorSettingsConflict, true);
      return;
    }
  }
  SetNodeString(unit, node, Value, mode);
}

// CONFigure:SEARch[:LIMit]:HIGH and :LOW: the other limit follows and the
// search value is clamped into the window. Applied to the stored values
// also when the new limit was refused: the window stays consistent.
void CNV3318HostParser::CaseSearchLimit(sParsedCommand& unit, CNV3318CommandHost&) {
  if (unit.commandIndex == kCmdConfigureSearchLimitHigh) {
    SetSearchHighLimit();
  } else {
    SetSearchLowLimit();
  }
}

// CONFigure:TRACking[:LIMit]:HIGH and :LOW: a new limit that crosses the
// other drags it along.
void CNV3318HostParser::CaseTrackingLimit(sParsedCommand& unit, CNV3318CommandHost&) {
  CParameterNode* low = MeasureParmsTrackingMinFreqNode;
  CParameterNode* high = MeasureParmsTrackingMaxFreqNode;
  if (low == nullptr || high == nullptr) {
    unit.SetStatus(kUnitFirmware);
    return;
  }
  const double minimum = Float64Value(low);
  const double maximum = Float64Value(high);
  if (unit.commandIndex == kCmdConfigureTrackingLimitHigh) {
    if (maximum < minimum) low->SetAttribute(Value, maximum);
  } else {
    if (minimum > maximum) high->SetAttribute(Value, minimum);
  }
}

// INPut:CLOCk[:SOURce]: the acquisition selects the reference input with
// one DSP exchange. On any failure the previous mode is written back (its
// subscribers see the return) and the error posted; event 54 on success.
void CNV3318HostParser::CaseClockSource(sParsedCommand& unit, CNV3318CommandHost& host) {
  CParameterNode* node = RefClockParmsModeNode;
  const std::string previous = GetNodeStringAttribute(unit, node, Value);
  const std::string mode = GetStringArgument(unit, 0, node);
  if (unit.status != 0) return;  // refused: no exchange
  CSCPIStatus& status = host.GetStatusRecord();
  uint32_t failure = 0;
  try {
    const int result = m_acquisition.ConfigureExtRef(mode);
    if (result != 0) failure = static_cast<uint32_t>(result);
  } catch (eError error) {
    failure = error;
  }
  if (failure == 0) {
    node->SetAttribute(Value, mode);
    CSCPIStatus::SetCondition(status, kStatusReferenceClockChanged, true, true);
    return;
  }
  node->SetAttribute(Value, previous);
  CSCPIStatus::PostError(status, TranslateError(unit.commandIndex, failure), true);
}

// The trigger-output settings (OUTPut[:TRIGger] ..., TRIGger:SEQuence2
// LEVel and SLOPe) and the immediate trigger output: the current settings
// go to the DSP, also after a refused value (the stored ones, unchanged).
void CNV3318HostParser::CaseTriggerOutput(sParsedCommand& unit, CNV3318CommandHost& host) {
  const int result = m_acquisition.TriggerOut(unit.commandIndex == kCmdOutputTriggerImmediate);
  const uint32_t error = TriggerOutError(result);
  if (error != kScpiErrorNoError) CSCPIStatus::PostError(host.GetStatusRecord(), error, true);
}

// The cases of this family by command.
std::span<const CNV3318HostParser::sCommandCaseRow> CNV3318HostParser::ConfigureCases() {
  static constexpr sCommandCaseRow kRows[] = {
      {kCmdConfigureQuery, &CNV3318HostParser::CaseConfigureQuery},
      {kCmdConfigureSearchMode, &CNV3318HostParser::CaseSearchMode},
      {kCmdConfigureSearchLimitHigh, &CNV3318HostParser::CaseSearchLimit},
      {kCmdConfigureSearchLimitLow, &CNV3318HostParser::CaseSearchLimit},
      {kCmdConfigureTrackingLimitHigh, &CNV3318HostParser::CaseTrackingLimit},
      {kCmdConfigureTrackingLimitLow, &CNV3318HostParser::CaseTrackingLimit},
      {kCmdInputClockSource, &CNV3318HostParser::CaseClockSource},
      {kCmdOutputTriggerState, &CNV3318HostParser::CaseTriggerOutput},
      {kCmdOutputTriggerImmediate, &CNV3318HostParser::CaseTriggerOutput},
      {kCmdOutputTriggerShape, &CNV3318HostParser::CaseTriggerOutput},
      {kCmdOutputTriggerPolarity, &CNV3318HostParser::CaseTriggerOutput},
      {kCmdOutputTriggerWidth, &CNV3318HostParser::CaseTriggerOutput},
      {kCmdOutputTriggerDelay, &CNV3318HostParser::CaseTriggerOutput},
      {kCmdTriggerSequence2Level, &CNV3318HostParser::CaseTriggerOutput},
      {kCmdTriggerSequence2Slope, &CNV3318HostParser::CaseTriggerOutput},
  };
  return kRows;
}

}  // namespace NV3318
