// CNV3318HostParser_parameters.cpp - the generic parameter handler and the
// typed parameter helpers: argument readers, the Float64 range check with
// tolerance, the setting dependencies and the node writers.
//
// Context: the parser thread. Every attribute read or write takes
// ParameterTreeLock for that access alone (inside CParameterNode); between
// reading an argument and writing the node another thread may change a
// limit, so the writers check the range again. Writes notify the node's
// subscribers in this thread.
// Depends on: the attribute table, the parameter tree, BoundParameterNodes,
// Units (GetUnitIndex, ConvertUnits), CSCPIStatus, SettingsXml (whether a
// String value can still be saved), platform/netif.h (dotted quads, the
// network mode), platform/ipv4_address.h (which addresses a host can use).
#include <cmath>
#include <cstdio>
#include <limits>

#include "Host/CNV3318HostParser.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CParameterNode.h"
#include "parameters/SettingsXml.h"
#include "parameters/Units.h"
#include "parameters/eError.h"
#include "platform/ipv4_address.h"
#include "platform/netif.h"

namespace NV3318 {

namespace {

// The keyword texts of the "MINimum|MAXimum|DEFault" lists as the argument
// collection stores them.
const char* const kKeywordMinimum = "MINimum";
const char* const kKeywordMaximum = "MAXimum";
const char* const kKeywordDefault = "DEFault";

// The limit attribute a MINimum/MAXimum/DEFault keyword names, or -1.
int LimitAttribute(const std::string& keyword) {
  if (keyword == kKeywordMinimum) return Minimum;
  if (keyword == kKeywordMaximum) return Maximum;
  if (keyword == kKeywordDefault) return Default;
  return -1;
}

// The value of a bound String node; "" when unbound or without a value.
std::string StringValue(CParameterNode* node) {
  return node != nullptr ? node->GetStringAttribute(Value) : std::string();
}

// The value of a bound Boolean node; false when unbound.
bool BooleanValue(CParameterNode* node) {
  bool value = false;
  if (node != nullptr) node->GetAttribute(Value, value);
  return value;
}

// Whether a text occurs in a node's choices (empty choices accept anything).
bool InChoices(CParameterNode* node, const std::string& text) {
  const std::string choices = node->GetStringAttribute(Choices);
  return choices.empty() || choices.find(text) != std::string::npos;
}

// A part of the dotted quad written with a leading zero ("010"): this
// firmware reads it as decimal, the common C conversion of a host tool as
// octal, and the strict one refuses it.
bool HasLeadingZero(const std::string& text) {
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    const bool partStarts = i == 0 || text[i - 1] == '.';
    const unsigned char next = static_cast<unsigned char>(text[i + 1]);
    if (partStarts && text[i] == '0' && next >= '0' && next <= '9') return true;
  }
  return false;
}

// The Ethernet address settings take a dotted-quad IPv4 address and nothing
// else: a text the network thread cannot use, or that a host tool reads
// otherwise, would be stored and would cost the instrument its static
// set-up at the next start. A part with a leading zero is refused. The
// address must name one host (platform/ipv4_address.h): not on 0/8, 224/4
// (multicast) or 240/4 (reserved, 255.255.255.255 among them), nor on 127/8
// in eth0 mode (in loopback mode the instrument's lease is 127.0.0.1, and
// ADDR? answers it). The gateway and the DNS server follow the same rule,
// with 0.0.0.0 for none. A mask must be ones then zeros (/1 to /30); a
// broadcast address anything but 0.0.0.0. Checked at the SCPI input only:
// published leases and loaded settings files are stored as they are, and
// the network start-up checks the static set-up it is given (the address
// and mask as a pair there too, as either may be set first). The ADDRess
// command's "AUTO" is a keyword of its own, not an address.
bool AddressTextAccepted(CParameterNode* node, const std::string& text) {
  const bool noneAllowed =
      node == CommParmsEthernetGatewayNode || node == CommParmsEthernetDnsServerNode;
  const bool addressNode = noneAllowed || node == CommParmsEthernetIpAddressNode ||
                           node == CommParmsEthernetNetMaskNode ||
                           node == CommParmsEthernetBroadcastNode;
  if (node == nullptr || !addressNode) return true;
  uint32_t address = 0;
  if (!plat::netif::parse_dotted_quad(text.data(), text.size(), &address)) return false;
  // A NUL is no part of an address text, not even at its end.
  if (text.find('\0') != std::string::npos || HasLeadingZero(text)) return false;
  if (node == CommParmsEthernetNetMaskNode) return plat::netif::usable_mask(address);
  if (node == CommParmsEthernetBroadcastNode) return address != 0;
  if (noneAllowed && address == 0) return true;
  return plat::netif::host_address(address, plat::netif::mode());
}

// The largest power of two not above |limit|; 1 for a limit of 0.
double ToleranceScale(double limit) {
  if (limit == 0.0) return 1.0;
  int exponent = 0;
  std::frexp(limit, &exponent);
  return std::ldexp(1.0, exponent - 1);
}

// One attribute of the node's value type, or 254 in the unit.
template <typename T>
T ReadAttribute(sParsedCommand& unit, CParameterNode* node, int attribute) {
  T value{};
  if (node == nullptr || node->GetAttribute(attribute, value) != 0) {
    unit.SetStatus(kUnitFirmware);
    return T{};
  }
  return value;
}

// Node writer shared by the four types: the pre-check, then the write
// (which stores and notifies only on a change).
template <typename T, typename Check>
void WriteNode(sParsedCommand& unit, CParameterNode* node, int attribute, const T& value,
               Check check) {
  if (node == nullptr) {
    unit.SetStatus(kUnitFirmware);
    return;
  }
  if (unit.status != 0) return;  // an earlier error of the unit
  if (attribute == Value) {
    const uint8_t refusal = check();
    if (refusal != 0) {
      unit.SetStatus(refusal);
      return;
    }
  }
  if (node->SetAttribute(attribute, value) != 0) unit.SetStatus(kUnitFirmware);
}

// The text of one answer element (without unit) for the node's type.
bool FormatAnswer(sParsedCommand& unit, CParameterNode* node, int attribute, double* converted,
                  std::string& text) {
  char buffer[32];
  int written = 0;
  switch (node->GetType()) {
    case Boolean: {
      bool value = false;
      if (node->GetAttribute(attribute, value) != 0) {
        unit.SetStatus(kUnitFirmware);
        return true;
      }
      written = std::snprintf(buffer, sizeof buffer, "%d", value ? 1 : 0);
      break;
    }
    case Int32: {
      int32_t value = 0;
      if (node->GetAttribute(attribute, value) != 0) {
        unit.SetStatus(kUnitFirmware);
        return true;
      }
      written = std::snprintf(buffer, sizeof buffer, "%d", value);
      break;
    }
    case String:
      if (node->GetAttribute(attribute, text) != 0) unit.SetStatus(kUnitFirmware);
      return true;
    case Float64:
      written = std::snprintf(buffer, sizeof buffer, "%.15g", *converted);
      break;
    default:
      return false;
  }
  if (written <= 0 || written >= static_cast<int>(sizeof buffer)) {
    unit.SetStatus(kUnitFirmware);
    return true;
  }
  text.assign(buffer, static_cast<size_t>(written));
  return true;
}

}  // namespace

bool CNV3318HostParser::IsInRangeWithTolerance(double value, double minimum, double maximum) {
  if (std::isnan(value)) return false;
  if (value < minimum) return value - minimum >= -kRangeTolerance * ToleranceScale(minimum);
  if (value > maximum) return value - maximum <= kRangeTolerance * ToleranceScale(maximum);
  return true;
}

// ---- generic handler ------------------------------------------------------

bool CNV3318HostParser::HandleNodeCommand(sParsedCommand& unit, CSCPIStatus& status,
                                          uint8_t initiated) {
  if (unit.commandIndex >= kScpiCommandCount) return false;
  const sSCPICommandAttributes& attributes = SCPICommandAttributes[unit.commandIndex];
  const bool generic = attributes.generic != 0;

  // 1. Slot: the numeric suffix 2 selects the second node.
  CParameterNode* const* slot = (!unit.suffixes.empty() && unit.suffixes[0] == 2)
                                    ? attributes.secondNode
                                    : attributes.firstNode;

  // 2. What the command may do while a measurement is initiated.
  if (initiated != 0) {
    const bool refused = attributes.category == kCategoryIdle ||
                         (attributes.category == kCategoryManualOnly &&
                          StringValue(MeasureParmsSearchModeNode) != "MANual");
    if (refused) {
      CSCPIStatus::PostError(status, kScpiErrorSettingsConflict, true);
      return generic;
    }
  }

  // 3. The node.
  CParameterNode* node = *slot;
  if (node == nullptr) return false;
  const eNodeType type = node->GetType();

  if (attributes.isQuery == 0) {
    // 4. Setting: read the argument by the node's type.
    NodeValue value;
    switch (type) {
      case Boolean:
        value = GetBooleanArgument(unit, 0, node);
        break;
      case Int32:
        value = GetInt32Argument(unit, 0, node);
        break;
      case String:
        value = GetStringArgument(unit, 0, node);
        break;
      case Float64:
        if (attributes.unitFollowsSelection == 0) {
          value = GetFloat64Argument(unit, 0, node, true);
        } else {
          const int selected = GetUnitIndex(StringValue(UnitsParmsSelectedNode));
          // Only a number with a unit can be a ppm reference while ppm is
          // the selected unit (a bare number would be relative to itself);
          // a keyword carries no unit either.
          if (node == UnitsParmsPpmRefNode && selected == kUnitPpm &&
              (unit.slotKind[0] == kSlotKeyword || unit.slotQuantity[0] == kQuantityNone)) {
            CSCPIStatus::PostError(status, kScpiErrorSettingsConflict, true);
            return generic;
          }
          value =
              GetFloat64ArgumentConverted(unit, 0, node, selected, GetUnitIndex(attributes.unit));
        }
        break;
      default:
        CSCPIStatus::PostError(status, kScpiErrorFirmwareError, true);
        return false;
    }

    // Dependencies between settings.
    // A setting not in effect in the current mode is flagged whatever the
    // later outcome of the write; a refused value also posts its error.
    const int dependency = CheckSettingDependencies(unit, node, value);
    if (dependency == kDependencyNotInEffect) {
      CSCPIStatus::SetCondition(status, kStatusSettingNotInEffect, true, true);
    } else if (dependency == kDependencyRefused) {
      CSCPIStatus::PostError(status, kScpiErrorSettingsConflict, true);
      return generic;
    }

    // The write (skipped after an earlier error of the unit).
    switch (type) {
      case Boolean:
        SetNodeBoolean(unit, node, Value, std::get<bool>(value));
        break;
      case Int32:
        SetNodeInt32(unit, node, Value, std::get<int32_t>(value));
        break;
      case String:
        SetNodeString(unit, node, Value, std::get<std::string>(value));
        break;
      default:
        SetNodeFloat64(unit, node, Value, std::get<double>(value));
        break;
    }

    // The record's status event, also when nothing was written.
    if (attributes.statusEvent != kStatusNone) {
      CSCPIStatus::SetCondition(status, attributes.statusEvent, true, true);
    }
    return generic;
  }

  // 5. Query: which attribute.
  int attribute = Value;
  if (unit.slotKind[0] != kSlotNone) {
    attribute = LimitAttribute(unit.slotString[0]);
    if (attribute < 0) {
      CSCPIStatus::PostError(status, kScpiErrorFirmwareError, true);
      return generic;
    }
  }
  if (type != Boolean && type != Int32 && type != String && type != Float64) {
    CSCPIStatus::PostError(status, kScpiErrorFirmwareError, true);
    return false;
  }

  std::string unitText = attributes.unit;
  double number = 0.0;
  if (type == Float64) {
    number = ReadAttribute<double>(unit, node, attribute);
    if (attributes.unitFollowsSelection != 0) {
      const double stored = number;
      unitText = StringValue(UnitsParmsSelectedNode);
      const int result =
          ConvertUnits(&number, GetUnitIndex(attributes.unit), GetUnitIndex(unitText), 0.0);
      if (result != 0) {
        // The value cannot be given in the selected unit (a frequency unit
        // with no probe selected): it is answered in its own unit, and
        // says so, rather than as a number of the wrong unit.
        CSCPIStatus::PostError(
            status, result == kErrorNoProbe ? kScpiErrorNoSelectedChannel : kScpiErrorFirmwareError,
            true);
        number = stored;
        unitText = attributes.unit;
      }
    }
  }
  std::string text;
  FormatAnswer(unit, node, attribute, &number, text);
  if (!unitText.empty()) {
    text.push_back(' ');
    text.append(unitText);
  }
  unit.AppendResponse(text, true);
  return generic;
}

// ---- argument readers -----------------------------------------------------

bool CNV3318HostParser::GetBooleanArgument(sParsedCommand& unit, int slot, CParameterNode* node) {
  if (slot < 0 || slot >= sParsedCommand::kSlots) {
    unit.SetStatus(kUnitFirmware);
    return false;
  }
  switch (unit.slotKind[slot]) {
    case kSlotNone:
      return ReadAttribute<bool>(unit, node, Default);
    case kSlotKeyword:
      if (unit.slotString[slot] == kKeywordDefault) return ReadAttribute<bool>(unit, node, Default);
      unit.SetStatus(kUnitFirmware);
      return false;
    case kSlotByte:
      return unit.slotByte[slot] != 0;
    default:
      unit.SetStatus(kUnitFirmware);
      return false;
  }
}

int32_t CNV3318HostParser::GetInt32Argument(sParsedCommand& unit, int slot, CParameterNode* node) {
  if (slot < 0 || slot >= sParsedCommand::kSlots) {
    unit.SetStatus(kUnitFirmware);
    return 0;
  }
  int32_t value = 0;
  switch (unit.slotKind[slot]) {
    case kSlotNone:
      value = ReadAttribute<int32_t>(unit, node, Default);
      break;
    case kSlotKeyword: {
      const int attribute = LimitAttribute(unit.slotString[slot]);
      if (attribute < 0) {
        unit.SetStatus(kUnitFirmware);
        return 0;
      }
      value = ReadAttribute<int32_t>(unit, node, attribute);
      break;
    }
    case kSlotInteger:
      value = unit.slotInteger[slot];
      break;
    case kSlotReal: {
      // A real is rounded half away from zero; one that no 32-bit integer
      // can hold is out of range.
      const double real = unit.slotReal[slot];
      const double rounded = std::round(real);
      if (!(rounded >= std::numeric_limits<int32_t>::min() &&
            rounded <= std::numeric_limits<int32_t>::max())) {
        unit.SetStatus(kUnitDataOutOfRange);
        return std::isnan(real) || real < 0 ? std::numeric_limits<int32_t>::min()
                                            : std::numeric_limits<int32_t>::max();
      }
      value = static_cast<int32_t>(rounded);
      break;
    }
    default:
      unit.SetStatus(kUnitFirmware);
      return 0;
  }
  if (node != nullptr) {
    const int32_t minimum = ReadAttribute<int32_t>(unit, node, Minimum);
    const int32_t maximum = ReadAttribute<int32_t>(unit, node, Maximum);
    if (value < minimum || value > maximum) unit.SetStatus(kUnitDataOutOfRange);
  }
  return value;
}

double CNV3318HostParser::GetFloat64Argument(sParsedCommand& unit, int slot, CParameterNode* node,
                                             bool checkRange) {
  if (slot < 0 || slot >= sParsedCommand::kSlots) {
    unit.SetStatus(kUnitFirmware);
    return 0.0;
  }
  double value = 0.0;
  switch (unit.slotKind[slot]) {
    case kSlotNone:
      value = ReadAttribute<double>(unit, node, Value);
      break;
    case kSlotKeyword: {
      const int attribute = LimitAttribute(unit.slotString[slot]);
      if (attribute < 0) {
        unit.SetStatus(kUnitFirmware);
        return 0.0;
      }
      value = ReadAttribute<double>(unit, node, attribute);
      break;
    }
    case kSlotInteger:
      value = static_cast<double>(unit.slotInteger[slot]);
      break;
    case kSlotReal:
      value = unit.slotReal[slot];
      break;
    default:
      return 0.0;
  }
  if (checkRange && node != nullptr) {
    const double minimum = ReadAttribute<double>(unit, node, Minimum);
    const double maximum = ReadAttribute<double>(unit, node, Maximum);
    if (!IsInRangeWithTolerance(value, minimum, maximum)) unit.SetStatus(kUnitDataOutOfRange);
  }
  return value;
}

double CNV3318HostParser::GetFloat64ArgumentConverted(sParsedCommand& unit, int slot,
                                                      CParameterNode* node, int selectedUnit,
                                                      int nodeUnit) {
  double value = GetFloat64Argument(unit, slot, node, false);
  if (slot < 0 || slot >= sParsedCommand::kSlots) return value;

  // The unit the argument is given in.
  int source = 0;
  if (unit.slotKind[slot] == kSlotKeyword || unit.slotKind[slot] == kSlotNone) {
    source = nodeUnit;  // the node's own limits or value pass unconverted
  } else {
    switch (unit.slotQuantity[slot]) {
      case kQuantityNone:
        source = selectedUnit;
        break;
      case kQuantityFluxDensity:
        source = kUnitTesla;  // the suffix already scaled the value to tesla
        break;
      case kQuantityPpm:
        source = kUnitPpm;
        break;
      case kQuantityProtonFrequency:
        source = kUnitProtonHertz;
        break;
      case kQuantityFrequency:
        source = kUnitHertz;
        break;
      default:
        source = 0;
        break;
    }
  }
  const int result = ConvertUnits(&value, source, nodeUnit, 0.0);
  if (result == kErrorNoProbe) {
    unit.SetStatus(kUnitNoProbe);
  } else if (result != 0) {
    unit.SetStatus(kUnitWrongUnits);
  }
  if (node != nullptr) {
    const double minimum = ReadAttribute<double>(unit, node, Minimum);
    const double maximum = ReadAttribute<double>(unit, node, Maximum);
    if (!IsInRangeWithTolerance(value, minimum, maximum)) unit.SetStatus(kUnitDataOutOfRange);
  }
  return value;
}

std::string CNV3318HostParser::GetStringArgument(sParsedCommand& unit, int slot,
                                                 CParameterNode* node) {
  if (slot < 0 || slot >= sParsedCommand::kSlots) {
    unit.SetStatus(kUnitFirmware);
    return {};
  }
  const bool takesDefault =
      unit.slotKind[slot] == kSlotNone ||
      (unit.slotKind[slot] == kSlotKeyword && unit.slotString[slot] == kKeywordDefault);
  if (node == nullptr) return unit.slotString[slot];
  if (takesDefault) return GetNodeStringAttribute(unit, node, Default);
  const std::string& text = unit.slotString[slot];
  if (!InChoices(node, text) || !AddressTextAccepted(node, text)) {
    unit.SetStatus(kUnitDataOutOfRange);
  }
  return text;
}

std::string CNV3318HostParser::GetNodeStringAttribute(sParsedCommand& unit, CParameterNode* node,
                                                      int attribute) {
  return ReadAttribute<std::string>(unit, node, attribute);
}

// ---- setting dependencies -------------------------------------------------

int CNV3318HostParser::CheckSettingDependencies(sParsedCommand&, CParameterNode* node,
                                                const NodeValue& value) {
  if (node == nullptr) return kDependencyNone;
  auto is = [node](CParameterNode* handle) { return handle != nullptr && node == handle; };
  auto mode = [](CParameterNode* modeNode) { return StringValue(modeNode); };

  if (is(MeasureParmsSearchFstepNode)) {
    return mode(MeasureParmsSearchModeNode) != "CUSTom" ? kDependencyNotInEffect : kDependencyNone;
  }
  if (is(MeasureParmsSearchValueNode)) {
    return mode(MeasureParmsSearchModeNode) != "MANual" ? kDependencyNotInEffect : kDependencyNone;
  }
  if (is(MeasureParmsSearchLevelNode)) {
    return mode(MeasureParmsSearchModeNode) == "AUTO" ? kDependencyNotInEffect : kDependencyNone;
  }
  if (is(MeasureParmsProbeMatchingNode) || is(MeasureParmsProbeTuningNode)) {
    return mode(MeasureParmsProbeMatchingTuningModeNode) != "MANual" ? kDependencyNotInEffect
                                                                     : kDependencyNone;
  }
  if (is(MeasureParmsAveragingSignalCountNode) || is(MeasureParmsAveragingSignalTypeNode)) {
    return !BooleanValue(MeasureParmsAveragingSignalActiveNode) ? kDependencyNotInEffect
                                                                : kDependencyNone;
  }
  if (is(MeasureParmsAveragingMeasurementCountNode) ||
      is(MeasureParmsAveragingMeasurementTypeNode)) {
    return !BooleanValue(MeasureParmsAveragingMeasurementActiveNode) ? kDependencyNotInEffect
                                                                     : kDependencyNone;
  }
  if (is(MeasureParmsSampleOffsetNode) || is(MeasureParmsSampleLengthNode) ||
      is(MeasureParmsSampleRateNode)) {
    return mode(MeasureParmsSampleModeNode) != "MANual" ? kDependencyNotInEffect : kDependencyNone;
  }
  if (is(MeasureParmsPulsePeriodNode) || is(MeasureParmsPulseWidthNode)) {
    return mode(MeasureParmsPulseModeNode) != "MANual" ? kDependencyNotInEffect : kDependencyNone;
  }
  if (is(MeasureParmsMeasurementRejectNode) || is(MeasureParmsMeasurementLevelNode) ||
      is(MeasureParmsMeasurementBandwidthNode) || is(MeasureParmsMeasurementPointsNode) ||
      is(MeasureParmsMeasurementHysteresisNode) || is(MeasureParmsTrackingMaxFreqNode) ||
      is(MeasureParmsTrackingMinFreqNode) || is(MeasureParmsTrackingHysteresisNode)) {
    return mode(MeasureParmsMeasurementModeNode) != "MANual" ? kDependencyNotInEffect
                                                             : kDependencyNone;
  }
  if (is(TriggerParmsTriggerInTimerNode)) {
    return mode(TriggerParmsTriggerInSourceNode) != "TIMer" ? kDependencyNotInEffect
                                                            : kDependencyNone;
  }
  if (is(TriggerParmsTriggerOutStateNode)) {
    const bool* on = std::get_if<bool>(&value);
    if (on != nullptr && *on && mode(TriggerParmsTriggerInSourceNode) == "EXTernal") {
      return kDependencyRefused;
    }
    return kDependencyNone;
  }
  if (is(TriggerParmsTriggerInSlopeNode)) {
    return mode(TriggerParmsTriggerInSourceNode) != "EXTernal" ? kDependencyNotInEffect
                                                               : kDependencyNone;
  }
  if (is(TriggerParmsTriggerInSourceNode)) {
    const std::string* source = std::get_if<std::string>(&value);
    if (source != nullptr && *source == "EXTernal" &&
        BooleanValue(TriggerParmsTriggerOutStateNode)) {
      return kDependencyRefused;
    }
    return kDependencyNone;
  }
  if (is(TriggerParmsTriggerOutLevelNode) || is(TriggerParmsTriggerOutSlopeNode) ||
      is(TriggerParmsTriggerOutShapeNode) || is(TriggerParmsTriggerOutPolarityNode) ||
      is(TriggerParmsTriggerOutWidthNode) || is(TriggerParmsTriggerOutDelayNode)) {
    return !BooleanValue(TriggerParmsTriggerOutStateNode) ? kDependencyNotInEffect
                                                          : kDependencyNone;
  }
  return kDependencyNone;
}

// ---- node writers ---------------------------------------------------------

void CNV3318HostParser::SetNodeBoolean(sParsedCommand& unit, CParameterNode* node, int attribute,
                                       bool value) {
  WriteNode(unit, node, attribute, value, [] { return uint8_t{0}; });
}

void CNV3318HostParser::SetNodeInt32(sParsedCommand& unit, CParameterNode* node, int attribute,
                                     int32_t value) {
  WriteNode(unit, node, attribute, value, [&]() -> uint8_t {
    int32_t minimum = 0;
    int32_t maximum = 0;
    if (node->GetAttribute(Minimum, minimum) != 0 || node->GetAttribute(Maximum, maximum) != 0) {
      return kUnitFirmware;
    }
    return (value < minimum || value > maximum) ? kUnitDataOutOfRange : 0;
  });
}

void CNV3318HostParser::SetNodeFloat64(sParsedCommand& unit, CParameterNode* node, int attribute,
                                       double value) {
  WriteNode(unit, node, attribute, value, [&]() -> uint8_t {
    double minimum = 0.0;
    double maximum = 0.0;
    if (node->GetAttribute(Minimum, minimum) != 0 || node->GetAttribute(Maximum, maximum) != 0) {
      return kUnitFirmware;
    }
    return IsInRangeWithTolerance(value, minimum, maximum) ? 0 : kUnitDataOutOfRange;
  });
}

void CNV3318HostParser::SetNodeString(sParsedCommand& unit, CParameterNode* node, int attribute,
                                      const std::string& value) {
  WriteNode(unit, node, attribute, value, [&]() -> uint8_t {
    if (!InChoices(node, value)) return kUnitFirmware;
    // A value the settings file cannot carry, or one that would take the
    // whole-tree file past its size limit, would make every later save fail
    // (the power-off save included): it is out of range for the node.
    return CheckStringValueSavable(ParameterTreeRoot, node, value) == 0 ? 0 : kUnitDataOutOfRange;
  });
}

}  // namespace NV3318
