// CNV3318HostParser_dispatch.cpp - the command dispatcher: the shared steps
// of every command, the case table, the mapping of unit statuses to SCPI
// errors and the translation of the exceptions the cases let out.
//
// Context: the parser thread. Depends on: the attribute table, the generic
// handler (CNV3318HostParser_parameters.cpp), CSCPIStatus, the lock node
// "host_if/parameters/lock", CLogger.
#include <exception>
#include <new>

#include "Host/CNV3318HostParser.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CLogger.h"
#include "parameters/eError.h"

namespace NV3318 {

namespace {

// Case table rows and how a case's eError values become SCPI errors: most
// cases use the standard translation; these do not.
enum eTranslation {
  kTranslateStandard,
  kTranslateConflictAsFirmware,  // standard, but 49 gives 200 "Firmware error"
  kTranslateAllNoProbe,          // every value gives 201 "No probe"
  kTranslateChannelOnly,         // 29, 30, 46 as standard; any other value 200
};

struct sTranslationRow {
  uint8_t index;
  eTranslation rule;
};

constexpr sTranslationRow kTranslationRows[] = {
    {kCmdMeasureScalarFluxQuery, kTranslateConflictAsFirmware},
    {kCmdRouteClose, kTranslateChannelOnly},
    {kCmdRouteEscanQuery, kTranslateAllNoProbe},
    {kCmdRouteProbeScanQuery, kTranslateAllNoProbe},
    {kCmdRouteProbeHallCalibratedQuery, kTranslateChannelOnly},
    {kCmdRouteProbeHallRawQuery, kTranslateChannelOnly},
};

// The standard translation of an eError value.
uint32_t StandardTranslation(uint32_t error) {
  switch (error) {
    case kErrorNoUsableChannel:
      return kScpiErrorInvalidChannelList;  // 203
    case kErrorSelectFailed:
      return kScpiErrorNoProbe;  // 201
    case kErrorNoProbe:
      return kScpiErrorNoSelectedChannel;  // 202
    case kErrorAlreadyInitiated:
      return kScpiErrorSettingsConflict;  // -221
    case kErrorNmrPathBroken:
      return kScpiErrorTopologyChanged;  // 205
    case kErrorDspTimeout:
    case kErrorNotRunning:
      return kScpiErrorExecutionError;  // -200
    default:
      return kScpiErrorFirmwareError;  // 200
  }
}

// The value of "host_if/parameters/lock": the lock holder, or none.
void* ReadLockOwner() {
  CParameterNode* node = HostIfParametersLockNode;
  void* owner = nullptr;
  if (node == nullptr || node->GetAttribute(Value, owner) != 0) return nullptr;
  return owner;
}

}  // namespace

// Command cases by index. The dispatcher runs a case for every command that
// the generic handler does not complete; an index without a row has no case.
const CNV3318HostParser::sCommandCaseRow CNV3318HostParser::CommandCaseRows[] = {
    // IEEE 488.2 common commands; SYSTem error, version and help queries
    {kCmdCls, &CNV3318HostParser::_CaseCls},
    {kCmdEse, &CNV3318HostParser::_CaseEse},
    {kCmdEseQuery, &CNV3318HostParser::_CaseEseQuery},
    {kCmdEsrQuery, &CNV3318HostParser::_CaseEsrQuery},
    {kCmdIdnQuery, &CNV3318HostParser::_CaseIdnQuery},
    {kCmdOpc, &CNV3318HostParser::_CaseOpc},
    {kCmdOpcQuery, &CNV3318HostParser::_CaseOpcQuery},
    {kCmdRst, &CNV3318HostParser::_CaseRst},
    {kCmdSre, &CNV3318HostParser::_CaseSre},
    {kCmdSreQuery, &CNV3318HostParser::_CaseSreQuery},
    {kCmdStbQuery, &CNV3318HostParser::_CaseStbQuery},
    {kCmdTrg, &CNV3318HostParser::_CaseTrg},
    {kCmdTstQuery, &CNV3318HostParser::_CaseTstQuery},
    {kCmdWai, &CNV3318HostParser::_CaseWai},
    {kCmdSystemErrorNextQuery, &CNV3318HostParser::_CaseErrorQuery},
    {kCmdSystemVersionQuery, &CNV3318HostParser::_CaseVersionQuery},
    {kCmdSystemHelpHeadersQuery, &CNV3318HostParser::_CaseHelpHeadersQuery},
    {kCmdSystemHelpSyntaxQuery, &CNV3318HostParser::_CaseHelpSyntaxQuery},
    // STATus
    {kCmdStatusOperationEventQuery, &CNV3318HostParser::_CaseStatusEventQuery},
    {kCmdStatusOperationConditionQuery, &CNV3318HostParser::_CaseStatusConditionQuery},
    {kCmdStatusOperationEnableQuery, &CNV3318HostParser::_CaseStatusEnableQuery},
    {kCmdStatusOperationEnable, &CNV3318HostParser::_CaseStatusEnable},
    {kCmdStatusQuestionableEventQuery, &CNV3318HostParser::_CaseStatusEventQuery},
    {kCmdStatusQuestionableConditionQuery, &CNV3318HostParser::_CaseStatusConditionQuery},
    {kCmdStatusQuestionableEnableQuery, &CNV3318HostParser::_CaseStatusEnableQuery},
    {kCmdStatusQuestionableEnable, &CNV3318HostParser::_CaseStatusEnable},
    {kCmdStatusPreset, &CNV3318HostParser::_CaseStatusPreset},
    {kCmdStatusOperationNtransitionQuery, &CNV3318HostParser::_CaseStatusNtrQuery},
    {kCmdStatusOperationNtransition, &CNV3318HostParser::_CaseStatusNtr},
    {kCmdStatusOperationPtransitionQuery, &CNV3318HostParser::_CaseStatusPtrQuery},
    {kCmdStatusOperationPtransition, &CNV3318HostParser::_CaseStatusPtr},
    {kCmdStatusOperationBit11EventQuery, &CNV3318HostParser::_CaseStatusEventQuery},
    {kCmdStatusOperationBit11ConditionQuery, &CNV3318HostParser::_CaseStatusConditionQuery},
    {kCmdStatusOperationBit11EnableQuery, &CNV3318HostParser::_CaseStatusEnableQuery},
    {kCmdStatusOperationBit11Enable, &CNV3318HostParser::_CaseStatusEnable},
    {kCmdStatusOperationBit11NtransitionQuery, &CNV3318HostParser::_CaseStatusNtrQuery},
    {kCmdStatusOperationBit11Ntransition, &CNV3318HostParser::_CaseStatusNtr},
    {kCmdStatusOperationBit11PtransitionQuery, &CNV3318HostParser::_CaseStatusPtrQuery},
    {kCmdStatusOperationBit11Ptransition, &CNV3318HostParser::_CaseStatusPtr},
    {kCmdStatusOperationBit12EventQuery, &CNV3318HostParser::_CaseStatusEventQuery},
    {kCmdStatusOperationBit12ConditionQuery, &CNV3318HostParser::_CaseStatusConditionQuery},
    {kCmdStatusOperationBit12EnableQuery, &CNV3318HostParser::_CaseStatusEnableQuery},
    {kCmdStatusOperationBit12Enable, &CNV3318HostParser::_CaseStatusEnable},
    {kCmdStatusOperationBit12NtransitionQuery, &CNV3318HostParser::_CaseStatusNtrQuery},
    {kCmdStatusOperationBit12Ntransition, &CNV3318HostParser::_CaseStatusNtr},
    {kCmdStatusOperationBit12PtransitionQuery, &CNV3318HostParser::_CaseStatusPtrQuery},
    {kCmdStatusOperationBit12Ptransition, &CNV3318HostParser::_CaseStatusPtr},
    {kCmdStatusQuestionableNtransitionQuery, &CNV3318HostParser::_CaseStatusNtrQuery},
    {kCmdStatusQuestionableNtransition, &CNV3318HostParser::_CaseStatusNtr},
    {kCmdStatusQuestionablePtransitionQuery, &CNV3318HostParser::_CaseStatusPtrQuery},
    {kCmdStatusQuestionablePtransition, &CNV3318HostParser::_CaseStatusPtr},
    {kCmdStatusQuestionableBit12EventQuery, &CNV3318HostParser::_CaseStatusEventQuery},
    {kCmdStatusQuestionableBit12ConditionQuery, &CNV3318HostParser::_CaseStatusConditionQuery},
    {kCmdStatusQuestionableBit12EnableQuery, &CNV3318HostParser::_CaseStatusEnableQuery},
    {kCmdStatusQuestionableBit12Enable, &CNV3318HostParser::_CaseStatusEnable},
    {kCmdStatusQuestionableBit12NtransitionQuery, &CNV3318HostParser::_CaseStatusNtrQuery},
    {kCmdStatusQuestionableBit12Ntransition, &CNV3318HostParser::_CaseStatusNtr},
    {kCmdStatusQuestionableBit12PtransitionQuery, &CNV3318HostParser::_CaseStatusPtrQuery},
    {kCmdStatusQuestionableBit12Ptransition, &CNV3318HostParser::_CaseStatusPtr},
    // FETCh
    {kCmdFetchScalarFluxQuery, &CNV3318HostParser::_CaseFetch},
    {kCmdFetchScalarSigmaQuery, &CNV3318HostParser::_CaseFetch},
    {kCmdFetchScalarUniformityQuery, &CNV3318HostParser::_CaseFetch},
    {kCmdFetchScalarChannelQuery, &CNV3318HostParser::_CaseFetch},
    {kCmdFetchScalarTimestampQuery, &CNV3318HostParser::_CaseFetch},
    {kCmdFetchScalarStatusQuery, &CNV3318HostParser::_CaseFetch},
    {kCmdFetchScalarVlmeasurementsQuery, &CNV3318HostParser::_CaseFetch},
    {kCmdFetchScalarIfrequencyQuery, &CNV3318HostParser::_CaseFetch},
    {kCmdFetchScalarRelaxationQuery, &CNV3318HostParser::_CaseFetch},
    {kCmdFetchScalarRffrequencyQuery, &CNV3318HostParser::_CaseFetch},
    {kCmdFetchScalarSprogressQuery, &CNV3318HostParser::_CaseFetch},
    {kCmdFetchArrayFluxQuery, &CNV3318HostParser::_CaseFetch},
    {kCmdFetchArraySigmaQuery, &CNV3318HostParser::_CaseFetch},
    {kCmdFetchArrayUniformityQuery, &CNV3318HostParser::_CaseFetch},
    {kCmdFetchArrayChannelQuery, &CNV3318HostParser::_CaseFetch},
    {kCmdFetchArrayTimestampQuery, &CNV3318HostParser::_CaseFetch},
    {kCmdFetchArrayStatusQuery, &CNV3318HostParser::_CaseFetch},
    {kCmdFetchArrayVlmeasurementsQuery, &CNV3318HostParser::_CaseFetch},
    {kCmdFetchArrayNmrsignalQuery, &CNV3318HostParser::_CaseFetch},
    {kCmdFetchArrayFftbufferQuery, &CNV3318HostParser::_CaseFetch},
    {kCmdFetchArraySpectrumQuery, &CNV3318HostParser::_CaseFetch},
    {kCmdFetchArrayFitQuery, &CNV3318HostParser::_CaseFetch},
    // Measurement control
    {kCmdAbort, &CNV3318HostParser::_CaseAbort},
    {kCmdInitiateImmediateAll, &CNV3318HostParser::_CaseInitiate},
    {kCmdInitiateImmediateContinuous, &CNV3318HostParser::_CaseInitiateContinuous},
    {kCmdMeasureScalarFluxQuery, &CNV3318HostParser::_CaseMeasure},
    {kCmdMeasureArrayFluxQuery, &CNV3318HostParser::_CaseMeasure},
    {kCmdReadScalarFluxQuery, &CNV3318HostParser::_CaseRead},
    {kCmdReadArrayFluxQuery, &CNV3318HostParser::_CaseRead},
    // Measurement configuration, routing and topology, probe information
    {kCmdConfigureQuery, &CNV3318HostParser::_CaseConfigureQuery},
    {kCmdConfigureSearchMode, &CNV3318HostParser::_CaseSearchMode},
    {kCmdConfigureSearchLimitHigh, &CNV3318HostParser::_CaseSearchLimit},
    {kCmdConfigureSearchLimitLow, &CNV3318HostParser::_CaseSearchLimit},
    {kCmdConfigureTrackingLimitHigh, &CNV3318HostParser::_CaseTrackingLimit},
    {kCmdConfigureTrackingLimitLow, &CNV3318HostParser::_CaseTrackingLimit},
    {kCmdInputClockSource, &CNV3318HostParser::_CaseClockSource},
    {kCmdOutputTriggerState, &CNV3318HostParser::_CaseTriggerOutput},
    {kCmdOutputTriggerImmediate, &CNV3318HostParser::_CaseTriggerOutput},
    {kCmdOutputTriggerShape, &CNV3318HostParser::_CaseTriggerOutput},
    {kCmdOutputTriggerPolarity, &CNV3318HostParser::_CaseTriggerOutput},
    {kCmdOutputTriggerWidth, &CNV3318HostParser::_CaseTriggerOutput},
    {kCmdOutputTriggerDelay, &CNV3318HostParser::_CaseTriggerOutput},
    {kCmdTriggerSequence2Level, &CNV3318HostParser::_CaseTriggerOutput},
    {kCmdTriggerSequence2Slope, &CNV3318HostParser::_CaseTriggerOutput},
    {kCmdRouteClose, &CNV3318HostParser::_CaseRouteClose},
    {kCmdRouteCloseStateQuery, &CNV3318HostParser::_CaseRouteCloseStateQuery},
    {kCmdRouteCloseActiveQuery, &CNV3318HostParser::_CaseRouteCloseActiveQuery},
    {kCmdRouteEscanQuery, &CNV3318HostParser::_CaseRouteScanQuery},
    {kCmdRouteProbeModelQuery, &CNV3318HostParser::_CaseProbeInfoQuery},
    {kCmdRouteProbeSerialnoQuery, &CNV3318HostParser::_CaseProbeInfoQuery},
    {kCmdRouteProbeDesignationQuery, &CNV3318HostParser::_CaseProbeInfoQuery},
    {kCmdRouteProbeMinimumQuery, &CNV3318HostParser::_CaseProbeInfoQuery},
    {kCmdRouteProbeMaximumQuery, &CNV3318HostParser::_CaseProbeInfoQuery},
    {kCmdRouteProbeScanQuery, &CNV3318HostParser::_CaseProbeScanQuery},
    // Mass memory and diagnostics; system; peripheral memory, low-level and Hall
    {kCmdDiagnosticUpgradeInitiate, &CNV3318HostParser::_CaseDiagUpgrade},
    {kCmdDiagnosticLogDataQuery, &CNV3318HostParser::_CaseDiagLogQuery},
    {kCmdMmemoryCatalogQuery, &CNV3318HostParser::_CaseMmemCatalogQuery},
    {kCmdMmemoryDataQuery, &CNV3318HostParser::_CaseMmemDataQuery},
    {kCmdMmemoryData, &CNV3318HostParser::_CaseMmemData},
    {kCmdMmemoryDelete, &CNV3318HostParser::_CaseMmemDelete},
    {kCmdMmemoryLoadState, &CNV3318HostParser::_CaseMmemLoad},
    {kCmdMmemoryStoreState, &CNV3318HostParser::_CaseMmemStore},
    {kCmdRouteLowlevelQuery, &CNV3318HostParser::_CaseLowLevelQuery},
    {kCmdRouteMmemoryDataQuery, &CNV3318HostParser::_CaseDeviceMemoryQuery},
    {kCmdRouteMmemoryData, &CNV3318HostParser::_CaseDeviceMemory},
    {kCmdRouteMmemoryNormalizationQuery, &CNV3318HostParser::_CaseNormalizationQuery},
    {kCmdRouteMmemoryNormalization, &CNV3318HostParser::_CaseNormalization},
    {kCmdRouteProbeHallCalibratedQuery, &CNV3318HostParser::_CaseHallQuery},
    {kCmdRouteProbeHallRawQuery, &CNV3318HostParser::_CaseHallRawQuery},
    {kCmdSystemCommunicateEthernetEnable, &CNV3318HostParser::_CaseEthernetEnable},
    {kCmdSystemCommunicateEthernetAddress, &CNV3318HostParser::_CaseEthernetAddress},
    {kCmdSystemCommunicateEthernetRestart, &CNV3318HostParser::_CaseEthernetRestart},
    {kCmdSystemCommunicateUsbtmcEnable, &CNV3318HostParser::_CaseUsbEnable},
    {kCmdSystemLockRequestQuery, &CNV3318HostParser::_CaseLockRequestQuery},
    {kCmdSystemLockRelease, &CNV3318HostParser::_CaseLockRelease},
    {kCmdSystemPoff, &CNV3318HostParser::_CasePowerOff},
    {kCmdUnitAllQuery, &CNV3318HostParser::_CaseUnitAllQuery},
    {kCmdUnitPpmreference, &CNV3318HostParser::_CasePpmReference},
};

std::array<CNV3318HostParser::CommandCase, kScpiCommandCount>
CNV3318HostParser::BuildCommandCases() {
  std::array<CommandCase, kScpiCommandCount> cases{};
  for (const sCommandCaseRow& row : CommandCaseRows) cases[row.index] = row.handler;
  return cases;
}

const std::array<CNV3318HostParser::CommandCase, kScpiCommandCount>
    CNV3318HostParser::CommandCases = CNV3318HostParser::BuildCommandCases();

bool CNV3318HostParser::IsQuery(const sParsedCommand& unit) {
  return unit.commandIndex < kScpiCommandCount &&
         SCPICommandAttributes[unit.commandIndex].isQuery != 0;
}

bool CNV3318HostParser::IsAllowedWhenLocked(const sParsedCommand& unit) {
  return unit.commandIndex < kScpiCommandCount &&
         SCPICommandAttributes[unit.commandIndex].allowedWhileLocked != 0;
}

uint32_t CNV3318HostParser::GetStatusEvent(const sParsedCommand& unit) {
  if (unit.commandIndex >= kScpiCommandCount) return kStatusNone;
  return SCPICommandAttributes[unit.commandIndex].statusEvent;
}

// Execute one unit: lock rule, query admission, generic handler, case.
void CNV3318HostParser::_DispatchCommand(sParsedCommand& unit, CNV3318CommandHost& host) {
  const uint8_t index = unit.commandIndex;
  if (index >= kScpiCommandCount) {
    Logger.Printf("Unhandled command number: %u", static_cast<unsigned>(index));
    return;
  }
  const sSCPICommandAttributes& attributes = SCPICommandAttributes[index];
  CSCPIStatus& status = host.GetStatusRecord();
  try {
    // Remote lock: another host (another interface) holds it and the
    // command may not run then.
    void* owner = ReadLockOwner();
    if (owner != nullptr && !host.HoldsLock(owner) && attributes.allowedWhileLocked == 0) {
      unit.SetStatus(kUnitSettingsConflict);
      return;
    }
    // Query admission: the host's message exchange must allow a response.
    if (attributes.isQuery != 0 && host.CheckQueryAllowed() != 0) {
      CSCPIStatus::PostError(status, kScpiErrorQueryError, true);
      unit.stop = 1;
      return;
    }
    Logger.Printf("CNV3318HostParser::_DispatchCommand: %s\n", SCPICommandPatterns[index]);
    if (HandleNodeCommand(unit, status, m_acquisition.AcquisitionInitiated())) return;
    if (attributes.generic != 0) {
      // A generic command whose node slot holds no node.
      Logger.Printf("Unhandled command number: %u", static_cast<unsigned>(index));
      return;
    }
    _RunCommandCase(unit, host);
  } catch (eSCPIErrorEvent error) {
    PostCaughtError(status, error);
  } catch (eError error) {
    PostCaughtError(status, TranslateError(index, error));
  } catch (const std::bad_alloc&) {
    Logger.Printf("CNV3318HostParser::_DispatchCommand: out of memory in %s\n",
                  SCPICommandPatterns[index]);
    PostCaughtError(status, kScpiErrorOutOfMemory225);
  } catch (const std::exception& exception) {
    Logger.Printf("CNV3318HostParser::_DispatchCommand: %s in %s\n", exception.what(),
                  SCPICommandPatterns[index]);
    PostCaughtError(status, kScpiErrorFirmwareError);
  } catch (...) {
    Logger.Printf("CNV3318HostParser::_DispatchCommand: unknown exception in %s\n",
                  SCPICommandPatterns[index]);
    PostCaughtError(status, kScpiErrorFirmwareError);
  }
}

void CNV3318HostParser::_RunCommandCase(sParsedCommand& unit, CNV3318CommandHost& host) {
  const CommandCase handler = CommandCases[unit.commandIndex];
  if (handler == nullptr) {
    Logger.Printf("Unhandled command number: %u", static_cast<unsigned>(unit.commandIndex));
    return;
  }
  (this->*handler)(unit, host);
}

void CNV3318HostParser::PostCaughtError(CSCPIStatus& status, uint32_t error) {
  // A value beyond the error table (a corrupt throw) is a firmware fault.
  if (error >= kScpiErrorCount) error = kScpiErrorFirmwareError;
  CSCPIStatus::PostError(status, error, true);
}

uint32_t CNV3318HostParser::TranslateError(uint8_t commandIndex, uint32_t error) {
  eTranslation rule = kTranslateStandard;
  for (const sTranslationRow& row : kTranslationRows) {
    if (row.index == commandIndex) rule = row.rule;
  }
  switch (rule) {
    case kTranslateConflictAsFirmware:
      if (error == kErrorAlreadyInitiated) return kScpiErrorFirmwareError;
      break;
    case kTranslateAllNoProbe:
      return kScpiErrorNoProbe;
    case kTranslateChannelOnly:
      if (error != kErrorNoUsableChannel && error != kErrorSelectFailed && error != kErrorNoProbe) {
        return kScpiErrorFirmwareError;
      }
      break;
    case kTranslateStandard:
      break;
  }
  return StandardTranslation(error);
}

void CNV3318HostParser::MapEngineStatus(CSCPIStatus& status, const sParsedCommand& unit) {
  uint32_t error = kScpiErrorNoError;
  switch (unit.status) {
    case kScpiOk:
    case kScpiEmptyUnit:
      return;
    case kScpiSecondSuffix:
    case kScpiSuffixInvalid:
      error = kScpiErrorNumericSuffixInvalid;
      break;
    case kScpiInvalidListValue:
      error = kScpiErrorInvalidValueInList;
      break;
    case kScpiChannelDimensions:
    case kScpiChannelCapacity:
      error = kScpiErrorInvalidNumberOfDimensionsInChannel;
      break;
    case kScpiNumericOverflow:
      error = kScpiErrorExponentTooLarge;
      break;
    case kScpiWrongUnit:
      error = kScpiErrorWrongUnitsForParameter;
      break;
    case kScpiDataType:
      error = kScpiErrorDataTypeError;
      break;
    case kScpiParameterCount:
      error = kScpiErrorUnexpectedNumberOfParameters;
      break;
    case kScpiUnterminatedString:
      error = kScpiErrorInvalidStringData;
      break;
    case kScpiInvalidExpression:
      error = kScpiErrorInvalidExpression;
      break;
    case kScpiSyntax:
      error = kScpiErrorSyntaxError;
      break;
    case kUnitChannelListError:
      error = kScpiErrorErrorInChannelList;
      break;
    case kUnitNoProbe:
      error = kScpiErrorNoProbe;
      break;
    case kUnitIndefiniteQuery:
      error = kScpiErrorQueryUnterminatedAfterIndefiniteResponse;
      break;
    case kUnitDataNotAvailable:
      error = kScpiErrorDataNotAllAvailable;
      break;
    case kUnitSettingsConflict:
      error = kScpiErrorSettingsConflict;
      break;
    case kUnitDataOutOfRange:
      error = kScpiErrorDataOutOfRange;
      break;
    case kUnitOutOfMemory:
      error = kScpiErrorOutOfMemory225;
      break;
    default:  // 254 among them
      error = kScpiErrorFirmwareError;
      break;
  }
  CSCPIStatus::PostError(status, error, true);
}

}  // namespace NV3318
