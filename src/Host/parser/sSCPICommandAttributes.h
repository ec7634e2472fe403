// sSCPICommandAttributes.h - the constant attributes of each SCPI command,
// which drive the dispatcher's shared steps and the generic parameter
// handler.
//
// One record per command index (the position of the command's pattern in
// SCPICommandPatterns): whether it is a query, whether it runs while another
// host holds the remote lock, what it may do while a measurement is
// initiated, the parameter node it is bound to (with a second node for the
// numeric suffix 2), the unit of that node's value, the status event raised
// after a successful setting, and whether the generic handler completes it.
//
// Context: constant data, read by the parser thread. The node slots refer to
// the bound node handles (BoundParameterNodes), which start-up binds before
// the parser runs; a command without a node refers to NoParameterNode.
// Depends on: BoundParameterNodes, scpi_command_table (the index range).
// Limits: the records are the NV_ATTRIBUTES of the rows of
// scpi_commands.inc, designated initialisers over the defaults below; the
// table checks in the tests re-derive every field from the rules of the
// command set and compare all of them with a golden listing.
#pragma once

#include <cstdint>

#include "Host/scpi_command_table.h"
#include "parameters/CParameterNode.h"

namespace NV3318 {

// What a command may do while a measurement is initiated.
enum eCommandCategory : uint32_t {
  kCategoryFree = 0,        // no rule
  kCategoryManualOnly = 2,  // refused unless the search mode is "MANual"
  kCategoryIdle = 3,        // refused
};

// A node-handle variable that always holds no node.
extern CParameterNode* const NoParameterNode;

struct sSCPICommandAttributes {
  uint8_t isQuery = 0;                // 1 exactly for the patterns that end with "?"
  uint8_t allowedWhileLocked = 0;     // 1: runs while another host holds the remote lock
  uint8_t thirdFlag = 1;              // 0 for the FETCh queries and INITiate; read by no step
  uint32_t category = kCategoryFree;  // eCommandCategory
  CParameterNode* const* firstNode =
      &NoParameterNode;  // the node (no suffix, suffix 1 or any other)
  CParameterNode* const* secondNode = &NoParameterNode;  // the node for numeric suffix 2
  const char* unit = "";  // "" (none), "T", "V", "HZ", "Hz", "S", "MS", "PPM", "CEL", "%"
  uint32_t unitFollowsSelection = 0;  // 1: flux density converted to/from units_parms/selected
  uint32_t statusEvent = 0;           // StatusEventTable index raised after a setting; 0 none
  uint32_t generic = 0;               // 1: the generic handler completes the command
};

extern const sSCPICommandAttributes SCPICommandAttributes[kScpiCommandCount];

}  // namespace NV3318
