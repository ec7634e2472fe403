// sIntermediateResults.h - the intermediate results of the last measurement
// (NMR signal, FFT buffer, peak spectrum, fit coefficients and their
// scalars), fetched from the DSP by the first reader after they were
// invalidated.
//
// Two locks:
//   * the data mutex guards only the valid flag;
//   * the owner lock is held by one thread from Acquire to the end of its
//     program message: a thread that owns it may Lock again without effect,
//     and one Unlock releases it; an Unlock from another thread does
//     nothing. The owner test and update run under the scheduler lock.
// The arrays and scalars are read and filled by the owning thread only (the
// parser thread).
//
// The DSP keeps the intermediate results of the last measurement that
// ended, also while the next acquisition is being set up: from an INITiate
// until that acquisition's first measurement has ended, what the DSP holds
// is an earlier acquisition's. Supersede marks that time (the results are
// invalid and are not fetched; Acquire reports no data), MeasurementEnded
// ends it.
//
// Context: the parser thread (Acquire, the getters, Invalidate, Supersede,
// Unlock), the acquisition thread (Invalidate, MeasurementEnded,
// ResizeIntermediateResults at its start).
// Depends on: platform/kernel.h.
// Limits: the arrays are sized once and keep their capacity.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/kernel.h"

namespace NV3318 {

// What fetches the intermediate results from the DSP (the acquisition).
class CIntermediateResultsSource {
 public:
  virtual ~CIntermediateResultsSource() = default;
  // Fetch, publish and validate the intermediate results: 0, or the error
  // number of the failure (the results then stay invalid).
  virtual uint32_t RetrieveIntermediateResults() = 0;
};

// One array of 32-bit values: `capacity` allocated, `length` valid.
struct sIntermediateArray {
  std::unique_ptr<float[]> data;
  uint32_t capacity = 0;
  uint32_t length = 0;
};

struct sIntermediateResults {
  sIntermediateResults() = default;
  sIntermediateResults(const sIntermediateResults&) = delete;
  sIntermediateResults& operator=(const sIntermediateResults&) = delete;

  // The valid flag, under the data mutex.
  void Invalidate();
  void Validate();
  bool IsValid();

  // A new acquisition was initiated: the results are invalid, and the DSP's
  // are not fetched until one of its measurements has ended.
  void Supersede();
  // A measurement ended: the DSP holds its intermediate results.
  void MeasurementEnded();

  // Take the owner lock for the calling thread (nothing when it owns it).
  void Lock();
  // Release the owner lock when the calling thread owns it.
  void Unlock();
  // The owning thread (0 when unowned).
  plat::thread_handle GetOwner();

  // Fetch the results through `source` when they are not valid (returning
  // its error at once, without the owner lock), then Lock: 0 or the error.
  // While superseded, nothing is fetched: 48 (no data), without the owner
  // lock.
  uint32_t Acquire(CIntermediateResultsSource& source);

  plat::Mutex ownerMutex;
  plat::thread_handle owner = 0;  // under the scheduler lock
  plat::Mutex dataMutex;
  uint8_t valid = 0;     // under dataMutex
  uint8_t measured = 1;  // under dataMutex: clear from Supersede to MeasurementEnded

  float samplePeriod = 0.0f;
  sIntermediateArray nmrSignal;
  float fftResolution = 0.0f;
  float fftNoiseFloor = 0.0f;
  sIntermediateArray fftBuffer;
  double ifFrequency = 0.0;
  double rfFrequency = 0.0;
  float relaxationTime = 0.0f;
  float peakResolution = 0.0f;
  float peakCenterFrequency = 0.0f;
  sIntermediateArray peakSpectrum;
  sIntermediateArray fitCoefficients;
  float fitResidue = 0.0f;
};

}  // namespace NV3318
