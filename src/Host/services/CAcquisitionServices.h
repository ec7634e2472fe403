// CAcquisitionServices.h - what the SCPI command processor uses of the
// acquisition controller: its two state flags, its public operations and the
// getters of results and intermediate results.
//
// The acquisition controller implements this interface; the command
// processor holds it by reference and never sees the acquisition's own
// classes. Results are stored by the acquisition thread and read by the
// parser thread; every getter that waits does so without time-out.
//
// Context: called from the parser thread (commands, end of each program
// message) and from the host objects' engine callbacks (bus trigger, device
// clear). The operations run in the calling thread; those that need the
// acquisition thread post to its mailboxes and block until it has taken the
// message.
// Results: int statuses are 0 or an NV3318::eError value. InitiateTrigger
// and ConfigureExtRef may also throw an NV3318::eError value, as listed at
// each; nothing else throws.
// Depends on: CNV3318Channel, CSCPIStatus, eError.
// Limits: the arrays handed out by the intermediate-result getters stay
// valid until UnlockIntermediateResults (the end of the program message).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Host/CSCPIStatus.h"
#include "peripherals/CNV3318Channel.h"

namespace NV3318 {

class CAcquisitionServices {
 public:
  virtual ~CAcquisitionServices() = default;

  // ---- state flags ----
  // True while the acquisition thread runs its flows.
  virtual bool AcquisitionRunning() const = 0;
  // 1 while a measurement is initiated (read without a lock: one byte that
  // the acquisition thread writes).
  virtual uint8_t AcquisitionInitiated() const = 0;

  // ---- public operations ----
  // Starts a measurement on the channel list, with the expected value in the
  // selected unit (0: none), and remembers the status record for the
  // acquisition's status reports. Returns 0, 43 (not running), 49 (already
  // initiated, or the expected value cannot be converted); throws 50 (NMR
  // path broken), 46 (empty channel list) or 29 (unusable channel list).
  virtual int InitiateTrigger(CSCPIStatus& statusRecord,
                              const std::vector<CNV3318Channel>& channels,
                              double expectedValue) = 0;
  // Aborts the measurement (with the reset flag: continuous triggering off
  // first) and waits until the acquisition thread has handled it. 0 or 43.
  virtual int AbortTrigger(bool reset) = 0;
  // Delivers a bus trigger: 0 accepted, 43 not running, non-zero when the
  // trigger source is not BUS.
  virtual int SendBusTrigger() = 0;
  // Empties the result store: 0, or 43 while the acquisition does not run.
  virtual int Clear() = 0;
  // Sets every acquisition choice parameter back to its default.
  virtual void SetDefaultModes() = 0;
  // Selects the reference clock input ("INTernal" or "EXTernal"): 0, 43
  // (not running), 51 (initiated); throws 38 when the DSP exchange fails.
  virtual int ConfigureExtRef(const std::string& mode) = 0;
  // Sends the trigger-output settings to the DSP (immediate: fire once): 0,
  // 38 (exchange failed), 43 (not running), 51 (initiated, or the reported
  // state differs).
  virtual int TriggerOut(bool immediate) = 0;

  // ---- results (entry i of the record being read) ----
  // Number of measurements of the record being read; takes the completed
  // record first, waiting for it while a measurement is initiated. 0 or 48.
  virtual int GetResultCount(uint32_t& count) = 0;
  virtual int GetTimestamp(uint32_t index, uint64_t& value) = 0;
  virtual int GetFlux(uint32_t index, double& value) = 0;
  virtual int GetSigma(uint32_t index, float& value) = 0;
  virtual int GetUniformity(uint32_t index, float& value) = 0;
  virtual int GetValidMeasurements(uint32_t index, uint32_t& value) = 0;
  virtual int GetChannel(uint32_t index, CNV3318Channel& value) = 0;
  // The unit (UnitFactorTable index) in which flux value i is stored.
  virtual int GetFluxUnit(uint32_t index, uint32_t& unit) = 0;
  virtual int GetStatus(uint32_t index, uint8_t& value) = 0;
  // Returns the record read during the last program message to the store.
  virtual void ReleaseResults() = 0;

  // ---- intermediate results (locked for the calling thread, fetched from
  // the DSP when not valid; 48 when they cannot be had or the count exceeds
  // the array's current length) ----
  virtual int GetNMRSignal(const float*& data, uint16_t count) = 0;
  virtual int GetFFTBuffer(const float*& data, uint16_t count) = 0;
  virtual int GetSpectrum(const float*& data, uint16_t count) = 0;
  virtual int GetFit(const float*& data, uint16_t count) = 0;
  virtual int GetNMRSignalScalar(float& samplePeriod) = 0;
  virtual int GetFFTBufferScalar(float& resolution) = 0;
  virtual int GetSpectrumScalar1(float& centreFrequency) = 0;
  virtual int GetSpectrumScalar2(float& resolution) = 0;
  virtual int GetFitScalar(float& residue) = 0;
  virtual int GetIFFrequency(double& frequency) = 0;
  virtual int GetRelaxation(float& seconds) = 0;
  virtual int GetRFFrequency(double& frequency) = 0;
  // The search's progress in percent and the frequency (Hz) being tried,
  // -1.0 when none.
  virtual void GetSearchProgress(uint8_t& percent, float& frequency) = 0;

  // ---- stores ----
  // Empties the result store and wakes a waiting writer and reader.
  virtual void ClearResultStore() = 0;
  // Marks the intermediate results stale, so the next reader fetches them.
  virtual void InvalidateIntermediateResults() = 0;
  // Releases the intermediate results' owner lock when the calling thread
  // holds it.
  virtual void UnlockIntermediateResults() = 0;
};

}  // namespace NV3318
