// sim/DspMessages.h - the DSP message protocol as the DSP's side sees it:
// where requests, replies and the status block sit in the DSP's memory,
// the message identifiers with their fixed lengths, the status word's bits,
// and the byte-order rules of the payload fields.
//
// Every message is a sequence of 32-bit little-endian words: a 16-byte
// header (ID, sequence number, length in bytes, checksum or status word)
// and a payload. The XOR of all words that the length covers is 0. A reply
// carries the request's ID + 0x10000 (SYSTEM_READY, unsolicited, 0x10001).
// Doubles take two words, high word (sign, exponent) first; a 64-bit
// unsigned value (a time stamp) takes two words, low word first; an IEEE
// single is its 32-bit pattern.
//
// Context: constants and pure functions; no thread concerns.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace sim::dspmsg {

// ------------------------------------------------- DSP memory locations --

constexpr uint32_t kRequestIdWord = 0x0000FFE0u;  // the host writes the request's ID here
constexpr uint32_t kReplyIdWord = 0x0000FFE4u;    // the DSP writes the reply's ID here
constexpr uint32_t kStatusBlock = 0x0000FFE8u;    // five words, see below
constexpr uint32_t kStatusBlockWords = 5;
constexpr uint32_t kRequestArea = 0x90FF0000u;
constexpr uint32_t kReplyArea = 0x90FF8000u;  // 32 KiB after the request area
constexpr uint32_t kMaxRequestBytes = 0x10000u;
constexpr uint32_t kHeaderBytes = 16;

// Status block words.
constexpr uint32_t kStatusHeartbeat = 0;  // advanced while the program runs
constexpr uint32_t kStatusProgress = 1;   // low byte: search progress in percent
constexpr uint32_t kStatusWord = 2;       // the status word (bits below)

// Status word bits (status block word 2 and reply header word 3).
constexpr uint32_t kStatusError = 1u << 31;     // in a reply: the request failed
constexpr uint32_t kStatusSearching = 1u << 4;  // a search runs
constexpr uint32_t kStatusMeasuring = 1u << 5;  // a measurement is pending or runs
constexpr uint32_t kConditionMask = (1u << 0) | (1u << 1) | (1u << 19) | (1u << 20) | (1u << 21);

// ---------------------------------------------------- message identifiers --

constexpr uint32_t kReplyOffset = 0x10000u;

enum RequestId : uint32_t {
  kPwDefaultConfiguration = 0x0010,
  kPwProbeConnect = 0x0020,
  kPwMeasureParms = 0x0030,
  kInitiateSearch = 0x0040,
  kGetSearchResult = 0x0050,
  kInitiateMeasurement = 0x0060,
  kInitiateFixedMeasurement = 0x0070,
  kTrigger = 0x0080,
  kGetPwMeasurement = 0x0090,
  kAbort = 0x00A0,
  kRequestSignal = 0x00B0,
  kReleaseSignal = 0x00C0,
  kExternalReference = 0x00D0,
  kTriggerOut = 0x00E0,
  kQuit = 0x00F0,
  kLlSetFrequency = 0x8010,
  kLlSetVoltages = 0x8020,
  kLlArbitraryPlsSequence = 0x8030,
};

constexpr uint32_t kSystemReady = 0x10001u;
constexpr uint32_t kSystemReadyBytes = 40;

struct MessageKind {
  uint32_t request_id;
  const char* request_name;
  uint32_t request_bytes;  // fixed length, header included
  bool variable;           // the request has a variable part after its fixed length
  const char* reply_name;
  uint32_t reply_bytes;  // fixed length; RETURN_PW_MEASUREMENT grows with its records
};

inline constexpr MessageKind kMessageKinds[] = {
    {kPwDefaultConfiguration, "PW_DEFAULT_CONFIGURATION", 48, false, "PW_DEFAULT_CONFIGURATION_ACK",
     24},
    {kPwProbeConnect, "PW_PROBE_CONNECT", 60, true, "PW_PROBE_CONNECT_ACK", 24},
    {kPwMeasureParms, "PW_MEASURE_PARMS", 124, false, "PW_MEASURE_PARMS_ACK", 24},
    {kInitiateSearch, "INITIATE_SEARCH", 48, false, "INITIATE_SEARCH_ACK", 24},
    {kGetSearchResult, "GET_SEARCH_RESULT", 16, false, "RETURN_SEARCH_RESULT", 32},
    {kInitiateMeasurement, "INITIATE_MEASUREMENT", 24, false, "INITIATE_MEASUREMENT_ACK", 24},
    {kInitiateFixedMeasurement, "INITIATE_FIXED_MEASUREMENT", 48, false,
     "INITIATE_FIXED_MEASUREMENT_ACK", 24},
    {kTrigger, "TRIGGER", 16, false, "TRIGGER_ACK", 24},
    {kGetPwMeasurement, "GET_PW_MEASUREMENT", 32, false, "RETURN_PW_MEASUREMENT", 60},
    {kAbort, "ABORT", 16, false, "ABORT_ACK", 24},
    {kRequestSignal, "REQUEST_SIGNAL", 16, false, "RETURN_SIGNAL", 112},
    {kReleaseSignal, "RELEASE_SIGNAL", 16, false, "RELEASE_SIGNAL_ACK", 24},
    {kExternalReference, "EXTERNAL_REFERENCE", 20, false, "EXTERNAL_REFERENCE_ACK", 24},
    {kTriggerOut, "TRIGGER_OUT", 56, false, "RETURN_TRIGGER_OUT", 28},
    {kQuit, "QUIT", 16, false, "QUIT_ACK", 24},
    {kLlSetFrequency, "LL_SET_FREQUENCY", 24, false, "LL_SET_FREQUENCY_ACK", 24},
    {kLlSetVoltages, "LL_SET_VOLTAGES", 24, false, "LL_SET_VOLTAGES_ACK", 24},
    {kLlArbitraryPlsSequence, "LL_ARBITRARY_PLS_SEQUENCE", 28, true,
     "LL_ARBITRARY_PLS_SEQUENCE_ACK", 24},
};

// The row of a request ID, or nullptr for an ID outside the table.
inline const MessageKind* find_request(uint32_t request_id) {
  for (const MessageKind& kind : kMessageKinds) {
    if (kind.request_id == request_id) return &kind;
  }
  return nullptr;
}

// Fixed length of an acknowledgement (also the length of an error reply to
// an ID outside the table).
constexpr uint32_t kAckBytes = 24;

// Bytes of a RETURN_PW_MEASUREMENT: the fixed fields, then 48 bytes per
// record from byte 56, then one spare word (as the fixed length 60 counts).
constexpr uint32_t kMeasurementRecordBytes = 48;
constexpr uint32_t kMeasurementRecordsAt = 56;
constexpr uint32_t measurement_reply_bytes(uint32_t records) {
  return 60 + kMeasurementRecordBytes * records;
}

// The XOR of words.
inline uint32_t xor_words(std::span<const uint32_t> words) {
  uint32_t x = 0;
  for (const uint32_t w : words) x ^= w;
  return x;
}

// ------------------------------------------------ field encodings ---------
// One helper pair per rule; `at` is a byte offset from the message's start,
// a multiple of 4.

inline uint32_t get_u32(std::span<const uint32_t> m, size_t at) { return m[at / 4]; }
inline void put_u32(std::span<uint32_t> m, size_t at, uint32_t v) { m[at / 4] = v; }

inline float get_f32(std::span<const uint32_t> m, size_t at) {
  return std::bit_cast<float>(m[at / 4]);
}
inline void put_f32(std::span<uint32_t> m, size_t at, float v) {
  m[at / 4] = std::bit_cast<uint32_t>(v);
}

// A double: high word first.
inline double get_f64(std::span<const uint32_t> m, size_t at) {
  const uint64_t bits = (static_cast<uint64_t>(m[at / 4]) << 32) | m[at / 4 + 1];
  return std::bit_cast<double>(bits);
}
inline void put_f64(std::span<uint32_t> m, size_t at, double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  m[at / 4] = static_cast<uint32_t>(bits >> 32);
  m[at / 4 + 1] = static_cast<uint32_t>(bits);
}

// A 64-bit unsigned value: low word first.
inline uint64_t get_u64(std::span<const uint32_t> m, size_t at) {
  return m[at / 4] | (static_cast<uint64_t>(m[at / 4 + 1]) << 32);
}
inline void put_u64(std::span<uint32_t> m, size_t at, uint64_t v) {
  m[at / 4] = static_cast<uint32_t>(v);
  m[at / 4 + 1] = static_cast<uint32_t>(v >> 32);
}

}  // namespace sim::dspmsg
