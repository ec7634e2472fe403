// CNV3318HostAcquisition_status.cpp - the DSP status word applied to the
// status registers and the reference-clock nodes, and the operation state
// published as OPERation conditions.
//
// Context: the acquisition thread, and the parser thread's own DSP exchanges
// (ProcessDSPStatus).
// Depends on: CSCPIStatus, the bound "ref_clock" nodes.
#include <string>

#include "Host/CSCPIStatus.h"
#include "Host/acquisition/CNV3318HostAcquisition.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CParameterNode.h"

namespace NV3318 {

namespace {

// Status word bits and the status events they drive.
constexpr uint32_t kStatusExternalDetected = 1u << 0;
constexpr uint32_t kStatusExternalLocked = 1u << 1;
constexpr uint32_t kStatusDspCondition19 = 1u << 19;
constexpr uint32_t kStatusDspCondition20 = 1u << 20;
constexpr uint32_t kStatusDspCondition21 = 1u << 21;
constexpr uint32_t kEventExternalDetected = 45;
constexpr uint32_t kEventExternalLocked = 46;
constexpr uint32_t kEventDspCondition = 47;
constexpr uint32_t kEventDspCondition2 = 66;
// OPERation conditions of the operation state (bits 3, 4, 5).
constexpr uint32_t kEventSearching = 18;
constexpr uint32_t kEventWaiting = 19;
constexpr uint32_t kEventWaitingForTrigger = 20;

// Store `value` in a Boolean node when it differs (the write notifies the
// node's subscribers after its hold of the tree lock).
void UpdateBool(CParameterNode* node, bool value) {
  if (node == nullptr) return;
  bool current = false;
  if (node->GetAttribute(Value, current) == 0 && current == value) return;
  node->SetAttribute(Value, value);
}

}  // namespace

void CNV3318HostAcquisition::ProcessDSPStatus(uint32_t status) {
  const bool detected = (status & kStatusExternalDetected) != 0;
  const bool locked = detected && (status & kStatusExternalLocked) != 0;
  CSCPIStatus::SetDeviceCondition(kEventExternalDetected, detected, true);
  CSCPIStatus::SetDeviceCondition(kEventExternalLocked, locked, true);
  CSCPIStatus::SetDeviceCondition(kEventDspCondition, (status & kStatusDspCondition19) != 0, true);
  CSCPIStatus::SetDeviceCondition(
      kEventDspCondition2, (status & (kStatusDspCondition20 | kStatusDspCondition21)) != 0, false);
  UpdateBool(RefClockExternalDetectedNode, detected);
  UpdateBool(RefClockExternalLockedNode, locked);
}

void CNV3318HostAcquisition::SetOperationState(uint32_t state) {
  static constexpr bool kConditions[4][3] = {
      {false, false, false}, {true, false, false}, {false, true, true}, {false, true, false}};
  if (state > kOperationMeasuring) return;
  CSCPIStatus::SetDeviceCondition(kEventSearching, kConditions[state][0], true);
  CSCPIStatus::SetDeviceCondition(kEventWaiting, kConditions[state][1], true);
  CSCPIStatus::SetDeviceCondition(kEventWaitingForTrigger, kConditions[state][2], false);
}

}  // namespace NV3318
