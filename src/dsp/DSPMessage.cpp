// DSPMessage.cpp - the DSP message protocol's table, framing and reply
// checks (see DSPMessage.h).
//
// Context: any thread. Depends on parameters/CLogger.h.
#include "dsp/DSPMessage.h"

#include "parameters/CLogger.h"

namespace NV3318 {

// Every identifier with its fixed length in bytes and its name.
const sDSPMessageInfo DSPMessageTable[kDSPMessageCount] = {
    {PW_DEFAULT_CONFIGURATION, 48, false, "PW_DEFAULT_CONFIGURATION"},
    {PW_PROBE_CONNECT, 60, false, "PW_PROBE_CONNECT"},
    {PW_MEASURE_PARMS, 124, false, "PW_MEASURE_PARMS"},
    {INITIATE_SEARCH, 48, false, "INITIATE_SEARCH"},
    {GET_SEARCH_RESULT, 16, false, "GET_SEARCH_RESULT"},
    {INITIATE_MEASUREMENT, 24, false, "INITIATE_MEASUREMENT"},
    {INITIATE_FIXED_MEASUREMENT, 48, false, "INITIATE_FIXED_MEASUREMENT"},
    {TRIGGER, 16, false, "TRIGGER"},
    {GET_PW_MEASUREMENT, 32, false, "GET_PW_MEASUREMENT"},
    {ABORT, 16, false, "ABORT"},
    {REQUEST_SIGNAL, 16, false, "REQUEST_SIGNAL"},
    {RELEASE_SIGNAL, 16, false, "RELEASE_SIGNAL"},
    {EXTERNAL_REFERENCE, 20, false, "EXTERNAL_REFERENCE"},
    {TRIGGER_OUT, 56, false, "TRIGGER_OUT"},
    {QUIT, 16, false, "QUIT"},
    {LL_SET_FREQUENCY, 24, false, "LL_SET_FREQUENCY"},
    {LL_SET_VOLTAGES, 24, false, "LL_SET_VOLTAGES"},
    {LL_ARBITRARY_PLS_SEQUENCE, 28, false, "LL_ARBITRARY_PLS_SEQUENCE"},

    {SYSTEM_READY, 40, true, "SYSTEM_READY"},
    {PW_DEFAULT_CONFIGURATION_ACK, 24, true, "PW_DEFAULT_CONFIGURATION_ACK"},
    {PW_PROBE_CONNECT_ACK, 24, true, "PW_PROBE_CONNECT_ACK"},
    {PW_MEASURE_PARMS_ACK, 24, true, "PW_MEASURE_PARMS_ACK"},
    {INITIATE_SEARCH_ACK, 24, true, "INITIATE_SEARCH_ACK"},
    {RETURN_SEARCH_RESULT, 32, true, "RETURN_SEARCH_RESULT"},
    {INITIATE_MEASUREMENT_ACK, 24, true, "INITIATE_MEASUREMENT_ACK"},
    {INITIATE_FIXED_MEASUREMENT_ACK, 24, true, "INITIATE_FIXED_MEASUREMENT_ACK"},
    {TRIGGER_ACK, 24, true, "TRIGGER_ACK"},
    {RETURN_PW_MEASUREMENT, 60, true, "RETURN_PW_MEASUREMENT"},
    {ABORT_ACK, 24, true, "ABORT_ACK"},
    {RETURN_SIGNAL, 112, true, "RETURN_SIGNAL"},
    {RELEASE_SIGNAL_ACK, 24, true, "RELEASE_SIGNAL_ACK"},
    {EXTERNAL_REFERENCE_ACK, 24, true, "EXTERNAL_REFERENCE_ACK"},
    {RETURN_TRIGGER_OUT, 28, true, "RETURN_TRIGGER_OUT"},
    {QUIT_ACK, 24, true, "QUIT_ACK"},
    {LL_SET_FREQUENCY_ACK, 24, true, "LL_SET_FREQUENCY_ACK"},
    {LL_SET_VOLTAGES_ACK, 24, true, "LL_SET_VOLTAGES_ACK"},
    {LL_ARBITRARY_PLS_SEQUENCE_ACK, 24, true, "LL_ARBITRARY_PLS_SEQUENCE_ACK"},
};

// Scans the table from the top and returns the first row whose ID matches, as a pointer into the
// constant table that callers need not free. The three lookups below all go through it, so a new
// message needs its row and a matching kDSPMessageCount: a count larger than the rows given would
// leave zero-filled rows that match ID 0 with a null name.
const sDSPMessageInfo* DSPFindMessage(uint32_t id) {
  for (const sDSPMessageInfo& row : DSPMessageTable) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

uint32_t DSPRequestLength(uint32_t id) {
  const sDSPMessageInfo* row = DSPFindMessage(id);
  // The direction flag keeps a reply ID from being framed as a request: TRIGGER (0x0080) gives 16,
  // TRIGGER_ACK (0x10080) gives 0.
  return row != nullptr && !row->isReply ? row->length : 0;
}

uint32_t DSPReplyLength(uint32_t id) {
  const sDSPMessageInfo* row = DSPFindMessage(id);
  return row != nullptr && row->isReply ? row->length : 0;
}

const char* DSPMessageName(uint32_t id) {
  const sDSPMessageInfo* row = DSPFindMessage(id);
  return row != nullptr ? row->name : nullptr;
}

// A count of 0 gives 0, which DSPMessageChecksumOk would accept; DSPReadReply rules that out by
// its minimum length.
uint32_t DSPMessageChecksum(const uint32_t* words, uint32_t count) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < count; ++i) sum ^= words[i];
  return sum;
}

bool DSPMessageChecksumOk(const uint32_t* words, uint32_t count) {
  return DSPMessageChecksum(words, count) == 0;
}

// Length, sequence number and checksum of a request, or 47 when it cannot
// be sent. The sum is formed in 64 bits so that no variable length wraps.
uint32_t DSPFinishRequest(uint32_t* message, uint32_t variableBytes, uint32_t sequence,
                          uint32_t* lengthBytes) {
  // Word 0 must already hold the ID. Both refusals below return before the message is written to.
  const uint32_t fixed = DSPRequestLength(message[kDSPWordId]);
  if (fixed == 0) return kDSPNotAllowed;
  const uint64_t total = static_cast<uint64_t>(fixed) + variableBytes;
  // The limit applies to the rounded length and is itself allowed: 28 fixed bytes plus 65508 make
  // exactly 65536 and pass, while one byte more rounds up to 65540 and is refused.
  if (((total + 3) & ~uint64_t{3}) > kDSPMaxRequestBytes) return kDSPNotAllowed;
  const uint32_t length = DSPRoundUp4(static_cast<uint32_t>(total));

  message[kDSPWordLength] = length;
  message[kDSPWordSequence] = sequence;
  // An old value in word 3 would enter the XOR, so it is cleared first, and the other header words
  // must already be final. For TRIGGER with sequence 1 and length 16, 0x80 ^ 0x01 ^ 0x10 gives
  // 0x91; with that in word 3 the whole message XORs to 0.
  message[kDSPWordChecksum] = 0;
  message[kDSPWordChecksum] = DSPMessageChecksum(message, length / 4);
  *lengthBytes = length;
  return kDSPOk;
}

// The reply reader: fixed part first, the whole reply again when it states
// more, then the checks in the protocol's order.
uint32_t DSPReadReply(CDSPMemoryPort& memory, uint32_t expectedId, uint32_t* buffer,
                      uint32_t* statedWords) {
  // The ID word lies outside the reply area, so a mismatch returns with the buffer untouched.
  const uint32_t placed = memory.ReadWord(kDSPReplyIdAddress);
  if (placed != expectedId) {
    Logger.Printf("CNV3318DSP::DSPRead:Invalid Message ID, Expected 0x%05X Read 0x%05X\n",
                  expectedId, placed);
    return kDSPWrongReply;
  }
  const uint32_t fixedWords = DSPReplyLength(expectedId) / 4;
  // Reached when the placed ID matches but is not a reply in the table; this refusal logs nothing.
  if (fixedWords == 0) return kDSPWrongReply;

  // The shortest reply in the table is 24 bytes, or 6 words, so this first read always brings in
  // the status and length words tested next.
  memory.ReadBlock(kDSPReplyArea, buffer, fixedWords);
  if ((buffer[kDSPWordChecksum] & kDSPStatusErrorFlag) != 0) {
    Logger.Printf("CNV3318DSP::DSPRead:Message error flag set\n");
    return kDSPErrorFlagSet;
  }

  // The stated length decides how much is read and checked; it must cover
  // at least the header and fit the buffer.
  const uint32_t words = buffer[kDSPWordLength] / 4;
  // A stated 15 bytes gives 3 words and is refused; 262144 bytes gives 65536 words and just fits.
  if (words < kDSPHeaderWords || words > kDSPBufferWords) {
    Logger.Printf("CNV3318DSP::DSPRead:Invalid message length %u\n", buffer[kDSPWordLength]);
    return kDSPBadReply;
  }
  // The second read starts again at the header and overwrites the first, but the word count stays
  // the one taken from the first read. A reply stating less than its fixed length is not read
  // again, and only its stated words enter the checksum.
  if (words > fixedWords) memory.ReadBlock(kDSPReplyArea, buffer, words);
  if (!DSPMessageChecksumOk(buffer, words)) {
    Logger.Printf("CNV3318DSP::DSPRead:Invalid CRC\n");
    return kDSPBadReply;
  }
  *statedWords = words;
  // The word count is stored only on this path; after a failure the caller's variable keeps its
  // old value.
  return kDSPOk;
}

}  // namespace NV3318
