// sSCPICommandAttributes.cpp - the attribute table of the SCPI commands.
//
// Context: constant data (constant-initialised: node slots are addresses of
// the handle variables, not their values). Depends on BoundParameterNodes and
// scpi_command_attributes.inc.
#include "Host/sSCPICommandAttributes.h"

#include <cstddef>

#include "parameters/BoundParameterNodes.h"

namespace NV3318 {

CParameterNode* const NoParameterNode = nullptr;

const sSCPICommandAttributes SCPICommandAttributes[kScpiCommandCount] = {
#define NV_COMMAND_ATTRIBUTES(index, query, locked, third, category, node1, node2, unit, follows, \
                              event, generic)                                                     \
  {query, locked, third, category, &node1, &node2, unit, follows, event, generic},
#include "Host/scpi_command_attributes.inc"
#undef NV_COMMAND_ATTRIBUTES
};

namespace {

// Every row names its own index: a missing or doubled row would shift all
// rows after it onto the wrong commands.
constexpr int kRowIndexes[] = {
#define NV_COMMAND_ATTRIBUTES(index, ...) index,
#include "Host/scpi_command_attributes.inc"
#undef NV_COMMAND_ATTRIBUTES
};

constexpr bool RowsInIndexOrder() {
  for (size_t i = 0; i < sizeof kRowIndexes / sizeof kRowIndexes[0]; ++i) {
    if (kRowIndexes[i] != static_cast<int>(i)) return false;
  }
  return true;
}

static_assert(sizeof kRowIndexes / sizeof kRowIndexes[0] == kScpiCommandCount,
              "one attribute row per command index");
static_assert(RowsInIndexOrder(), "attribute rows in command-index order");

}  // namespace

}  // namespace NV3318
