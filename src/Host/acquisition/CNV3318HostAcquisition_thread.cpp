// CNV3318HostAcquisition_thread.cpp - the acquisition thread's body: the
// checks before the first flow, the system flow that boots, checks and
// configures the DSP program, its restart after a fatal acquisition
// exception, and the acquisition flow of one initiated acquisition.
//
// Context: the acquisition thread.
// Depends on: CEventRegister, AcquisitionStores, CIntermediateResultsRetrieval,
// dsp/CNV3318DSP.h, the bound nodes, CLogger.
#include <cstdio>
#include <exception>

#include "Host/CAcqException.h"
#include "Host/acquisition/AcqLocation.h"
#include "Host/acquisition/AcquisitionFlows.h"
#include "Host/acquisition/AcquisitionStores.h"
#include "Host/acquisition/CEventRegister.h"
#include "Host/acquisition/CIntermediateResultsRetrieval.h"
#include "Host/acquisition/CNV3318HostAcquisition.h"
#include "Host/acquisition/CSemaphoreTable.h"
#include "dsp/CNV3318DSP.h"
#include "dsp/DSPMessage.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CLogger.h"
#include "parameters/CParameterNode.h"

namespace NV3318 {

namespace {

bool VersionAccepted(uint16_t major, uint16_t minor, const uint16_t (&min)[2],
                     const uint16_t (&max)[2]) {
  const uint32_t v = static_cast<uint32_t>(major) << 16 | minor;
  const uint32_t lo = static_cast<uint32_t>(min[0]) << 16 | min[1];
  const uint32_t hi = static_cast<uint32_t>(max[0]) << 16 | max[1];
  return v >= lo && v <= hi;
}

void PublishVersion(CParameterNode* node, uint16_t major, uint16_t minor) {
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d", major, minor);
  if (node != nullptr) node->SetAttribute(Value, text);
}

}  // namespace

void CNV3318HostAcquisition::ThreadMain() {
  try {
    CIntermediateResultsRetrieval::ResizeIntermediateResults(IntermediateResults);
    int32_t size = 0;
    if (ResultsSizeNode != nullptr) ResultsSizeNode->GetAttribute(Maximum, size);
    AcqResultStore.Resize(size > 0 ? static_cast<uint32_t>(size) : 1u);
    sAcqEventSources& sources = AcqEventSources();
    if (!sources.abortMailBox.IsOpen())
      throw CFatalAcqException(AcqLocation(kAbortMailboxNotOpenLine));
    if (!sources.messageMailBox.IsOpen()) {
      throw CFatalAcqException(AcqLocation(kMessageMailboxNotOpenLine));
    }
    if (!sources.dspIntr.IsOpen()) throw CFatalAcqException(AcqLocation(kDspIntrNotOpenLine));
    if (CurrentProbeNmrPathBrokenNode != nullptr) {
      CurrentProbeNmrPathBrokenNode->Subscribe(&NMRPathIsBroken, nullptr);
    }
    CParameterNode* statusNodes[3] = {MeasureParmsSearchModeNode, RefClockExternalDetectedNode,
                                      RefClockExternalLockedNode};
    for (CParameterNode* node : statusNodes) {
      if (node != nullptr) node->Subscribe(&OnStatusNodeChanged, nullptr);
    }
    for (;;) {
      try {
        SystemFlow();
      } catch (const CFatalAcqException& fatal) {
        // Nothing may wait for a DSP that is being reloaded, nor for the
        // record of a measurement that the reload ended.
        s_dspRunning = 0;
        AbandonInitiation();
        ReleaseWaitingRequests();
        if (s_stopRequested.load() != 0) return;
        Logger.Printf(
            "CNV3318HostAcquisition::ThreadMain: %s =>Fatal exception, Restarting Acquisition "
            "System...\n",
            fatal.what());
      }
    }
  } catch (const CFatalAcqException& fatal) {
    Logger.Printf(
        "CNV3318HostAcquisition::ThreadMain: %s =>Fatal exception, Leaving Acquisition...\n",
        fatal.what());
  } catch (const sAcqThreadStop&) {
    return;
  } catch (const std::exception& other) {
    if (s_stopRequested.load() != 0) return;
    Logger.Printf("CNV3318HostAcquisition::ThreadMain: %s =>Leaving Acquisition...\n",
                  other.what());
  } catch (...) {
    if (s_stopRequested.load() != 0) return;
    Logger.Printf("CNV3318HostAcquisition::ThreadMain: %s =>Leaving Acquisition...\n",
                  "unknown exception");
  }
  s_dspRunning = 0;
  AbandonInitiation();
  ReleaseWaitingRequests();
  if (s_stopRequested.load() != 0) return;
  if (auto request = s_shutdownRequest.load()) request(2);
}

void CNV3318HostAcquisition::AbandonInitiation() {
  // A reader waits only while the flag is set (it is asked under the
  // store's lock): one that asked before this store waits already and is
  // woken by the clear, one that asks after finds no record coming. Only
  // this thread sets the flag, so while it is clear no reader waits and
  // the results stay.
  if (s_initiated.exchange(0) != 0) AcqResultStore.Clear();
}

void CNV3318HostAcquisition::SystemFlow() {
  Logger.Printf("CNV3318HostAcquisition::SystemFlow, Entering\n");
  if (s_stopRequested.load() != 0) throw sAcqThreadStop{};
  if (CNV3318DSP::LoadDSPCode() != 0) throw CFatalAcqException(AcqLocation(kLoadFailedLine));
  if (CEventRegister::WaitForEvent(kSourceDspInterrupt, kBootInterruptTimeoutMs, 0) !=
      kEventDspInterrupt) {
    throw CFatalAcqException(AcqLocation(kNoSystemReadyLine));
  }
  uint32_t status = 0;
  if (CNV3318DSP::Receive(SYSTEM_READY, status) != 0) {
    throw CFatalAcqException(AcqLocation(kSystemReadyUnreadLine));
  }
  ResetDspHeartbeatCheck();
  ProcessDSPStatus(status);
  uint16_t dspMajor = 0, dspMinor = 0, cpldMajor = 0, cpldMinor = 0;
  CNV3318DSP::GetVersions(dspMajor, dspMinor, cpldMajor, cpldMinor);
  s_versions[0] = dspMajor;
  s_versions[1] = dspMinor;
  s_versions[2] = cpldMajor;
  s_versions[3] = cpldMinor;
  PublishVersion(SystemVersionsDspFirmwareNode, dspMajor, dspMinor);
  if (!VersionAccepted(dspMajor, dspMinor, kDspVersionMin, kDspVersionMax)) {
    throw CFatalAcqException(AcqLocation(kDspVersionRejectedLine));
  }
  s_dspVersionAccepted = 1;
  PublishVersion(SystemVersionsCpldNode, cpldMajor, cpldMinor);
  if (!VersionAccepted(cpldMajor, cpldMinor, kCpldVersionMin, kCpldVersionMax)) {
    throw CFatalAcqException(AcqLocation(kCpldVersionRejectedLine));
  }
  s_dspRunning = 1;
  s_cpldVersionAccepted = 1;
  s_dspStarted.post();
  try {
    DSPTransaction(PW_DEFAULT_CONFIGURATION, PW_DEFAULT_CONFIGURATION_ACK, kDspReplyTimeoutMs16);
    DSPTransaction(EXTERNAL_REFERENCE, EXTERNAL_REFERENCE_ACK, kDspReplyTimeoutMs16);
    CNV3318DSP::SetTriggerOutParameter(0);
    DSPTransaction(TRIGGER_OUT, RETURN_TRIGGER_OUT, kDspReplyTimeoutMs16);
  } catch (const CAcqException& exception) {
    CNV3318DSP::ReleaseLock();
    Logger.Printf("CNV3318HostAcquisition::SystemFlow:Acq exception: %s\n", exception.what());
    if (exception.IsError()) {
      Logger.Printf("Error %d\n",
                    static_cast<int>(static_cast<const CAcqError&>(exception).GetCode()));
    }
    // An abort taken here is answered: the restart ends what it asked for.
    if (exception.IsAbort()) {
      plat::Semaphore* completion =
          static_cast<const CAbortException&>(exception).GetCompletionSemaphore();
      if (completion != nullptr) completion->post();
    }
    throw CFatalAcqException(AcqLocation(kConfigurationFailedLine));
  }
  TriggerInitiatingFlow();
}

uint32_t CNV3318HostAcquisition::AcquisitionFlow() {
  Logger.Printf("CNV3318HostAcquisition::AcquisitionFlow, Entering\n");
  int skipSearch = 0;
  MeasuringProbeRef probe = AcquisitionSetupFlow(s_startFrequency.load(), skipSearch);
  uint32_t result = kSequenceSucceeded;
  bool continuous = false;
  s_sequenceDecision = 0;
  do {
    result = AcquisitionSequenceFlow(probe, skipSearch);
    const uint32_t channelClass = s_channelClass.load();
    if (channelClass == kChannelClassOneProbe || channelClass == kChannelClassProbes) {
      skipSearch = result == kSequenceSucceeded ? 1 : 0;
    } else {
      skipSearch = 0;
    }
    // A sequence that handed over its record decided already; one that
    // ended before (nothing found) follows the setting.
    const uint8_t decision = s_sequenceDecision.exchange(0);
    if (decision == 2) {
      s_sequenceDecision = 2;
      break;
    }
    continuous = decision == 1;
    if (decision == 0 && TriggerParmsTriggerInContinuousNode != nullptr) {
      TriggerParmsTriggerInContinuousNode->GetAttribute(Value, continuous);
    }
  } while (continuous && s_stopRequested.load() == 0);
  if (result == kSequenceFailed) AcqResultStore.Clear();
  return 0;
}

}  // namespace NV3318
