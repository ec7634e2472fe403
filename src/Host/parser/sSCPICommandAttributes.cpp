// sSCPICommandAttributes.cpp - the attribute table of the SCPI commands.
//
// Context: constant data (constant-initialised: node slots are addresses of
// the handle variables, not their values). Depends on BoundParameterNodes,
// the status events of CSCPIStatus.h and the rows of scpi_commands.inc.
#include "Host/sSCPICommandAttributes.h"

#include "Host/CSCPIStatus.h"
#include "parameters/BoundParameterNodes.h"

namespace NV3318 {

CParameterNode* const NoParameterNode = nullptr;

namespace {

// A row's record with the is-query flag that its pattern gives.
constexpr sSCPICommandAttributes Attributes(const char* pattern,
                                            sSCPICommandAttributes attributes) {
  const char* end = pattern;
  while (*end != '\0') ++end;
  attributes.isQuery = (end != pattern && end[-1] == '?') ? 1 : 0;
  return attributes;
}

}  // namespace

constinit const sSCPICommandAttributes SCPICommandAttributes[kScpiCommandCount] = {
#define NV_PARAMETERS(...)
#define NV_ATTRIBUTES(...) \
  sSCPICommandAttributes { __VA_ARGS__ }
#define NV_SCPI_COMMAND(name, pattern, parameters, attributes) Attributes(pattern, attributes),
#include "Host/scpi_commands.inc"
#undef NV_SCPI_COMMAND
#undef NV_ATTRIBUTES
#undef NV_PARAMETERS
};

}  // namespace NV3318
