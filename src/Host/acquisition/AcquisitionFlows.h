// AcquisitionFlows.h - the acquisition thread's DSP command operations, the
// probe selection, the set-up before a measurement sequence and the
// resonance search.
//
// DSP command operations follow one pattern: send the request (the DSP link
// takes the DSP lock), wait for the DSP's interrupt with the abort mailbox
// watched, receive the reply, apply its status word, release the DSP lock.
// Every failure becomes an acquisition exception, and the DSP lock is
// released on every way out:
//   CAcqError 38   no DSP interrupt within the reply time-out
//   CAcqError 47   a wait that ended other than expected, an unusable
//                  channel class, an unforeseen exception
//   CAcqError 29   a channel index beyond the list, a channel's object
//                  missing or not measuring
//   CAcqError 30   the set-up cannot select a probe
//   CAcqError 46   no channel selected when a remembered frequency is sought
//   CAcqError n    the DSP link's result of a send or receive
//   CAbortException / CAcqError from an abort message (CEventRegister)
//   CFatalAcqException  the DSP's heartbeat stands still, AbortDSP failed
//                  twice
//
// The flows work on the selection that INITiate made: the selected channel
// list and its class (sAcqSelection), and the peripherals to find and
// select the objects in (CAcqPeripherals).
//
// Context: the acquisition thread; ProcessDSPStatus and the parser-side
// reply events also in the parser thread. Heartbeat record: its mutex makes
// each check atomic.
// Depends on: CEventRegister, CAcqException.h, dsp/CNV3318DSP.h, the bound
// nodes, CSCPIStatus, CAcqPeripherals, sSearchProgress.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Host/acquisition/CAcqPeripherals.h"
#include "Host/acquisition/CDspReplyEvents.h"
#include "Host/acquisition/CNV3318HostAcquisition.h"
#include "dsp/DSPReplyPayloads.h"
#include "peripherals/CNV3318Channel.h"
#include "platform/kernel.h"

namespace NV3318 {

// ------------------------------------------------------------- sites --
// Source lines of the located sites, in the location texts.
constexpr uint32_t kSiteTransactionSend = 320;
constexpr uint32_t kSiteTransactionInterrupt = 322;
constexpr uint32_t kSiteTransactionReceive = 325;
constexpr uint32_t kSiteTransactionUnforeseenLog = 336;
constexpr uint32_t kSiteTransactionUnforeseen = 339;
constexpr uint32_t kSiteExtRefUnforeseen = 673;
constexpr uint32_t kSiteConfirmHeartbeat = 1699;
constexpr uint32_t kSiteSearchHeartbeat = 1807;
constexpr uint32_t kSiteTriggerHeartbeat = 1922;
constexpr uint32_t kSiteAbortSend = 1972;
constexpr uint32_t kSiteAbortInterrupt = 1974;
constexpr uint32_t kSiteAbortReceive = 1977;
constexpr uint32_t kSiteSequenceOutcome = 1504;

// Every DSP transaction of the flows waits this long for its reply.
constexpr int32_t kAcqReplyTimeoutMs = 500;
// AbortDSP waits this long for ABORT_ACK.
constexpr int32_t kAbortReplyTimeoutMs = 1000;
// Poll periods of the search and of a running measurement.
constexpr int32_t kSearchPollMs = 100;
constexpr int32_t kMeasurementPollMs = 10;

// Bits of the DSP status word.
constexpr uint32_t kDspStatusExtRefDetected = 1u << 0;
constexpr uint32_t kDspStatusExtRefLocked = 1u << 1;
constexpr uint32_t kDspStatusSearching = 1u << 4;
constexpr uint32_t kDspStatusMeasuring = 1u << 5;
constexpr uint32_t kDspStatusCondition19 = 1u << 19;
constexpr uint32_t kDspStatusCondition20 = 1u << 20;
constexpr uint32_t kDspStatusCondition21 = 1u << 21;

// Channel classes (eChannelClass), operation states (eOperationState) and
// the trigger result (sTriggerResult) are the acquisition class's.

// Search kinds of INITIATE_SEARCH.
constexpr uint32_t kSearchKindRange = 0;    // a plain range (a NaN centre)
constexpr uint32_t kSearchKindCentred = 1;  // a range around a centre
constexpr uint32_t kSearchKindConfirm = 2;  // one known frequency

// The selection that INITiate made.
struct sAcqSelection {
  std::vector<CNV3318Channel> channels;
  uint32_t channelClass = kChannelClassNone;
};

// The DSP heartbeat record: the first check after a start of the DSP
// program only records.
struct sDspHeartbeat {
  plat::Mutex mutex;
  uint32_t last = 0;
  bool firstCheck = true;
};
extern sDspHeartbeat DspHeartbeat;
// Forget the last heartbeat: a (re)loaded program counts from its own
// start, and its count may pass the value the previous program stopped at.
void ResetDspHeartbeatCheck();

// ------------------------------------------------- DSP command helpers --
void DSPTransaction(uint32_t requestId, uint32_t replyId, int32_t timeoutMs);
void AbortDSP();
// Apply a reply's status word to the status registers and the
// reference-clock nodes (their subscribers are notified outside the lock).
void ProcessDSPStatus(uint32_t status);
// Check the heartbeat word just read; throws CFatalAcqException at `site`
// after "Acquisition System heartbeat blocked!\n" when it stands still.
void CheckDspHeartbeat(uint32_t heartbeat, uint32_t site);
void TriggerMeasurement(sTriggerResult& result);
// The bus trigger wait: returns on a bus-trigger message.
void WaitForTrigger();
void SetOperationState(uint32_t state);

// The parser thread's reply events: the DSP interrupt alone (never the
// abort mailbox), and ProcessDSPStatus.
class CAcqDspReplyEvents : public CDspReplyEvents {
 public:
  bool WaitForDspInterrupt(uint32_t timeoutMs) override;
  void ProcessDSPStatus(uint32_t status) override;
};
CAcqDspReplyEvents& AcqDspReplyEvents();

// -------------------------------------------------- probe selection --
// Abort the DSP, select entry `index` and connect the DSP to it.
MeasuringProbeRef SelectProbeChannel(const sAcqSelection& selection, CAcqPeripherals& peripherals,
                                     uint16_t index);
// The first measuring object of the list whose last frequency lies within
// [low, high]; null (frequency NaN) when none.
MeasuringProbeRef GetProbeFrequency(const sAcqSelection& selection, CAcqPeripherals& peripherals,
                                    double low, double high, double& frequency, uint16_t& index);
int32_t ClassifyChannels(const std::vector<CNV3318Channel>& channels, CAcqPeripherals& peripherals);

// ----------------------------------------------------------- set-up --
// Send the measurement parameters, select the probe and, where the
// frequency is known (a start frequency, or a remembered one that the DSP
// confirms), start the measurement at it (skipSearch = 1). Null when the
// search must choose the probe.
MeasuringProbeRef AcquisitionSetupFlow(const sAcqSelection& selection, CAcqPeripherals& peripherals,
                                       double startFrequency, int& skipSearch);

// ----------------------------------------------------------- search --
double SearchFlow(const sAcqSelection& selection, CAcqPeripherals& peripherals,
                  MeasuringProbeRef& probe, double low, double high);
double SearchRange(MeasuringProbeRef& probe, float low, float high);
double SearchStep(float low, float high, float centre);
double ConfirmFrequency(double frequency);

// --------------------------------------------------------- sequence --
// Status events of a sequence (deferred): OPERation bit 8 after every
// trigger served, OPERation bit 9 at the end of a sequence that measured.
constexpr uint32_t kEventTriggerServed = 23;
constexpr uint32_t kEventSequenceMeasured = 24;

// The wait for one trigger of the selected source and its measurement.
using TriggerWait = std::function<void(sTriggerResult&)>;

// What the owner of a sequence does when the sequence hands its record to
// the reader: `decide` (outside the store's lock) whether another sequence
// follows, then `apply` under the store's lock, just before the hand-over,
// so that a reader who finds the record also finds the trigger system in
// the state that follows it.
struct sSequenceHandOver {
  std::function<void()> decide;
  void (*apply)() = nullptr;
};

// One measurement sequence: start the DSP on the resonance (a fixed start
// in MANual search mode, nothing when skipSearch is 1, else a search over
// the search limits that sets `probe`), serve the trigger count's triggers
// through `waitForTrigger`, store every result in the record being written
// and hand it to the reader (through `handOver`). Returns kSequenceSucceeded, kSequencePartial or
// kSequenceFailed (also, without a record handed over, when the search
// found nothing); CAcqError 47 for a result kind other than 0 or 1.
uint32_t AcquisitionSequenceFlow(const sAcqSelection& selection, CAcqPeripherals& peripherals,
                                 MeasuringProbeRef& probe, int skipSearch,
                                 const TriggerWait& waitForTrigger,
                                 const sSequenceHandOver& handOver = {});

}  // namespace NV3318
