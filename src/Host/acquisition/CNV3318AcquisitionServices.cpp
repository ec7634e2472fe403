// CNV3318AcquisitionServices.cpp - forwarding to the acquisition controller.
#include "Host/acquisition/CNV3318AcquisitionServices.h"

#include "Host/acquisition/AcquisitionStores.h"
#include "Host/acquisition/CNV3318HostAcquisition.h"
#include "parameters/eError.h"

namespace NV3318 {

using Acq = CNV3318HostAcquisition;

namespace {
// Keeps the change from unsigned to signed in one place; small error numbers such as 38 pass
// through unchanged.
int Status(uint32_t status) { return static_cast<int>(status); }
}  // namespace

// Asks the controller about the DSP, while AcquisitionInitiated below reads a separate indication;
// one does not stand in for the other.
bool CNV3318AcquisitionServices::AcquisitionRunning() const { return Acq::DspRunning(); }
uint8_t CNV3318AcquisitionServices::AcquisitionInitiated() const { return Acq::Initiated(); }

// The controller takes the status record by pointer. Since it comes from a reference here, that
// pointer is never null.
int CNV3318AcquisitionServices::InitiateTrigger(CSCPIStatus& statusRecord,
                                                const std::vector<CNV3318Channel>& channels,
                                                double expectedValue) {
  return Status(Acq::InitiateTrigger(&statusRecord, channels, expectedValue));
}
int CNV3318AcquisitionServices::AbortTrigger(bool reset) {
  return Status(Acq::AbortTrigger(reset));
}
int CNV3318AcquisitionServices::SendBusTrigger() { return Status(Acq::SendBusTrigger()); }
int CNV3318AcquisitionServices::Clear() { return Status(Acq::Clear()); }
void CNV3318AcquisitionServices::SetDefaultModes() { Acq::SetDefaultModes(); }

int CNV3318AcquisitionServices::ConfigureExtRef(const std::string& mode) {
  // The mode is passed as a C string, so the controller sees it only up to the first null
  // character.
  const uint32_t status = Acq::ConfigureExtRef(mode.c_str());
  // Only this one status leaves as an exception; 0 and the other error numbers are returned. A
  // caller therefore needs both a handler for eError and a check of the result.
  if (status == kErrorDspTimeout) throw static_cast<eError>(status);
  return Status(status);
}

int CNV3318AcquisitionServices::TriggerOut(bool immediate) {
  // The controller takes a number instead of a bool: true becomes 1 and false 0.
  return Status(Acq::TriggerOut(immediate ? 1 : 0));
}

// As in the getters that follow, the value comes back through the reference and the return value
// is the status, so test the status before using the value.
int CNV3318AcquisitionServices::GetResultCount(uint32_t& count) {
  return Status(Acq::GetResultCount(count));
}
int CNV3318AcquisitionServices::GetTimestamp(uint32_t index, uint64_t& value) {
  return Status(Acq::GetTimestamp(index, value));
}
int CNV3318AcquisitionServices::GetFlux(uint32_t index, double& value) {
  return Status(Acq::GetFlux(index, value));
}
int CNV3318AcquisitionServices::GetSigma(uint32_t index, float& value) {
  return Status(Acq::GetSigma(index, value));
}
int CNV3318AcquisitionServices::GetUniformity(uint32_t index, float& value) {
  return Status(Acq::GetUniformity(index, value));
}
int CNV3318AcquisitionServices::GetValidMeasurements(uint32_t index, uint32_t& value) {
  return Status(Acq::GetValidMeasurements(index, value));
}
int CNV3318AcquisitionServices::GetChannel(uint32_t index, CNV3318Channel& value) {
  return Status(Acq::GetChannel(index, value));
}
int CNV3318AcquisitionServices::GetFluxUnit(uint32_t index, uint32_t& unit) {
  return Status(Acq::GetFluxUnit(index, unit));
}
int CNV3318AcquisitionServices::GetStatus(uint32_t index, uint8_t& value) {
  return Status(Acq::GetStatus(index, value));
}
void CNV3318AcquisitionServices::ReleaseResults() { Acq::ReleaseResults(); }

// The caller receives a pointer to const floats, not a copy in a buffer of its own, and must not
// free it. The 16-bit count limits one request to 65535 values, here and in the three getters
// below.
int CNV3318AcquisitionServices::GetNMRSignal(const float*& data, uint16_t count) {
  return Status(Acq::GetNMRSignal(data, count));
}
int CNV3318AcquisitionServices::GetFFTBuffer(const float*& data, uint16_t count) {
  return Status(Acq::GetFFTBuffer(data, count));
}
int CNV3318AcquisitionServices::GetSpectrum(const float*& data, uint16_t count) {
  return Status(Acq::GetSpectrum(data, count));
}
int CNV3318AcquisitionServices::GetFit(const float*& data, uint16_t count) {
  return Status(Acq::GetFit(data, count));
}
int CNV3318AcquisitionServices::GetNMRSignalScalar(float& samplePeriod) {
  return Status(Acq::GetNMRSignalScalar(samplePeriod));
}
int CNV3318AcquisitionServices::GetFFTBufferScalar(float& resolution) {
  return Status(Acq::GetFFTBufferScalar(resolution));
}
// The centre frequency is scalar 1 and the resolution scalar 2. Both are float references, so the
// compiler would not notice if the two calls were exchanged.
int CNV3318AcquisitionServices::GetSpectrumScalar1(float& centreFrequency) {
  return Status(Acq::GetSpectrumScalar1(centreFrequency));
}
int CNV3318AcquisitionServices::GetSpectrumScalar2(float& resolution) {
  return Status(Acq::GetSpectrumScalar2(resolution));
}
int CNV3318AcquisitionServices::GetFitScalar(float& residue) {
  return Status(Acq::GetFitScalar(residue));
}
// The IF and RF frequencies are passed as double, unlike the float scalars around them.
int CNV3318AcquisitionServices::GetIFFrequency(double& frequency) {
  return Status(Acq::GetIFFrequency(frequency));
}
int CNV3318AcquisitionServices::GetRelaxation(float& seconds) {
  return Status(Acq::GetRelaxation(seconds));
}
int CNV3318AcquisitionServices::GetRFFrequency(double& frequency) {
  return Status(Acq::GetRFFrequency(frequency));
}
// There is no status here: both outputs are handed to the controller in a single call.
void CNV3318AcquisitionServices::GetSearchProgress(uint8_t& percent, float& frequency) {
  Acq::GetSearchProgress(percent, frequency);
}

// This call and the two below go straight to the shared stores instead of through the controller,
// so a change to the controller's operations does not reach them.
void CNV3318AcquisitionServices::ClearResultStore() { AcqResultStore.Clear(); }
void CNV3318AcquisitionServices::InvalidateIntermediateResults() {
  // After this the next reader has to fetch the intermediate results from the DSP again.
  IntermediateResults.Invalidate();
}
// Nothing in this class takes the record's lock directly, so call this only when an earlier access
// has left it locked.
void CNV3318AcquisitionServices::UnlockIntermediateResults() { IntermediateResults.Unlock(); }

}  // namespace NV3318
