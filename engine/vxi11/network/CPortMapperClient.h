// CPortMapperClient.h - the instrument's calls to the portmapper of its own
// machine (RFC 1833, version 2, over TCP to 127.0.0.1): SET, UNSET and
// GETPORT for the core channel, and a NULL call that tells whether an RPC
// server still answers on a port.
//
// Each call opens a connection, sends one request, reads one reply record
// and closes; the connect and the reply are bounded in time.
//
// Statuses (engine codes):
//   GetPort: kVxi11StatusNoPortMapper nobody answers on the portmapper port;
//            kVxi11StatusPortMapperFailed no socket could be made, or the
//            exchange failed;
//            kMxDeviceAlreadyAttached a mapping exists (its port returned);
//            0 no mapping.
//   Set:     kMxDriverFault the connection could not be made or the request
//            not sent; kVxi11StatusPortMapperFailed no valid reply; 0 when
//            the portmapper answered, TRUE or FALSE (Set returns which).
//   Unset:   kVxi11StatusPortMapperFailed no valid reply (FALSE, nothing to
//            remove, is no failure).
//
// Context: the instrument-server manager's thread (construction and
// destruction). Depends on: COSTcpSocket, CRpcRecordReader, OncRpc, PortMapper.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/vxi11/network/PortMapper.h"

class CPortMapperClient {
 public:
  // Request record: mark, call header, mapping.
  static constexpr size_t kRequestBytes = 60;
  // Reply records read: a reply with the largest verifier fits.
  static constexpr size_t kReplyBytes = 512;
  static constexpr uint32_t kConnectTimeoutMs = 1000;
  static constexpr uint32_t kReplyTimeoutMs = 2000;

  // Calls the portmapper on 127.0.0.1:`portMapperPort`.
  explicit CPortMapperClient(uint16_t portMapperPort = kPmapPort)
      : m_portMapperPort(portMapperPort) {}

  uint16_t GetPort(uint32_t program, uint32_t version, uint32_t protocol, uint32_t* status);
  // True when the portmapper took the mapping (answered TRUE).
  bool Set(uint32_t program, uint32_t version, uint32_t protocol, uint16_t port, uint32_t* status);
  void Unset(uint32_t program, uint32_t version, uint16_t port, uint32_t* status);

  // Calls the NULL procedure of program/version on 127.0.0.1:`port`: true
  // when an RPC server that serves the program answered (SUCCESS, or
  // PROC_UNAVAIL from a server that refuses NULL).
  bool Ping(uint16_t port, uint32_t program, uint32_t version);

  uint16_t GetPortMapperPort() const { return m_portMapperPort; }

 private:
  enum class eExchange { kReplied, kNoSocket, kNoConnection, kSendFailed, kNoReply };

  // Builds the request (with a mapping when `mapping` is not null) into
  // m_request; returns its length.
  size_t BuildRequest(uint32_t program, uint32_t version, uint32_t procedure,
                      const SPmapMapping* mapping);
  // One request and one reply record over a new connection to `port`.
  eExchange Exchange(uint16_t port, size_t requestLength, size_t* replyLength);
  // The first result word of an accepted SUCCESS reply to m_request.
  bool ResultWord(size_t replyLength, uint32_t* word) const;

  uint16_t m_portMapperPort;
  uint8_t m_request[kRequestBytes] = {};
  uint8_t m_reply[kReplyBytes] = {};
};
