// fuzz_dhcp_reply.cpp - libFuzzer target over the DHCP client's reply
// decoder (RFC 2131 §2, RFC 2132) and the client that acts on what it
// accepts.
//
// The input is one received datagram, copied to a buffer of exactly its
// length, so that a read beyond the bytes received is caught. Besides the
// sanitizers' checks it traps when an accepted reply breaks what the decoder
// promises (a reply for Ethernet with the cookie, a message type the client
// acts on, a terminated domain of at most 255 bytes) or when the fields do
// not survive being written again and read back. The input is then the
// answer of a server to every request of a client (its xid and hardware
// address patched in, so that the client takes it for its own): the client
// must end bound to a non-zero address or without a lease, never in
// between.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/byte_order.h"
#include "platform/dhcp.h"

namespace {

namespace dhcp = plat::dhcp;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

const uint8_t kMac[6] = {0x02, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};

// Answers each request once with the input, as a server on the link would.
class InputServer : public dhcp::Transport {
 public:
  InputServer(const uint8_t* data, size_t size) : m_input(data, data + size) {}
  bool send(const uint8_t* data, size_t length, uint32_t) override {
    m_answer = m_input;
    if (length >= 34 && m_answer.size() >= 34) {
      std::memcpy(m_answer.data() + 4, data + 4, 4);    // xid
      std::memcpy(m_answer.data() + 28, data + 28, 6);  // chaddr
    }
    m_pending = true;
    return true;
  }
  long receive(uint8_t* buffer, size_t size, plat::tick_t) override {
    if (!m_pending) return 0;
    m_pending = false;
    const size_t n = m_answer.size() < size ? m_answer.size() : size;
    if (n > 0) std::memcpy(buffer, m_answer.data(), n);
    return static_cast<long>(n);
  }

 private:
  std::vector<uint8_t> m_input;
  std::vector<uint8_t> m_answer;
  bool m_pending = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> message(new uint8_t[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(message.get(), data, size);
  dhcp::Reply reply;
  if (dhcp::decode_reply(message.get(), size, &reply)) {
    Check(size >= dhcp::kOptionsOffset && message[0] == 2 && message[1] == 1 && message[2] == 6);
    Check(std::memcmp(message.get() + dhcp::kCookieOffset, dhcp::kMagicCookie, 4) == 0);
    Check(reply.type == dhcp::MessageType::kOffer || reply.type == dhcp::MessageType::kAck ||
          reply.type == dhcp::MessageType::kNak);
    Check(std::memchr(reply.domain, 0, sizeof reply.domain) != nullptr);
    Check(reply.yiaddr == plat::load_be32(message.get() + dhcp::kOffsetYiaddr));

    uint8_t again[dhcp::kMessageBytes];
    const size_t n = dhcp::encode_reply(reply, reply.type, again, sizeof again);
    Check(n != 0);
    dhcp::Reply back;
    Check(dhcp::decode_reply(again, n, &back));
    Check(back.type == reply.type && back.xid == reply.xid && back.yiaddr == reply.yiaddr &&
          back.server_id == reply.server_id && back.has_mask == reply.has_mask &&
          back.mask == reply.mask && back.router == reply.router && back.dns == reply.dns &&
          back.lease_seconds == reply.lease_seconds && back.t1_seconds == reply.t1_seconds &&
          back.t2_seconds == reply.t2_seconds &&
          back.has_domain == (reply.has_domain && reply.domain[0] != 0));
    if (back.has_domain) Check(std::strcmp(back.domain, reply.domain) == 0);
  }

  InputServer server(message.get(), size);
  dhcp::Client client(server, kMac);
  if (client.acquire()) {
    Check(client.state() == dhcp::State::kBound && client.lease().address != 0);
    Check(client.lease().t1 <= client.lease().t2 && client.lease().t2 <= client.lease().expiry);
    const bool held = client.attend();
    Check(held == (client.state() != dhcp::State::kInit));
  } else {
    Check(client.state() == dhcp::State::kFailed && client.next_deadline() == dhcp::kNever);
  }
  return 0;
}
