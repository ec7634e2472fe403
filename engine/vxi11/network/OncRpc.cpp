// OncRpc.cpp - ONC RPC call headers and reply records (RFC 5531).
//
// Context: any thread. Depends on: platform/byte_order.h.
#include "engine/vxi11/network/OncRpc.h"

#include <cstring>

#include "platform/byte_order.h"

// Converts between record bytes and the call and reply structures, with header words passing
// through this big-endian pair. On the serving side, RpcJoinRecord strips the marks, RpcReadCall
// fills an SRpcCall, RpcCheckCall picks a refusal, and a reply builder writes the answer. Readers
// take records without a mark while builders put one at offset 0, so a field lies four bytes
// further on in built records. No state is kept between calls, and argument and result pointers
// refer to the caller's record, which must outlive them.
uint32_t XdrReadWord(const uint8_t* bytes) { return plat::load_be32(bytes); }

void XdrWriteWord(uint8_t* bytes, uint32_t value) { plat::store_be32(bytes, value); }

namespace {

// Word `index` of the record, 0 when the record ends before it.
uint32_t WordAt(const uint8_t* record, size_t length, size_t index) {
  // Word 5, for example, covers bytes 20 to 23 and needs a length of at least 24; with 22 bytes it
  // reads as 0.
  const size_t offset = index * 4;
  return offset + 4 <= length ? XdrReadWord(record + offset) : 0;
}

// Skips one opaque_auth (RFC 5531 §8.2: flavour, length, body padded) from
// `*offset`; false when it is longer than the limit or than the record.
bool SkipAuth(size_t length, const uint8_t* record, size_t* offset) {
  if (*offset + 8 > length) return false;
  const uint32_t bodyLength = XdrReadWord(record + *offset + 4);
  // Checked before the length is padded and added, so a huge declared length cannot wrap the sum
  // where size_t has 32 bits.
  if (bodyLength > kRpcMaxAuthBytes) return false;
  // With the offset at 24 and a 5-byte body, the end is 24 + 8 + 8 = 40.
  const size_t end = *offset + 8 + XdrPadded(bodyLength);
  if (end > length) return false;
  *offset = end;
  return true;
}

}  // namespace

// Reads xid to procedure by word position, then walks the credential and the
// verifier by their lengths to the arguments.
void RpcReadCall(const uint8_t* record, size_t length, SRpcCall* call) {
  *call = SRpcCall{};
  if (length >= 4) std::memcpy(call->xid, record, 4);
  call->messageType = WordAt(record, length, 1);
  call->rpcVersion = WordAt(record, length, 2);
  call->program = WordAt(record, length, 3);
  call->version = WordAt(record, length, 4);
  call->procedure = WordAt(record, length, 5);
  // The credential follows the six words 0 to 5, which take 24 bytes.
  size_t offset = 24;
  // The verifier's position depends on the credential's length, so a bad credential ends the parse
  // here.
  if (!SkipAuth(length, record, &offset)) {
    call->authProblem = kRpcAuthBadCred;
    return;
  }
  if (!SkipAuth(length, record, &offset)) {
    call->authProblem = kRpcAuthBadVerf;
    return;
  }
  // Two empty authentication items put the offset at 40, so a 48-byte record has 8 argument bytes.
  // A call without arguments gets a non-null pointer and a count of 0.
  call->arguments = record + offset;
  call->argumentBytes = length - offset;
}

bool RpcJoinRecord(const uint8_t* stream, size_t length, uint8_t* record, size_t* recordLength,
                   size_t* consumed) {
  size_t offset = 0;
  size_t joined = 0;
  // A mark that has only partly arrived ends the loop and counts as missing bytes.
  while (offset + kRpcRecordMarkBytes <= length) {
    const uint32_t mark = XdrReadWord(stream + offset);
    offset += kRpcRecordMarkBytes;
    const size_t fragment = mark & kRpcFragmentLengthMask;
    const size_t available = length - offset;
    const size_t taken = fragment < available ? fragment : available;
    std::memcpy(record + joined, stream + offset, taken);
    joined += taken;
    offset += taken;
    // Two fragments of 4 and 2 bytes, the second marked last, give 6 joined bytes and 14 consumed.
    // If the final byte is missing, the loop stops here with 5 joined.
    if (taken < fragment) break;
    if ((mark & kRpcLastFragment) != 0) {
      *recordLength = joined;
      *consumed = offset;
      return true;
    }
  }
  *recordLength = joined;
  // `*consumed` is left unwritten, and the next attempt must pass the stream from the record's
  // first mark again.
  return false;
}

eRpcRefusal RpcCheckCall(const SRpcCall& call, uint32_t program, uint32_t version) {
  // The order decides the answer when several checks fail: a wrong RPC version together with a
  // wrong program version yields kRpcMismatch.
  if (call.program != program) return eRpcRefusal::kProgUnavail;
  if (call.rpcVersion != kRpcVersion) return eRpcRefusal::kRpcMismatch;
  if (call.version != version) return eRpcRefusal::kProgMismatch;
  if (call.messageType != kRpcCall) return eRpcRefusal::kGarbageArgs;
  if (call.authProblem == kRpcAuthBadCred) return eRpcRefusal::kBadCredential;
  if (call.authProblem == kRpcAuthBadVerf) return eRpcRefusal::kBadVerifier;
  return eRpcRefusal::kNone;
}

size_t RpcBuildRefusal(eRpcRefusal refusal, const uint8_t xid[4], uint32_t version, uint8_t* out) {
  // Seven words suit the longest case, kProgMismatch; with the mark and xid that makes 8 + 28 = 36
  // bytes, which is kRpcMaxRefusalBytes.
  uint32_t words[7] = {};
  size_t count = 0;
  words[count++] = kRpcReply;
  switch (refusal) {
    case eRpcRefusal::kRpcMismatch:
      // RFC 5531 §9: the lowest and highest RPC versions the server supports.
      words[count++] = kRpcMsgDenied;
      words[count++] = kRpcMismatch;
      words[count++] = kRpcVersion;
      words[count++] = kRpcVersion;
      break;
    case eRpcRefusal::kBadCredential:
    case eRpcRefusal::kBadVerifier:
      words[count++] = kRpcMsgDenied;
      words[count++] = kRpcAuthError;
      words[count++] = refusal == eRpcRefusal::kBadCredential ? kRpcAuthBadCred : kRpcAuthBadVerf;
      break;
    case eRpcRefusal::kProgMismatch:
      words[count++] = kRpcMsgAccepted;
      words[count++] = kRpcAuthNone;
      words[count++] = 0;
      words[count++] = kRpcProgMismatch;
      words[count++] = version;
      words[count++] = version;
      break;
    case eRpcRefusal::kNone:  // never sent; answered as garbage if asked
    case eRpcRefusal::kProgUnavail:
    case eRpcRefusal::kProcUnavail:
    case eRpcRefusal::kGarbageArgs:
      words[count++] = kRpcMsgAccepted;
      words[count++] = kRpcAuthNone;
      words[count++] = 0;
      // The enumerators that reach this cast equal their accept_stat values, so they go out
      // unchanged; kNone has no such value and is replaced.
      words[count++] =
          refusal == eRpcRefusal::kNone ? kRpcGarbageArgs : static_cast<uint32_t>(refusal);
      break;
  }
  std::memcpy(out + 4, xid, 4);
  for (size_t i = 0; i < count; ++i) XdrWriteWord(out + 8 + 4 * i, words[i]);
  const size_t total = 8 + 4 * count;
  RpcFinishRecord(out, total);
  return total;
}

size_t RpcWriteSuccessHeader(const uint8_t xid[4], uint8_t* out) {
  XdrWriteWord(out, kRpcLastFragment);
  std::memcpy(out + 4, xid, 4);
  XdrWriteWord(out + 8, kRpcReply);
  XdrWriteWord(out + 12, kRpcMsgAccepted);
  XdrWriteWord(out + 16, kRpcAuthNone);
  XdrWriteWord(out + 20, 0);
  XdrWriteWord(out + 24, kRpcSuccess);
  return kRpcSuccessHeaderBytes;
}

void RpcFinishRecord(uint8_t* record, size_t totalBytes) {
  // The length excludes the mark itself: a total of 28 gives 0x80000018. A total below 4 would
  // wrap the subtraction, so the mark must be counted in.
  XdrWriteWord(record, kRpcLastFragment | (static_cast<uint32_t>(totalBytes - kRpcRecordMarkBytes) &
                                           kRpcFragmentLengthMask));
}

size_t RpcWriteCallHeader(const uint8_t xid[4], uint32_t program, uint32_t version,
                          uint32_t procedure, uint8_t* out) {
  XdrWriteWord(out, kRpcLastFragment);
  std::memcpy(out + 4, xid, 4);
  // Nine words from offset 8 end at 44, which is kRpcCallHeaderBytes.
  const uint32_t words[] = {kRpcCall,     kRpcVersion, program,      version, procedure,
                            kRpcAuthNone, 0,           kRpcAuthNone, 0};
  for (size_t i = 0; i < sizeof words / sizeof words[0]; ++i) {
    XdrWriteWord(out + 8 + 4 * i, words[i]);
  }
  return kRpcCallHeaderBytes;
}

void RpcReadReply(const uint8_t* record, size_t length, SRpcReply* reply) {
  *reply = SRpcReply{};
  if (length >= 4) std::memcpy(reply->xid, record, 4);
  reply->messageType = WordAt(record, length, 1);
  reply->replyStatus = WordAt(record, length, 2);
  if (reply->messageType != kRpcReply || reply->replyStatus != kRpcMsgAccepted) return;
  size_t offset = 12;
  // A reply that ends before its accept status leaves acceptStatus at 0, the same value as
  // kRpcSuccess, so callers need verifierFits to tell the two apart.
  if (!SkipAuth(length, record, &offset) || offset + 4 > length) return;
  reply->verifierFits = true;
  reply->acceptStatus = XdrReadWord(record + offset);
  offset += 4;
  if (reply->acceptStatus != kRpcSuccess) return;
  reply->results = record + offset;
  reply->resultBytes = length - offset;
}
