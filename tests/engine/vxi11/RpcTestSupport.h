// RpcTestSupport.h - ONC RPC records for the VXI-11 tests, written here from
// RFC 5531 and RFC 4506 rather than with the server's own encoders: call
// records with any header fields and credentials, record marks split into
// fragments, replies read into words, and a blocking TCP/UDP client on
// 127.0.0.1 whose every wait is bounded.
//
// Context: test threads. Depends on: platform/net.h (sockets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/net.h"

namespace rpctest {

using Bytes = std::vector<uint8_t>;

// Bounded wait of every receive in the tests, in milliseconds.
constexpr int64_t kWaitMs = 10000;

inline void PutWord(Bytes& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 24));
  out.push_back(static_cast<uint8_t>(value >> 16));
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

inline uint32_t GetWord(const Bytes& in, size_t offset) {
  return (static_cast<uint32_t>(in.at(offset)) << 24) |
         (static_cast<uint32_t>(in.at(offset + 1)) << 16) |
         (static_cast<uint32_t>(in.at(offset + 2)) << 8) | static_cast<uint32_t>(in.at(offset + 3));
}

// An XDR opaque: length, bytes, zero padding.
inline void PutOpaque(Bytes& out, const Bytes& bytes) {
  PutWord(out, static_cast<uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
  while (out.size() % 4 != 0) out.push_back(0);
}

inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The fields of a call header (RFC 5531 §9), AUTH_NONE by default.
struct SCall {
  uint32_t xid = 0x11223344;
  uint32_t messageType = 0;
  uint32_t rpcVersion = 2;
  uint32_t program = 0;
  uint32_t version = 1;
  uint32_t procedure = 0;
  uint32_t credentialFlavour = 0;
  Bytes credential;
  uint32_t verifierFlavour = 0;
  Bytes verifier;
};

// A call record without its record mark: the header, then `arguments`.
inline Bytes Call(const SCall& call, const Bytes& arguments = {}) {
  Bytes out;
  PutWord(out, call.xid);
  PutWord(out, call.messageType);
  PutWord(out, call.rpcVersion);
  PutWord(out, call.program);
  PutWord(out, call.version);
  PutWord(out, call.procedure);
  PutWord(out, call.credentialFlavour);
  PutOpaque(out, call.credential);
  PutWord(out, call.verifierFlavour);
  PutOpaque(out, call.verifier);
  out.insert(out.end(), arguments.begin(), arguments.end());
  return out;
}

// Words as XDR arguments.
inline Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes out;
  for (uint32_t word : words) PutWord(out, word);
  return out;
}

// The record with record marks (RFC 5531 §11): one fragment per entry of
// `fragments` (their lengths; the last one takes the rest and carries the
// last-fragment flag).
inline Bytes Frame(const Bytes& record, const std::vector<size_t>& fragments = {}) {
  Bytes out;
  size_t offset = 0;
  for (size_t length : fragments) {
    PutWord(out, static_cast<uint32_t>(length));
    out.insert(out.end(), record.begin() + static_cast<long>(offset),
               record.begin() + static_cast<long>(offset + length));
    offset += length;
  }
  PutWord(out, 0x80000000u | static_cast<uint32_t>(record.size() - offset));
  out.insert(out.end(), record.begin() + static_cast<long>(offset), record.end());
  return out;
}

// A reply as words after its record mark (the mark itself in `mark`).
struct SReply {
  uint32_t mark = 0;
  std::vector<uint32_t> words;
  Bytes bytes;  // the record's bytes after the mark
};

inline SReply ReplyOf(const Bytes& bytes, bool withMark) {
  SReply reply;
  size_t offset = 0;
  if (withMark) {
    reply.mark = GetWord(bytes, 0);
    offset = 4;
  }
  reply.bytes.assign(bytes.begin() + static_cast<long>(offset), bytes.end());
  for (size_t i = offset; i + 4 <= bytes.size(); i += 4) reply.words.push_back(GetWord(bytes, i));
  return reply;
}

// A TCP connection to 127.0.0.1:port.
class CTcpClient {
 public:
  explicit CTcpClient(uint16_t port) {
    m_handle = plat::net::open(plat::net::Transport::kTcp);
    if (m_handle >= 0 &&
        plat::net::connect(m_handle, plat::net::Endpoint{plat::net::kLoopbackAddress, port},
                           kWaitMs) != 0) {
      plat::net::close(m_handle);
      m_handle = -1;
    }
  }
  ~CTcpClient() { Close(); }
  CTcpClient(const CTcpClient&) = delete;
  CTcpClient& operator=(const CTcpClient&) = delete;

  bool Connected() const { return m_handle >= 0; }
  uint16_t LocalPort() const {
    plat::net::Endpoint local;
    return plat::net::local_endpoint(m_handle, &local) == 0 ? local.port : 0;
  }
  bool Send(const Bytes& bytes) {
    return plat::net::send_all(m_handle, bytes.data(), bytes.size(), kWaitMs) ==
           static_cast<long>(bytes.size());
  }
  // Receives exactly `length` bytes; false on time-out or end of stream.
  bool ReceiveExactly(uint8_t* out, size_t length, int64_t waitMs = kWaitMs) {
    size_t got = 0;
    while (got < length) {
      const long n = plat::net::receive(m_handle, out + got, length - got, waitMs);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  // One reply record of one fragment (the server sends no other); false on
  // time-out or end of stream.
  bool ReceiveRecord(SReply* reply, int64_t waitMs = kWaitMs) {
    uint8_t mark[4];
    if (!ReceiveExactly(mark, 4, waitMs)) return false;
    const uint32_t word = (static_cast<uint32_t>(mark[0]) << 24) |
                          (static_cast<uint32_t>(mark[1]) << 16) |
                          (static_cast<uint32_t>(mark[2]) << 8) | mark[3];
    Bytes bytes(mark, mark + 4);
    bytes.resize(4 + (word & 0x7FFFFFFFu));
    if (!ReceiveExactly(bytes.data() + 4, bytes.size() - 4, waitMs)) return false;
    *reply = ReplyOf(bytes, true);
    return true;
  }
  // Sends a call and reads its reply.
  bool Exchange(const Bytes& framedCall, SReply* reply) {
    return Send(framedCall) && ReceiveRecord(reply);
  }
  // True when the server closed the connection (end of stream within the wait).
  bool ClosedByPeer(int64_t waitMs = kWaitMs) {
    uint8_t byte = 0;
    return plat::net::receive(m_handle, &byte, 1, waitMs) == 0;
  }
  void Close() {
    if (m_handle >= 0) plat::net::close(m_handle);
    m_handle = -1;
  }

 private:
  int m_handle = -1;
};

// A UDP socket on 127.0.0.1 with an ephemeral port.
class CUdpClient {
 public:
  CUdpClient() {
    m_handle = plat::net::open(plat::net::Transport::kUdp);
    if (m_handle >= 0)
      plat::net::bind(m_handle, plat::net::Endpoint{plat::net::kLoopbackAddress, 0});
  }
  ~CUdpClient() {
    if (m_handle >= 0) plat::net::close(m_handle);
  }
  CUdpClient(const CUdpClient&) = delete;
  CUdpClient& operator=(const CUdpClient&) = delete;

  uint16_t LocalPort() const {
    plat::net::Endpoint local;
    return plat::net::local_endpoint(m_handle, &local) == 0 ? local.port : 0;
  }
  bool SendTo(uint16_t port, const Bytes& bytes) {
    return plat::net::send_to(m_handle, bytes.data(), bytes.size(),
                              plat::net::Endpoint{plat::net::kLoopbackAddress, port},
                              kWaitMs) == static_cast<long>(bytes.size());
  }
  // One datagram; false on time-out.
  bool Receive(Bytes* out, int64_t waitMs = kWaitMs) {
    out->assign(65536, 0);
    const long n = plat::net::receive_from(m_handle, out->data(), out->size(), nullptr, waitMs);
    if (n < 0) return false;
    out->resize(static_cast<size_t>(n));
    return true;
  }

 private:
  int m_handle = -1;
};

}  // namespace rpctest
