// CAbsentAcquisitionServices.cpp - answers of an acquisition that does not
// run.
//
// Context: any thread. Depends on: eError.
#include "system/CAbsentAcquisitionServices.h"

#include "parameters/eError.h"

namespace NV3318 {

// Gives a caller of the acquisition interface fixed refusals. Operations that would start, stop or
// trigger a measurement return kErrorNotRunning, and getters with an error code return
// kErrorNoData. Those functions read no argument and write no reference output, so a caller must
// test the returned code before it uses a value. Nothing is stored, so calls may come in any order
// and none changes the answer of a later one.
int CAbsentAcquisitionServices::InitiateTrigger(CSCPIStatus&, const std::vector<CNV3318Channel>&,
                                                double) {
  return kErrorNotRunning;
}
int CAbsentAcquisitionServices::AbortTrigger(bool) { return kErrorNotRunning; }
int CAbsentAcquisitionServices::SendBusTrigger() { return kErrorNotRunning; }
int CAbsentAcquisitionServices::Clear() { return kErrorNotRunning; }
int CAbsentAcquisitionServices::ConfigureExtRef(const std::string&) { return kErrorNotRunning; }
int CAbsentAcquisitionServices::TriggerOut(bool) { return kErrorNotRunning; }

// An error, not a count of 0: a caller whose variable held 7 still finds 7 there after the call.
int CAbsentAcquisitionServices::GetResultCount(uint32_t&) { return kErrorNoData; }
int CAbsentAcquisitionServices::GetTimestamp(uint32_t, uint64_t&) { return kErrorNoData; }
int CAbsentAcquisitionServices::GetFlux(uint32_t, double&) { return kErrorNoData; }
int CAbsentAcquisitionServices::GetSigma(uint32_t, float&) { return kErrorNoData; }
int CAbsentAcquisitionServices::GetUniformity(uint32_t, float&) { return kErrorNoData; }
int CAbsentAcquisitionServices::GetValidMeasurements(uint32_t, uint32_t&) { return kErrorNoData; }
int CAbsentAcquisitionServices::GetChannel(uint32_t, CNV3318Channel&) { return kErrorNoData; }
int CAbsentAcquisitionServices::GetFluxUnit(uint32_t, uint32_t&) { return kErrorNoData; }
int CAbsentAcquisitionServices::GetStatus(uint32_t, uint8_t&) { return kErrorNoData; }

// The pointer is not set to null, so it keeps what the caller put in it, and testing it in place
// of the return code tells nothing.
int CAbsentAcquisitionServices::GetNMRSignal(const float*&, uint16_t) { return kErrorNoData; }
int CAbsentAcquisitionServices::GetFFTBuffer(const float*&, uint16_t) { return kErrorNoData; }
int CAbsentAcquisitionServices::GetSpectrum(const float*&, uint16_t) { return kErrorNoData; }
int CAbsentAcquisitionServices::GetFit(const float*&, uint16_t) { return kErrorNoData; }
int CAbsentAcquisitionServices::GetNMRSignalScalar(float&) { return kErrorNoData; }
int CAbsentAcquisitionServices::GetFFTBufferScalar(float&) { return kErrorNoData; }
int CAbsentAcquisitionServices::GetSpectrumScalar1(float&) { return kErrorNoData; }
int CAbsentAcquisitionServices::GetSpectrumScalar2(float&) { return kErrorNoData; }
int CAbsentAcquisitionServices::GetFitScalar(float&) { return kErrorNoData; }
int CAbsentAcquisitionServices::GetIFFrequency(double&) { return kErrorNoData; }
int CAbsentAcquisitionServices::GetRelaxation(float&) { return kErrorNoData; }
int CAbsentAcquisitionServices::GetRFFrequency(double&) { return kErrorNoData; }

// With no return code to report the absence, both outputs are written, so the caller never reads
// uninitialised variables. The negative frequency cannot be mistaken for a real search position.
void CAbsentAcquisitionServices::GetSearchProgress(uint8_t& percent, float& frequency) {
  percent = 0;
  frequency = -1.0f;
}

}  // namespace NV3318
