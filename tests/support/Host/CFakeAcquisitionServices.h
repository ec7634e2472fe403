// CFakeAcquisitionServices.h - test support: the acquisition controller's
// services as the command processor sees them, recorded and scripted.
//
// Every operation enters the call log (and may be held there, see
// CFakeCallLog), then answers what the test set: a status, optionally a
// thrown NV3318::eError value, result entries and intermediate arrays.
// InitiateTrigger sets the initiated flag when it succeeds, AbortTrigger
// clears it, as the acquisition thread would.
//
// Context: test threads. The flags and statuses are atomics; the result
// entries and arrays are set before the fake is used from another thread.
// Depends on: CAcquisitionServices, CFakeCallLog.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "CFakeCallLog.h"
#include "Host/CAcquisitionServices.h"

namespace NV3318::test {

// What one scripted operation answers: a status, or a thrown eError value
// (0: nothing thrown).
struct sFakeOutcome {
  std::atomic<int> result{0};
  std::atomic<uint32_t> throwError{0};
};

// One measurement of the fake result record.
struct sFakeResult {
  uint64_t timestamp = 0;
  double flux = 0.0;
  float sigma = 0.0f;
  float uniformity = 0.0f;
  uint32_t validMeasurements = 0;
  CNV3318Channel channel;
  uint32_t fluxUnit = 1;
  uint8_t status = 0;
};

class CFakeAcquisitionServices : public CAcquisitionServices {
 public:
  bool AcquisitionRunning() const override { return running.load(); }
  uint8_t AcquisitionInitiated() const override { return initiated.load(); }

  int InitiateTrigger(CSCPIStatus& statusRecord, const std::vector<CNV3318Channel>& channels,
                      double expectedValue) override;
  int AbortTrigger(bool reset) override;
  int SendBusTrigger() override;
  int Clear() override;
  void SetDefaultModes() override;
  int ConfigureExtRef(const std::string& mode) override;
  int TriggerOut(bool immediate) override;

  int GetResultCount(uint32_t& count) override;
  int GetTimestamp(uint32_t index, uint64_t& value) override;
  int GetFlux(uint32_t index, double& value) override;
  int GetSigma(uint32_t index, float& value) override;
  int GetUniformity(uint32_t index, float& value) override;
  int GetValidMeasurements(uint32_t index, uint32_t& value) override;
  int GetChannel(uint32_t index, CNV3318Channel& value) override;
  int GetFluxUnit(uint32_t index, uint32_t& unit) override;
  int GetStatus(uint32_t index, uint8_t& value) override;
  void ReleaseResults() override;

  int GetNMRSignal(const float*& data, uint16_t count) override;
  int GetFFTBuffer(const float*& data, uint16_t count) override;
  int GetSpectrum(const float*& data, uint16_t count) override;
  int GetFit(const float*& data, uint16_t count) override;
  int GetNMRSignalScalar(float& samplePeriod) override;
  int GetFFTBufferScalar(float& resolution) override;
  int GetSpectrumScalar1(float& centreFrequency) override;
  int GetSpectrumScalar2(float& resolution) override;
  int GetFitScalar(float& residue) override;
  int GetIFFrequency(double& frequency) override;
  int GetRelaxation(float& seconds) override;
  int GetRFFrequency(double& frequency) override;
  void GetSearchProgress(uint8_t& percent, float& frequency) override;

  void ClearResultStore() override;
  void InvalidateIntermediateResults() override;
  void UnlockIntermediateResults() override;

  // ---- script ----
  std::atomic<bool> running{true};
  std::atomic<uint8_t> initiated{0};
  sFakeOutcome initiate;                   // InitiateTrigger
  sFakeOutcome abort;                      // AbortTrigger
  sFakeOutcome busTrigger;                 // SendBusTrigger
  sFakeOutcome clear;                      // Clear
  sFakeOutcome extRef;                     // ConfigureExtRef (writes the mode unless 43, 51)
  sFakeOutcome triggerOut;                 // TriggerOut
  std::atomic<int> intermediateResult{0};  // every intermediate-result getter
  // ClearResultStore lets a held GetResultCount go on, as emptying the real
  // store wakes a reader that waits for a record.
  std::atomic<bool> clearWakesReader{false};
  std::vector<sFakeResult> results;  // the record being read (48 when empty)
  // The per-measurement getters fail (48) from this index on, as when the
  // record goes while it is read.
  uint32_t readableResults = UINT32_MAX;
  std::vector<float> nmrSignal, fftBuffer, spectrum, fit;
  float nmrSignalScalar = 0.0f, fftBufferScalar = 0.0f, spectrumScalar1 = 0.0f,
        spectrumScalar2 = 0.0f, fitScalar = 0.0f, relaxation = 0.0f;
  double ifFrequency = 0.0, rfFrequency = 0.0;
  uint8_t progressPercent = 0;
  float progressFrequency = -1.0f;

  // ---- what was asked ----
  CFakeCallLog log;
  std::vector<CNV3318Channel> lastChannels;  // of the last InitiateTrigger
  double lastExpectedValue = 0.0;
  CSCPIStatus* lastStatusRecord = nullptr;

 private:
  int Outcome(sFakeOutcome& outcome);
  template <typename T, typename Field>
  int Entry(const char* name, uint32_t index, T& out, Field field);
  int Array(const char* name, const std::vector<float>& array, const float*& data, uint16_t count);
};

}  // namespace NV3318::test
