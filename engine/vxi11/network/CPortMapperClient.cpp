// CPortMapperClient.cpp - portmapper calls over TCP (RFC 1833 §3, version 2).
//
// Context: the instrument-server manager's thread. Depends on: see the header.
#include "engine/vxi11/network/CPortMapperClient.h"

#include <cstring>

#include "engine/core/MxDeviceStatus.h"
#include "engine/os/COSNetwork.h"
#include "engine/os/COSTcpSocket.h"
#include "engine/vxi11/network/CRpcRecordReader.h"
#include "engine/vxi11/network/CRpcSocketSource.h"
#include "engine/vxi11/network/CXdrDecoder.h"
#include "engine/vxi11/network/CXdrEncoder.h"
#include "engine/vxi11/network/OncRpc.h"
#include "engine/vxi11/network/Vxi11Wire.h"

namespace {

// Every request carries this xid: each goes over a connection of its own.
constexpr uint8_t kXid[4] = {0x06, 0x29, 0x00, 0x00};
// Read-ahead for the one reply of an exchange. A longer reply only takes more receives, and bytes
// left over go with the connection.
constexpr size_t kPortMapperStagingBytes = 512;

}  // namespace

// The arguments are encoded straight after the header, and the record mark is finished last
// because it needs the total length. With a mapping, its four words (16 bytes) after the 44 bytes
// of mark and header fill kRequestBytes exactly.
size_t CPortMapperClient::BuildRequest(uint32_t program, uint32_t version, uint32_t procedure,
                                       const SPmapMapping* mapping) {
  RpcWriteCallHeader(kXid, program, version, procedure, m_request);
  CXdrEncoder encoder(m_request, sizeof m_request, kRpcCallHeaderBytes);
  if (mapping != nullptr) {
    encoder.Word(mapping->program);
    encoder.Word(mapping->version);
    encoder.Word(mapping->protocol);
    encoder.Word(mapping->port);
  }
  RpcFinishRecord(m_request, encoder.Length());
  return encoder.Length();
}

// Sends what BuildRequest left in m_request and leaves the reply in m_reply for the caller to
// decode. The result names the step that failed, since the callers map the steps to different
// statuses; the socket's own status is dropped.
CPortMapperClient::eExchange CPortMapperClient::Exchange(uint16_t port, size_t requestLength,
                                                         size_t* replyLength) {
  COSTcpSocket socket;
  uint32_t status = 0;
  socket.Create(&status);
  if (status != 0) return eExchange::kNoSocket;
  socket.Connect(COSNetwork::kLoopbackAddress, port, kConnectTimeoutMs, &status);
  if (status != 0) {
    socket.Close();
    return eExchange::kNoConnection;
  }
  socket.Send(m_request, requestLength, kReplyTimeoutMs, &status);
  if (status != 0) {
    socket.Close();
    return eExchange::kSendFailed;
  }
  // The source bounds each receive by kReplyTimeoutMs; the reader is given no record time of its
  // own.
  CRpcSocketSource source(socket, kReplyTimeoutMs);
  CRpcRecordReader reader(source, kPortMapperStagingBytes);
  const CRpcRecordReader::eResult result =
      reader.Read(m_reply, sizeof m_reply, replyLength, &status);
  socket.Close();
  // An over-long reply counts as no reply, just like a stream that ended or broke off.
  return result == CRpcRecordReader::eResult::kRecord ? eExchange::kReplied : eExchange::kNoReply;
}

bool CPortMapperClient::ResultWord(size_t replyLength, uint32_t* word) const {
  SRpcReply reply;
  RpcReadReply(m_reply, replyLength, &reply);
  // The xid ties the reply to this request, and null results mean there is no result word to
  // decode.
  if (std::memcmp(reply.xid, kXid, 4) != 0 || reply.results == nullptr) return false;
  CXdrDecoder results(reply.results, reply.resultBytes);
  return results.Word(word);
}

uint16_t CPortMapperClient::GetPort(uint32_t program, uint32_t version, uint32_t protocol,
                                    uint32_t* status) {
  // A status already set by an earlier step is kept and nothing is sent, so callers must pass in 0
  // to have the call made.
  if (*status != 0) return 0;
  const SPmapMapping mapping{program, version, protocol, 0};
  size_t replyLength = 0;
  // BuildRequest runs as an argument, so m_request is complete before Exchange starts to send it.
  switch (Exchange(m_portMapperPort,
                   BuildRequest(kPmapProgram, kPmapVersion, kPmapProcGetPort, &mapping),
                   &replyLength)) {
    case eExchange::kNoConnection:
      *status = kVxi11StatusNoPortMapper;
      return 0;
    // A socket that cannot be made says nothing of the portmapper: the
    // machine is short of resources.
    case eExchange::kNoSocket:
    case eExchange::kSendFailed:
    case eExchange::kNoReply:
      *status = kVxi11StatusPortMapperFailed;
      return 0;
    case eExchange::kReplied:
      break;
  }
  uint32_t port = 0;
  // The port travels as a 32-bit word. Without the range check 65647 would be cut to 111 by the
  // cast and pass for a real port.
  if (!ResultWord(replyLength, &port) || port > 0xFFFF) {
    *status = kVxi11StatusPortMapperFailed;
    return 0;
  }
  if (port != 0) *status = kMxDeviceAlreadyAttached;  // a mapping exists
  return static_cast<uint16_t>(port);
}

bool CPortMapperClient::Set(uint32_t program, uint32_t version, uint32_t protocol, uint16_t port,
                            uint32_t* status) {
  if (*status != 0) return false;
  const SPmapMapping mapping{program, version, protocol, port};
  size_t replyLength = 0;
  switch (Exchange(m_portMapperPort,
                   BuildRequest(kPmapProgram, kPmapVersion, kPmapProcSet, &mapping),
                   &replyLength)) {
    // Unlike in GetPort, a refused connection has no status of its own here: in all three cases
    // the request was not sent whole.
    case eExchange::kNoSocket:
    case eExchange::kNoConnection:
    case eExchange::kSendFailed:
      *status = kMxDriverFault;
      return false;
    case eExchange::kNoReply:
      *status = kVxi11StatusPortMapperFailed;
      return false;
    case eExchange::kReplied:
      break;
  }
  uint32_t done = 0;
  if (!ResultWord(replyLength, &done)) {
    *status = kVxi11StatusPortMapperFailed;
    return false;
  }
  // A refusal (FALSE) leaves *status at 0, so the caller must look at the return value as well as
  // the status.
  return done != 0;
}

void CPortMapperClient::Unset(uint32_t program, uint32_t version, uint16_t port, uint32_t* status) {
  if (*status != 0) return;
  // UNSET takes the same four-word mapping as SET; the protocol is fixed to TCP here.
  const SPmapMapping mapping{program, version, kPmapProtocolTcp, port};
  size_t replyLength = 0;
  uint32_t removed = 0;
  // FALSE only says that there was nothing to remove.
  if (Exchange(m_portMapperPort, BuildRequest(kPmapProgram, kPmapVersion, kPmapProcUnset, &mapping),
               &replyLength) != eExchange::kReplied ||
      !ResultWord(replyLength, &removed)) {
    *status = kVxi11StatusPortMapperFailed;
  }
}

// Goes to the given port rather than m_portMapperPort, and reports every failure as false, without
// a status.
bool CPortMapperClient::Ping(uint16_t port, uint32_t program, uint32_t version) {
  size_t replyLength = 0;
  if (Exchange(port, BuildRequest(program, version, 0, nullptr), &replyLength) !=
      eExchange::kReplied) {
    return false;
  }
  SRpcReply reply;
  RpcReadReply(m_reply, replyLength, &reply);
  // PROC_UNAVAIL counts as alive because a server gives it only after it has recognised the
  // program and version; another program on the port would answer PROG_UNAVAIL.
  return std::memcmp(reply.xid, kXid, 4) == 0 && reply.verifierFits &&
         (reply.acceptStatus == kRpcSuccess || reply.acceptStatus == kRpcProcUnavail);
}
