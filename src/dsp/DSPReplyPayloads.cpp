// DSPReplyPayloads.cpp - decoders of the DSP's replies (see
// DSPReplyPayloads.h).
//
// Context: any thread. Depends on DSPMessage.h.
#include "dsp/DSPReplyPayloads.h"

#include <algorithm>

#include "dsp/DSPMessage.h"

namespace NV3318 {

// Values are lifted out of reply words at fixed indices, starting at word 6 (byte 24), and handed
// to the caller. Most decoders are plain reads. The measurement decoder also walks a record list
// whose count and place the reply itself states, so it checks each record against the stated
// length. The signal reader follows DSP addresses found in the reply and fetches the arrays
// through the memory port. Nothing is kept between calls.
sDSPVersions DSPDecodeVersions(const uint32_t* reply) {
  sDSPVersions v;
  v.dspMajor = static_cast<uint16_t>(reply[6]);
  v.dspMinor = static_cast<uint16_t>(reply[7]);
  v.cpldMajor = static_cast<uint16_t>(reply[8]);
  v.cpldMinor = static_cast<uint16_t>(reply[9]);
  return v;
}

double DSPDecodeSearchResult(const uint32_t* reply) { return DSPGetDouble(reply + 6); }

bool DSPDecodeTriggerOutResult(const uint32_t* reply) { return reply[6] != 0; }

uint32_t DSPDecodeMeasurementResults(const uint32_t* reply, uint32_t statedWords,
                                     std::vector<sDspResultRecord>& records,
                                     sDSPMeasurementFields& fields) {
  records.clear();
  fields.resultKind = reply[6];
  fields.value32 = reply[8];
  fields.value36 = reply[9];
  fields.matching = DSPWordFloat(reply[10]);
  fields.tuning = DSPWordFloat(reply[11]);
  const uint32_t count = reply[12];
  const uint32_t offset = reply[13];
  // A misaligned offset could not be turned into a word index below. With a count of 0 the offset
  // is never used, so the reply still passes; the fields are filled either way.
  if (offset % 4 != 0) return count == 0 ? kDSPOk : kDSPBadReply;

  // Records in order; the first that does not end within the stated length
  // and every later one are left out (formed in 64 bits: nothing wraps).
  const uint64_t stated = 4 * static_cast<uint64_t>(statedWords);
  // With 40 stated words (160 bytes) and offset 0, records end at bytes 104 and 152. A third would
  // end at 200, so a count of 3 yields two records and kDSPBadReply.
  uint64_t start = kDSPMeasurementAreaByte + static_cast<uint64_t>(offset);
  uint32_t i = 0;
  for (; i < count && start + kDSPResultRecordBytes <= stated;
       ++i, start += kDSPResultRecordBytes) {
    const uint32_t* w = reply + start / 4;
    sDspResultRecord r;
    r.timeStamp = DSPGetUint64(w);
    r.flux = DSPGetDouble(w + 2);
    r.frequency = DSPGetDouble(w + 4);
    r.sigma = DSPWordFloat(w[6]);
    r.validCount = w[7];
    r.extra = w[8];
    r.uniformity = DSPWordFloat(w[9]);
    r.channel = static_cast<uint8_t>(w[10]);
    records.push_back(r);
  }
  return i == count ? kDSPOk : kDSPBadReply;
}

void DSPReadSignalData(CDSPMemoryPort& memory, const uint32_t* reply,
                       const sDspSignalBuffer (&buffers)[kDspSignalArrayCount],
                       sDspSignalScalars& scalars) {
  // Word of each array's DSP address (its count follows).
  static constexpr uint32_t kAddressWord[kDspSignalArrayCount] = {12, 16, 20, 24};
  for (uint32_t a = 0; a < kDspSignalArrayCount; ++a) {
    const sDspSignalBuffer& buffer = buffers[a];
    const uint32_t address = reply[kAddressWord[a]];
    // A buffer without data takes nothing; its length, if asked for, is still set to 0.
    const uint32_t n =
        buffer.data != nullptr ? std::min(buffer.capacity, reply[kAddressWord[a] + 1]) : 0;
    if (buffer.length != nullptr) *buffer.length = n;
    if (n != 0) memory.ReadFloatBlock(address, buffer.data, n);
  }
  scalars.ifFrequency = DSPGetDouble(reply + 6);
  scalars.rfFrequency = DSPGetDouble(reply + 8);
  scalars.relaxationTime = DSPWordFloat(reply[10]);
  scalars.samplePeriod = 1.0f / DSPWordFloat(reply[14]);
  scalars.fftResolution = DSPWordFloat(reply[18]);
  scalars.fftNoiseFloor = DSPWordFloat(reply[19]);
  scalars.peakResolution = DSPWordFloat(reply[22]);
  scalars.peakCenterFrequency = DSPWordFloat(reply[23]);
  scalars.fitResidue = DSPWordFloat(reply[26]);
}

}  // namespace NV3318
