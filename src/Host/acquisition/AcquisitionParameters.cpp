// AcquisitionParameters.cpp - mode defaults, reference clock and reset (see
// AcquisitionParameters.h).
#include "Host/acquisition/AcquisitionParameters.h"

#include "Host/acquisition/AcqLocation.h"
#include "Host/acquisition/AcquisitionFlows.h"
#include "Host/acquisition/AcquisitionStores.h"
#include "dsp/CNV3318DSP.h"
#include "dsp/DSPMessage.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CLogger.h"
#include "parameters/CRecursiveMutex.h"

namespace NV3318 {

namespace {

// T is the type the default is read and written back as. A null node, or a default that cannot be
// read as T, leaves the current value in place.
template <typename T>
void RestoreDefault(CParameterNode* node) {
  if (node == nullptr) return;
  T value{};
  if (node->GetAttribute(Default, value) != 0) return;
  // Stores and notifies the subscribers (event 0) only for a change.
  node->SetAttribute(Value, value);
}

// One failed exchange step: the DSP did not complete the exchange.
struct sExtRefFailed {};

}  // namespace

// The nodes are restored one after another, so a subscriber of an early node can run while later
// ones still hold their old values.
void SetDefaultModes() {
  RestoreDefault<std::string>(MeasureParmsSearchModeNode);
  RestoreDefault<std::string>(MeasureParmsMeasurementModeNode);
  RestoreDefault<bool>(MeasureParmsAveragingSignalActiveNode);
  RestoreDefault<bool>(MeasureParmsAveragingMeasurementActiveNode);
  RestoreDefault<std::string>(MeasureParmsProbeMatchingTuningModeNode);
  RestoreDefault<std::string>(MeasureParmsPulseModeNode);
  RestoreDefault<std::string>(MeasureParmsSampleModeNode);
  RestoreDefault<bool>(TriggerParmsTriggerOutStateNode);
  RestoreDefault<std::string>(TriggerParmsTriggerInSourceNode);
  RestoreDefault<int32_t>(TriggerParmsTriggerInCountNode);
  RestoreDefault<bool>(TriggerParmsTriggerInContinuousNode);
  RestoreDefault<std::string>(RefClockParmsModeNode);
}

// Both refusals come before the mode is stored, so 43 and 51 leave the node as it was; when both
// apply, 43 is returned.
uint32_t ConfigureExtRef(const std::string& mode, bool dspRunning, bool initiated,
                         CDspReplyEvents& events) {
  Logger.Printf("CNV3318HostAcquisition::ConfigureExtRef()\n");
  if (!dspRunning) return 43;
  if (initiated) return 51;
  if (RefClockParmsModeNode != nullptr) RefClockParmsModeNode->SetStringAttribute(Value, mode);

  uint32_t result = 0;
  try {
    // Taken before the resynchronisation, so that no exchange of the acquisition thread comes
    // between clearing a stale reply and sending the request.
    CNV3318DSP::TakeLock();
    if (DspResynchronise(events) != 0) throw sExtRefFailed{};
    if (CNV3318DSP::Send(EXTERNAL_REFERENCE) != 0) throw sExtRefFailed{};
    if (!events.WaitForDspInterrupt(kParserDspReplyTimeoutMs)) {
      // The late reply must not answer the next request.
      DspResynchronise(events);
      throw sExtRefFailed{};
    }
    uint32_t status = 0;
    if (CNV3318DSP::Receive(EXTERNAL_REFERENCE_ACK, status) != 0) throw sExtRefFailed{};
    events.ProcessDSPStatus(status);
  } catch (const sExtRefFailed&) {
    // Any failed step ends as 38; the link's own result code is dropped here, whereas
    // DSPTransaction passes it on.
    result = 38;
  } catch (...) {
    Logger.Printf("Unforeseen exception at: %s\n", AcqLocation(kSiteExtRefUnforeseen).c_str());
    result = 47;
  }
  // Neither handler rethrows, so success and failure both arrive here; a return inside the try
  // block would keep the lock held.
  CNV3318DSP::ReleaseLock();
  return result;
}

uint32_t ResetAcquisition(CAcqControl& control) {
  Logger.Printf("CNV3318HostAcquisition::Reset()\n");
  if (!control.IsDspRunning()) return 43;
  // Comes first because it waits until the abort has been handled: a flow still running could
  // store results or an error after the clearing below.
  control.AbortTrigger(true);
  SetDefaultModes();
  AcqResultStore.Clear();
  IntermediateResults.Invalidate();
  control.ClearLastAcquisitionError();
  return 0;
}

}  // namespace NV3318
