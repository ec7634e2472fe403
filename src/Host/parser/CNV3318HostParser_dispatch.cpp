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
    {104, kTranslateConflictAsFirmware},  // MEASure[:SCALar][:FLUX]?
    {125, kTranslateChannelOnly},         // ROUTe:CLOSe
    {130, kTranslateAllNoProbe},          // ROUTe:ESCan?
    {141, kTranslateAllNoProbe},          // ROUTe:PROBe:SCAN?
    {142, kTranslateChannelOnly},         // ROUTe:PROBe:HALL[:CALibrated]?
    {143, kTranslateChannelOnly},         // ROUTe:PROBe:HALL:RAW?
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
    {0, &CNV3318HostParser::_CaseCls},                // *CLS
    {1, &CNV3318HostParser::_CaseEse},                // *ESE
    {2, &CNV3318HostParser::_CaseEseQuery},           // *ESE?
    {3, &CNV3318HostParser::_CaseEsrQuery},           // *ESR?
    {4, &CNV3318HostParser::_CaseIdnQuery},           // *IDN?
    {5, &CNV3318HostParser::_CaseOpc},                // *OPC
    {6, &CNV3318HostParser::_CaseOpcQuery},           // *OPC?
    {7, &CNV3318HostParser::_CaseRst},                // *RST
    {8, &CNV3318HostParser::_CaseSre},                // *SRE
    {9, &CNV3318HostParser::_CaseSreQuery},           // *SRE?
    {10, &CNV3318HostParser::_CaseStbQuery},          // *STB?
    {11, &CNV3318HostParser::_CaseTrg},               // *TRG
    {12, &CNV3318HostParser::_CaseTstQuery},          // *TST?
    {13, &CNV3318HostParser::_CaseWai},               // *WAI
    {14, &CNV3318HostParser::_CaseErrorQuery},        // SYSTem:ERRor[:NEXT]?
    {15, &CNV3318HostParser::_CaseVersionQuery},      // SYSTem:VERSion?
    {16, &CNV3318HostParser::_CaseHelpHeadersQuery},  // SYSTem:HELP:HEADers?
    {17, &CNV3318HostParser::_CaseHelpSyntaxQuery},   // SYSTem:HELP:SYNTax?
    // STATus
    {18, &CNV3318HostParser::_CaseStatusEventQuery},       // STATus:OPERation[:EVENt]?
    {19, &CNV3318HostParser::_CaseStatusConditionQuery},   // STATus:OPERation:CONDition?
    {20, &CNV3318HostParser::_CaseStatusEnableQuery},      // STATus:OPERation:ENABle?
    {21, &CNV3318HostParser::_CaseStatusEnable},           // STATus:OPERation:ENABle
    {22, &CNV3318HostParser::_CaseStatusEventQuery},       // STATus:QUEStionable[:EVENt]?
    {23, &CNV3318HostParser::_CaseStatusConditionQuery},   // STATus:QUEStionable:CONDition?
    {24, &CNV3318HostParser::_CaseStatusEnableQuery},      // STATus:QUEStionable:ENABle?
    {25, &CNV3318HostParser::_CaseStatusEnable},           // STATus:QUEStionable:ENABle
    {26, &CNV3318HostParser::_CaseStatusPreset},           // STATus:PRESet
    {158, &CNV3318HostParser::_CaseStatusNtrQuery},        // STATus:OPERation:NTRansition?
    {159, &CNV3318HostParser::_CaseStatusNtr},             // STATus:OPERation:NTRansition
    {160, &CNV3318HostParser::_CaseStatusPtrQuery},        // STATus:OPERation:PTRansition?
    {161, &CNV3318HostParser::_CaseStatusPtr},             // STATus:OPERation:PTRansition
    {162, &CNV3318HostParser::_CaseStatusEventQuery},      // STATus:OPERation:BIT11[:EVENt]?
    {163, &CNV3318HostParser::_CaseStatusConditionQuery},  // STATus:OPERation:BIT11:CONDition?
    {164, &CNV3318HostParser::_CaseStatusEnableQuery},     // STATus:OPERation:BIT11:ENABle?
    {165, &CNV3318HostParser::_CaseStatusEnable},          // STATus:OPERation:BIT11:ENABle
    {166, &CNV3318HostParser::_CaseStatusNtrQuery},        // STATus:OPERation:BIT11:NTRansition?
    {167, &CNV3318HostParser::_CaseStatusNtr},             // STATus:OPERation:BIT11:NTRansition
    {168, &CNV3318HostParser::_CaseStatusPtrQuery},        // STATus:OPERation:BIT11:PTRansition?
    {169, &CNV3318HostParser::_CaseStatusPtr},             // STATus:OPERation:BIT11:PTRansition
    {170, &CNV3318HostParser::_CaseStatusEventQuery},      // STATus:OPERation:BIT12[:EVENt]?
    {171, &CNV3318HostParser::_CaseStatusConditionQuery},  // STATus:OPERation:BIT12:CONDition?
    {172, &CNV3318HostParser::_CaseStatusEnableQuery},     // STATus:OPERation:BIT12:ENABle?
    {173, &CNV3318HostParser::_CaseStatusEnable},          // STATus:OPERation:BIT12:ENABle
    {174, &CNV3318HostParser::_CaseStatusNtrQuery},        // STATus:OPERation:BIT12:NTRansition?
    {175, &CNV3318HostParser::_CaseStatusNtr},             // STATus:OPERation:BIT12:NTRansition
    {176, &CNV3318HostParser::_CaseStatusPtrQuery},        // STATus:OPERation:BIT12:PTRansition?
    {177, &CNV3318HostParser::_CaseStatusPtr},             // STATus:OPERation:BIT12:PTRansition
    {178, &CNV3318HostParser::_CaseStatusNtrQuery},        // STATus:QUEStionable:NTRansition?
    {179, &CNV3318HostParser::_CaseStatusNtr},             // STATus:QUEStionable:NTRansition
    {180, &CNV3318HostParser::_CaseStatusPtrQuery},        // STATus:QUEStionable:PTRansition?
    {181, &CNV3318HostParser::_CaseStatusPtr},             // STATus:QUEStionable:PTRansition
    {182, &CNV3318HostParser::_CaseStatusEventQuery},      // STATus:QUEStionable:BIT12[:EVENt]?
    {183, &CNV3318HostParser::_CaseStatusConditionQuery},  // STATus:QUEStionable:BIT12:CONDition?
    {184, &CNV3318HostParser::_CaseStatusEnableQuery},     // STATus:QUEStionable:BIT12:ENABle?
    {185, &CNV3318HostParser::_CaseStatusEnable},          // STATus:QUEStionable:BIT12:ENABle
    {186, &CNV3318HostParser::_CaseStatusNtrQuery},        // STATus:QUEStionable:BIT12:NTRansition?
    {187, &CNV3318HostParser::_CaseStatusNtr},             // STATus:QUEStionable:BIT12:NTRansition
    {188, &CNV3318HostParser::_CaseStatusPtrQuery},        // STATus:QUEStionable:BIT12:PTRansition?
    {189, &CNV3318HostParser::_CaseStatusPtr},             // STATus:QUEStionable:BIT12:PTRansition
    // FETCh
    {75, &CNV3318HostParser::_CaseFetch},  // FETCh[:SCALar][:FLUX]?
    {76, &CNV3318HostParser::_CaseFetch},  // FETCh[:SCALar]:SIGMa?
    {77, &CNV3318HostParser::_CaseFetch},  // FETCh[:SCALar]:UNIFormity?
    {78, &CNV3318HostParser::_CaseFetch},  // FETCh[:SCALar]:CHANnel?
    {79, &CNV3318HostParser::_CaseFetch},  // FETCh[:SCALar]:TIMestamp?
    {80, &CNV3318HostParser::_CaseFetch},  // FETCh[:SCALar]:STATus?
    {81, &CNV3318HostParser::_CaseFetch},  // FETCh[:SCALar]:VLMeasurements?
    {82, &CNV3318HostParser::_CaseFetch},  // FETCh[:SCALar]:IFRequency?
    {83, &CNV3318HostParser::_CaseFetch},  // FETCh[:SCALar]:RELaxation?
    {84, &CNV3318HostParser::_CaseFetch},  // FETCh[:SCALar]:RFFRequency?
    {85, &CNV3318HostParser::_CaseFetch},  // FETCh[:SCALar]:SPRogress?
    {86, &CNV3318HostParser::_CaseFetch},  // FETCh:ARRay[:FLUX]?
    {87, &CNV3318HostParser::_CaseFetch},  // FETCh:ARRay:SIGMa?
    {88, &CNV3318HostParser::_CaseFetch},  // FETCh:ARRay:UNIFormity?
    {89, &CNV3318HostParser::_CaseFetch},  // FETCh:ARRay:CHANnel?
    {90, &CNV3318HostParser::_CaseFetch},  // FETCh:ARRay:TIMestamp?
    {91, &CNV3318HostParser::_CaseFetch},  // FETCh:ARRay:STATus?
    {92, &CNV3318HostParser::_CaseFetch},  // FETCh:ARRay:VLMeasurements?
    {93, &CNV3318HostParser::_CaseFetch},  // FETCh:ARRay:NMRSignal?
    {94, &CNV3318HostParser::_CaseFetch},  // FETCh:ARRay:FFTBuffer?
    {95, &CNV3318HostParser::_CaseFetch},  // FETCh:ARRay:SPECtrum?
    {96, &CNV3318HostParser::_CaseFetch},  // FETCh:ARRay:FIT?
    // Measurement control
    {27, &CNV3318HostParser::_CaseAbort},                // ABORt
    {99, &CNV3318HostParser::_CaseInitiate},             // INITiate[:IMMediate][:ALL]
    {101, &CNV3318HostParser::_CaseInitiateContinuous},  // INITiate[:IMMediate]:CONTinuous
    {104, &CNV3318HostParser::_CaseMeasure},             // MEASure[:SCALar][:FLUX]?
    {105, &CNV3318HostParser::_CaseMeasure},             // MEASure:ARRay[:FLUX]?
    {123, &CNV3318HostParser::_CaseRead},                // READ[:SCALar][:FLUX]?
    {124, &CNV3318HostParser::_CaseRead},                // READ:ARRay[:FLUX]?
    // Measurement configuration, routing and topology, probe information
    {34, &CNV3318HostParser::_CaseConfigureQuery},           // CONFigure?
    {58, &CNV3318HostParser::_CaseSearchMode},               // CONFigure:SEARch:MODE
    {62, &CNV3318HostParser::_CaseSearchLimit},              // CONFigure:SEARch[:LIMit]:HIGH
    {64, &CNV3318HostParser::_CaseSearchLimit},              // CONFigure:SEARch[:LIMit]:LOW
    {68, &CNV3318HostParser::_CaseTrackingLimit},            // CONFigure:TRACking[:LIMit]:HIGH
    {70, &CNV3318HostParser::_CaseTrackingLimit},            // CONFigure:TRACking[:LIMit]:LOW
    {103, &CNV3318HostParser::_CaseClockSource},             // INPut:CLOCk[:SOURce]
    {113, &CNV3318HostParser::_CaseTriggerOutput},           // OUTPut[:TRIGger][:STATe]
    {114, &CNV3318HostParser::_CaseTriggerOutput},           // OUTPut[:TRIGger]:IMMediate
    {116, &CNV3318HostParser::_CaseTriggerOutput},           // OUTPut[:TRIGger]:SHAPe
    {118, &CNV3318HostParser::_CaseTriggerOutput},           // OUTPut[:TRIGger]:POLarity
    {120, &CNV3318HostParser::_CaseTriggerOutput},           // OUTPut[:TRIGger]:WIDTh
    {122, &CNV3318HostParser::_CaseTriggerOutput},           // OUTPut[:TRIGger]:DELay
    {238, &CNV3318HostParser::_CaseTriggerOutput},           // TRIGger:SEQuence2:LEVel
    {240, &CNV3318HostParser::_CaseTriggerOutput},           // TRIGger:SEQuence2:SLOPe
    {125, &CNV3318HostParser::_CaseRouteClose},              // ROUTe:CLOSe
    {126, &CNV3318HostParser::_CaseRouteCloseStateQuery},    // ROUTe:CLOSe:STATe?
    {127, &CNV3318HostParser::_CaseRouteCloseActiveQuery},   // ROUTe:CLOSe:ACTive?
    {130, &CNV3318HostParser::_CaseRouteScanQuery},          // ROUTe:ESCan?
    {136, &CNV3318HostParser::_CaseProbeInfoQuery},          // ROUTe:PROBe:MODel?
    {137, &CNV3318HostParser::_CaseProbeInfoQuery},          // ROUTe:PROBe:SERialno?
    {138, &CNV3318HostParser::_CaseProbeInfoQuery},          // ROUTe:PROBe:DESignation?
    {139, &CNV3318HostParser::_CaseProbeInfoQuery},          // ROUTe:PROBe:MINimum?
    {140, &CNV3318HostParser::_CaseProbeInfoQuery},          // ROUTe:PROBe:MAXimum?
    {141, &CNV3318HostParser::_CaseProbeScanQuery},          // ROUTe:PROBe:SCAN?
    // Mass memory and diagnostics; system; peripheral memory, low-level and Hall
    {73, &CNV3318HostParser::_CaseDiagUpgrade},         // DIAGnostic:UPGRade[:INITiate]
    {74, &CNV3318HostParser::_CaseDiagLogQuery},        // DIAGnostic:LOG[:DATA]?
    {106, &CNV3318HostParser::_CaseMmemCatalogQuery},   // MMEMory[:CATalog]?
    {107, &CNV3318HostParser::_CaseMmemDataQuery},      // MMEMory:DATA?
    {108, &CNV3318HostParser::_CaseMmemData},           // MMEMory:DATA
    {109, &CNV3318HostParser::_CaseMmemDelete},         // MMEMory:DELete
    {110, &CNV3318HostParser::_CaseMmemLoad},           // MMEMory:LOAD[:STATe]
    {111, &CNV3318HostParser::_CaseMmemStore},          // MMEMory:STORe[:STATe]
    {131, &CNV3318HostParser::_CaseLowLevelQuery},      // ROUTe:LOWLevel?
    {132, &CNV3318HostParser::_CaseDeviceMemoryQuery},  // ROUTe:MMEMory:DATA?
    {133, &CNV3318HostParser::_CaseDeviceMemory},       // ROUTe:MMEMory:DATA
    {134, &CNV3318HostParser::_CaseNormalizationQuery},  // ROUTe:MMEMory:NORMalization?
    {135, &CNV3318HostParser::_CaseNormalization},       // ROUTe:MMEMory:NORMalization
    {142, &CNV3318HostParser::_CaseHallQuery},           // ROUTe:PROBe:HALL[:CALibrated]?
    {143, &CNV3318HostParser::_CaseHallRawQuery},        // ROUTe:PROBe:HALL:RAW?
    {191, &CNV3318HostParser::_CaseEthernetEnable},      // SYSTem:COMMunicate:ETHernet[:ENABle]
    {197, &CNV3318HostParser::_CaseEthernetAddress},     // SYSTem:COMMunicate:ETHernet:ADDRess
    {210, &CNV3318HostParser::_CaseEthernetRestart},     // SYSTem:COMMunicate:ETHernet:RESTart
    {220, &CNV3318HostParser::_CaseUsbEnable},           // SYSTem:COMMunicate:USBTmc[:ENABle]
    {223, &CNV3318HostParser::_CaseLockRequestQuery},    // SYSTem:LOCK:REQuest?
    {224, &CNV3318HostParser::_CaseLockRelease},         // SYSTem:LOCK:RELease
    {225, &CNV3318HostParser::_CasePowerOff},            // SYSTem:POFF
    {243, &CNV3318HostParser::_CaseUnitAllQuery},        // UNIT:ALL?
    {245, &CNV3318HostParser::_CasePpmReference},        // UNIT:PPMReference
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
