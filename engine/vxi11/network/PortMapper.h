// PortMapper.h - the portmapper program, version 2 (RFC 1833 §3), as the
// built-in portmapper serves it and the portmapper client calls it.
//
// Context: any thread. Depends on: CXdrDecoder, OncRpc, Vxi11Wire.
#pragma once

#include <cstddef>
#include <cstdint>

class CXdrDecoder;

inline constexpr uint32_t kPmapProgram = 100000;
inline constexpr uint32_t kPmapVersion = 2;
inline constexpr uint16_t kPmapPort = 111;

inline constexpr uint32_t kPmapProcNull = 0;
inline constexpr uint32_t kPmapProcSet = 1;
inline constexpr uint32_t kPmapProcUnset = 2;
inline constexpr uint32_t kPmapProcGetPort = 3;
inline constexpr uint32_t kPmapProcDump = 4;

inline constexpr uint32_t kPmapProtocolTcp = 6;   // IPPROTO_TCP
inline constexpr uint32_t kPmapProtocolUdp = 17;  // IPPROTO_UDP

// struct mapping (RFC 1833 §3.1): the argument of SET, UNSET and GETPORT.
struct SPmapMapping {
  uint32_t program = 0;
  uint32_t version = 0;
  uint32_t protocol = 0;
  uint32_t port = 0;
};

// Reads a mapping; false when the arguments end before its four words.
bool PmapDecodeMapping(CXdrDecoder& decoder, SPmapMapping* mapping);

// Longest answer record of the built-in portmapper, mark included.
inline constexpr size_t kPmapMaxAnswerBytes = 40;

// Whether a datagram is answered at all: only a call (message type CALL)
// that holds a whole call header up to the verifier's length (40 bytes).
// Anything else is dropped without a word, so that the port neither
// reflects larger replies to a forged sender nor answers another server's
// replies (no reply loops).
bool PmapAnswersDatagram(const uint8_t* datagram, size_t length);
