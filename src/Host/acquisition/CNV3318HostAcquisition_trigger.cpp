// CNV3318HostAcquisition_trigger.cpp - the trigger system: INITiate from the
// parser thread, the acquisition thread's trigger-initiating flow (the idle
// wait and poll, the initiated state, the recovery after an abort or an
// acquisition error) and the trigger-waiting flow of one trigger.
//
// Context: InitiateTrigger in the parser thread; the flows in the
// acquisition thread.
// Depends on: CEventRegister, CSemaphoreTable, AcquisitionStores,
// dsp/CNV3318DSP.h, peripherals (FCA remote status), Units, CSCPIStatus,
// the bound nodes, CLogger.
#include <algorithm>
#include <cmath>
#include <string>

#include "Host/CAcqException.h"
#include "Host/acquisition/AcqLocation.h"
#include "Host/acquisition/AcquisitionStores.h"
#include "Host/acquisition/CEventRegister.h"
#include "Host/acquisition/CNV3318HostAcquisition.h"
#include "Host/acquisition/CSemaphoreTable.h"
#include "dsp/CNV3318DSP.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CLogger.h"
#include "parameters/CParameterNode.h"
#include "parameters/Units.h"
#include "parameters/eError.h"
#include "peripherals/CNV3318Peripheral.h"
#include "peripherals/PeripheralLinkCommands.h"
#include "platform/lock_hold.h"

namespace NV3318 {

namespace {

// InitiateTrigger's completion semaphore and its handle (program lifetime).
struct sInitiateCompletion {
  plat::Semaphore semaphore{0};
  CSemaphoreHandle handle{semaphore};
};
sInitiateCompletion& InitiateCompletion() {
  static sInitiateCompletion* completion = new sInitiateCompletion;
  return *completion;
}

// The SCPI error (SCPIErrorTable row) posted for an acquisition error code.
uint32_t ScpiErrorFor(uint32_t code) {
  switch (code) {
    case kErrorNoUsableChannel:
      return kScpiErrorInvalidChannelList;
    case kErrorSelectFailed:
      return kScpiErrorNoProbe;
    case kErrorDspTimeout:
      return kScpiErrorTimeOutError;
    case kErrorNoProbe:
      return kScpiErrorNoSelectedChannel;
    case kErrorAlreadyInitiated:
      return kScpiErrorSettingsConflict;
    case kErrorNmrPathBroken:
      return kScpiErrorTopologyChanged;
    case kErrorTriggerState:
      return kScpiErrorSettingsConflict;
    default:
      return kScpiErrorFirmwareError;
  }
}

// The timer period in milliseconds, carried in 32 bits and clamped to the
// node's limits (a period of 40 s is 40000 ms, not a wrapped 16-bit value).
int32_t TimerMilliseconds() {
  double seconds = 0.0;
  double minimum = 0.0;
  double maximum = 0.0;
  CParameterNode* node = TriggerParmsTriggerInTimerNode;
  if (node != nullptr) {
    plat::ScopedHold<CRecursiveMutex> hold(ParameterTreeLock);
    node->GetAttribute(Value, seconds);
    if (node->GetAttribute(Minimum, minimum) == 0) seconds = std::max(seconds, minimum);
    if (node->GetAttribute(Maximum, maximum) == 0 && maximum > 0.0)
      seconds = std::min(seconds, maximum);
  }
  if (!(seconds > 0.0)) return 0;
  const double ms = seconds * 1000.0;
  return ms >= 2147483647.0 ? 2147483647 : static_cast<int32_t>(ms);
}

}  // namespace

uint32_t CNV3318HostAcquisition::InitiateTrigger(CSCPIStatus* status,
                                                 const std::vector<CNV3318Channel>& channels,
                                                 double expectedValue) {
  Logger.Printf("CNV3318HostAcquisition::InitiateTrigger()\n");
  if (!DspRunning()) return kErrorNotRunning;
  s_initiatingStatus = status;  // recorded even when refused below
  if (Initiated() != 0) {
    Logger.Printf("CNV3318HostAcquisition::Error:Trigger already activated.\n");
    return kErrorAlreadyInitiated;
  }
  if (BoundBool(CurrentProbeNmrPathBrokenNode)) {
    Logger.Printf("CNV3318HostAcquisition::Error:NMR path is broken.\n");
    throw kErrorNmrPathBroken;
  }
  if (channels.empty()) {
    Logger.Printf("CNV3318HostAcquisition::Error:no probe selected.\n");
    throw kErrorNoProbe;
  }
  const int32_t channelClass = ClassifyChannels(channels);
  s_channelClass = static_cast<uint32_t>(channelClass);
  if (channelClass == kChannelClassNone) {
    Logger.Printf("CNV3318HostAcquisition::Error:no probe selected.\n");
    throw kErrorNoUsableChannel;
  }
  AcqResultStore.Clear();
  // Until the new acquisition has measured, the DSP still describes the
  // last measurement of an earlier one: no intermediate results till then.
  IntermediateResults.Supersede();
  SearchProgress.Set(0, kNoHallEstimate);
  CSCPIStatus::SetDeviceCondition(kEventAcquisitionError, false, false);
  SetOperationState(kOperationIdle);
  {
    plat::ScopedHold<plat::Mutex> hold(s_channelMutex);
    s_selectedChannels = channels;
  }
  s_lastAcqError = 0;
  double frequency = expectedValue;
  if (frequency != 0.0) {
    const int unit = GetUnitIndex(BoundString(UnitsParmsSelectedNode));
    if (ConvertUnits(&frequency, unit, kUnitHertz, 0.0) != 0) return kErrorAlreadyInitiated;
  }
  s_startFrequency = frequency;

  sInitiateCompletion& completion = InitiateCompletion();
  while (completion.semaphore.try_wait()) {
  }
  s_initiateAnswer = kErrorNotRunning;
  AcqEventSources().messageMailBox.Post(PipeMsg{kPipeMsgInitiate, completion.handle.Get(), 0, 0});
  // The acquisition thread sets the initiated flag and OPERation bit 10
  // before it posts; a restart of the DSP system answers 43 instead.
  for (;;) {
    const plat::tick_t deadline = plat::now_ticks() + plat::ms_to_ticks(kCallerPollMs);
    if (completion.semaphore.timed_wait(deadline)) return s_initiateAnswer.load();
    if (!DspRunning() || s_stopRequested.load() != 0) return kErrorNotRunning;
  }
}

void CNV3318HostAcquisition::ReleaseWaitingRequests() {
  sAcqEventSources& sources = AcqEventSources();
  // Every request left in the mailboxes is answered: its writer is told
  // that the acquisition does not run (the initiate answer stays 43).
  for (;;) {
    plat::SelectEntry entries[2] = {{sources.abortMailBox.GetDescriptor(), plat::kSelectRead, 0},
                                    {sources.messageMailBox.GetDescriptor(), plat::kSelectRead, 0}};
    if (plat::select(entries, 2, 0) <= 0) return;
    if ((entries[0].ready & plat::kSelectRead) != 0) {
      AbortMsg message;
      if (!sources.abortMailBox.Take(message)) return;
      CSemaphoreTable::Post(message.completion);
    }
    if ((entries[1].ready & plat::kSelectRead) != 0) {
      PipeMsg message;
      if (!sources.messageMailBox.Take(message)) return;
      CSemaphoreTable::Post(message.completion);
    }
  }
}

void CNV3318HostAcquisition::SetFcaRemoteStatus(uint8_t value) {
  if (PeripheralLinkSetFCARemoteStatus(value) != 0) {
    Logger.Printf("CNV3318HostAcquisition::TriggerInitiatingFlow, Cannot set FCA remote status\n");
  }
}

void CNV3318HostAcquisition::IdlePoll() {
  sDSPStatusBlock block{};
  CNV3318DSP::ReadStatusBlock(block);
  ProcessDSPStatus(block.status);
  CheckHeartbeat(block.heartbeat, kIdleHeartbeatLine);
  if (!CNV3318Peripheral::IsFCAPresent()) return;
  SetFcaRemoteStatus(0);
  uint8_t remote = 0;
  if (PeripheralLinkGetFCARemoteStatus(remote) != 0) {
    Logger.Printf("CNV3318HostAcquisition::TriggerInitiatingFlow, Cannot get FCA remote status\n");
    return;
  }
  if ((remote & 1) != 0) CSCPIStatus::SetDeviceCondition(kEventFcaRemote, true, false);
}

void CNV3318HostAcquisition::HandleAcqException(const CAcqException& exception) {
  Logger.Printf("CNV3318HostAcquisition::TriggerInitiatingFlow: %s", exception.what());
  if (exception.IsError()) {
    const uint32_t code = static_cast<const CAcqError&>(exception).GetCode();
    CSCPIStatus::SetDeviceCondition(kEventAcquisitionError, true, false);
    s_lastAcqError = code;
    if (CSCPIStatus* status = s_initiatingStatus.load()) {
      CSCPIStatus::PostError(*status, ScpiErrorFor(code), false);
    }
  }
  AbortDSP();
  AcqResultStore.Clear();
}

void CNV3318HostAcquisition::DecideNextSequence() {
  s_sequenceDecision = ContinueInitiated() ? 1 : 2;
}

void CNV3318HostAcquisition::ApplySequenceDecision() {
  if (s_sequenceDecision.load() == 2) s_initiated = 0;
}

bool CNV3318HostAcquisition::ContinueInitiated() {
  return s_lastAcqError.load() == 0 && BoundBool(TriggerParmsTriggerInContinuousNode) &&
         s_stopRequested.load() == 0;
}

void CNV3318HostAcquisition::TriggerInitiatingFlow() {
  Logger.Printf("CNV3318HostAcquisition::TriggerInitiatingFlow, Entering\n");
  s_initiated = 0;
  SetOperationState(kOperationIdle);
  s_acqStarted.post();
  bool initiated = false;
  for (;;) {
    if (s_stopRequested.load() != 0) throw sAcqThreadStop{};
    // The caller of an abort handled below, released once the trigger
    // system has settled; and whether the abort was taken in the idle wait.
    plat::Semaphore* aborter = nullptr;
    bool abortedInIdle = false;
    try {
      if (!initiated) {
        CSCPIStatus::SetDeviceCondition(kEventInitiated, false, false);
        const int32_t event = CEventRegister::WaitForEvent(kSourceMessage, kIdleWaitMs, 1);
        if (event == kEventMessage) {
          PipeMsg message;
          if (!AcqEventSources().messageMailBox.Take(message)) throw CAcqError(kErrorNotAllowed);
          if (message.kind == kPipeMsgInitiate) {
            // The flag and the event are set before the writer is released.
            s_initiated = 1;
            CSCPIStatus::SetDeviceCondition(kEventInitiated, true, false);
            s_initiateAnswer = 0;
            CSemaphoreTable::Post(message.completion);
            Logger.Printf("CNV3318HostAcquisition::TriggerInitiatingFlow, Initiate\n");
            initiated = true;
          } else {
            CSemaphoreTable::Post(message.completion);
            throw CAcqError(kErrorNotAllowed);
          }
        } else {
          IdlePoll();
          continue;
        }
      }
      s_initiated = 1;
      s_sequenceDecision = 0;
      if (CNV3318Peripheral::IsFCAPresent()) SetFcaRemoteStatus(1);
      AcquisitionFlow();
    } catch (const CAcqException& exception) {
      // A handler that fails (a fatal DSP abort) releases the aborter on
      // its way out.
      CCompletionPost release(
          exception.IsAbort()
              ? static_cast<const CAbortException&>(exception).GetCompletionSemaphore()
              : nullptr);
      HandleAcqException(exception);
      aborter = release.Detach();
      abortedInIdle = !initiated && exception.IsAbort();
    }
    // Continuous initiation: with no error recorded and the continuous node
    // ON, an initiated trigger system goes on (unless its sequence left the
    // initiated state at its hand-over), and an ABORt taken in the idle
    // wait initiates it again on the selection of the last INITiate (none
    // since the start: nothing to measure, it stays idle).
    const bool candidate =
        initiated ? s_sequenceDecision.load() != 2 : abortedInIdle && !SelectedChannels().empty();
    initiated = candidate && ContinueInitiated();
    // The state is final before the aborter is released: the commands
    // after its ABORt see either an idle trigger system (settings are not
    // refused as a conflict with a measurement) or an initiated one (an
    // INITiate is refused at once instead of waiting for an idle wait that
    // does not come).
    if (initiated) {
      s_initiated = 1;
      CSCPIStatus::SetDeviceCondition(kEventInitiated, true, false);
    } else {
      // OPERation bits 3 to 5 clear before bit 10: a reader that sees the
      // trigger system no longer initiated never sees it still measuring.
      // Still initiated here, the trigger system ends without a hand-over
      // (an error, an abort, nothing found), its results emptied already: a
      // reader that began to wait since is released as well.
      AbandonInitiation();
      SetOperationState(kOperationIdle);
      CSCPIStatus::SetDeviceCondition(kEventInitiated, false, false);
    }
    if (aborter != nullptr) aborter->post();
  }
}

void CNV3318HostAcquisition::WriteBackMatchingTuning(const sTriggerResult& result) {
  if (BoundString(MeasureParmsProbeMatchingTuningModeNode) != "AUTO") return;
  const double values[2] = {static_cast<double>(result.matching),
                            static_cast<double>(result.tuning)};
  CParameterNode* nodes[2] = {MeasureParmsProbeMatchingNode, MeasureParmsProbeTuningNode};
  for (int i = 0; i < 2; ++i) {
    if (nodes[i] == nullptr) continue;
    double current = 0.0;
    if (nodes[i]->GetAttribute(Value, current) == 0 && current == values[i]) continue;
    nodes[i]->SetAttribute(Value, values[i]);
  }
}

uint32_t CNV3318HostAcquisition::TriggerWaitingFlow(sTriggerResult& result) {
  Logger.Printf("CNV3318HostAcquisition::TriggerWaitingFlow, Entering\n");
  const std::string source = BoundString(TriggerParmsTriggerInSourceNode);
  const bool external = source == "EXTernal";
  if (source == "TIMer") {
    SetOperationState(kOperationWaitingForTrigger);
    CEventRegister::WaitForEvent(4, TimerMilliseconds(), 1);
  } else if (source == "BUS") {
    SetOperationState(kOperationWaitingForTrigger);
    WaitForTrigger();
  } else if (source != "IMMediate" && !external) {
    throw CFatalAcqException(AcqLocation(kTriggerSourceLine));
  }
  Logger.Printf("CNV3318HostAcquisition::TriggerWaitingFlow: Trigger!\n");
  SetOperationState(external ? kOperationWaitingForTrigger : kOperationMeasuring);
  TriggerMeasurement(result);
  IntermediateResults.MeasurementEnded();
  WriteBackMatchingTuning(result);
  Logger.Printf("CNV3318HostAcquisition::TriggerWaitingFlow, %zu Measurements returned\n",
                result.records.size());
  SetOperationState(kOperationMeasuring);
  if (result.records.empty()) throw CAcqError(kErrorNotAllowed);
  return 0;
}

}  // namespace NV3318
