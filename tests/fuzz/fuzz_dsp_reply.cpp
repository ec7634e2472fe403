// fuzz_dsp_reply.cpp - libFuzzer target for the DSP reply reader and the
// reply decoders.
//
// Input layout: byte 0 selects the expected reply (an index into the
// message table), bytes 1-4 are the reply ID word the DSP placed, the rest
// is the DSP's reply area (little-endian words; beyond the input the memory
// reads as the floating bus). An accepted reply is then decoded as every
// kind of reply: the measurement records must all lie within the stated
// length, the signal arrays must never exceed their buffers (ASan checks
// the buffers and the reply buffer alike).
#include <stdlib.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/DSPMessage.h"
#include "dsp/DSPReplyPayloads.h"

namespace {

using namespace NV3318;

// The DSP's memory as the input gives it.
class InputMemory : public CDSPMemoryPort {
 public:
  InputMemory(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

  uint32_t ReadWord(uint32_t address) override {
    if (address == kDSPReplyIdAddress) return Word(1);
    if (address >= kDSPReplyArea) return Word(5 + static_cast<uint64_t>(address - kDSPReplyArea));
    return 0xFFFFFFFFu;
  }
  void ReadBlock(uint32_t address, uint32_t* words, uint32_t count) override {
    ++blockReads;
    for (uint32_t i = 0; i < count; ++i) words[i] = ReadWord(address + 4 * i);
  }
  void ReadFloatBlock(uint32_t address, float* values, uint32_t count) override {
    ++blockReads;
    for (uint32_t i = 0; i < count; ++i)
      values[i] = std::bit_cast<float>(ReadWord(address + 4 * i));
  }

  uint32_t blockReads = 0;

 private:
  uint32_t Word(uint64_t at) const {
    uint32_t w = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < 4; ++i) {
      const uint64_t byte = at + i;
      const uint32_t b = byte < m_size ? m_data[byte] : 0xFFu;
      w = (w & ~(0xFFu << (8 * i))) | (b << (8 * i));
    }
    return w;
  }

  const uint8_t* m_data;
  size_t m_size;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<uint32_t> buffer(kDSPBufferWords);
  if (size < 1) return 0;
  const uint32_t expected = DSPMessageTable[data[0] % kDSPMessageCount].id;
  InputMemory memory(data, size);
  uint32_t stated = 0;
  const uint32_t result = DSPReadReply(memory, expected, buffer.data(), &stated);
  if (result != kDSPOk) {
    if (result != kDSPWrongReply && result != kDSPBadReply && result != kDSPErrorFlagSet) abort();
    return 0;
  }
  if (stated < kDSPHeaderWords || stated > kDSPBufferWords) abort();
  if (!DSPMessageChecksumOk(buffer.data(), stated)) abort();
  if ((buffer[kDSPWordChecksum] & kDSPStatusErrorFlag) != 0) abort();
  if (memory.blockReads > 2) abort();

  (void)DSPDecodeVersions(buffer.data());
  (void)DSPDecodeSearchResult(buffer.data());
  (void)DSPDecodeTriggerOutResult(buffer.data());

  std::vector<sDspResultRecord> records;
  sDSPMeasurementFields fields;
  const uint32_t decoded = DSPDecodeMeasurementResults(buffer.data(), stated, records, fields);
  if (decoded != kDSPOk && decoded != kDSPBadReply) abort();
  if (decoded == kDSPOk && records.size() != buffer[12]) abort();
  if (!records.empty() && kDSPMeasurementAreaByte + static_cast<uint64_t>(buffer[13]) +
                                  kDSPResultRecordBytes * records.size() >
                              4ull * stated) {
    abort();
  }

  float arrays[kDspSignalArrayCount][16];
  uint32_t lengths[kDspSignalArrayCount] = {};
  const sDspSignalBuffer buffers[kDspSignalArrayCount] = {{arrays[0], 16, &lengths[0]},
                                                          {arrays[1], 3, &lengths[1]},
                                                          {arrays[2], 1, &lengths[2]},
                                                          {arrays[3], 0, &lengths[3]}};
  sDspSignalScalars scalars;
  DSPReadSignalData(memory, buffer.data(), buffers, scalars);
  for (uint32_t a = 0; a < kDspSignalArrayCount; ++a) {
    if (lengths[a] > buffers[a].capacity) abort();
  }
  return 0;
}
