// PortMapper.cpp - the mapping argument of the portmapper and the datagrams
// the built-in one answers (RFC 1833 §3.1).
//
// Context: any thread. Depends on: CXdrDecoder, OncRpc.
#include "engine/vxi11/network/PortMapper.h"

#include "engine/vxi11/network/CXdrDecoder.h"
#include "engine/vxi11/network/OncRpc.h"

bool PmapDecodeMapping(CXdrDecoder& decoder, SPmapMapping* mapping) {
  return decoder.Word(&mapping->program) && decoder.Word(&mapping->version) &&
         decoder.Word(&mapping->protocol) && decoder.Word(&mapping->port);
}

bool PmapAnswersDatagram(const uint8_t* datagram, size_t length) {
  return length >= kRpcMinCallHeaderBytes && XdrReadWord(datagram + 4) == kRpcCall;
}
