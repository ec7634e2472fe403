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

// The case tables of every command family. The dispatcher runs a case for
// every command that the generic handler does not complete; a command
// without a row has no case.
std::array<std::span<const CNV3318HostParser::sCommandCaseRow>, CNV3318HostParser::kCaseFamilyCount>
CNV3318HostParser::CommandCaseRows() {
  return {CommonCases(),    HelpCases(),  StatusCases(),  FetchCases(),  MeasureCases(),
          ConfigureCases(), RouteCases(), MmemoryCases(), SystemCases(), PeripheralCases()};
}

std::array<CNV3318HostParser::CommandCase, kScpiCommandCount>
CNV3318HostParser::BuildCommandCases() {
  std::array<CommandCase, kScpiCommandCount> cases{};
  for (std::span<const sCommandCaseRow> family : CommandCaseRows()) {
    for (const sCommandCaseRow& row : family) cases[row.index] = row.handler;
  }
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
    RunCommandCase(unit, host);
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

void CNV3318HostParser::RunCommandCase(sParsedCommand& unit, CNV3318CommandHost& host) {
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
