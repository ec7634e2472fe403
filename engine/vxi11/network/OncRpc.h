// OncRpc.h - ONC RPC version 2 (RFC 5531) as the VXI-11 server and its
// portmapper speak it: XDR words (RFC 4506 §4.1), record marking (RFC 5531
// §11), the call header with its credential and verifier (RFC 5531 §9), the
// checks every program applies to a call, and the reply records.
//
// There is no general RPC library: each channel reads whole records into a
// buffer of its own (CRpcRecordReader), reads the call header here, decodes
// its arguments with CXdrDecoder and builds its reply in place.
//
// The xid of a call is kept as the four bytes received and copied into the
// reply unchanged.
//
// Context: any thread (pure functions over caller buffers).
// Depends on: nothing.
// Limits: credentials and verifiers are skipped by their lengths, whatever
// their flavour, up to kRpcMaxAuthBytes each (RFC 5531 §8.2: opaque<400>);
// replies always carry an AUTH_NONE verifier.
#pragma once

#include <cstddef>
#include <cstdint>

// ------------------------------------------------------------ XDR words ---

// The one byte-order rule of XDR (RFC 4506 §4.1): every integer, enum and
// Boolean is one 32-bit word, most significant byte first.
uint32_t XdrReadWord(const uint8_t* bytes);
void XdrWriteWord(uint8_t* bytes, uint32_t value);

// Bytes of `length` rounded up to a multiple of four (RFC 4506 §3).
constexpr size_t XdrPadded(size_t length) { return (length + 3u) & ~static_cast<size_t>(3u); }

// ------------------------------------------------------ RFC 5531 values ---

inline constexpr uint32_t kRpcVersion = 2;

inline constexpr uint32_t kRpcCall = 0;  // msg_type
inline constexpr uint32_t kRpcReply = 1;

inline constexpr uint32_t kRpcMsgAccepted = 0;  // reply_stat
inline constexpr uint32_t kRpcMsgDenied = 1;

inline constexpr uint32_t kRpcSuccess = 0;  // accept_stat
inline constexpr uint32_t kRpcProgUnavail = 1;
inline constexpr uint32_t kRpcProgMismatch = 2;
inline constexpr uint32_t kRpcProcUnavail = 3;
inline constexpr uint32_t kRpcGarbageArgs = 4;

inline constexpr uint32_t kRpcMismatch = 0;  // reject_stat
inline constexpr uint32_t kRpcAuthError = 1;

inline constexpr uint32_t kRpcAuthBadCred = 1;  // auth_stat
inline constexpr uint32_t kRpcAuthBadVerf = 3;

inline constexpr uint32_t kRpcAuthNone = 0;  // auth_flavor AUTH_NONE (AUTH_NULL)
inline constexpr uint32_t kRpcMaxAuthBytes = 400;

// Record marking: bit 31 flags the last fragment, bits 0-30 its length.
inline constexpr uint32_t kRpcLastFragment = 0x80000000u;
inline constexpr uint32_t kRpcFragmentLengthMask = 0x7FFFFFFFu;
inline constexpr size_t kRpcRecordMarkBytes = 4;

// xid, msg_type, rpcvers, prog, vers, proc, cred (flavour, length),
// verf (flavour, length): the call header with empty AUTH_NONE credentials.
inline constexpr size_t kRpcMinCallHeaderBytes = 40;
// The longest call header: both authentication bodies at their limit.
inline constexpr size_t kRpcMaxCallHeaderBytes = kRpcMinCallHeaderBytes + 2 * kRpcMaxAuthBytes;

// Joins the fragments of the first record of a stream whose first `length`
// bytes (record marks included) have arrived into `record` (room for
// `length` bytes); `*recordLength` gets the bytes joined so far. True when
// the record's last fragment has arrived whole (`*consumed` then gets the
// stream bytes the record took, marks included); false while bytes are
// missing (what arrived of the record is joined all the same). Bytes after
// the record are not looked at. For a server that collects a stream's bytes
// without blocking.
bool RpcJoinRecord(const uint8_t* stream, size_t length, uint8_t* record, size_t* recordLength,
                   size_t* consumed);

// ------------------------------------------------------------ the call ---

// What a call header says. Words missing from a short record read as 0, so
// a truncated call fails the program check like any call for program 0.
struct SRpcCall {
  uint8_t xid[4] = {0, 0, 0, 0};
  uint32_t messageType = 0;
  uint32_t rpcVersion = 0;
  uint32_t program = 0;
  uint32_t version = 0;
  uint32_t procedure = 0;
  // 0, or kRpcAuthBadCred / kRpcAuthBadVerf when the credential or the
  // verifier is longer than kRpcMaxAuthBytes or than the record.
  uint32_t authProblem = 0;
  // The procedure's arguments: the rest of the record after the verifier
  // (null and 0 when the header does not fit the record).
  const uint8_t* arguments = nullptr;
  size_t argumentBytes = 0;
};

// Reads the call header of one record (the bytes after the record marks).
void RpcReadCall(const uint8_t* record, size_t length, SRpcCall* call);

// Why a call is refused; each has its own reply record (RpcBuildRefusal).
enum class eRpcRefusal : uint32_t {
  kNone = 0xFFFFFFFFu,
  kRpcMismatch = 0,    // MSG_DENIED, RPC_MISMATCH, versions 2 to 2
  kProgUnavail = 1,    // MSG_ACCEPTED, PROG_UNAVAIL
  kProgMismatch = 2,   // MSG_ACCEPTED, PROG_MISMATCH, the program's versions
  kProcUnavail = 3,    // MSG_ACCEPTED, PROC_UNAVAIL
  kGarbageArgs = 4,    // MSG_ACCEPTED, GARBAGE_ARGS
  kBadCredential = 5,  // MSG_DENIED, AUTH_ERROR, AUTH_BADCRED
  kBadVerifier = 6,    // MSG_DENIED, AUTH_ERROR, AUTH_BADVERF
};

// The checks every program of the server applies, in order: the program,
// the RPC version (2), the program version, the message type (CALL) and the
// credential and verifier. The procedure is the program's own check.
eRpcRefusal RpcCheckCall(const SRpcCall& call, uint32_t program, uint32_t version);

// ----------------------------------------------------------- the reply ---

// Longest refusal record, record mark included.
inline constexpr size_t kRpcMaxRefusalBytes = 36;

// Writes the refusal of `call` (record mark included, one last fragment)
// into `out` (at least kRpcMaxRefusalBytes); `version` is the version the
// program serves (its low and high for PROG_MISMATCH). Returns the length.
size_t RpcBuildRefusal(eRpcRefusal refusal, const uint8_t xid[4], uint32_t version, uint8_t* out);

// Bytes of the record mark and the accepted-reply header of a success:
// mark, xid, REPLY, MSG_ACCEPTED, AUTH_NONE verifier (flavour, length),
// SUCCESS. The procedure's results follow.
inline constexpr size_t kRpcSuccessHeaderBytes = 28;

// Writes the record mark (completed by RpcFinishRecord) and the success
// header into `out`; returns kRpcSuccessHeaderBytes.
size_t RpcWriteSuccessHeader(const uint8_t xid[4], uint8_t* out);

// Completes the record mark at the start of a record of `totalBytes` (mark
// included): one fragment, the last one.
void RpcFinishRecord(uint8_t* record, size_t totalBytes);

// ----------------------------------------------- calls the server makes ---

// Bytes of the record mark and a call header with AUTH_NONE credential and
// verifier; the arguments follow.
inline constexpr size_t kRpcCallHeaderBytes = 4 + kRpcMinCallHeaderBytes;

// Writes the record mark (completed by RpcFinishRecord) and the call header
// into `out`; returns kRpcCallHeaderBytes.
size_t RpcWriteCallHeader(const uint8_t xid[4], uint32_t program, uint32_t version,
                          uint32_t procedure, uint8_t* out);

// What a reply record says (RFC 5531 §9). Words missing from a short record
// read as 0; `results` is null unless the reply is an accepted SUCCESS whose
// verifier fits the record.
struct SRpcReply {
  uint8_t xid[4] = {0, 0, 0, 0};
  uint32_t messageType = 0;
  uint32_t replyStatus = 0;   // MSG_ACCEPTED or MSG_DENIED
  uint32_t acceptStatus = 0;  // of an accepted reply whose verifier fits
  bool verifierFits = false;
  const uint8_t* results = nullptr;
  size_t resultBytes = 0;
};

// Reads the reply header of one record (the bytes after the record marks).
void RpcReadReply(const uint8_t* record, size_t length, SRpcReply* reply);
