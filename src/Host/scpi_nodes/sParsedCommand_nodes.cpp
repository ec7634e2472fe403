// sParsedCommand_nodes.cpp - formatting a parameter node's attribute
// for an SCPI answer (sParsedCommand::FormatNodeAttribute).
//
// Context: the parser thread. Depends on: the parameter tree (CParameterNode,
// AttributePresenceTable); each attribute read takes ParameterTreeLock inside
// CParameterNode. Built into nv_host_scpi_nodes so that the message engine
// library stays free of the tree.
#include <cstdio>

#include "Host/sParsedCommand.h"
#include "parameters/CParameterNode.h"

namespace NV3318 {

std::string sParsedCommand::FormatNodeAttribute(const CParameterNode* node, int attribute) {
  if (node == nullptr || attribute < 0 || attribute >= kNodeAttributeCount) {
    SetStatus(kUnitFirmwareError);
    return {};
  }
  const eNodeType type = node->GetType();
  if (type < 0 || type >= kNodeTypeCount || !AttributePresenceTable[type][attribute]) {
    SetStatus(kUnitFirmwareError);
    return {};
  }
  char buffer[26];
  int written = 0;
  if (type == Boolean) {
    bool value = false;
    if (node->GetAttribute(attribute, value) == 0) {
      written = std::snprintf(buffer, sizeof buffer, "%d", value ? 1 : 0);
    }
  } else if (type == Int32) {
    int32_t value = 0;
    if (node->GetAttribute(attribute, value) == 0) {
      written = std::snprintf(buffer, sizeof buffer, "%d", value);
    }
  } else if (type == Float64) {
    double value = 0.0;
    if (node->GetAttribute(attribute, value) == 0) {
      written = std::snprintf(buffer, sizeof buffer, "%.15e", value);
    }
  }
  // Branch, Pointer and String have no numeric format.
  if (written <= 0 || written >= static_cast<int>(sizeof buffer)) {
    SetStatus(kUnitFirmwareError);
    return {};
  }
  return std::string(buffer, static_cast<size_t>(written));
}

}  // namespace NV3318
