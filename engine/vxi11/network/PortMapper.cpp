// PortMapper.cpp - the mapping argument of the portmapper and the answers
// of the built-in one (RFC 1833 §3.1).
//
// Context: any thread. Depends on: CXdrDecoder, OncRpc, Vxi11Wire.
#include "engine/vxi11/network/PortMapper.h"

#include "engine/vxi11/network/CXdrDecoder.h"
#include "engine/vxi11/network/OncRpc.h"
#include "engine/vxi11/network/Vxi11Wire.h"

bool PmapDecodeMapping(CXdrDecoder& decoder, SPmapMapping* mapping) {
  return decoder.Word(&mapping->program) && decoder.Word(&mapping->version) &&
         decoder.Word(&mapping->protocol) && decoder.Word(&mapping->port);
}

namespace {

// A SUCCESS reply with one result word, record mark included.
size_t Result(const uint8_t xid[4], uint32_t result, uint8_t* out) {
  size_t total = RpcWriteSuccessHeader(xid, out);
  XdrWriteWord(out + total, result);
  total += 4;
  RpcFinishRecord(out, total);
  return total;
}

}  // namespace

size_t PmapAnswerCall(const uint8_t* call, size_t length, bool overLong, uint16_t corePort,
                      uint16_t ownPort, uint8_t* out) {
  SRpcCall header;
  RpcReadCall(call, length, &header);
  const eRpcRefusal refusal = RpcCheckCall(header, kPmapProgram, kPmapVersion);
  if (refusal != eRpcRefusal::kNone) {
    return RpcBuildRefusal(refusal, header.xid, kPmapVersion, out);
  }
  if (overLong) {
    return RpcBuildRefusal(eRpcRefusal::kGarbageArgs, header.xid, kPmapVersion, out);
  }
  CXdrDecoder arguments(header.arguments, header.argumentBytes);
  SPmapMapping mapping;
  uint32_t result = 0;
  switch (header.procedure) {
    case kPmapProcNull: {
      const size_t total = RpcWriteSuccessHeader(header.xid, out);
      RpcFinishRecord(out, total);
      return total;
    }
    case kPmapProcGetPort:
      if (!PmapDecodeMapping(arguments, &mapping)) break;
      // RFC 1833 §3.1: an unregistered program answers port 0.
      if (mapping.program == kVxi11CoreProgram && mapping.version == kVxi11Version &&
          mapping.protocol == kPmapProtocolTcp) {
        result = corePort;
      }
      if (mapping.program == kPmapProgram && mapping.version == kPmapVersion &&
          (mapping.protocol == kPmapProtocolTcp || mapping.protocol == kPmapProtocolUdp)) {
        result = ownPort;
      }
      return Result(header.xid, result, out);
    default:
      return RpcBuildRefusal(eRpcRefusal::kProcUnavail, header.xid, kPmapVersion, out);
  }
  return RpcBuildRefusal(eRpcRefusal::kGarbageArgs, header.xid, kPmapVersion, out);
}

bool PmapAnswersDatagram(const uint8_t* datagram, size_t length) {
  return length >= kRpcMinCallHeaderBytes && XdrReadWord(datagram + 4) == kRpcCall;
}
