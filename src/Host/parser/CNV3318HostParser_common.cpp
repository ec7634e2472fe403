// CNV3318HostParser_common.cpp - the cases of the IEEE 488.2 common commands
// (IEEE 488.2 §10: *CLS, *ESE, *ESE?, *ESR?, *IDN?, *OPC, *OPC?, *RST, *SRE,
// *SRE?, *STB?, *TRG, *TST?, *WAI) and of the SCPI system queries
// SYSTem:ERRor[:NEXT]? and SYSTem:VERSion? (SCPI-99 volume 2, SYSTem).
//
// Each case works on the status record of the host that sent the unit
// (CSCPIStatus) and on the unit. Integer arguments are read against the
// limit node of their register ("host_if/status/ESE", ".../SRE"); a value
// the reader refuses leaves the register unchanged (the unit's status is
// posted after the unit). *ESE, *SRE and *CLS raise no status event, although
// their attribute records name one.
//
// Context: the parser thread, one unit at a time. Depends on: CSCPIStatus,
// the parameter tree (identification nodes), CAcquisitionServices (bus
// trigger), CSystemServices (shut-down request).
#include <cstdio>
#include <string>

#include "Host/CNV3318HostParser.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CParameterNode.h"

namespace NV3318 {

namespace {

// The answer of *OPC?, *TST? and SYSTem:VERSion? (the SCPI version this
// instrument follows).
const char* const kOperationCompleteAnswer = "1";
const char* const kSelfTestPassedAnswer = "0";
const char* const kScpiVersionAnswer = "1999.0";

// The value of a String node; 254 and "" for an unbound node.
std::string StringValue(sParsedCommand& unit, CParameterNode* node) {
  if (node == nullptr) {
    unit.SetStatus(kUnitFirmware);
    return {};
  }
  return node->GetStringAttribute(Value);
}

// The value of an Int32 node (read under ParameterTreeLock); 254 and 0 for
// an unbound node or one whose type has no Int32 value.
int32_t Int32Value(sParsedCommand& unit, CParameterNode* node) {
  int32_t value = 0;
  if (node == nullptr || node->GetAttribute(Value, value) != 0) {
    unit.SetStatus(kUnitFirmware);
    return 0;
  }
  return value;
}

}  // namespace

// An unbound limit node is a firmware fault: the value could not be
// checked, so the unit gets 254 and nothing is written.
int32_t CNV3318HostParser::GetStatusRegisterArgument(sParsedCommand& unit, CParameterNode* limit) {
  if (limit == nullptr) {
    unit.SetStatus(kUnitFirmware);
    return 0;
  }
  return CNV3318HostParser::GetInt32Argument(unit, 0, limit);
}

// ---- IEEE 488.2 common commands --------------------------------------------

void CNV3318HostParser::CaseCls(sParsedCommand&, CNV3318CommandHost& host) {
  CSCPIStatus::Clear(host.GetStatusRecord());
}

void CNV3318HostParser::CaseEse(sParsedCommand& unit, CNV3318CommandHost& host) {
  const int32_t value = GetStatusRegisterArgument(unit, HostIfStatusESENode);
  if (unit.status != 0) return;
  CSCPIStatus::SetEnable(host.GetStatusRecord(), kSetStandardEvent, static_cast<uint16_t>(value),
                         true);
}

void CNV3318HostParser::CaseEseQuery(sParsedCommand& unit, CNV3318CommandHost& host) {
  unit.AppendNumber(CSCPIStatus::GetEnable(host.GetStatusRecord(), kSetStandardEvent), "%hu", true);
}

// The standard event status register is read and cleared under one hold of
// the status lock, so that an event latched by another thread in between
// is not lost.
void CNV3318HostParser::CaseEsrQuery(sParsedCommand& unit, CNV3318CommandHost& host) {
  unit.AppendNumber(CSCPIStatus::ReadAndClearEvent(host.GetStatusRecord(), kSetStandardEvent),
                    "%hu", true);
}

// Manufacturer, model, serial number and the versions of the instrument's
// parts (IEEE 488.2 §10.14). The answer ends the response: no query may
// follow it in the same message.
void CNV3318HostParser::CaseIdnQuery(sParsedCommand& unit, CNV3318CommandHost&) {
  unit.AppendResponse(StringValue(unit, SystemManufacturerNode), true);
  unit.AppendResponse(StringValue(unit, SystemModelNode), true);
  AppendFormatted(unit, "%d", Int32Value(unit, SystemSerialNoNode));

  std::string versions = "el" + StringValue(unit, SystemVersionsHardwareNode);
  versions += "-arm" + StringValue(unit, SystemVersionsArmFirmwareNode);
  versions += "-dsp" + StringValue(unit, SystemVersionsDspFirmwareNode);
  versions += "-cpld" + StringValue(unit, SystemVersionsCpldNode);
  versions += "-pa" + StringValue(unit, SystemVersionsParmFileNode);
  char options[26] = {};
  const int written =
      std::snprintf(options, sizeof options, "-opt%08X",
                    static_cast<unsigned>(Int32Value(unit, SystemEepromOptionBitsNode)));
  if (written <= 0 || written >= static_cast<int>(sizeof options)) unit.SetStatus(kUnitFirmware);
  versions += options;
  unit.AppendResponse(versions, true);

  if (unit.status == 0) unit.indefiniteResponse = 1;
}

// Every earlier command has already finished (commands run one at a time),
// so the operation-complete bit is set at once.
void CNV3318HostParser::CaseOpc(sParsedCommand&, CNV3318CommandHost& host) {
  CSCPIStatus::SetCondition(host.GetStatusRecord(), kStatusOperationComplete, true, true);
}

void CNV3318HostParser::CaseOpcQuery(sParsedCommand& unit, CNV3318CommandHost&) {
  unit.AppendResponse(kOperationCompleteAnswer, true);
}

// The instrument restarts without saving or deleting the settings files;
// the parser thread executes nothing more (the rest of the message
// included).
void CNV3318HostParser::CaseRst(sParsedCommand&, CNV3318CommandHost&) {
  m_system.RequestShutdown(kShutdownReset);
  SuspendParserThread();
}

// Bit 6 (RQS/MSS) and bit 15 are dropped by the status record.
void CNV3318HostParser::CaseSre(sParsedCommand& unit, CNV3318CommandHost& host) {
  const int32_t value = GetStatusRegisterArgument(unit, HostIfStatusSRENode);
  if (unit.status != 0) return;
  CSCPIStatus::SetEnable(host.GetStatusRecord(), kSetStatusByte, static_cast<uint16_t>(value),
                         true);
}

void CNV3318HostParser::CaseSreQuery(sParsedCommand& unit, CNV3318CommandHost& host) {
  unit.AppendNumber(CSCPIStatus::GetEnable(host.GetStatusRecord(), kSetStatusByte), "%hu", true);
}

// The status byte with bit 6 the master summary (IEEE 488.2 §10.36).
void CNV3318HostParser::CaseStbQuery(sParsedCommand& unit, CNV3318CommandHost& host) {
  const unsigned char statusByte = CSCPIStatus::ReadStatusByte(host.GetStatusRecord(), 0);
  AppendFormatted(unit, "%hhu", statusByte);
}

// A refused bus trigger is reported at once (-210), not deferred.
void CNV3318HostParser::CaseTrg(sParsedCommand&, CNV3318CommandHost& host) {
  if (m_acquisition.SendBusTrigger() != 0) {
    CSCPIStatus::PostError(host.GetStatusRecord(), kScpiErrorTriggerError, false);
  }
}

void CNV3318HostParser::CaseTstQuery(sParsedCommand& unit, CNV3318CommandHost&) {
  unit.AppendResponse(kSelfTestPassedAnswer, true);
}

void CNV3318HostParser::CaseWai(sParsedCommand&, CNV3318CommandHost&) {}

// ---- SYSTem:ERRor[:NEXT]? and SYSTem:VERSion? ------------------------------

// The oldest queued error as code, comma, quoted text; 0,"No error" when
// the queue is empty.
void CNV3318HostParser::CaseErrorQuery(sParsedCommand& unit, CNV3318CommandHost& host) {
  CSCPIStatus& status = host.GetStatusRecord();
  const eSCPIErrorEvent error = CSCPIStatus::PopError(status);
  int16_t code = 0;
  const char* text = nullptr;
  CSCPIStatus::GetErrorText(status, error, code, text);
  AppendFormatted(unit, "%hd", code);
  unit.AppendResponse(std::string("\"") + (text != nullptr ? text : "") + "\"", true);
}

void CNV3318HostParser::CaseVersionQuery(sParsedCommand& unit, CNV3318CommandHost&) {
  unit.AppendResponse(kScpiVersionAnswer, true);
}

// The cases of this family by command.
std::span<const CNV3318HostParser::sCommandCaseRow> CNV3318HostParser::CommonCases() {
  static constexpr sCommandCaseRow kRows[] = {
      {kCmdCls, &CNV3318HostParser::CaseCls},
      {kCmdEse, &CNV3318HostParser::CaseEse},
      {kCmdEseQuery, &CNV3318HostParser::CaseEseQuery},
      {kCmdEsrQuery, &CNV3318HostParser::CaseEsrQuery},
      {kCmdIdnQuery, &CNV3318HostParser::CaseIdnQuery},
      {kCmdOpc, &CNV3318HostParser::CaseOpc},
      {kCmdOpcQuery, &CNV3318HostParser::CaseOpcQuery},
      {kCmdRst, &CNV3318HostParser::CaseRst},
      {kCmdSre, &CNV3318HostParser::CaseSre},
      {kCmdSreQuery, &CNV3318HostParser::CaseSreQuery},
      {kCmdStbQuery, &CNV3318HostParser::CaseStbQuery},
      {kCmdTrg, &CNV3318HostParser::CaseTrg},
      {kCmdTstQuery, &CNV3318HostParser::CaseTstQuery},
      {kCmdWai, &CNV3318HostParser::CaseWai},
      {kCmdSystemErrorNextQuery, &CNV3318HostParser::CaseErrorQuery},
      {kCmdSystemVersionQuery, &CNV3318HostParser::CaseVersionQuery},
  };
  return kRows;
}

}  // namespace NV3318
