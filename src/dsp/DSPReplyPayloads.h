// DSPReplyPayloads.h - the payloads of the DSP's replies: pure decoders
// over a reply as it lies in the host's reply buffer.
//
// Each decoder reads fixed words of the reply buffer (which always holds at
// least the reply's fixed length), so it never reads outside the buffer;
// the measurement records, whose count and place the reply states, are
// taken only where they lie within the reply's stated length. The signal
// arrays stay in the DSP's memory and are read through a memory port, never
// more of them than the caller can hold.
//
// Context: any thread (pure, but for the memory port's reads).
// Depends on: DSPMessage.h.
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/DSPMessage.h"

namespace NV3318 {

// SYSTEM_READY: the DSP program's and the CPLD's versions (low halves of the
// words at bytes 24, 28, 32 and 36).
struct sDSPVersions {
  uint16_t dspMajor = 0;
  uint16_t dspMinor = 0;
  uint16_t cpldMajor = 0;
  uint16_t cpldMinor = 0;
};
sDSPVersions DSPDecodeVersions(const uint32_t* reply);

// RETURN_SEARCH_RESULT: the double at bytes 24-31.
double DSPDecodeSearchResult(const uint32_t* reply);

// RETURN_TRIGGER_OUT: the word at bytes 24-27 is not 0.
bool DSPDecodeTriggerOutResult(const uint32_t* reply);

// One measurement record of RETURN_PW_MEASUREMENT (48 bytes on the wire).
struct sDspResultRecord {
  uint64_t timeStamp = 0;   // bytes 0-7, low word first
  double flux = 0.0;        // bytes 8-15, in the measurement unit
  double frequency = 0.0;   // bytes 16-23
  float sigma = 0.0f;       // bytes 24-27
  uint32_t validCount = 0;  // bytes 28-31: valid measurements
  uint32_t extra = 0;       // bytes 32-35: copied, not used by the host
  float uniformity = 0.0f;  // bytes 36-39
  uint8_t channel = 0;      // byte 40: appended to the probe's channel path
};
constexpr uint32_t kDSPResultRecordBytes = 48;
constexpr uint32_t kDSPMeasurementAreaByte = 56;  // record i at 56 + offset + 48 i

// The words of RETURN_PW_MEASUREMENT handed over with its records.
struct sDSPMeasurementFields {
  uint32_t resultKind = 0;  // bytes 24-27: 0 one result per trigger, 1 every record
  float matching = 0.0f;    // bytes 40-43: the matching value the DSP used
  float tuning = 0.0f;      // bytes 44-47: the tuning value the DSP used
  uint32_t value32 = 0;     // bytes 32-35
  uint32_t value36 = 0;     // bytes 36-39
};

// RETURN_PW_MEASUREMENT of `statedWords` words: the fields, and the records
// (the vector is emptied first) that lie wholly within the stated length.
// Returns 0 when all k stated records were copied, 40 when some lie beyond
// the reply (or the record offset is not a whole word): those are left out.
uint32_t DSPDecodeMeasurementResults(const uint32_t* reply, uint32_t statedWords,
                                     std::vector<sDspResultRecord>& records,
                                     sDSPMeasurementFields& fields);

// Where one intermediate-result array goes: `capacity` 32-bit values at
// `data`; *length receives the number copied.
struct sDspSignalBuffer {
  float* data = nullptr;
  uint32_t capacity = 0;
  uint32_t* length = nullptr;
};

// The scalars of RETURN_SIGNAL.
struct sDspSignalScalars {
  double ifFrequency = 0.0;          // bytes 24-31
  double rfFrequency = 0.0;          // bytes 32-39
  float relaxationTime = 0.0f;       // bytes 40-43
  float samplePeriod = 0.0f;         // 1 / the rate at bytes 56-59, in single precision
  float fftResolution = 0.0f;        // bytes 72-75
  float fftNoiseFloor = 0.0f;        // bytes 76-79
  float peakResolution = 0.0f;       // bytes 88-91
  float peakCenterFrequency = 0.0f;  // bytes 92-95
  float fitResidue = 0.0f;           // bytes 104-107
};

// The order of the four arrays.
enum eDspSignalArray : uint32_t {
  kDspNmrSignal = 0,
  kDspFftBuffer = 1,
  kDspPeakSpectrum = 2,
  kDspFitCoefficients = 3,
  kDspSignalArrayCount = 4,
};

// RETURN_SIGNAL: copy each array (NMR signal, FFT buffer, peak spectrum, fit
// coefficients) from the DSP address the reply gives, the smaller of its
// count and the buffer's capacity, with one block read (none for 0); then
// the scalars.
void DSPReadSignalData(CDSPMemoryPort& memory, const uint32_t* reply,
                       const sDspSignalBuffer (&buffers)[kDspSignalArrayCount],
                       sDspSignalScalars& scalars);

}  // namespace NV3318
