// DhcpReplies.h - test support: a DHCP server's reply to a client's request,
// encoded with the client's own codec (platform/dhcp.h): the request's xid,
// flags and hardware address with the given fields and message type.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/dhcp.h"

namespace nvtest {

namespace dhcp = plat::dhcp;

inline std::vector<uint8_t> MakeDhcpReply(const dhcp::RequestView& request, dhcp::MessageType type,
                                          dhcp::Reply fields) {
  fields.xid = request.xid;
  fields.flags = request.flags;
  std::memcpy(fields.chaddr, request.mac, 6);
  std::vector<uint8_t> out(dhcp::kMessageBytes);
  out.resize(dhcp::encode_reply(fields, type, out.data(), out.size()));
  return out;
}

}  // namespace nvtest
