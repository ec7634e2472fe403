// CNV3318HostParser_system.cpp - the cases of the system commands that need
// more than a node access (SCPI-99 volume 2, SYSTem and UNIT): switching the
// Ethernet and USB interfaces on and off, the static IP address, the network
// restart, the remote lock between the two interfaces, power-off and
// restart, the unit list with the factors of one tesla, and the ppm
// reference.
//
// Interfaces. The running host object of each interface is the value of
// "host_if/communication/vxi11_object" or ".../usbtmc_object" (the object's
// own address). A host cannot switch its own interface off (-221); switching
// the other one off first drops that host's queued messages. Writing the
// enable node notifies its subscriber, which starts or stops the module;
// a module stop that would end the host of the executing message is
// deferred by the subscriber to the end of the message.
//
// Remote lock. "host_if/parameters/lock" holds the LockOwnerValue of the
// host that holds it, or none; there is one host per interface, so every
// VXI-11 link holds the lock that one of them took. The request and its
// test are one step under ParameterTreeLock. The dispatcher refuses the
// other interface's commands that are not allowed while locked,
// SYSTem:LOCK:RELease among them, so only the holder releases a held lock;
// the end of a link changes nothing, a host that goes away releases it.
//
// Context: the parser thread, one unit at a time. Depends on: the parameter
// tree (the nodes above, units_parms), Units (GetUnitIndex, ConvertUnits),
// CSystemServices (network restart, shut-down requests),
// CAcquisitionServices (result store, abort), CSCPIStatus.
#include <cctype>
#include <cstdio>
#include <string>

#include "Host/CNV3318HostParser.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CParameterNode.h"
#include "parameters/CRecursiveMutex.h"
#include "parameters/Units.h"
#include "platform/lock_hold.h"

namespace NV3318 {

namespace {

// The address text that selects automatic addressing.
constexpr const char* kAutomaticAddress = "AUTO";

// The value of a Pointer node under the tree lock; none for an unbound node.
void* ReadPointer(CParameterNode* node) {
  void* value = nullptr;
  if (node == nullptr || node->GetAttribute(Value, value) != 0) return nullptr;
  return value;
}

bool EqualsIgnoringCase(const std::string& text, const char* word) {
  size_t i = 0;
  for (; word[i] != '\0'; ++i) {
    if (i >= text.size() || std::toupper(static_cast<unsigned char>(text[i])) !=
                                std::toupper(static_cast<unsigned char>(word[i]))) {
      return false;
    }
  }
  return i == text.size();
}

}  // namespace

uint32_t CNV3318HostParser::RemoveRequestsOfObject(const void* object) {
  if (object == nullptr) return 0;
  plat::ScopedHold<plat::Mutex> hold(m_queueMutex);
  uint32_t removed = 0;
  for (auto it = m_requests.begin(); it != m_requests.end();) {
    if (it->object == object) {
      it = m_requests.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

size_t CNV3318HostParser::QueuedRequests() {
  plat::ScopedHold<plat::Mutex> hold(m_queueMutex);
  return m_requests.size();
}

void CNV3318HostParser::SwitchInterface(sParsedCommand& unit, CNV3318CommandHost& host,
                                        CParameterNode* enableNode,
                                        CParameterNode* hostObjectNode) {
  void* const running = ReadPointer(hostObjectNode);
  const bool enable = GetBooleanArgument(unit, 0, enableNode);
  if (unit.status != 0) return;
  const bool ownInterface = running != nullptr && running == dynamic_cast<void*>(&host);
  if (!enable && ownInterface) throw kScpiErrorSettingsConflict;
  if (!enable) RemoveRequestsOfObject(running);
  SetNodeBoolean(unit, enableNode, Value, enable);
  CSCPIStatus::SetCondition(host.GetStatusRecord(), kStatusCommunicationChanged, true, true);
}

void CNV3318HostParser::CaseEthernetEnable(sParsedCommand& unit, CNV3318CommandHost& host) {
  SwitchInterface(unit, host, CommParmsEthernetEnabledNode, HostIfCommunicationVxi11ObjectNode);
}

void CNV3318HostParser::CaseUsbEnable(sParsedCommand& unit, CNV3318CommandHost& host) {
  SwitchInterface(unit, host, CommParmsUsbtmcEnabledNode, HostIfCommunicationUsbtmcObjectNode);
}

// A static address switches automatic addressing off; the text "AUTO" (any
// case) switches it on and keeps the stored address. Either takes effect at
// the next start of the network thread. The address is checked (a dotted
// quad other than 0.0.0.0, by the string reader) before anything is
// written: a refused text leaves the address and the mode as they were.
void CNV3318HostParser::CaseEthernetAddress(sParsedCommand& unit, CNV3318CommandHost& host) {
  if (unit.slotKind[0] != kSlotNone && EqualsIgnoringCase(unit.slotString[0], kAutomaticAddress)) {
    SetNodeBoolean(unit, CommParmsEthernetAutoAddressNode, Value, true);
  } else {
    const std::string address = GetStringArgument(unit, 0, CommParmsEthernetIpAddressNode);
    if (unit.status != 0) return;
    SetNodeBoolean(unit, CommParmsEthernetAutoAddressNode, Value, false);
    SetNodeString(unit, CommParmsEthernetIpAddressNode, Value, address);
  }
  CSCPIStatus::SetCondition(host.GetStatusRecord(), kStatusCommunicationChanged, true, true);
}

void CNV3318HostParser::CaseEthernetRestart(sParsedCommand&, CNV3318CommandHost&) {
  m_system.StartNetworkThread();
}

// "1" when the lock is (now) this host's, "0" when the other host holds it.
void CNV3318HostParser::CaseLockRequestQuery(sParsedCommand& unit, CNV3318CommandHost& host) {
  CParameterNode* node = HostIfParametersLockNode;
  if (node == nullptr) {
    unit.SetStatus(kUnitFirmware);
    return;
  }
  bool granted = false;
  {
    CRecursiveMutexGuard guard(ParameterTreeLock);
    void* owner = nullptr;
    node->GetAttribute(Value, owner);
    if (owner == nullptr) {
      granted = node->SetAttribute(Value, host.LockOwnerValue()) == 0;
    } else {
      granted = host.HoldsLock(owner);
    }
  }
  unit.AppendResponse(granted ? "1" : "0", true);
}

void CNV3318HostParser::CaseLockRelease(sParsedCommand&, CNV3318CommandHost& host) {
  CParameterNode* node = HostIfParametersLockNode;
  if (node == nullptr) return;
  CRecursiveMutexGuard guard(ParameterTreeLock);
  void* owner = nullptr;
  if (node->GetAttribute(Value, owner) == 0 && host.HoldsLock(owner)) {
    node->SetAttribute(Value, nullptr);
  }
}

// Power off (no argument, OFF, DEFault) or restart (ON), the settings saved
// by main after this message; an initiated measurement is aborted first.
void CNV3318HostParser::CasePowerOff(sParsedCommand& unit, CNV3318CommandHost&) {
  CParameterNode dummy("DummyNode", Boolean);
  const bool restart = GetBooleanArgument(unit, 0, &dummy);
  if (unit.status != 0) return;
  AbortMeasurementBeforeShutdown();
  m_system.RequestShutdown(restart ? kShutdownRestart : kShutdownPowerOff);
}

// keyword,factor,keyword,factor,...: one tesla in each unit of the choices
// of "units_parms/selected"; -1.0 where it cannot be converted (a frequency
// unit without a probe, PPM without a reference, a keyword that names no
// unit).
void CNV3318HostParser::CaseUnitAllQuery(sParsedCommand& unit, CNV3318CommandHost&) {
  const std::string choices = GetNodeStringAttribute(unit, UnitsParmsSelectedNode, Choices);
  size_t start = 0;
  while (true) {
    const size_t comma = choices.find(',', start);
    const std::string keyword =
        choices.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    unit.AppendResponse(keyword, true);
    // A keyword outside the unit table has no factor either (the conversion
    // would leave the value in tesla).
    const int index = GetUnitIndex(keyword);
    double factor = 1.0;
    if (index == 0 || ConvertUnits(&factor, kUnitTesla, index, 0.0) != 0) factor = -1.0;
    char buffer[26] = {};
    const int written = std::snprintf(buffer, sizeof buffer, "%.15e", factor);
    if (written <= 0 || written >= static_cast<int>(sizeof buffer)) unit.SetStatus(kUnitFirmware);
    unit.AppendResponse(buffer, true);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

// The generic step has written the reference. Results expressed in PPM
// against the old reference must not be fetched any more.
void CNV3318HostParser::CasePpmReference(sParsedCommand& unit, CNV3318CommandHost&) {
  const std::string selected = GetNodeStringAttribute(unit, UnitsParmsSelectedNode, Value);
  if (GetUnitIndex(selected) == kUnitPpm) {
    m_acquisition.ClearResultStore();
    m_acquisition.InvalidateIntermediateResults();
  }
}

// The cases of this family by command.
std::span<const CNV3318HostParser::sCommandCaseRow> CNV3318HostParser::SystemCases() {
  static constexpr sCommandCaseRow kRows[] = {
      {kCmdSystemCommunicateEthernetEnable, &CNV3318HostParser::CaseEthernetEnable},
      {kCmdSystemCommunicateEthernetAddress, &CNV3318HostParser::CaseEthernetAddress},
      {kCmdSystemCommunicateEthernetRestart, &CNV3318HostParser::CaseEthernetRestart},
      {kCmdSystemCommunicateUsbtmcEnable, &CNV3318HostParser::CaseUsbEnable},
      {kCmdSystemLockRequestQuery, &CNV3318HostParser::CaseLockRequestQuery},
      {kCmdSystemLockRelease, &CNV3318HostParser::CaseLockRelease},
      {kCmdSystemPoff, &CNV3318HostParser::CasePowerOff},
      {kCmdUnitAllQuery, &CNV3318HostParser::CaseUnitAllQuery},
      {kCmdUnitPpmreference, &CNV3318HostParser::CasePpmReference},
  };
  return kRows;
}

}  // namespace NV3318
