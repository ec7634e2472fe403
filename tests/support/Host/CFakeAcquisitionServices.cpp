// CFakeAcquisitionServices.cpp - test support: scripted acquisition services.
//
// Context: test threads. Depends on CFakeCallLog, eError, the reference
// clock's mode node.
#include "CFakeAcquisitionServices.h"

#include "parameters/BoundParameterNodes.h"
#include "parameters/eError.h"

namespace NV3318::test {

// Every operation enters the call log first, where the test may hold it, and then answers from the
// script fields. Operations with an sFakeOutcome finish through Outcome, where a scripted throw
// wins over the scripted status. The per-measurement getters share Entry, the array getters Array
// and the scalar getters Scalar, so each group fails by one common rule. The initiated flag links
// InitiateTrigger and AbortTrigger, and it changes only when the call succeeds.
int CFakeAcquisitionServices::Outcome(sFakeOutcome& outcome) {
  const uint32_t thrown = outcome.throwError.load();
  if (thrown != 0) throw static_cast<eError>(thrown);
  return outcome.result.load();
}

// The arguments are stored before the outcome is decided, so a test can check them even when the
// call is scripted to fail or throw.
int CFakeAcquisitionServices::InitiateTrigger(CSCPIStatus& statusRecord,
                                              const std::vector<CNV3318Channel>& channels,
                                              double expectedValue) {
  // The detail is the number of channels, not their paths: a call with two channels is listed as
  // "InitiateTrigger(2)".
  log.Enter("InitiateTrigger", std::to_string(channels.size()));
  // Only the address is kept, so lastStatusRecord may be used only while the caller's record
  // exists.
  lastStatusRecord = &statusRecord;
  lastChannels = channels;
  lastExpectedValue = expectedValue;
  const int result = Outcome(initiate);
  // A scripted throw leaves the function before this line, so a throw and a nonzero status both
  // leave the flag as it was.
  if (result == 0) initiated.store(1);
  return result;
}

int CFakeAcquisitionServices::AbortTrigger(bool reset) {
  // An empty detail is listed without parentheses, so the record shows "AbortTrigger(reset)" or
  // plain "AbortTrigger".
  log.Enter("AbortTrigger", reset ? "reset" : "");
  const int result = Outcome(abort);
  if (result == 0) initiated.store(0);
  return result;
}

int CFakeAcquisitionServices::SendBusTrigger() {
  log.Enter("SendBusTrigger");
  return Outcome(busTrigger);
}

int CFakeAcquisitionServices::Clear() {
  log.Enter("Clear");
  return Outcome(clear);
}

void CFakeAcquisitionServices::SetDefaultModes() { log.Enter("SetDefaultModes"); }

int CFakeAcquisitionServices::ConfigureExtRef(const std::string& mode) {
  log.Enter("ConfigureExtRef", mode);
  // As the acquisition does: refused before anything when not running or
  // initiated; otherwise the mode node is written before the DSP exchange.
  const int result = extRef.result.load();
  // A scripted throw takes precedence over the two refusals: with throwError set, the mode is
  // still written and Outcome then throws, even if the result is kErrorNotRunning.
  if (extRef.throwError.load() == 0 &&
      (result == kErrorNotRunning || result == kErrorTriggerState)) {
    return result;
  }
  // The write comes before Outcome, so any other scripted failure leaves the new mode in the node.
  // The null check lets the fake run when the node is not bound.
  if (RefClockParmsModeNode != nullptr) RefClockParmsModeNode->SetAttribute(Value, mode);
  return Outcome(extRef);
}

int CFakeAcquisitionServices::TriggerOut(bool immediate) {
  log.Enter("TriggerOut", immediate ? "immediate" : "");
  return Outcome(triggerOut);
}

// With no results the call fails and count keeps the caller's value.
int CFakeAcquisitionServices::GetResultCount(uint32_t& count) {
  log.Enter("GetResultCount");
  if (results.empty()) return kErrorNoData;
  count = static_cast<uint32_t>(results.size());
  return 0;
}

// The member pointer picks the field, so one body serves every per-measurement getter. An index
// must pass both limits: with three results and readableResults at 1, index 0 is read while 1 and
// 2 give kErrorNoData, although GetResultCount still reports 3. On failure out is unchanged.
template <typename T, typename Field>
int CFakeAcquisitionServices::Entry(const char* name, uint32_t index, T& out, Field field) {
  log.Enter(name, std::to_string(index));
  if (index >= results.size() || index >= readableResults) return kErrorNoData;
  out = results[index].*field;
  return 0;
}

int CFakeAcquisitionServices::GetTimestamp(uint32_t index, uint64_t& value) {
  return Entry("GetTimestamp", index, value, &sFakeResult::timestamp);
}
int CFakeAcquisitionServices::GetFlux(uint32_t index, double& value) {
  return Entry("GetFlux", index, value, &sFakeResult::flux);
}
int CFakeAcquisitionServices::GetSigma(uint32_t index, float& value) {
  return Entry("GetSigma", index, value, &sFakeResult::sigma);
}
int CFakeAcquisitionServices::GetUniformity(uint32_t index, float& value) {
  return Entry("GetUniformity", index, value, &sFakeResult::uniformity);
}
int CFakeAcquisitionServices::GetValidMeasurements(uint32_t index, uint32_t& value) {
  return Entry("GetValidMeasurements", index, value, &sFakeResult::validMeasurements);
}
int CFakeAcquisitionServices::GetChannel(uint32_t index, CNV3318Channel& value) {
  return Entry("GetChannel", index, value, &sFakeResult::channel);
}
int CFakeAcquisitionServices::GetFluxUnit(uint32_t index, uint32_t& unit) {
  return Entry("GetFluxUnit", index, unit, &sFakeResult::fluxUnit);
}
int CFakeAcquisitionServices::GetStatus(uint32_t index, uint8_t& value) {
  return Entry("GetStatus", index, value, &sFakeResult::status);
}

// Only the call is recorded; the entries stay readable afterwards.
void CFakeAcquisitionServices::ReleaseResults() { log.Enter("ReleaseResults"); }

// The caller gets a pointer into the fake's own vector, not a copy, so the vector must not be
// resized or reassigned while the data is in use. On failure data is unchanged.
int CFakeAcquisitionServices::Array(const char* name, const std::vector<float>& array,
                                    const float*& data, uint16_t count) {
  log.Enter(name, std::to_string(count));
  const int result = intermediateResult.load();
  if (result != 0) return result;
  // Asking for fewer values than the array holds is fine, more is not: with four floats, a count
  // of 4 succeeds and 5 gives kErrorNoData.
  if (count > array.size()) return kErrorNoData;
  data = array.data();
  return 0;
}

int CFakeAcquisitionServices::GetNMRSignal(const float*& data, uint16_t count) {
  return Array("GetNMRSignal", nmrSignal, data, count);
}
int CFakeAcquisitionServices::GetFFTBuffer(const float*& data, uint16_t count) {
  return Array("GetFFTBuffer", fftBuffer, data, count);
}
int CFakeAcquisitionServices::GetSpectrum(const float*& data, uint16_t count) {
  return Array("GetSpectrum", spectrum, data, count);
}
int CFakeAcquisitionServices::GetFit(const float*& data, uint16_t count) {
  return Array("GetFit", fit, data, count);
}

namespace {
// The status and value arrive as arguments, so they are read before the log is entered. A script
// change made while the call is held therefore does not affect that call, unlike in Array, which
// reads the status after the gate.
template <typename T>
int Scalar(CFakeCallLog& log, const char* name, int result, T value, T& out) {
  log.Enter(name);
  if (result == 0) out = value;
  return result;
}
}  // namespace

int CFakeAcquisitionServices::GetNMRSignalScalar(float& samplePeriod) {
  return Scalar(log, "GetNMRSignalScalar", intermediateResult.load(), nmrSignalScalar,
                samplePeriod);
}
int CFakeAcquisitionServices::GetFFTBufferScalar(float& resolution) {
  return Scalar(log, "GetFFTBufferScalar", intermediateResult.load(), fftBufferScalar, resolution);
}
int CFakeAcquisitionServices::GetSpectrumScalar1(float& centreFrequency) {
  return Scalar(log, "GetSpectrumScalar1", intermediateResult.load(), spectrumScalar1,
                centreFrequency);
}
int CFakeAcquisitionServices::GetSpectrumScalar2(float& resolution) {
  return Scalar(log, "GetSpectrumScalar2", intermediateResult.load(), spectrumScalar2, resolution);
}
int CFakeAcquisitionServices::GetFitScalar(float& residue) {
  return Scalar(log, "GetFitScalar", intermediateResult.load(), fitScalar, residue);
}
int CFakeAcquisitionServices::GetIFFrequency(double& frequency) {
  return Scalar(log, "GetIFFrequency", intermediateResult.load(), ifFrequency, frequency);
}
int CFakeAcquisitionServices::GetRelaxation(float& seconds) {
  return Scalar(log, "GetRelaxation", intermediateResult.load(), relaxation, seconds);
}
int CFakeAcquisitionServices::GetRFFrequency(double& frequency) {
  return Scalar(log, "GetRFFrequency", intermediateResult.load(), rfFrequency, frequency);
}

// There is no status to script here; both outputs are set on each call.
void CFakeAcquisitionServices::GetSearchProgress(uint8_t& percent, float& frequency) {
  log.Enter("GetSearchProgress");
  percent = progressPercent;
  frequency = progressFrequency;
}

void CFakeAcquisitionServices::ClearResultStore() {
  log.Enter("ClearResultStore");
  // Release removes the hold itself, so later GetResultCount calls also pass until the test calls
  // Hold again.
  if (clearWakesReader.load()) log.Release("GetResultCount");
}
void CFakeAcquisitionServices::InvalidateIntermediateResults() {
  log.Enter("InvalidateIntermediateResults");
}
void CFakeAcquisitionServices::UnlockIntermediateResults() {
  log.Enter("UnlockIntermediateResults");
}

}  // namespace NV3318::test
