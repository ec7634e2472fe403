// CNV3318HostAcquisition.h - the acquisition controller: the one thread that
// boots the DSP program, configures the DSP and runs the measurements, the
// state that its flows share, and the operations by which other threads use
// it.
//
// The class groups operations on module state: there is one acquisition.
// Its files:
//   CNV3318HostAcquisition.cpp          the shared state and the public
//                                       operations of the parser thread
//   CNV3318HostAcquisition_thread.cpp   the thread body, the system flow and
//                                       the acquisition flow
//   CNV3318HostAcquisition_trigger.cpp  the trigger system: INITiate, the
//                                       trigger-initiating flow (idle wait,
//                                       recovery) and the trigger-waiting
//                                       flow
//   further files                       the DSP command helpers, the set-up,
//                                       search, sequence and parameter flows
//
// Thread states: Suspended (built) -> Checking -> Booting -> Configuring ->
// Idle <-> Initiated (with Recovering after an abort or error); a fatal
// acquisition exception goes back to Booting (the DSP program is reloaded);
// anything else that escapes the flows ends the thread after a shut-down
// request (restart, settings saved).
//
// Every wait of the flows is bounded or abortable: the boot wait by its
// budget; the DSP-running flag is cleared while the DSP system restarts, so
// INITiate, ABORt and *RST answer 43 instead of waiting for a dead DSP, and
// requests left in the mailboxes by then are answered (see
// ReleaseWaitingRequests); a reader waiting for the record of the
// measurement that the restart ended is released with no data (see
// AbandonInitiation).
//
// Context: the flows run in the acquisition thread; the public operations in
// the calling thread (parser thread, host objects, tree subscribers); they
// post to the mailboxes and wait until the acquisition thread has taken the
// message. Shared flags and words are atomics; the selected channel list and
// the heartbeat record have their own mutexes; the stores have their own
// locks (AcquisitionStores.h).
// Lock order: the DSP lock, then PeripheralLock is never taken together with
// it here; ParameterTreeLock only for single node reads and writes.
// Depends on: CThread, CEventRegister, CAcqException.h, AcquisitionStores,
// CIntermediateResultsRetrieval, dsp/CNV3318DSP.h, peripherals
// (CNV3318Peripheral, CNV3318PwMeasuringPeripheral), CSCPIStatus.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "Host/CSCPIStatus.h"
#include "Host/acquisition/CDspReplyEvents.h"
#include "dsp/DSPReplyPayloads.h"
#include "parameters/CThread.h"
#include "peripherals/CNV3318Channel.h"
#include "platform/kernel.h"

class CParameterNode;

namespace NV3318 {

class CNV3318PwMeasuringPeripheral;

// The measuring probe the flows work with: a reference that keeps the object
// alive while the peripherals' registry drops it (ClearPeripherals, a
// topology rebuild), so a probe unplugged during a wait is never a dangling
// object.
using MeasuringProbeRef = std::shared_ptr<CNV3318PwMeasuringPeripheral>;

// Channel classes of the selected channel list.
enum eChannelClass : uint32_t {
  kChannelClassOneProbe = 0,
  kChannelClassOneCamera = 1,
  kChannelClassProbes = 2,
  kChannelClassNone = 3,
};

// Operation states published as OPERation conditions.
enum eOperationState : uint32_t {
  kOperationIdle = 0,
  kOperationSearching = 1,
  kOperationWaitingForTrigger = 2,
  kOperationMeasuring = 3,
};

// What one triggered DSP measurement returned.
struct sTriggerResult {
  std::vector<sDspResultRecord> records;
  uint32_t fluxUnit = 0;    // UnitFactorTable index of the records' flux values
  uint32_t resultKind = 0;  // 0 one result per trigger, 1 every record is one
  float matching = 0.0f;
  float tuning = 0.0f;
  uint8_t status = 0;
  uint32_t value32 = 0;
  uint32_t value36 = 0;
};

// Sequence results.
enum eSequenceResult : uint32_t {
  kSequenceSucceeded = 0,
  kSequencePartial = 1,
  kSequenceFailed = 2,
};

// The budgets of the thread (milliseconds).
constexpr int32_t kBootInterruptTimeoutMs = 1000;  // SYSTEM_READY after a load
constexpr uint16_t kDspReplyTimeoutMs16 = 500;     // each configuration reply
constexpr int32_t kIdleWaitMs = 200;               // the idle wait between polls
// How often a caller waiting for the acquisition thread looks at the
// DSP-running flag (a restart of the DSP system answers it with 43).
constexpr uint32_t kCallerPollMs = 50;

// Accepted versions (major, minor): the minimum and the maximum.
constexpr uint16_t kDspVersionMin[2] = {2, 8};
constexpr uint16_t kDspVersionMax[2] = {2, 8};
constexpr uint16_t kCpldVersionMin[2] = {1, 9};
constexpr uint16_t kCpldVersionMax[2] = {1, 9};

// Sites of the location texts of the thread and the trigger flows.
constexpr uint32_t kAbortMailboxNotOpenLine = 796;
constexpr uint32_t kMessageMailboxNotOpenLine = 797;
constexpr uint32_t kDspIntrNotOpenLine = 798;
constexpr uint32_t kLoadFailedLine = 905;
constexpr uint32_t kNoSystemReadyLine = 918;
constexpr uint32_t kSystemReadyUnreadLine = 924;
constexpr uint32_t kDspVersionRejectedLine = 937;
constexpr uint32_t kCpldVersionRejectedLine = 945;
constexpr uint32_t kConfigurationFailedLine = 968;
constexpr uint32_t kIdleHeartbeatLine = 1030;
constexpr uint32_t kTriggerSourceLine = 1586;
constexpr uint32_t kTriggerOutUnforeseenLine = 629;

// Status events the acquisition sets or clears.
constexpr uint32_t kEventInitiated = 25;         // OPERation bit 10
constexpr uint32_t kEventAcquisitionError = 39;  // QUEStionable bit 9
constexpr uint32_t kEventSearchManual = 41;      // QUEStionable bit 11
constexpr uint32_t kEventFcaRemote = 69;         // OPERation:BIT12 bit 7

// Thrown in the acquisition thread when Destroy asked it to end; no flow
// handler catches it.
struct sAcqThreadStop {};

class CNV3318HostAcquisition : public CThread {
 public:
  // ------------------------------------------------- life of the thread --

  // Build the thread (suspended) and reset the shared state. The
  // instrument's start-up calls it once before Start; nothing else runs
  // before it.
  static void Create();
  // End the thread (an ABORt-like wake of its waits, then a join) and
  // destroy it: the process's shut-down, and tests between cases.
  static void Destroy();
  // Install the action that asks for an instrument restart when the thread
  // leaves (start-up installs the system's shut-down request).
  static void SetShutdownRequest(void (*request)(uint32_t reason));
  // Whether Destroy has asked the thread to end (its waits then end with
  // sAcqThreadStop instead of an error).
  static bool StopRequested() { return s_stopRequested.load() != 0; }

  // --------------------------------------------- start-up (main thread) --

  // Resume the thread and wait until it runs.
  static void Start();
  // Wait up to `timeoutMs` for the DSP program to run; both outputs are
  // written on every call (0 when not accepted).
  static bool WaitForDspStarted(uint16_t timeoutMs, uint8_t& dspVersionAccepted,
                                uint8_t& cpldVersionAccepted);
  // Wait up to `timeoutMs` for the trigger system to be served.
  static bool WaitForAcqStarted(uint16_t timeoutMs);

  // ------------------------------------------ results (parser thread) --

  static uint32_t Clear();
  static void ReleaseResults();
  static uint32_t GetResultCount(uint32_t& count);
  static uint32_t GetTimestamp(uint32_t index, uint64_t& value);
  static uint32_t GetFlux(uint32_t index, double& value);
  static uint32_t GetSigma(uint32_t index, float& value);
  static uint32_t GetUniformity(uint32_t index, float& value);
  static uint32_t GetValidMeasurements(uint32_t index, uint32_t& value);
  static uint32_t GetChannel(uint32_t index, CNV3318Channel& value);
  static uint32_t GetFluxUnit(uint32_t index, uint32_t& unit);
  static uint32_t GetStatus(uint32_t index, uint8_t& value);

  // ------------------------------ intermediate results (parser thread) --

  static uint32_t GetNMRSignal(const float*& data, uint16_t count);
  static uint32_t GetNMRSignalScalar(float& value);
  static uint32_t GetFFTBuffer(const float*& data, uint16_t count);
  static uint32_t GetFFTBufferScalar(float& value);
  static uint32_t GetSpectrum(const float*& data, uint16_t count);
  static uint32_t GetSpectrumScalar1(float& value);
  static uint32_t GetSpectrumScalar2(float& value);
  static uint32_t GetFit(const float*& data, uint16_t count);
  static uint32_t GetFitScalar(float& value);
  static uint32_t GetIFFrequency(double& value);
  static uint32_t GetRelaxation(float& value);
  static uint32_t GetRFFrequency(double& value);
  static void GetSearchProgress(uint8_t& percent, float& hallEstimate);

  // ------------------------------------------------ trigger operations --

  // Arm the trigger system: 0, 43 or 49; throws eError 50, 46 or 29.
  static uint32_t InitiateTrigger(CSCPIStatus* status, const std::vector<CNV3318Channel>& channels,
                                  double expectedValue);
  static uint32_t SendBusTrigger();
  static uint32_t TriggerOut(uint8_t flag);
  static uint32_t AbortTrigger(bool fromReset);

  // Tree subscribers (registered by the thread at its start).
  static void NMRPathIsBroken(CParameterNode* node, int32_t event, void* context);
  static void OnStatusNodeChanged(CParameterNode* node, int32_t event, void* context);

  // ---------------------------------------- parameters (parser thread) --

  static uint32_t ConfigureExtRef(const char* mode);
  static void SetDefaultModes();
  static uint32_t Reset();

  // --------------------------------------------------------- state flags --

  static bool DspRunning() { return s_dspRunning.load() != 0; }
  static uint8_t Initiated() { return s_initiated.load(); }
  static uint32_t LastAcquisitionError() { return s_lastAcqError.load(); }

  // The parser thread's DSP exchanges' events (reply interrupt, status).
  static CDspReplyEvents& ParserDspEvents();

  ~CNV3318HostAcquisition() override;

 protected:
  void ThreadMain() override;

 private:
  CNV3318HostAcquisition();

  // ------------------------------------------------------------- flows --
  static void SystemFlow();
  static uint32_t AcquisitionFlow();
  [[noreturn]] static void TriggerInitiatingFlow();
  static uint32_t TriggerWaitingFlow(sTriggerResult& result);
  static MeasuringProbeRef AcquisitionSetupFlow(double startFrequency, int& skipSearch);
  static uint32_t AcquisitionSequenceFlow(MeasuringProbeRef& probe, int skipSearch);

  // ------------------------------------------------ trigger-flow steps --
  static void IdlePoll();
  static void ReleaseWaitingRequests();
  // The trigger system leaves the initiated state with no record to come
  // (the DSP system restarts, the thread ends, a sequence ended without
  // handing one over): the initiated flag is cleared and, when it was set,
  // the result store emptied, as after an acquisition error; that ends the
  // wait of a reader for the record (it then finds no data). In the
  // acquisition thread (the flag's only setter), or once it has ended.
  static void AbandonInitiation();
  static void SetFcaRemoteStatus(uint8_t value);
  static void HandleAcqException(const class CAcqException& exception);
  static bool ContinueInitiated();
  // At the hand-over of a sequence's record: whether another sequence
  // follows (ContinueInitiated), and, under the result store's lock, the
  // initiated state left when none does: a MEASure?, READ? or FETCh? that
  // gets the last record finds the trigger system idle, and a setting sent
  // right after it is not refused as a conflict with a measurement.
  static void DecideNextSequence();
  static void ApplySequenceDecision();
  static void WriteBackMatchingTuning(const sTriggerResult& result);

  // ---------------------------------------------- DSP command helpers --
  static void DSPTransaction(uint32_t requestId, uint32_t replyId, uint16_t timeoutMs);
  static void AbortDSP();
  static void ProcessDSPStatus(uint32_t status);
  static void CheckHeartbeat(uint32_t heartbeat, uint32_t line);
  static void TriggerMeasurement(sTriggerResult& result);
  static void WaitForTrigger();
  static int32_t ClassifyChannels(const std::vector<CNV3318Channel>& channels);
  static void SetOperationState(uint32_t state);

  // ------------------------------------------------------ shared state --
  friend class CAcqStateAccess;

  static std::atomic<uint8_t> s_dspRunning;
  static std::atomic<uint8_t> s_dspVersionAccepted;
  static std::atomic<uint8_t> s_cpldVersionAccepted;
  static std::atomic<uint16_t> s_versions[4];  // DSP major, minor; CPLD major, minor
  static std::atomic<uint8_t> s_initiated;
  // The decision of the last hand-over in this initiation: 0 none yet, 1 a
  // sequence follows, 2 the initiated state was left.
  static std::atomic<uint8_t> s_sequenceDecision;
  static std::atomic<uint32_t> s_lastAcqError;
  static std::atomic<CSCPIStatus*> s_initiatingStatus;
  static std::atomic<double> s_startFrequency;
  static std::atomic<uint32_t> s_channelClass;
  static std::atomic<uint8_t> s_stopRequested;
  static std::atomic<void (*)(uint32_t)> s_shutdownRequest;
  // The answer to the INITiate whose completion the thread posted: 0 taken
  // in Idle, 43 dropped while the DSP system restarted.
  static std::atomic<uint32_t> s_initiateAnswer;

  static plat::Semaphore s_dspStarted;  // posted at each accepted boot
  static plat::Semaphore s_acqStarted;  // posted at each entry into the trigger system

  // The selected channel list, copied by InitiateTrigger.
  static plat::Mutex s_channelMutex;
  static std::vector<CNV3318Channel> s_selectedChannels;  // under s_channelMutex

 public:
  // A copy of the selected channel list.
  static std::vector<CNV3318Channel> SelectedChannels();

 private:
  // The DSP heartbeat record.
};

}  // namespace NV3318
