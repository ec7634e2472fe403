// CNV3318AcquisitionServices.h - the acquisition controller as the SCPI
// command processor sees it: CAcquisitionServices over the operations of
// CNV3318HostAcquisition.
//
// Every call forwards to the controller's static operation of the same name.
// The two differences of form are made here: statuses widen from the
// controller's uint32_t to int, and ConfigureExtRef throws the failed DSP
// exchange (38) that the controller returns, as the command processor
// expects of it.
//
// Context: the parser thread and the host objects' engine callbacks (see
// CAcquisitionServices.h). No state of its own. Depends on:
// CAcquisitionServices, CNV3318HostAcquisition.
#pragma once

#include "Host/CAcquisitionServices.h"

namespace NV3318 {

class CNV3318AcquisitionServices : public CAcquisitionServices {
 public:
  bool AcquisitionRunning() const override;
  uint8_t AcquisitionInitiated() const override;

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
};

}  // namespace NV3318
