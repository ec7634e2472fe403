// CNV3318HostParser_status.cpp - the cases of the STATus commands: the
// event, condition, enable and transition-filter queries and settings of
// the OPERation and QUEStionable registers and of their sub-registers
// OPERation:BIT11, OPERation:BIT12 and QUEStionable:BIT12, and
// STATus:PRESet (the SCPI STATus subsystem).
//
// The command index gives the register set and the node whose limits bound
// the set's integer arguments (kStatusFamilies). A setting stores the lowest
// 16 bits of the value and then raises the command's status event from its
// attribute record (OPERation:BIT11 bit 1, "status-reporting settings
// changed"), deferred; a value the integer reader refuses (out of the limit
// node's range: -222) changes nothing and raises nothing.
//
// Context: the parser thread. Depends on: CSCPIStatus, the limit nodes
// "host_if/status/OPER", ".../QUES", ".../BIT11", ".../BIT12",
// ".../QUESBIT12".
#include "Host/CNV3318HostParser.h"
#include "parameters/BoundParameterNodes.h"

namespace NV3318 {

namespace {

// Commands first..last work on one register set, bounded by one node.
struct sStatusFamily {
  uint8_t first;
  uint8_t last;
  uint32_t set;
  CParameterNode* const* limit;
};

const sStatusFamily kStatusFamilies[] = {
    {kCmdStatusOperationEventQuery, kCmdStatusOperationEnable, kSetOperation,
     &HostIfStatusOPERNode},
    {kCmdStatusOperationNtransitionQuery, kCmdStatusOperationPtransition, kSetOperation,
     &HostIfStatusOPERNode},
    {kCmdStatusQuestionableEventQuery, kCmdStatusQuestionableEnable, kSetQuestionable,
     &HostIfStatusQUESNode},
    {kCmdStatusQuestionableNtransitionQuery, kCmdStatusQuestionablePtransition, kSetQuestionable,
     &HostIfStatusQUESNode},
    {kCmdStatusOperationBit11EventQuery, kCmdStatusOperationBit11Ptransition, kSetOperationBit11,
     &HostIfStatusBIT11Node},
    {kCmdStatusOperationBit12EventQuery, kCmdStatusOperationBit12Ptransition, kSetOperationBit12,
     &HostIfStatusBIT12Node},
    {kCmdStatusQuestionableBit12EventQuery, kCmdStatusQuestionableBit12Ptransition,
     kSetQuestionableBit12, &HostIfStatusQUESBIT12Node},
};

// The family of a STATus command, or none (a case row on a command of no
// family: a firmware fault, reported as 254).
const sStatusFamily* FamilyOf(sParsedCommand& unit) {
  for (const sStatusFamily& family : kStatusFamilies) {
    if (unit.commandIndex >= family.first && unit.commandIndex <= family.last) return &family;
  }
  unit.SetStatus(kUnitFirmware);
  return nullptr;
}

enum eStatusRegister { kRegisterEnable, kRegisterNtr, kRegisterPtr };

// A register setting: read against the limit node; when accepted, stored
// (lowest 16 bits) and the command's status event raised, both deferred.
void SetStatusRegister(sParsedCommand& unit, CNV3318CommandHost& host, eStatusRegister which) {
  const sStatusFamily* family = FamilyOf(unit);
  if (family == nullptr) return;
  const int32_t value = CNV3318HostParser::GetStatusRegisterArgument(unit, *family->limit);
  if (unit.status != 0) return;
  CSCPIStatus& status = host.GetStatusRecord();
  const uint16_t bits = static_cast<uint16_t>(value);
  switch (which) {
    case kRegisterEnable:
      CSCPIStatus::SetEnable(status, family->set, bits, true);
      break;
    case kRegisterNtr:
      CSCPIStatus::SetNTR(status, family->set, bits);
      break;
    case kRegisterPtr:
      CSCPIStatus::SetPTR(status, family->set, bits);
      break;
  }
  const uint32_t event = CNV3318HostParser::GetStatusEvent(unit);
  if (event != kStatusNone) CSCPIStatus::SetCondition(status, event, true, true);
}

// A register query, answered "%hu".
template <typename Read>
void AnswerStatusRegister(sParsedCommand& unit, CNV3318CommandHost& host, Read read) {
  const sStatusFamily* family = FamilyOf(unit);
  if (family == nullptr) return;
  unit.AppendNumber(read(host.GetStatusRecord(), family->set), "%hu", true);
}

}  // namespace

// The event register is read and cleared under one hold of the status lock.
void CNV3318HostParser::CaseStatusEventQuery(sParsedCommand& unit, CNV3318CommandHost& host) {
  AnswerStatusRegister(unit, host, CSCPIStatus::ReadAndClearEvent);
}

void CNV3318HostParser::CaseStatusConditionQuery(sParsedCommand& unit, CNV3318CommandHost& host) {
  AnswerStatusRegister(unit, host, CSCPIStatus::ReadCondition);
}

void CNV3318HostParser::CaseStatusEnableQuery(sParsedCommand& unit, CNV3318CommandHost& host) {
  AnswerStatusRegister(unit, host, CSCPIStatus::GetEnable);
}

void CNV3318HostParser::CaseStatusEnable(sParsedCommand& unit, CNV3318CommandHost& host) {
  SetStatusRegister(unit, host, kRegisterEnable);
}

void CNV3318HostParser::CaseStatusNtrQuery(sParsedCommand& unit, CNV3318CommandHost& host) {
  AnswerStatusRegister(unit, host, CSCPIStatus::GetNTR);
}

void CNV3318HostParser::CaseStatusNtr(sParsedCommand& unit, CNV3318CommandHost& host) {
  SetStatusRegister(unit, host, kRegisterNtr);
}

void CNV3318HostParser::CaseStatusPtrQuery(sParsedCommand& unit, CNV3318CommandHost& host) {
  AnswerStatusRegister(unit, host, CSCPIStatus::GetPTR);
}

void CNV3318HostParser::CaseStatusPtr(sParsedCommand& unit, CNV3318CommandHost& host) {
  SetStatusRegister(unit, host, kRegisterPtr);
}

// Transition filters and the OPERation/QUEStionable family enables to their
// preset values; the status-byte and ESR enables stay.
void CNV3318HostParser::CaseStatusPreset(sParsedCommand&, CNV3318CommandHost& host) {
  CSCPIStatus::Preset(host.GetStatusRecord());
}

// The cases of this family by command.
std::span<const CNV3318HostParser::sCommandCaseRow> CNV3318HostParser::StatusCases() {
  static constexpr sCommandCaseRow kRows[] = {
      {kCmdStatusOperationEventQuery, &CNV3318HostParser::CaseStatusEventQuery},
      {kCmdStatusOperationConditionQuery, &CNV3318HostParser::CaseStatusConditionQuery},
      {kCmdStatusOperationEnableQuery, &CNV3318HostParser::CaseStatusEnableQuery},
      {kCmdStatusOperationEnable, &CNV3318HostParser::CaseStatusEnable},
      {kCmdStatusQuestionableEventQuery, &CNV3318HostParser::CaseStatusEventQuery},
      {kCmdStatusQuestionableConditionQuery, &CNV3318HostParser::CaseStatusConditionQuery},
      {kCmdStatusQuestionableEnableQuery, &CNV3318HostParser::CaseStatusEnableQuery},
      {kCmdStatusQuestionableEnable, &CNV3318HostParser::CaseStatusEnable},
      {kCmdStatusPreset, &CNV3318HostParser::CaseStatusPreset},
      {kCmdStatusOperationNtransitionQuery, &CNV3318HostParser::CaseStatusNtrQuery},
      {kCmdStatusOperationNtransition, &CNV3318HostParser::CaseStatusNtr},
      {kCmdStatusOperationPtransitionQuery, &CNV3318HostParser::CaseStatusPtrQuery},
      {kCmdStatusOperationPtransition, &CNV3318HostParser::CaseStatusPtr},
      {kCmdStatusOperationBit11EventQuery, &CNV3318HostParser::CaseStatusEventQuery},
      {kCmdStatusOperationBit11ConditionQuery, &CNV3318HostParser::CaseStatusConditionQuery},
      {kCmdStatusOperationBit11EnableQuery, &CNV3318HostParser::CaseStatusEnableQuery},
      {kCmdStatusOperationBit11Enable, &CNV3318HostParser::CaseStatusEnable},
      {kCmdStatusOperationBit11NtransitionQuery, &CNV3318HostParser::CaseStatusNtrQuery},
      {kCmdStatusOperationBit11Ntransition, &CNV3318HostParser::CaseStatusNtr},
      {kCmdStatusOperationBit11PtransitionQuery, &CNV3318HostParser::CaseStatusPtrQuery},
      {kCmdStatusOperationBit11Ptransition, &CNV3318HostParser::CaseStatusPtr},
      {kCmdStatusOperationBit12EventQuery, &CNV3318HostParser::CaseStatusEventQuery},
      {kCmdStatusOperationBit12ConditionQuery, &CNV3318HostParser::CaseStatusConditionQuery},
      {kCmdStatusOperationBit12EnableQuery, &CNV3318HostParser::CaseStatusEnableQuery},
      {kCmdStatusOperationBit12Enable, &CNV3318HostParser::CaseStatusEnable},
      {kCmdStatusOperationBit12NtransitionQuery, &CNV3318HostParser::CaseStatusNtrQuery},
      {kCmdStatusOperationBit12Ntransition, &CNV3318HostParser::CaseStatusNtr},
      {kCmdStatusOperationBit12PtransitionQuery, &CNV3318HostParser::CaseStatusPtrQuery},
      {kCmdStatusOperationBit12Ptransition, &CNV3318HostParser::CaseStatusPtr},
      {kCmdStatusQuestionableNtransitionQuery, &CNV3318HostParser::CaseStatusNtrQuery},
      {kCmdStatusQuestionableNtransition, &CNV3318HostParser::CaseStatusNtr},
      {kCmdStatusQuestionablePtransitionQuery, &CNV3318HostParser::CaseStatusPtrQuery},
      {kCmdStatusQuestionablePtransition, &CNV3318HostParser::CaseStatusPtr},
      {kCmdStatusQuestionableBit12EventQuery, &CNV3318HostParser::CaseStatusEventQuery},
      {kCmdStatusQuestionableBit12ConditionQuery, &CNV3318HostParser::CaseStatusConditionQuery},
      {kCmdStatusQuestionableBit12EnableQuery, &CNV3318HostParser::CaseStatusEnableQuery},
      {kCmdStatusQuestionableBit12Enable, &CNV3318HostParser::CaseStatusEnable},
      {kCmdStatusQuestionableBit12NtransitionQuery, &CNV3318HostParser::CaseStatusNtrQuery},
      {kCmdStatusQuestionableBit12Ntransition, &CNV3318HostParser::CaseStatusNtr},
      {kCmdStatusQuestionableBit12PtransitionQuery, &CNV3318HostParser::CaseStatusPtrQuery},
      {kCmdStatusQuestionableBit12Ptransition, &CNV3318HostParser::CaseStatusPtr},
  };
  return kRows;
}

}  // namespace NV3318
