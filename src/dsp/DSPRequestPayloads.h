// DSPRequestPayloads.h - the payloads of the DSP requests: what each
// request carries behind its header, filled from the parameter tree and
// from the request parameters that the acquisition sets.
//
// The payload starts at word 4 (byte 16). Every node is read under the
// parameter-tree lock, one node at a time, through the bound node handles.
// An unbound handle, or a node of another type, is a programming error: it
// is thrown as an error number (5 or 7), which the interface turns into 47.
//
// Context: the thread that owns the DSP lock (CNV3318DSP).
// Depends on: DSPMessage.h, parameters (nodes, units, logger).
#pragma once

#include <cstdint>
#include <vector>

namespace NV3318 {

// The values that the acquisition sets before a request that carries them.
struct sDSPRequestParameters {
  // INITIATE_SEARCH: low end, high end, centre (IEEE singles) and the kind
  // (0 range, 1 range with centre, 2 frequency confirmation).
  float searchLow = 0.0f;
  float searchHigh = 0.0f;
  float searchCentre = 0.0f;
  uint32_t searchKind = 0;
  // TRIGGER_OUT: the trigger-output flag.
  uint8_t triggerOut = 0;
  // INITIATE_MEASUREMENT: the frequency to measure at.
  double measurementValue = 0.0;
  // LL_SET_FREQUENCY, LL_SET_VOLTAGES, LL_ARBITRARY_PLS_SEQUENCE.
  uint32_t lowLevelFrequency[2] = {0, 0};
  uint32_t lowLevelVoltages[2] = {0, 0};
  std::vector<uint32_t> pulseSequence;
};

// Build the payload of request `id` into `message` (kDSPBufferWords words;
// word 0 holds the ID, the fixed part behind the header is zeroed by the
// caller). On success returns 0 with the length of the variable part in
// *variableBytes; GET_PW_MEASUREMENT also stores the selected unit's index
// in *unitIndex (whatever its result). Returns 3, 36, 37, 46 or 47 as the
// request's rules give; may throw an error number for an unbound node.
uint32_t DSPBuildRequestPayload(uint32_t id, const sDSPRequestParameters& parameters,
                                uint32_t* message, uint32_t* variableBytes, uint32_t* unitIndex);

}  // namespace NV3318
