// DSPMessage.h - the DSP message protocol: the wire format of the requests
// that the host writes into the DSP's memory and of the replies that the DSP
// places there, and the pure functions that frame a request and check a
// reply.
//
// Every message is a sequence of 32-bit words, little-endian in the DSP's
// memory, moved whole through the host port (never byte-swapped):
//
//   word 0  message ID (request ID; reply ID = request ID + 0x10000, or
//           0x10001 for the unsolicited SYSTEM_READY)
//   word 1  sequence number (the host's message counter; not checked)
//   word 2  length in bytes, header included, a multiple of 4
//   word 3  request: checksum word; reply: DSP status word (bit 31 error)
//
// Checksum: the XOR of all words of a message is 0. A request is balanced
// in word 3; a reply is accepted when the XOR of the words its own length
// covers is 0 (which word balances it is the DSP's choice).
//
// 64-bit values: a double takes two words with the high word (sign,
// exponent, high mantissa) first; a 64-bit unsigned integer takes two words
// with the low word first. A Boolean or a byte is widened to a word; an IEEE
// single is stored as its bit pattern. One helper pair per rule below.
//
// Context: pure functions, any thread; DSPReadReply logs through the
// in-memory log.
// Depends on: parameters/CLogger.h (DSPReadReply's log lines).
// Limits: requests longer than kDSPMaxRequestBytes are refused; replies are
// read into a buffer of kDSPBufferWords words and refused when they state a
// length beyond it or shorter than a header.
#pragma once

#include <bit>
#include <cstdint>

namespace NV3318 {

// ------------------------------------------------------------ identifiers --

enum eDSPMessageID : uint32_t {
  PW_DEFAULT_CONFIGURATION = 0x0010,
  PW_PROBE_CONNECT = 0x0020,
  PW_MEASURE_PARMS = 0x0030,
  INITIATE_SEARCH = 0x0040,
  GET_SEARCH_RESULT = 0x0050,
  INITIATE_MEASUREMENT = 0x0060,
  INITIATE_FIXED_MEASUREMENT = 0x0070,
  TRIGGER = 0x0080,
  GET_PW_MEASUREMENT = 0x0090,
  ABORT = 0x00A0,
  REQUEST_SIGNAL = 0x00B0,
  RELEASE_SIGNAL = 0x00C0,
  EXTERNAL_REFERENCE = 0x00D0,
  TRIGGER_OUT = 0x00E0,
  QUIT = 0x00F0,
  LL_SET_FREQUENCY = 0x8010,
  LL_SET_VOLTAGES = 0x8020,
  LL_ARBITRARY_PLS_SEQUENCE = 0x8030,

  SYSTEM_READY = 0x10001,
  PW_DEFAULT_CONFIGURATION_ACK = 0x10010,
  PW_PROBE_CONNECT_ACK = 0x10020,
  PW_MEASURE_PARMS_ACK = 0x10030,
  INITIATE_SEARCH_ACK = 0x10040,
  RETURN_SEARCH_RESULT = 0x10050,
  INITIATE_MEASUREMENT_ACK = 0x10060,
  INITIATE_FIXED_MEASUREMENT_ACK = 0x10070,
  TRIGGER_ACK = 0x10080,
  RETURN_PW_MEASUREMENT = 0x10090,
  ABORT_ACK = 0x100A0,
  RETURN_SIGNAL = 0x100B0,
  RELEASE_SIGNAL_ACK = 0x100C0,
  EXTERNAL_REFERENCE_ACK = 0x100D0,
  RETURN_TRIGGER_OUT = 0x100E0,
  QUIT_ACK = 0x100F0,
  LL_SET_FREQUENCY_ACK = 0x18010,
  LL_SET_VOLTAGES_ACK = 0x18020,
  LL_ARBITRARY_PLS_SEQUENCE_ACK = 0x18030,
};

constexpr uint32_t kDSPReplyIdOffset = 0x10000;  // reply ID = request ID + this

// One row of the message table: an identifier, its fixed length in bytes
// (header included; the two requests with a variable part count its first
// word) and its name as the log lines print it.
struct sDSPMessageInfo {
  uint32_t id;
  uint32_t length;
  bool isReply;
  const char* name;
};

constexpr uint32_t kDSPMessageCount = 37;  // 18 requests, 19 replies
extern const sDSPMessageInfo DSPMessageTable[kDSPMessageCount];

// The row of an identifier, or nullptr.
const sDSPMessageInfo* DSPFindMessage(uint32_t id);
// Fixed length of a request identifier in bytes; 0 for anything else.
uint32_t DSPRequestLength(uint32_t id);
// Fixed length of a reply identifier in bytes; 0 for anything else.
uint32_t DSPReplyLength(uint32_t id);
// Name of an identifier, or nullptr.
const char* DSPMessageName(uint32_t id);

// ------------------------------------------------------------ the header --

constexpr uint32_t kDSPHeaderWords = 4;
constexpr uint32_t kDSPWordId = 0;
constexpr uint32_t kDSPWordSequence = 1;
constexpr uint32_t kDSPWordLength = 2;
constexpr uint32_t kDSPWordChecksum = 3;  // the status word in a reply

struct sDSPMessageHeader {
  uint32_t id;
  uint32_t sequence;
  uint32_t length;
  uint32_t checksumOrStatus;
};

inline sDSPMessageHeader DSPGetHeader(const uint32_t* words) {
  return {words[kDSPWordId], words[kDSPWordSequence], words[kDSPWordLength],
          words[kDSPWordChecksum]};
}

// Reply status word (and the status block's status word).
constexpr uint32_t kDSPStatusErrorFlag = 0x80000000u;
constexpr uint32_t kDSPStatusSearchRunning = 1u << 4;
constexpr uint32_t kDSPStatusMeasurementRunning = 1u << 5;

// ----------------------------------------------------- DSP memory layout --

constexpr uint32_t kDSPRequestIdAddress = 0x0000FFE0u;  // the request's ID, before each request
constexpr uint32_t kDSPReplyIdAddress = 0x0000FFE4u;    // the ID of the reply the DSP placed
constexpr uint32_t kDSPStatusBlockAddress = 0x0000FFE8u;
constexpr uint32_t kDSPRequestArea = 0x90FF0000u;  // the whole request
constexpr uint32_t kDSPReplyArea = 0x90FF8000u;    // the whole reply

constexpr uint32_t kDSPMaxRequestBytes = 0x10000u;  // longer requests are refused
constexpr uint32_t kDSPBufferWords = 65536u;        // host request and reply buffers

// The status block: five words the DSP keeps up to date.
struct sDSPStatusBlock {
  uint32_t heartbeat = 0;  // advances while the DSP program runs
  uint32_t progress = 0;   // low byte: search progress in percent
  uint32_t status = 0;     // status word (bits of the reply status word)
  uint32_t reserved3 = 0;
  uint32_t reserved4 = 0;

  uint8_t SearchProgress() const { return static_cast<uint8_t>(progress & 0xFFu); }
};
constexpr uint32_t kDSPStatusBlockWords = 5;

// Time the acquisition allows the DSP for each reply (milliseconds).
constexpr uint32_t kDSPReplyTimeoutMs = 500;

// ---------------------------------------------------------- result codes --

constexpr uint32_t kDSPOk = 0;
constexpr uint32_t kDSPListTooLong = 3;    // a list in a payload has more than 128 entries
constexpr uint32_t kDSPWrongReply = 39;    // reply ID differs, or the ID has no reply length
constexpr uint32_t kDSPBadReply = 40;      // checksum not 0, or an impossible stated length
constexpr uint32_t kDSPErrorFlagSet = 41;  // the reply's error flag
constexpr uint32_t kDSPNotBooted = 43;     // not booted
constexpr uint32_t kDSPNotAllowed = 47;    // refused event, request or length; unforeseen

// ------------------------------------------------------------ word codecs --

// A double, high word first.
inline void DSPPutDouble(uint32_t* words, double value) {
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  words[0] = static_cast<uint32_t>(bits >> 32);
  words[1] = static_cast<uint32_t>(bits);
}
inline double DSPGetDouble(const uint32_t* words) {
  return std::bit_cast<double>((static_cast<uint64_t>(words[0]) << 32) | words[1]);
}

// A 64-bit unsigned integer, low word first.
inline void DSPPutUint64(uint32_t* words, uint64_t value) {
  words[0] = static_cast<uint32_t>(value);
  words[1] = static_cast<uint32_t>(value >> 32);
}
inline uint64_t DSPGetUint64(const uint32_t* words) {
  return (static_cast<uint64_t>(words[1]) << 32) | words[0];
}

// An IEEE single as its bit pattern.
inline uint32_t DSPFloatWord(float value) { return std::bit_cast<uint32_t>(value); }
inline float DSPWordFloat(uint32_t word) { return std::bit_cast<float>(word); }

// ------------------------------------------------------- framing rules --

// Round a length up to a multiple of 4 (a length already one stays).
constexpr uint32_t DSPRoundUp4(uint32_t length) {
  return (length & 3u) != 0 ? (length & ~3u) + 4u : length;
}

// XOR of `count` words.
uint32_t DSPMessageChecksum(const uint32_t* words, uint32_t count);
// True when the XOR of `count` words is 0.
bool DSPMessageChecksumOk(const uint32_t* words, uint32_t count);

// Frame the request whose ID is in word 0 and whose payload follows the
// header: length = fixed length + `variableBytes`, rounded up to a multiple
// of 4; word 1 = `sequence`, word 2 = length, word 3 balances the checksum.
// Returns 0 with the length in *lengthBytes, or 47 (nothing changed) when
// the ID has no request length or the length exceeds kDSPMaxRequestBytes.
uint32_t DSPFinishRequest(uint32_t* message, uint32_t variableBytes, uint32_t sequence,
                          uint32_t* lengthBytes);

// The DSP's memory as the reply reader sees it (the host port on the board;
// a byte image in the fuzz target).
class CDSPMemoryPort {
 public:
  virtual ~CDSPMemoryPort() = default;
  virtual uint32_t ReadWord(uint32_t address) = 0;
  virtual void ReadBlock(uint32_t address, uint32_t* words, uint32_t count) = 0;
  // One block read into single-precision values (each word's bits as one
  // value).
  virtual void ReadFloatBlock(uint32_t address, float* values, uint32_t count) = 0;
};

// Read the reply with `expectedId` from the reply area into `buffer`
// (kDSPBufferWords words): the reply ID word must be `expectedId` (39, with
// a log line), the ID must have a reply length (39), the error flag must be
// clear (41, tested before the checksum), the stated length must lie
// between a header and the buffer (40), and the words it covers must XOR to
// 0 (40). A reply that states more than its fixed length is read again
// whole. On success *statedWords is the reply's length in words. The
// buffer keeps what was read also on failure.
uint32_t DSPReadReply(CDSPMemoryPort& memory, uint32_t expectedId, uint32_t* buffer,
                      uint32_t* statedWords);

}  // namespace NV3318
