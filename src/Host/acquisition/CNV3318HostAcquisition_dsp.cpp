// CNV3318HostAcquisition_dsp.cpp - the DSP command helpers that the thread
// and the trigger flows use: one exchange with its abortable wait, the DSP
// abort, the heartbeat check, the triggered measurement, the bus-trigger
// wait and the classification of a channel list.
//
// Context: the acquisition thread (ClassifyChannels also the parser thread).
// Depends on: CEventRegister, dsp/CNV3318DSP.h, peripherals, CLogger.
#include "Host/CAcqException.h"
#include "Host/acquisition/AcqLocation.h"
#include "Host/acquisition/CEventRegister.h"
#include "Host/acquisition/CNV3318HostAcquisition.h"
#include "Host/acquisition/CSemaphoreTable.h"
#include "dsp/CNV3318DSP.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CLogger.h"
#include "parameters/CParameterNode.h"
#include "parameters/eError.h"
#include "peripherals/CNV3318Peripheral.h"
#include "platform/lock_hold.h"

namespace NV3318 {

namespace {
constexpr uint32_t kTransactionSendLine = 320;
constexpr uint32_t kTransactionInterruptLine = 322;
constexpr uint32_t kTransactionReceiveLine = 325;
constexpr uint32_t kTransactionUnforeseenLogLine = 336;
constexpr uint32_t kTransactionUnforeseenLine = 339;
constexpr uint32_t kMeasurementHeartbeatLine = 1922;
constexpr uint32_t kAbortSendLine = 1972;
constexpr uint32_t kAbortInterruptLine = 1974;
constexpr uint32_t kAbortReceiveLine = 1977;
constexpr uint32_t kStatusMeasuring = 1u << 5;
}  // namespace

void CNV3318HostAcquisition::DSPTransaction(uint32_t requestId, uint32_t replyId, uint16_t timeoutMs) {
  try {
    uint32_t r = CNV3318DSP::Send(requestId);
    if (r != 0) throw CAcqError(AcqLocation(kTransactionSendLine), r);
    if (CEventRegister::WaitForEvent(kSourceDspInterrupt, timeoutMs, 1) != kEventDspInterrupt) {
      throw CAcqError(AcqLocation(kTransactionInterruptLine), kErrorDspTimeout);
    }
    uint32_t status = 0;
    r = CNV3318DSP::Receive(replyId, status);
    if (r != 0) throw CAcqError(AcqLocation(kTransactionReceiveLine), r);
    ProcessDSPStatus(status);
    CNV3318DSP::ReleaseLock();
  } catch (const CAcqException&) {
    CNV3318DSP::ReleaseLock();
    throw;
  } catch (const sAcqThreadStop&) {
    CNV3318DSP::ReleaseLock();
    throw;
  } catch (...) {
    Logger.Printf("Unforeseen exception at: %s\n", AcqLocation(kTransactionUnforeseenLogLine).c_str());
    CNV3318DSP::ReleaseLock();
    throw CAcqError(AcqLocation(kTransactionUnforeseenLine), kErrorNotAllowed);
  }
}

void CNV3318HostAcquisition::AbortDSP() {
  Logger.Printf("CNV3318HostAcquisition::AbortDSP: Aborting ...\n");
  for (int attempt = 0;; ++attempt) {
    try {
      if (CNV3318DSP::Send(ABORT) != 0) throw CFatalAcqException(AcqLocation(kAbortSendLine));
      if (CEventRegister::WaitForEvent(kSourceDspInterrupt, kBootInterruptTimeoutMs, 0) != kEventDspInterrupt) {
        throw CFatalAcqException(AcqLocation(kAbortInterruptLine));
      }
      uint32_t status = 0;
      if (CNV3318DSP::Receive(ABORT_ACK, status) != 0) {
        throw CFatalAcqException(AcqLocation(kAbortReceiveLine));
      }
      ProcessDSPStatus(status);
      CNV3318DSP::ReleaseLock();
      return;
    } catch (const CFatalAcqException&) {
      CNV3318DSP::ReleaseLock();
      if (attempt > 0 || s_stopRequested.load() != 0) throw;
    }
  }
}

void CNV3318HostAcquisition::CheckHeartbeat(uint32_t heartbeat, uint32_t line) {
  {
    plat::ScopedHold<plat::Mutex> hold(s_heartbeatMutex);
    const bool blocked = s_firstHeartbeatCheck == 0 && heartbeat == s_lastHeartbeat;
    s_firstHeartbeatCheck = 0;
    if (!blocked) {
      s_lastHeartbeat = heartbeat;
      return;
    }
  }
  Logger.Printf("Acquisition System heartbeat blocked!\n");
  throw CFatalAcqException(AcqLocation(line));
}

void CNV3318HostAcquisition::TriggerMeasurement(sTriggerResult& result) {
  DSPTransaction(TRIGGER, TRIGGER_ACK, kDspReplyTimeoutMs16);
  sDSPStatusBlock block{};
  CNV3318DSP::ReadStatusBlock(block);
  uint32_t elapsed = 0;
  while ((block.status & kStatusMeasuring) != 0) {
    if (CEventRegister::WaitForEvent(0, 10, 1) != kEventTimeout) throw CAcqError(kErrorNotAllowed);
    ProcessDSPStatus(block.status);
    if (elapsed > 49) {
      elapsed = 0;
      CheckHeartbeat(block.heartbeat, kMeasurementHeartbeatLine);
    }
    CNV3318DSP::ReadStatusBlock(block);
    elapsed += 10;
  }
  try {
    uint32_t r = CNV3318DSP::Send(GET_PW_MEASUREMENT);
    if (r != 0) throw CAcqError(r);
    if (CEventRegister::WaitForEvent(kSourceDspInterrupt, kDspReplyTimeoutMs16, 1) != kEventDspInterrupt) {
      throw CAcqError(kErrorDspTimeout);
    }
    uint32_t status = 0;
    r = CNV3318DSP::Receive(RETURN_PW_MEASUREMENT, status);
    if (r != 0) throw CAcqError(r);
    ProcessDSPStatus(status);
    const bool manual = MeasureParmsSearchModeNode != nullptr &&
                        MeasureParmsSearchModeNode->GetStringAttribute(Value) == "MANual";
    result.status = (manual || ((status & 1u) != 0 && (status & 2u) == 0)) ? 1 : 0;
    CNV3318DSP::GetMeasurementResults(result.records, result.fluxUnit, result.resultKind, result.matching,
                                      result.tuning, result.value32, result.value36);
    CNV3318DSP::ReleaseLock();
  } catch (...) {
    CNV3318DSP::ReleaseLock();
    throw;
  }
}

void CNV3318HostAcquisition::WaitForTrigger() {
  if (CEventRegister::WaitForEvent(kSourceMessage, -1, 1) != kEventMessage) throw CAcqError(kErrorNotAllowed);
  PipeMsg message;
  if (!AcqEventSources().messageMailBox.Take(message)) throw CAcqError(kErrorNotAllowed);
  CSemaphoreTable::Post(message.completion);
  if (message.kind != kPipeMsgBusTrigger) throw CAcqError(kErrorNotAllowed);
}

int32_t CNV3318HostAcquisition::ClassifyChannels(const std::vector<CNV3318Channel>& channels) {
  if (channels.empty()) return kChannelClassNone;
  if (channels.size() == 1) {
    PeripheralRef peripheral = CNV3318Peripheral::FindByChannel(channels[0]);
    if (!peripheral) return kChannelClassNone;
    switch (peripheral->GetDeviceType()) {
      case CNV3318Peripheral::kPulsedProbe: return kChannelClassOneProbe;
      case CNV3318Peripheral::kPulsedCamera: return kChannelClassOneCamera;
      default: return kChannelClassNone;
    }
  }
  for (const CNV3318Channel& channel : channels) {
    PeripheralRef peripheral = CNV3318Peripheral::FindByChannel(channel);
    if (!peripheral || peripheral->GetDeviceType() != CNV3318Peripheral::kPulsedProbe) {
      return kChannelClassNone;
    }
  }
  return kChannelClassProbes;
}

}  // namespace NV3318
