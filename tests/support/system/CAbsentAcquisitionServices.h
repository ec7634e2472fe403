// CAbsentAcquisitionServices.h - the acquisition controller as the SCPI
// command processor sees it while the instrument has none: an acquisition
// that is not running.
//
// Every operation answers as the acquisition does when its thread does not
// run: the flags are false and 0, the operations 43 ("not running"), the
// result and intermediate-result getters 48 (no record, no data), the
// search progress 0 % at frequency -1.0 (none). Nothing is ever invented:
// no getter fills its output.
//
// Context: any thread (no state). Depends on: CAcquisitionServices.
#pragma once

#include "Host/CAcquisitionServices.h"

namespace NV3318 {

class CAbsentAcquisitionServices : public CAcquisitionServices {
 public:
  bool AcquisitionRunning() const override { return false; }
  uint8_t AcquisitionInitiated() const override { return 0; }

  int InitiateTrigger(CSCPIStatus&, const std::vector<CNV3318Channel>&, double) override;
  int AbortTrigger(bool reset) override;
  int SendBusTrigger() override;
  int Clear() override;
  void SetDefaultModes() override {}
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
  void ReleaseResults() override {}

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

  void ClearResultStore() override {}
  void InvalidateIntermediateResults() override {}
  void UnlockIntermediateResults() override {}
};

}  // namespace NV3318
