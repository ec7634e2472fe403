// CNV3318HostParser_ethernet.cpp - the case of the Ethernet address
// setting (SYSTem:COMMunicate:ETHernet:ADDRess).
//
// A text sets a fixed address: automatic addressing goes off and the text
// is stored as the address. The text AUTO (any case) instead switches to
// automatic addressing and keeps the stored address, as
// SYSTem:COMMunicate:ETHernet:AUTO ON does: "AUTO" is no address, and
// stored as one it would leave the interface without a usable address at
// its next start. Either way the interface takes the setting when the
// network next starts (SYSTem:COMMunicate:ETHernet:RESTart).
//
// Context: the parser thread. Depends on: the nodes
// "comm_parms/ethernet/auto_address" and "comm_parms/ethernet/ip_address",
// CSCPIStatus.
#include <cctype>
#include <string>

#include "Host/CNV3318HostParser.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CParameterNode.h"

namespace NV3318 {

namespace {

// True for the text AUTO in any case.
bool IsAutoKeyword(const std::string& text) {
  static const char kAuto[] = "AUTO";
  if (text.size() != sizeof kAuto - 1) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != kAuto[i]) return false;
  }
  return true;
}

}  // namespace

void CNV3318HostParser::_CaseEthernetAddress(sParsedCommand& unit, CNV3318CommandHost& host) {
  const std::string text = GetStringArgument(unit, 0, CommParmsEthernetIpAddressNode);
  if (unit.status != 0) return;  // refused: nothing changes
  if (IsAutoKeyword(text)) {
    SetNodeBoolean(unit, CommParmsEthernetAutoAddressNode, Value, true);
  } else {
    SetNodeBoolean(unit, CommParmsEthernetAutoAddressNode, Value, false);
    SetNodeString(unit, CommParmsEthernetIpAddressNode, Value, text);
  }
  if (unit.status != 0) return;
  CSCPIStatus::SetCondition(host.GetStatusRecord(), kStatusCommunicationChanged, true, true);
}

}  // namespace NV3318
