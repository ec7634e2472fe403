// CNV3318HostParser_route.cpp - the cases of the channel routing and
// topology commands (ROUTe:CLOSe and its state queries, ROUTe:ESCan?,
// ROUTe:PROBe:SCAN?) and the probe information queries (ROUTe:PROBe:MODel?,
// SERialno?, DESignation?, MINimum?, MAXimum?).
//
// Channel lists are SCPI channel list parameters (SCPI 1999): "(@",
// the paths separated by ",", each path its numbers separated by "!", ")".
// With the data format INTeger the lists are IEEE 488.2 §8.7.9 definite
// length blocks ("#6", six length digits) of the path bytes, a zero byte
// between channels; "no channel" (no closed path, a refused or failed
// scan) is the zero-length block "#10".
//
// Context: the parser thread. The peripheral operations take the
// peripherals' own lock while the topology monitor may rescan; the lists
// handed out are copies, except the routed list, which is read through
// "current_probe/current_channel_list" under ParameterTreeLock.
// Depends on: CPeripheralServices, CAcquisitionServices (the initiated
// flag), the parameter tree (format, selected unit, routed list), Units,
// CSCPIStatus.
#include <cstdio>
#include <string>
#include <vector>

#include "Host/CNV3318HostParser.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CParameterNode.h"
#include "parameters/CRecursiveMutex.h"
#include "parameters/Units.h"
#include "parameters/eError.h"

namespace NV3318 {

namespace {

// Device type names of the scan records, by type (0 to 6).
const char* const kDeviceTypeNames[] = {
    ",Undefined",          ",SingleContinuous", ",SinglePulsed", ",Multiplexer",
    ",SwitchedContinuous", ",SwitchedPulsed",   ",CameraPulsed",
};

// True when the data format selects the text forms.
bool TextFormat() {
  const CParameterNode* node = HostIfParametersFormatNode;
  return node == nullptr || node->GetStringAttribute(Value) == "ASCii";
}

// One path's numbers joined by "!".
std::string PathText(const CNV3318Channel& channel) {
  std::string text;
  for (uint32_t i = 0; i < channel.GetLength(); ++i) {
    if (i > 0) text += '!';
    text += std::to_string(static_cast<unsigned>(channel[i]));
  }
  return text;
}

// A channel list in the selected data format: text, or the "#6" block.
std::string FormatChannelList(const std::vector<CNV3318Channel>& channels) {
  if (!TextFormat()) return sParsedCommand::FormatChannelBlock(channels);
  std::string text = "(@";
  for (size_t c = 0; c < channels.size(); ++c) {
    if (c > 0) text += ',';
    text += PathText(channels[c]);
  }
  text += ')';
  return text;
}

// The answer that stands for no channel at all: "(@)", or the zero-length
// block "#10".
std::string NoChannel() { return TextFormat() ? std::string("(@)") : std::string("#10"); }

// A copy of the routed list that "current_probe/current_channel_list"
// refers to (empty while it refers to none).
std::vector<CNV3318Channel> RoutedChannels() {
  std::vector<CNV3318Channel> channels;
  CParameterNode* node = CurrentProbeCurrentChannelListNode;
  if (node == nullptr) return channels;
  CRecursiveMutexGuard tree(ParameterTreeLock);
  void* list = nullptr;
  if (node->GetAttribute(Value, list) == 0 && list != nullptr) {
    channels = *static_cast<const std::vector<CNV3318Channel>*>(list);
  }
  return channels;
}

// One scan record: "(" path type-name "," id "," serial "," children ","
// measuring ")". The numbers are printed as signed ("%d") as clients have
// always read them.
std::string FormatScanRecord(const sScanListEntry& entry) {
  std::string text = "(" + PathText(entry.channel);
  if (entry.deviceType < sizeof kDeviceTypeNames / sizeof kDeviceTypeNames[0]) {
    text += kDeviceTypeNames[entry.deviceType];
  }
  char numbers[48];
  const int written =
      std::snprintf(numbers, sizeof numbers, ",%d,%d,%d,%d)", static_cast<int>(entry.deviceId),
                    static_cast<int32_t>(entry.serialNumber), static_cast<int>(entry.childCount),
                    entry.measuring ? 1 : 0);
  if (written > 0 && written < static_cast<int>(sizeof numbers)) {
    text.append(numbers, static_cast<size_t>(written));
  }
  return text;
}

// Holds OPERation bit 2 ("scanning channels") set, visible to every host at
// once, for the time of a topology scan; clears it (deferred) on any exit.
class CScanCondition {
 public:
  explicit CScanCondition(CSCPIStatus& status) : m_status(status) {
    CSCPIStatus::SetCondition(m_status, kStatusChannelScan, true, false);
  }
  ~CScanCondition() { CSCPIStatus::SetCondition(m_status, kStatusChannelScan, false, true); }
  CScanCondition(const CScanCondition&) = delete;
  CScanCondition& operator=(const CScanCondition&) = delete;

 private:
  CSCPIStatus& m_status;
};

}  // namespace

// ROUTe:CLOSe: routes the measurement to the channel list. Event 53 is
// raised before the routing, whatever its outcome.
void CNV3318HostParser::CaseRouteClose(sParsedCommand& unit, CNV3318CommandHost& host) {
  if (m_acquisition.AcquisitionInitiated() != 0) throw kScpiErrorSettingsConflict;
  CSCPIStatus::SetCondition(host.GetStatusRecord(), kStatusRoutingChanged, true, false);
  const int result = m_peripherals.RouteToChannel(unit.GetChannelList(0));
  if (result != 0) throw static_cast<eError>(result);
}

// ROUTe:CLOSe:STATe?: the routed list.
void CNV3318HostParser::CaseRouteCloseStateQuery(sParsedCommand& unit, CNV3318CommandHost&) {
  unit.AppendResponse(FormatChannelList(RoutedChannels()), true);
}

// ROUTe:CLOSe:ACTive?: the path closed now, when it is the current probe's;
// an empty list when there is no current probe or the link cannot tell.
void CNV3318HostParser::CaseRouteCloseActiveQuery(sParsedCommand& unit, CNV3318CommandHost& host) {
  CPeripheralDevice* device = nullptr;
  const int result = m_peripherals.GetCurrentProbePath(device);
  if (result == 0 && device != nullptr) {
    CNV3318Channel channel;
    m_peripherals.GetChannel(channel, device);
    unit.AppendResponse(FormatChannelList({channel}), true);
  } else if (result == kErrorSelectFailed) {
    unit.AppendResponse(NoChannel(), true);
  } else {
    CSCPIStatus::PostError(host.GetStatusRecord(), kScpiErrorFirmwareError, true);
  }
}

// ROUTe:ESCan?: rescans the topology and answers one record per peripheral
// object. A failed scan answers nothing and posts 201 (the handler
// translates every value so). A link that fails while the topology is
// compared (30) has already deleted every object: the answer is the empty
// list, and the scan still says it failed with 201.
void CNV3318HostParser::CaseRouteScanQuery(sParsedCommand& unit, CNV3318CommandHost& host) {
  if (m_acquisition.AcquisitionInitiated() != 0) throw kScpiErrorSettingsConflict;
  int result = 0;
  {
    CScanCondition scanning(host.GetStatusRecord());
    result = m_peripherals.RetrieveTopology();
  }
  if (result != 0 && result != kErrorSelectFailed) throw static_cast<eError>(result);
  std::vector<sScanListEntry> entries;
  m_peripherals.GetScanList(entries);
  for (const sScanListEntry& entry : entries) unit.AppendResponse(FormatScanRecord(entry), true);
  if (result != 0) CSCPIStatus::PostError(host.GetStatusRecord(), kScpiErrorNoProbe, true);
}

// ROUTe:PROBe:SCAN?: rescans the topology and answers the channels of every
// measuring device. It always answers: on a refusal or a failed scan (any
// step) with an empty list and the error.
void CNV3318HostParser::CaseProbeScanQuery(sParsedCommand& unit, CNV3318CommandHost& host) {
  CSCPIStatus& status = host.GetStatusRecord();
  uint32_t error = kScpiErrorNoError;
  if (m_acquisition.AcquisitionInitiated() != 0) {
    error = kScpiErrorSettingsConflict;
  } else {
    int result = 0;
    {
      CScanCondition scanning(status);
      result = m_peripherals.RetrieveTopology();
    }
    if (result != 0) error = kScpiErrorNoProbe;
  }
  if (error != kScpiErrorNoError) {
    unit.AppendResponse(NoChannel(), true);
    CSCPIStatus::PostError(status, error, true);
    return;
  }
  std::vector<CNV3318Channel> channels;
  m_peripherals.GetProbeChannels(channels);
  unit.AppendResponse(FormatChannelList(channels), true);
}

// ROUTe:PROBe:MODel?, SERialno?, DESignation?, MINimum?, MAXimum?.
void CNV3318HostParser::CaseProbeInfoQuery(sParsedCommand& unit, CNV3318CommandHost& host) {
  const uint32_t error = FormatProbeInfo(unit.commandIndex, unit);
  if (error != kScpiErrorNoError) CSCPIStatus::PostError(host.GetStatusRecord(), error, true);
}

uint32_t CNV3318HostParser::FormatProbeInfo(uint8_t commandIndex, sParsedCommand& unit) {
  const std::vector<CNV3318Channel> channels = unit.GetChannelList(0);
  if (channels.empty()) return kScpiErrorInvalidChannelList;
  bool noDevice = false;
  bool noInformation = false;
  char buffer[26];
  for (const CNV3318Channel& channel : channels) {
    const CPeripheralDevice* device = m_peripherals.FindByChannel(channel);
    int written = 0;
    std::string text;
    if (device == nullptr) {
      noDevice = true;
      written = std::snprintf(buffer, sizeof buffer, "%d", -1);
    } else if (commandIndex == kCmdRouteProbeModelQuery) {
      written = std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(device->GetDeviceId()));
    } else if (commandIndex == kCmdRouteProbeSerialnoQuery) {
      written = std::snprintf(buffer, sizeof buffer, "%d",
                              static_cast<int32_t>(device->GetSerialNumber()));
    } else if (commandIndex == kCmdRouteProbeDesignationQuery) {
      text = device->GetName();
    } else if (!device->IsMeasuring() || !device->IsInitialized()) {
      noInformation = true;
      written = std::snprintf(buffer, sizeof buffer, "%d", -1);
    } else {
      double value =
          commandIndex == kCmdRouteProbeMinimumQuery ? device->GetMinFreq() : device->GetMaxFreq();
      const std::string selected = UnitsParmsSelectedNode != nullptr
                                       ? UnitsParmsSelectedNode->GetStringAttribute(Value)
                                       : std::string();
      if (ConvertUnits(&value, kUnitHertz, GetUnitIndex(selected), device->GetGyroRatio()) != 0) {
        noInformation = true;
        written = std::snprintf(buffer, sizeof buffer, "%d", -1);
      } else {
        written = std::snprintf(buffer, sizeof buffer, "%.15g ", value);
        if (written > 0 && written < static_cast<int>(sizeof buffer)) text = selected;
      }
    }
    if (commandIndex != kCmdRouteProbeDesignationQuery || device == nullptr) {
      if (written <= 0 || written >= static_cast<int>(sizeof buffer)) {
        unit.SetStatus(kUnitFirmware);
        continue;
      }
      text.insert(0, buffer, static_cast<size_t>(written));
    }
    unit.AppendResponse(text, true);
  }
  if (noDevice) return kScpiErrorInvalidChannelList;
  if (noInformation) return kScpiErrorDataNotAllAvailable;
  return kScpiErrorNoError;
}

// The cases of this family by command.
std::span<const CNV3318HostParser::sCommandCaseRow> CNV3318HostParser::RouteCases() {
  static constexpr sCommandCaseRow kRows[] = {
      {kCmdRouteClose, &CNV3318HostParser::CaseRouteClose},
      {kCmdRouteCloseStateQuery, &CNV3318HostParser::CaseRouteCloseStateQuery},
      {kCmdRouteCloseActiveQuery, &CNV3318HostParser::CaseRouteCloseActiveQuery},
      {kCmdRouteEscanQuery, &CNV3318HostParser::CaseRouteScanQuery},
      {kCmdRouteProbeModelQuery, &CNV3318HostParser::CaseProbeInfoQuery},
      {kCmdRouteProbeSerialnoQuery, &CNV3318HostParser::CaseProbeInfoQuery},
      {kCmdRouteProbeDesignationQuery, &CNV3318HostParser::CaseProbeInfoQuery},
      {kCmdRouteProbeMinimumQuery, &CNV3318HostParser::CaseProbeInfoQuery},
      {kCmdRouteProbeMaximumQuery, &CNV3318HostParser::CaseProbeInfoQuery},
      {kCmdRouteProbeScanQuery, &CNV3318HostParser::CaseProbeScanQuery},
  };
  return kRows;
}

}  // namespace NV3318
