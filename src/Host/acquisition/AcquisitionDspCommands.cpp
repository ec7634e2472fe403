// AcquisitionDspCommands.cpp - the DSP command operations of the
// acquisition thread, the heartbeat check, the operation state and the
// parser thread's reply events (see AcquisitionFlows.h).
#include <cmath>
#include <string>

#include "Host/CAcqException.h"
#include "Host/CSCPIStatus.h"
#include "Host/acquisition/AcqLocation.h"
#include "Host/acquisition/AcqMailboxMessages.h"
#include "Host/acquisition/AcquisitionFlows.h"
#include "Host/acquisition/CEventRegister.h"
#include "Host/acquisition/CSemaphoreTable.h"
#include "dsp/CNV3318DSP.h"
#include "dsp/DSPMessage.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CLogger.h"
#include "platform/lock_hold.h"

namespace NV3318 {

sDspHeartbeat DspHeartbeat;

namespace {

// Status events that the DSP status word drives.
constexpr uint32_t kEventExtRefDetected = 45;
constexpr uint32_t kEventExtRefLocked = 46;
constexpr uint32_t kEventDspCondition19 = 47;
constexpr uint32_t kEventDspCondition2021 = 66;
// OPERation bits 3, 4 and 5.
constexpr uint32_t kEventOperation3 = 18;
constexpr uint32_t kEventOperation4 = 19;
constexpr uint32_t kEventOperation5 = 20;

// Store a reference-clock flag (the node notifies its subscribers after
// its own hold of the tree lock when the value changed).
void PublishFlag(CParameterNode* node, bool value) {
  if (node != nullptr) node->SetAttribute(Value, value);
}

// Send, wait for the DSP interrupt and receive, with the located errors.
void Exchange(uint32_t requestId, uint32_t replyId, int32_t timeoutMs, uint32_t& status) {
  uint32_t result = CNV3318DSP::Send(requestId);
  if (result != 0) throw CAcqError(AcqLocation(kSiteTransactionSend), result);
  if (CEventRegister::WaitForEvent(kSourceDspInterrupt, timeoutMs, 1) != kEventDspInterrupt) {
    throw CAcqError(AcqLocation(kSiteTransactionInterrupt), 38);
  }
  result = CNV3318DSP::Receive(replyId, status);
  if (result != 0) throw CAcqError(AcqLocation(kSiteTransactionReceive), result);
}

// Send a request whose reply the caller reads (GET_SEARCH_RESULT,
// GET_PW_MEASUREMENT): unlocated errors as the polled requests give them.
uint32_t SendAndReceive(uint32_t requestId, uint32_t replyId) {
  uint32_t result = CNV3318DSP::Send(requestId);
  if (result != 0) throw CAcqError(result);
  if (CEventRegister::WaitForEvent(kSourceDspInterrupt, kAcqReplyTimeoutMs, 1) !=
      kEventDspInterrupt) {
    throw CAcqError(38);
  }
  uint32_t status = 0;
  result = CNV3318DSP::Receive(replyId, status);
  if (result != 0) throw CAcqError(result);
  return status;
}

}  // namespace

void DSPTransaction(uint32_t requestId, uint32_t replyId, int32_t timeoutMs) {
  try {
    uint32_t status = 0;
    Exchange(requestId, replyId, timeoutMs, status);
    ProcessDSPStatus(status);
    CNV3318DSP::ReleaseLock();
  } catch (const CAcqException&) {
    CNV3318DSP::ReleaseLock();
    throw;
  } catch (const sAcqThreadStop&) {
    // The thread is being ended: not an error of the exchange.
    CNV3318DSP::ReleaseLock();
    throw;
  } catch (...) {
    Logger.Printf("Unforeseen exception at: %s\n",
                  AcqLocation(kSiteTransactionUnforeseenLog).c_str());
    CNV3318DSP::ReleaseLock();
    throw CAcqError(AcqLocation(kSiteTransactionUnforeseen), 47);
  }
}

void AbortDSP() {
  Logger.Printf("CNV3318HostAcquisition::AbortDSP: Aborting ...\n");
  for (int attempt = 0;; ++attempt) {
    try {
      if (CNV3318DSP::Send(ABORT) != 0) throw CFatalAcqException(AcqLocation(kSiteAbortSend));
      if (CEventRegister::WaitForEvent(kSourceDspInterrupt, kAbortReplyTimeoutMs, 0) !=
          kEventDspInterrupt) {
        throw CFatalAcqException(AcqLocation(kSiteAbortInterrupt));
      }
      uint32_t status = 0;
      if (CNV3318DSP::Receive(ABORT_ACK, status) != 0) {
        throw CFatalAcqException(AcqLocation(kSiteAbortReceive));
      }
      ProcessDSPStatus(status);
      CNV3318DSP::ReleaseLock();
      return;
    } catch (const CFatalAcqException&) {
      CNV3318DSP::ReleaseLock();
      if (attempt >= 1) throw;
    } catch (...) {
      CNV3318DSP::ReleaseLock();
      throw;
    }
  }
}

void ProcessDSPStatus(uint32_t status) {
  const bool detected = (status & kDspStatusExtRefDetected) != 0;
  const bool locked = detected && (status & kDspStatusExtRefLocked) != 0;
  CSCPIStatus::SetDeviceCondition(kEventExtRefDetected, detected, true);
  CSCPIStatus::SetDeviceCondition(kEventExtRefLocked, locked, true);
  CSCPIStatus::SetDeviceCondition(kEventDspCondition19, (status & kDspStatusCondition19) != 0,
                                  true);
  CSCPIStatus::SetDeviceCondition(kEventDspCondition2021,
                                  (status & (kDspStatusCondition20 | kDspStatusCondition21)) != 0,
                                  false);
  // QUEStionable bit 11 follows "detected and not locked" after each of the
  // two writes: a reference found locked at once is published locked first,
  // and one that is lost stops being detected first, so the bit never rises
  // between the two writes.
  if (locked) {
    PublishFlag(RefClockExternalLockedNode, locked);
    PublishFlag(RefClockExternalDetectedNode, detected);
  } else {
    PublishFlag(RefClockExternalDetectedNode, detected);
    PublishFlag(RefClockExternalLockedNode, locked);
  }
}

void ResetDspHeartbeatCheck() {
  plat::ScopedHold<plat::Mutex> hold(DspHeartbeat.mutex);
  DspHeartbeat.last = 0;
  DspHeartbeat.firstCheck = true;
}

void CheckDspHeartbeat(uint32_t heartbeat, uint32_t site) {
  {
    plat::ScopedHold<plat::Mutex> hold(DspHeartbeat.mutex);
    if (DspHeartbeat.firstCheck || heartbeat != DspHeartbeat.last) {
      DspHeartbeat.firstCheck = false;
      DspHeartbeat.last = heartbeat;
      return;
    }
  }
  Logger.Printf("Acquisition System heartbeat blocked!\n");
  throw CFatalAcqException(AcqLocation(site));
}

void TriggerMeasurement(sTriggerResult& result) {
  DSPTransaction(TRIGGER, TRIGGER_ACK, kAcqReplyTimeoutMs);
  sDSPStatusBlock block;
  CNV3318DSP::ReadStatusBlock(block);
  int32_t elapsed = 0;
  while ((block.status & kDspStatusMeasuring) != 0) {
    if (CEventRegister::WaitForEvent(0, kMeasurementPollMs, 1) != kEventTimeout) {
      throw CAcqError(47);
    }
    ProcessDSPStatus(block.status);
    if (elapsed > 49) {
      elapsed = 0;
      CheckDspHeartbeat(block.heartbeat, kSiteTriggerHeartbeat);
    }
    CNV3318DSP::ReadStatusBlock(block);
    elapsed += kMeasurementPollMs;
  }
  try {
    const uint32_t status = SendAndReceive(GET_PW_MEASUREMENT, RETURN_PW_MEASUREMENT);
    ProcessDSPStatus(status);
    std::string mode;
    if (MeasureParmsSearchModeNode != nullptr) {
      mode = MeasureParmsSearchModeNode->GetStringAttribute(Value);
    }
    const bool unlockedReference =
        (status & kDspStatusExtRefDetected) != 0 && (status & kDspStatusExtRefLocked) == 0;
    result.status = (mode == "MANual" || unlockedReference) ? 1 : 0;
    const uint32_t copied = CNV3318DSP::GetMeasurementResults(
        result.records, result.fluxUnit, result.resultKind, result.matching, result.tuning,
        result.value32, result.value36);
    // A reply that states more records than it holds is not a measurement.
    if (copied != 0) throw CAcqError(copied);
    CNV3318DSP::ReleaseLock();
  } catch (const CAcqException&) {
    CNV3318DSP::ReleaseLock();
    throw;
  }
}

void WaitForTrigger() {
  if (CEventRegister::WaitForEvent(kSourceMessage, -1, 1) != kEventMessage) throw CAcqError(47);
  PipeMsg message;
  if (!AcqEventSources().messageMailBox.Take(message)) throw CAcqError(47);
  if (message.completion != 0) CSemaphoreTable::Post(message.completion);
  if (message.kind != kPipeMsgBusTrigger) throw CAcqError(47);
}

void SetOperationState(uint32_t state) {
  if (state > kOperationMeasuring) return;
  CSCPIStatus::SetDeviceCondition(kEventOperation3, state == kOperationSearching, true);
  CSCPIStatus::SetDeviceCondition(
      kEventOperation4, state == kOperationWaitingForTrigger || state == kOperationMeasuring, true);
  CSCPIStatus::SetDeviceCondition(kEventOperation5, state == kOperationWaitingForTrigger, false);
}

bool CAcqDspReplyEvents::WaitForDspInterrupt(uint32_t timeoutMs) {
  const int32_t ms = timeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(timeoutMs);
  return CEventRegister::WaitForEvent(kSourceDspInterrupt, ms, 0) == kEventDspInterrupt;
}

void CAcqDspReplyEvents::ProcessDSPStatus(uint32_t status) { NV3318::ProcessDSPStatus(status); }

CAcqDspReplyEvents& AcqDspReplyEvents() {
  static CAcqDspReplyEvents events;
  return events;
}

}  // namespace NV3318
