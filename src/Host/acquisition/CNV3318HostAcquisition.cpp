// CNV3318HostAcquisition.cpp - the acquisition's shared state, the life of
// its thread and the operations that other threads call (see
// CNV3318HostAcquisition.h).
//
// Context: the public operations run in the calling thread (the parser
// thread, a host object's engine callback, a tree subscriber) and never let
// an exception out: they answer with eError values.
// Depends on: AcquisitionStores, CEventRegister, CSemaphoreTable,
// CIntermediateResultsRetrieval, dsp/CNV3318DSP.h, the bound nodes, CLogger,
// CSCPIStatus.
#include "Host/acquisition/CNV3318HostAcquisition.h"

#include <cstdlib>
#include <string>

#include "Host/CAcqException.h"
#include "Host/acquisition/AcqLocation.h"
#include "Host/acquisition/AcquisitionFlows.h"
#include "Host/acquisition/AcquisitionStores.h"
#include "Host/acquisition/CEventRegister.h"
#include "Host/acquisition/CIntermediateResultsRetrieval.h"
#include "Host/acquisition/CSemaphoreTable.h"
#include "dsp/CNV3318DSP.h"
#include "dsp/DSPMessage.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CLogger.h"
#include "parameters/CParameterNode.h"
#include "parameters/CRecursiveMutex.h"
#include "parameters/eError.h"
#include "platform/lock_hold.h"

namespace NV3318 {

// ------------------------------------------------------------ shared state --

std::atomic<uint8_t> CNV3318HostAcquisition::s_dspRunning{0};
std::atomic<uint8_t> CNV3318HostAcquisition::s_dspVersionAccepted{0};
std::atomic<uint8_t> CNV3318HostAcquisition::s_cpldVersionAccepted{0};
std::atomic<uint16_t> CNV3318HostAcquisition::s_versions[4] = {};
std::atomic<uint8_t> CNV3318HostAcquisition::s_initiated{0};
std::atomic<uint8_t> CNV3318HostAcquisition::s_sequenceDecision{0};
std::atomic<uint32_t> CNV3318HostAcquisition::s_lastAcqError{0};
std::atomic<CSCPIStatus*> CNV3318HostAcquisition::s_initiatingStatus{nullptr};
std::atomic<double> CNV3318HostAcquisition::s_startFrequency{0.0};
std::atomic<uint32_t> CNV3318HostAcquisition::s_channelClass{kChannelClassNone};
std::atomic<uint8_t> CNV3318HostAcquisition::s_stopRequested{0};
std::atomic<uint32_t> CNV3318HostAcquisition::s_initiateAnswer{0};
std::atomic<void (*)(uint32_t)> CNV3318HostAcquisition::s_shutdownRequest{nullptr};
plat::Semaphore CNV3318HostAcquisition::s_dspStarted{0};
plat::Semaphore CNV3318HostAcquisition::s_acqStarted{0};
plat::Mutex CNV3318HostAcquisition::s_channelMutex;
std::vector<CNV3318Channel> CNV3318HostAcquisition::s_selectedChannels;

namespace {

// The thread object (built by Create).
CNV3318HostAcquisition* g_thread = nullptr;
// The started-remembered bytes of the two start-up waits.
std::atomic<uint8_t> g_dspStartSeen{0};
std::atomic<uint8_t> g_acqStartSeen{0};

// Empty a semaphore (its count back to 0).
void Drain(plat::Semaphore& semaphore) {
  while (semaphore.try_wait()) {
  }
}

// The completion semaphore of AbortTrigger and its handle in the table (both
// live until program exit).
struct sCompletion {
  plat::Semaphore semaphore{0};
  CSemaphoreHandle handle{semaphore};
};
sCompletion& AbortCompletion() {
  static sCompletion* completion = new sCompletion;
  return *completion;
}

// The record being read, taken first when none is held: waiting for the
// next completed record while an acquisition is initiated.
sAcqResults* ReaderRecord() {
  sAcqResults* record = AcqResultStore.GetRecord(kAcqReader);
  if (record != nullptr) return record;
  return AcqResultStore.WaitTakeWhile(kAcqReader,
                                      [] { return CNV3318HostAcquisition::Initiated() != 0; });
}

// The common rule of the result getters for entry `index`.
template <class T, class Field>
uint32_t GetEntry(uint32_t index, T& value, Field field) {
  sAcqResults* record = ReaderRecord();
  if (record == nullptr) return kErrorNoData;
  if (index >= record->count || index >= record->capacity) return kErrorNoData;
  value = field(*record, index);
  return 0;
}

// The intermediate results through the parser thread's retrieval.
class CParserDspEvents : public CDspReplyEvents {
 public:
  bool WaitForDspInterrupt(uint32_t timeoutMs) override {
    const int32_t ms = timeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(timeoutMs);
    return CEventRegister::WaitForEvent(kSourceDspInterrupt, ms, 0) == kEventDspInterrupt;
  }
  void ProcessDSPStatus(uint32_t status) override;
};

CIntermediateResultsRetrieval& Retrieval() {
  static CIntermediateResultsRetrieval* retrieval = new CIntermediateResultsRetrieval(
      IntermediateResults, CNV3318HostAcquisition::ParserDspEvents());
  return *retrieval;
}

uint32_t AcquireIntermediate() {
  return IntermediateResults.Acquire(Retrieval()) != 0 ? uint32_t{kErrorNoData} : 0u;
}

uint32_t GetArray(const sIntermediateArray& array, const float*& data, uint16_t count) {
  if (AcquireIntermediate() != 0) return kErrorNoData;
  if (count > array.length) return kErrorNoData;
  data = array.data.get();
  return 0;
}

template <class T>
uint32_t GetScalar(const T& field, T& value) {
  if (AcquireIntermediate() != 0) return kErrorNoData;
  value = field;
  return 0;
}

}  // namespace

// The parser events forward the status word to the acquisition's handling.
class CAcqStateAccess {
 public:
  static void ProcessDSPStatus(uint32_t status) {
    CNV3318HostAcquisition::ProcessDSPStatus(status);
  }
};

void CParserDspEvents::ProcessDSPStatus(uint32_t status) {
  CAcqStateAccess::ProcessDSPStatus(status);
}

CDspReplyEvents& CNV3318HostAcquisition::ParserDspEvents() {
  static CParserDspEvents* events = new CParserDspEvents;
  return *events;
}

std::vector<CNV3318Channel> CNV3318HostAcquisition::SelectedChannels() {
  plat::ScopedHold<plat::Mutex> hold(s_channelMutex);
  return s_selectedChannels;
}

// --------------------------------------------------------- thread's life --

CNV3318HostAcquisition::CNV3318HostAcquisition() : CThread(15, "Host Acquisition Thread", 80000) {}

CNV3318HostAcquisition::~CNV3318HostAcquisition() = default;

void CNV3318HostAcquisition::Create() {
  if (g_thread != nullptr) return;
  s_dspRunning = 0;
  s_dspVersionAccepted = 0;
  s_cpldVersionAccepted = 0;
  for (auto& version : s_versions) version = 0;
  s_initiated = 0;
  s_lastAcqError = 0;
  s_initiatingStatus = nullptr;
  s_startFrequency = 0.0;
  s_channelClass = kChannelClassNone;
  s_stopRequested = 0;
  s_initiateAnswer = 0;
  g_dspStartSeen = 0;
  g_acqStartSeen = 0;
  Drain(s_dspStarted);
  Drain(s_acqStarted);
  {
    plat::ScopedHold<plat::Mutex> hold(s_channelMutex);
    s_selectedChannels.clear();
  }
  ResetDspHeartbeatCheck();
  AcqEventSources();  // the mailboxes and the DSP interrupt object
  g_thread = new CNV3318HostAcquisition;
}

void CNV3318HostAcquisition::Destroy() {
  if (g_thread == nullptr) return;
  s_stopRequested = 1;
  if (g_thread->GetHandle() != 0) plat::thread_release(g_thread->GetHandle());
  delete g_thread;  // joins the thread once it has left its flows
  g_thread = nullptr;
  s_dspRunning = 0;
  AbandonInitiation();  // the thread has ended: a reader still waiting is released
  // Nothing of the last run may be read by the next one.
  AcqEventSources().abortMailBox.Discard();
  AcqEventSources().messageMailBox.Discard();
}

void CNV3318HostAcquisition::SetShutdownRequest(void (*request)(uint32_t)) {
  s_shutdownRequest = request;
}

void CNV3318HostAcquisition::Start() {
  if (g_thread != nullptr) g_thread->CThread::Start();
}

bool CNV3318HostAcquisition::WaitForDspStarted(uint16_t timeoutMs, uint8_t& dspVersionAccepted,
                                               uint8_t& cpldVersionAccepted) {
  bool started = g_dspStartSeen.load() != 0;
  if (!started) {
    const plat::tick_t deadline = plat::now_ticks() + plat::ms_to_ticks(timeoutMs);
    started = s_dspStarted.timed_wait(deadline);
    if (started) {
      Logger.Printf("WaitForDspStarted: Started!\n");
      g_dspStartSeen = 1;
    }
  }
  // The versions are known once the DSP has started: a time-out leaves the
  // outputs as they were.
  if (!started) return false;
  dspVersionAccepted = s_dspVersionAccepted.load();
  cpldVersionAccepted = s_cpldVersionAccepted.load();
  return true;
}

bool CNV3318HostAcquisition::WaitForAcqStarted(uint16_t timeoutMs) {
  if (g_acqStartSeen.load() != 0) return true;
  const plat::tick_t deadline = plat::now_ticks() + plat::ms_to_ticks(timeoutMs);
  if (!s_acqStarted.timed_wait(deadline)) return false;
  Logger.Printf("WaitForAcqStarted: Started!\n");
  g_acqStartSeen = 1;
  return true;
}

// ------------------------------------------------------------- results --

uint32_t CNV3318HostAcquisition::Clear() {
  Logger.Printf("CNV3318HostAcquisition::Clear()\n");
  if (!DspRunning()) return kErrorNotRunning;
  AcqResultStore.Clear();
  return 0;
}

void CNV3318HostAcquisition::ReleaseResults() {
  AcqResultStore.ReleaseRecord(AcqResultStore.GetRecord(kAcqReader));
}

uint32_t CNV3318HostAcquisition::GetResultCount(uint32_t& count) {
  sAcqResults* record = ReaderRecord();
  if (record == nullptr) return kErrorNoData;
  count = record->count;
  return 0;
}

uint32_t CNV3318HostAcquisition::GetTimestamp(uint32_t index, uint64_t& value) {
  return GetEntry(index, value, [](sAcqResults& r, uint32_t i) { return r.timeStamps[i]; });
}
uint32_t CNV3318HostAcquisition::GetFlux(uint32_t index, double& value) {
  return GetEntry(index, value, [](sAcqResults& r, uint32_t i) { return r.flux[i]; });
}
uint32_t CNV3318HostAcquisition::GetSigma(uint32_t index, float& value) {
  return GetEntry(index, value, [](sAcqResults& r, uint32_t i) { return r.sigma[i]; });
}
uint32_t CNV3318HostAcquisition::GetUniformity(uint32_t index, float& value) {
  return GetEntry(index, value, [](sAcqResults& r, uint32_t i) { return r.uniformity[i]; });
}
uint32_t CNV3318HostAcquisition::GetValidMeasurements(uint32_t index, uint32_t& value) {
  return GetEntry(index, value, [](sAcqResults& r, uint32_t i) { return r.validMeasurements[i]; });
}
uint32_t CNV3318HostAcquisition::GetChannel(uint32_t index, CNV3318Channel& value) {
  // The channel's copy clamps its length byte to the path size.
  return GetEntry(index, value,
                  [](sAcqResults& r, uint32_t i) { return CNV3318Channel(r.channels[i]); });
}
uint32_t CNV3318HostAcquisition::GetFluxUnit(uint32_t index, uint32_t& unit) {
  return GetEntry(index, unit, [](sAcqResults& r, uint32_t i) { return r.fluxUnit[i]; });
}
uint32_t CNV3318HostAcquisition::GetStatus(uint32_t index, uint8_t& value) {
  return GetEntry(index, value, [](sAcqResults& r, uint32_t i) { return r.status[i]; });
}

// ------------------------------------------------ intermediate results --

uint32_t CNV3318HostAcquisition::GetNMRSignal(const float*& data, uint16_t count) {
  return GetArray(IntermediateResults.nmrSignal, data, count);
}
uint32_t CNV3318HostAcquisition::GetNMRSignalScalar(float& value) {
  return GetScalar(IntermediateResults.samplePeriod, value);
}
uint32_t CNV3318HostAcquisition::GetFFTBuffer(const float*& data, uint16_t count) {
  return GetArray(IntermediateResults.fftBuffer, data, count);
}
uint32_t CNV3318HostAcquisition::GetFFTBufferScalar(float& value) {
  return GetScalar(IntermediateResults.fftResolution, value);
}
uint32_t CNV3318HostAcquisition::GetSpectrum(const float*& data, uint16_t count) {
  return GetArray(IntermediateResults.peakSpectrum, data, count);
}
uint32_t CNV3318HostAcquisition::GetSpectrumScalar1(float& value) {
  return GetScalar(IntermediateResults.peakCenterFrequency, value);
}
uint32_t CNV3318HostAcquisition::GetSpectrumScalar2(float& value) {
  return GetScalar(IntermediateResults.peakResolution, value);
}
uint32_t CNV3318HostAcquisition::GetFit(const float*& data, uint16_t count) {
  return GetArray(IntermediateResults.fitCoefficients, data, count);
}
uint32_t CNV3318HostAcquisition::GetFitScalar(float& value) {
  return GetScalar(IntermediateResults.fitResidue, value);
}
uint32_t CNV3318HostAcquisition::GetIFFrequency(double& value) {
  return GetScalar(IntermediateResults.ifFrequency, value);
}
uint32_t CNV3318HostAcquisition::GetRelaxation(float& value) {
  return GetScalar(IntermediateResults.relaxationTime, value);
}
uint32_t CNV3318HostAcquisition::GetRFFrequency(double& value) {
  return GetScalar(IntermediateResults.rfFrequency, value);
}
void CNV3318HostAcquisition::GetSearchProgress(uint8_t& percent, float& hallEstimate) {
  SearchProgress.Get(percent, hallEstimate);
}

// -------------------------------------------------- trigger operations --

uint32_t CNV3318HostAcquisition::SendBusTrigger() {
  Logger.Printf("CNV3318HostAcquisition::SendBusTrigger()\n");
  if (!DspRunning()) return kErrorNotRunning;
  if (Initiated() == 0) return kErrorTriggerState;
  if (BoundString(TriggerParmsTriggerInSourceNode) != "BUS") return kErrorTriggerState;
  AcqEventSources().messageMailBox.Post(PipeMsg{kPipeMsgBusTrigger, 0, 0, 0});
  return 0;
}

uint32_t CNV3318HostAcquisition::TriggerOut(uint8_t flag) {
  Logger.Printf("CNV3318HostAcquisition::TriggerOut()\n");
  if (!DspRunning()) return kErrorNotRunning;
  if (Initiated() != 0) return kErrorTriggerState;
  uint32_t result = 0;
  try {
    CNV3318DSP::SetTriggerOutParameter(flag);
    // A reply that never came to an earlier parser exchange is taken care of
    // first, so its late interrupt is not taken for this one's.
    if (DspResynchronise(ParserDspEvents()) != 0) throw kErrorDspTimeout;
    if (CNV3318DSP::Send(TRIGGER_OUT) != 0) throw kErrorDspTimeout;
    if (CEventRegister::WaitForEvent(kSourceDspInterrupt, kDSPReplyTimeoutMs, 0) !=
        kEventDspInterrupt) {
      throw kErrorDspTimeout;
    }
    uint32_t status = 0;
    if (CNV3318DSP::Receive(RETURN_TRIGGER_OUT, status) != 0) throw kErrorDspTimeout;
    ProcessDSPStatus(status);
    bool reported = false;
    CNV3318DSP::GetTriggerOutResult(reported);
    if (reported != BoundBool(TriggerParmsTriggerOutStateNode)) throw kErrorTriggerState;
  } catch (eError error) {
    result = error;
  } catch (...) {
    Logger.Printf("Unforeseen exception at: %s\n", AcqLocation(kTriggerOutUnforeseenLine).c_str());
    result = kErrorNotAllowed;
  }
  CNV3318DSP::ReleaseLock();
  return result;
}

uint32_t CNV3318HostAcquisition::AbortTrigger(bool fromReset) {
  Logger.Printf("CNV3318HostAcquisition::AbortTrigger()\n");
  if (!DspRunning()) return kErrorNotRunning;
  if (fromReset && TriggerParmsTriggerInContinuousNode != nullptr) {
    bool continuous = false;
    if (TriggerParmsTriggerInContinuousNode->GetAttribute(Value, continuous) == 0 && continuous) {
      TriggerParmsTriggerInContinuousNode->SetAttribute(Value, false);  // notifies after its hold
    }
  }
  sCompletion& completion = AbortCompletion();
  Drain(completion.semaphore);
  AcqEventSources().abortMailBox.Post(AbortMsg{0, completion.handle.Get()});
  // The acquisition thread posts once it has handled the abort and the
  // trigger system has settled (idle, or initiated again); a restart of
  // the DSP system answers every waiting abort too. The flag is looked at so
  // that a thread that left for good cannot hold the caller.
  for (;;) {
    const plat::tick_t deadline = plat::now_ticks() + plat::ms_to_ticks(kCallerPollMs);
    if (completion.semaphore.timed_wait(deadline))
      return DspRunning() ? 0u : uint32_t{kErrorNotRunning};
    if (!DspRunning() || s_stopRequested.load() != 0) return kErrorNotRunning;
  }
}

void CNV3318HostAcquisition::NMRPathIsBroken(CParameterNode* node, int32_t event, void*) {
  if (event != Value) return;
  if (!BoundBool(node != nullptr ? node : CurrentProbeNmrPathBrokenNode)) return;
  Logger.Printf("CNV3318HostAcquisition::NMRPathIsBroken()\n");
  AcqEventSources().abortMailBox.Post(AbortMsg{kAbortCodeNMRPathBroken, 0});
}

namespace {

// The condition of QUEStionable bit 11 from the three nodes, read under one
// hold of the tree lock (recursive: a writer that holds it from further
// out, as a settings load does, reads on without waiting).
bool SearchConditionFromNodes() {
  plat::ScopedHold<CRecursiveMutex> hold(ParameterTreeLock);
  const bool manual = BoundString(MeasureParmsSearchModeNode) == "MANual";
  const bool detected = BoundBool(RefClockExternalDetectedNode);
  const bool locked = BoundBool(RefClockExternalLockedNode);
  return manual || (detected && !locked);
}

}  // namespace

// Writers of the three nodes in different threads each run this after their
// write. The status lock is taken after the tree lock is let go (no order
// between the two is made here), so a condition read before another
// writer's change may be set after that writer's own: the nodes are read
// again after each set, and a condition that no longer holds is set anew.
// The last set then always follows the nodes' last values.
void CNV3318HostAcquisition::OnStatusNodeChanged(CParameterNode*, int32_t event, void*) {
  if (event != Value) return;
  bool condition = SearchConditionFromNodes();
  for (;;) {
    CSCPIStatus::SetDeviceCondition(kEventSearchManual, condition, false);
    const bool now = SearchConditionFromNodes();
    if (now == condition) return;
    condition = now;
  }
}

}  // namespace NV3318
