// platform/src/dhcp.cpp - the DHCP message codec (RFC 2131 §2, RFC 2132),
// the client's state machine (RFC 2131 §4.4) and its lease timer.
//
// Context: a Client in its owner's thread; the lease timer's own thread
// posts the owner's semaphore. Depends on: platform/kernel.h.
// Limits: see platform/dhcp.h.
#include "platform/dhcp.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/lock_hold.h"

namespace plat::dhcp {
namespace {

// Turns DHCP requests and replies into bytes and back, and obtains and keeps one address lease per
// Client. acquire and attend each fill a Request; exchange encodes it, sends it through the
// Transport and reads replies until one matches, and accept turns an ACK into tick deadlines in
// m_lease. next_deadline names the tick at which attend next has work, so attend must be called
// again by then, and only after acquire has succeeded. LeaseTimer can turn such a tick into a
// semaphore post from its own thread. Client takes no lock of its own, while the timer's state is
// guarded by the mutex in Impl.
constexpr uint8_t kOpRequest = 1;
constexpr uint8_t kOpReply = 2;
constexpr uint8_t kHardwareEthernet = 1;
// All ones means a lease without end. It is also the largest 32-bit value, so accept can put
// finite and infinite times in order with a plain std::min.
constexpr uint32_t kInfiniteLease = 0xFFFFFFFFu;

// Appends options to a message while they fit before its last byte (kept
// for the end option).
class OptionWriter {
 public:
  OptionWriter(uint8_t* out, size_t size) : m_out(out), m_size(size), m_at(kOptionsOffset) {}
  // Needs two header bytes, the data and one spare byte. With m_size 300 and m_at 294, three data
  // bytes just fit (294 + 2 + 3 + 1 = 300) and four are refused.
  bool add(uint8_t code, const void* data, size_t length) {
    if (length > 255 || m_at + 2 + length + 1 > m_size) return m_ok = false;
    m_out[m_at] = code;
    m_out[m_at + 1] = static_cast<uint8_t>(length);
    if (length > 0) std::memcpy(m_out + m_at + 2, data, length);
    m_at += 2 + length;
    return true;
  }
  bool add_byte(uint8_t code, uint8_t value) { return add(code, &value, 1); }
  bool add_address(uint8_t code, uint32_t value) {
    uint8_t bytes[4];
    store_be32(bytes, value);
    return add(code, bytes, sizeof bytes);
  }
  // The end option and the padding to the minimum length: the message's length.
  size_t finish() {
    // One refused option voids the whole message, so a caller gets length 0 rather than a message
    // that silently lacks something.
    if (!m_ok || m_at + 1 > m_size) return 0;
    m_out[m_at++] = kOptionEnd;
    // The padding is not written here: write_header has already zeroed the buffer, and zero is the
    // pad option. The length stays within the buffer because both encoders refuse one smaller than
    // kMinimumMessageBytes.
    return std::max(m_at, kMinimumMessageBytes);
  }

 private:
  uint8_t* m_out;
  size_t m_size;
  // Offset of the next free byte. It starts behind the cookie, so write_header must have filled
  // the part before it.
  size_t m_at;
  // Once false it stays false, even when a later, shorter option still fits.
  bool m_ok = true;
};

// The fixed part and the cookie; the rest of the message zero.
void write_header(uint8_t* out, size_t size, uint8_t op, uint32_t xid, uint16_t flags,
                  const uint8_t mac[kMacBytes]) {
  // The zeroing must come first: fields not set afterwards rely on it, and so does the padding
  // that finish counts in.
  std::memset(out, 0, size);
  out[kOffsetOp] = op;
  out[1] = kHardwareEthernet;
  out[2] = kMacBytes;
  store_be32(out + kOffsetXid, xid);
  store_be16(out + kOffsetFlags, flags);
  std::memcpy(out + kOffsetChaddr, mac, kMacBytes);
  std::memcpy(out + kCookieOffset, kMagicCookie, sizeof kMagicCookie);
}

// The common checks of a message: length, op, hardware, cookie.
bool plausible(const uint8_t* data, size_t length, uint8_t op) {
  // The null and length tests must stay in front, since the later ones index into the data. A
  // length of at least kOptionsOffset also covers each fixed field that the decoders read without
  // a further check.
  return data != nullptr && length >= kOptionsOffset && data[kOffsetOp] == op &&
         data[1] == kHardwareEthernet && data[2] == kMacBytes &&
         std::memcmp(data + kCookieOffset, kMagicCookie, sizeof kMagicCookie) == 0;
}

// Walks the options of a message of `length` bytes, calling visit(code,
// data, length) for each; false when one runs past the message or visit
// refuses it.
template <typename Visit>
bool walk_options(const uint8_t* data, size_t length, Visit visit) {
  size_t i = kOptionsOffset;
  while (i < length) {
    const uint8_t code = data[i];
    if (code == kOptionPad) {
      ++i;
      continue;
    }
    // Whatever follows the end option is ignored. A message that runs out without one is accepted
    // too, by the return after the loop.
    if (code == kOptionEnd) return true;
    if (i + 1 >= length) return false;
    const size_t n = data[i + 1];
    // The subtraction cannot wrap, because the check above has shown that i + 2 <= length. With
    // length 300 and i 296 there is room for two data bytes: n = 2 passes and ends the walk at
    // 300, n = 3 is refused.
    if (n > length - i - 2) return false;
    if (!visit(code, data + i + 2, n)) return false;
    i += 2 + n;
  }
  return true;
}

// One bit per message type, so that exchange can test a reply against a set. The type may be an
// arbitrary byte from the wire: codes of 32 and above give 0 and match no set, where shifting by
// them would be undefined.
uint32_t type_bit(MessageType type) {
  const uint8_t code = static_cast<uint8_t>(type);
  return code < 32 ? 1u << code : 0;
}
const uint32_t kOfferOnly = type_bit(MessageType::kOffer);
const uint32_t kAckOrNak = type_bit(MessageType::kAck) | type_bit(MessageType::kNak);

// Seconds of a lease to ticks at the nominal tick length, from `start`;
// kNever for an infinite time.
tick_t lease_deadline(tick_t start, uint32_t seconds) {
  if (seconds == kInfiniteLease) return kNever;
  // The product is taken in 64 bits: in 32 bits the milliseconds would overflow from 4294968
  // seconds on, about 50 days.
  return start + ms_to_ticks(uint64_t{seconds} * 1000);
}

}  // namespace

// ------------------------------------------------------------ the wire ----

// Writes a client's message.
size_t encode_request(const Request& request, uint8_t* out, size_t size) {
  if (out == nullptr || size < kMinimumMessageBytes) return 0;
  write_header(out, size, kOpRequest, request.xid, request.broadcast ? kBroadcastFlag : 0,
               request.mac);
  store_be16(out + 8, request.secs);
  store_be32(out + kOffsetCiaddr, request.ciaddr);
  OptionWriter options(out, size);
  options.add_byte(kOptionMessageType, static_cast<uint8_t>(request.type));
  // The client identifier is the hardware type followed by the MAC address. It is the same in each
  // message, so the server sees one client through discovery, request and renewal.
  uint8_t client_id[1 + kMacBytes] = {kHardwareEthernet};
  std::memcpy(client_id + 1, request.mac, kMacBytes);
  options.add(kOptionClientId, client_id, sizeof client_id);
  // Zero means "leave the option out" here and for the server identifier below. attend depends on
  // this: its renewals leave both fields unset.
  if (request.requested_address != 0) {
    options.add_address(kOptionRequestedAddress, request.requested_address);
  }
  if (request.server_id != 0) options.add_address(kOptionServerId, request.server_id);
  if (request.host_name != nullptr) {
    // strnlen bounds the read and cuts a longer name. An empty name sends no option at all.
    const size_t n = strnlen(request.host_name, kMaxHostNameBytes);
    if (n > 0) options.add(kOptionHostName, request.host_name, n);
  }
  uint8_t max_size[2];
  // Announces kMessageBytes, the size of the buffer that exchange hands to receive.
  store_be16(max_size, static_cast<uint16_t>(kMessageBytes));
  options.add(kOptionMaxMessageSize, max_size, sizeof max_size);
  static constexpr uint8_t kWanted[] = {
      kOptionSubnetMask,       kOptionRouters,   kOptionDnsServers,  kOptionDomainName,
      kOptionBroadcastAddress, kOptionLeaseTime, kOptionRenewalTime, kOptionRebindingTime};
  options.add(kOptionParameterList, kWanted, sizeof kWanted);
  return options.finish();
}

// Writes a server's message.
size_t encode_reply(const Reply& reply, MessageType type, uint8_t* out, size_t size) {
  if (out == nullptr || size < kMinimumMessageBytes) return 0;
  write_header(out, size, kOpReply, reply.xid, reply.flags, reply.chaddr);
  store_be32(out + kOffsetYiaddr, reply.yiaddr);
  store_be32(out + kOffsetSiaddr, reply.siaddr);
  store_be32(out + kOffsetGiaddr, reply.giaddr);
  OptionWriter options(out, size);
  options.add_byte(kOptionMessageType, static_cast<uint8_t>(type));
  // Server, router and DNS addresses are left out when zero. The fields with a has_ flag can carry
  // a zero on purpose, such as a lease of 0 seconds.
  if (reply.server_id != 0) options.add_address(kOptionServerId, reply.server_id);
  if (reply.has_mask) options.add_address(kOptionSubnetMask, reply.mask);
  if (reply.router != 0) options.add_address(kOptionRouters, reply.router);
  if (reply.dns != 0) options.add_address(kOptionDnsServers, reply.dns);
  if (reply.has_broadcast) options.add_address(kOptionBroadcastAddress, reply.broadcast);
  if (reply.has_lease) options.add_address(kOptionLeaseTime, reply.lease_seconds);
  if (reply.has_t1) options.add_address(kOptionRenewalTime, reply.t1_seconds);
  if (reply.has_t2) options.add_address(kOptionRebindingTime, reply.t2_seconds);
  const size_t domain = reply.has_domain ? strnlen(reply.domain, kMaxDomainBytes) : 0;
  if (domain > 0) options.add(kOptionDomainName, reply.domain, domain);
  return options.finish();
}

// Reads a client's message.
bool decode_request(const uint8_t* data, size_t length, RequestView* out) {
  *out = RequestView{};
  if (!plausible(data, length, kOpRequest)) return false;
  out->xid = load_be32(data + kOffsetXid);
  out->flags = load_be16(data + kOffsetFlags);
  out->ciaddr = load_be32(data + kOffsetCiaddr);
  std::memcpy(out->mac, data + kOffsetChaddr, kMacBytes);
  // Options may come in any order, and of a repeated one the last counts. A wrong length for a
  // known option refuses the whole message, while unknown codes are skipped.
  const bool ok = walk_options(data, length, [out](uint8_t code, const uint8_t* p, size_t n) {
    switch (code) {
      case kOptionMessageType:
        if (n != 1) return false;
        out->type = static_cast<MessageType>(p[0]);
        break;
      case kOptionRequestedAddress:
        if (n != 4) return false;
        out->requested_address = load_be32(p);
        break;
      case kOptionServerId:
        if (n != 4) return false;
        out->server_id = load_be32(p);
        break;
      case kOptionHostName:
        // n comes from a single length byte, so it is at most 255; host_name must have room for
        // that and the terminator, and parameters below for 255 bytes.
        std::memcpy(out->host_name, p, n);
        out->host_name[n] = '\0';
        break;
      case kOptionParameterList:
        std::memcpy(out->parameters, p, n);
        out->parameter_count = n;
        break;
      default:
        break;
    }
    return true;
  });
  return ok && out->type != MessageType::kNone;
}

// Reads a server's message.
bool decode_reply(const uint8_t* data, size_t length, Reply* out) {
  *out = Reply{};
  if (!plausible(data, length, kOpReply)) return false;
  out->xid = load_be32(data + kOffsetXid);
  out->flags = load_be16(data + kOffsetFlags);
  out->yiaddr = load_be32(data + kOffsetYiaddr);
  out->siaddr = load_be32(data + kOffsetSiaddr);
  out->giaddr = load_be32(data + kOffsetGiaddr);
  std::memcpy(out->chaddr, data + kOffsetChaddr, kMacBytes);
  const bool ok = walk_options(data, length, [out](uint8_t code, const uint8_t* p, size_t n) {
    switch (code) {
      case kOptionMessageType:
        if (n != 1) return false;
        out->type = static_cast<MessageType>(p[0]);
        break;
      case kOptionServerId:
        if (n != 4) return false;
        out->server_id = load_be32(p);
        break;
      case kOptionSubnetMask:
        if (n != 4) return false;
        out->has_mask = true;
        out->mask = load_be32(p);
        break;
      case kOptionRouters:
        // The option is a list of 4-byte addresses, of which only the first is kept. Eight bytes
        // pass and yield the first address; zero or six refuse the message. The DNS list below
        // follows the same rule.
        if (n < 4 || n % 4 != 0) return false;
        out->router = load_be32(p);
        break;
      case kOptionDnsServers:
        if (n < 4 || n % 4 != 0) return false;
        out->dns = load_be32(p);
        break;
      case kOptionBroadcastAddress:
        if (n != 4) return false;
        out->has_broadcast = true;
        out->broadcast = load_be32(p);
        break;
      case kOptionLeaseTime:
        if (n != 4) return false;
        out->has_lease = true;
        out->lease_seconds = load_be32(p);
        break;
      case kOptionRenewalTime:
        if (n != 4) return false;
        out->has_t1 = true;
        out->t1_seconds = load_be32(p);
        break;
      case kOptionRebindingTime:
        if (n != 4) return false;
        out->has_t2 = true;
        out->t2_seconds = load_be32(p);
        break;
      case kOptionDomainName: {
        if (n == 0) break;  // RFC 2132 §3.17 asks for 1 byte at least: no domain
        size_t kept = 0;
        while (kept < n && p[kept] != 0) ++kept;
        std::memcpy(out->domain, p, kept);
        out->domain[kept] = '\0';
        out->has_domain = true;
        break;
      }
      default:
        break;
    }
    return true;
  });
  // A reply without a type option, or with a type that only clients send, is refused even when its
  // options are well formed.
  return ok && (out->type == MessageType::kOffer || out->type == MessageType::kAck ||
                out->type == MessageType::kNak);
}

// ------------------------------------------------------------ client ------

Client::Client(Transport& transport, const uint8_t mac[kMacBytes]) : m_transport(transport) {
  std::memcpy(m_mac, mac, kMacBytes);
  // RFC 2131 §4.1: xids as random as the client can make them.
  m_xid_state = load_be32(mac + 2) ^ static_cast<uint32_t>(monotonic_us()) ^ 0x9E3779B9u;
}

// Null and the empty string both leave the name empty, and encode_request then sends no host name.
// Longer names are cut to kMaxHostNameBytes.
void Client::set_host_name(const char* name) {
  m_host_name[0] = '\0';
  if (name == nullptr) return;
  const size_t n = strnlen(name, kMaxHostNameBytes);
  std::memcpy(m_host_name, name, n);
  m_host_name[n] = '\0';
}

// A state of zero would stay zero through each shift and xor, so it is replaced by a fixed
// non-zero seed. From a non-zero state the sequence never reaches zero.
uint32_t Client::next_xid() {
  // xorshift32
  uint32_t x = m_xid_state != 0 ? m_xid_state : 0x2545F491u;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  m_xid_state = x;
  return x;
}

// Sends the request once and waits up to `wait` ticks for a reply of its
// xid to this client of a type in `types` (a bit per message type): true
// with the reply. Other replies are passed over without sending again.
bool Client::exchange(const Request& request, uint32_t server, tick_t wait, uint32_t types,
                      Reply* reply, uint8_t* raw, size_t* raw_length) {
  uint8_t message[kMessageBytes];
  const size_t length = encode_request(request, message, sizeof message);
  if (length == 0 || !m_transport.send(message, length, server)) return false;
  // The deadline is fixed once, before the loop, so a stream of replies meant for others cannot
  // prolong the wait.
  const tick_t deadline = now_ticks() + wait;
  for (;;) {
    // Cleared for each receive, so that a short reply is not followed by the rest of a longer one
    // passed over before it.
    std::memset(raw, 0, kMessageBytes);
    const long got = m_transport.receive(raw, kMessageBytes, deadline);
    if (got <= 0) return false;
    if (!decode_reply(raw, static_cast<size_t>(got), reply)) continue;
    // The xid ties the reply to this request and the hardware address to this client; on a
    // broadcast network, replies for other clients arrive here as well.
    if (reply->xid != request.xid || std::memcmp(reply->chaddr, m_mac, kMacBytes) != 0) continue;
    if ((types & type_bit(reply->type)) == 0) continue;
    *raw_length = static_cast<size_t>(got);
    return true;
  }
}

// Takes an ACK as the lease: times from its options (RFC 2131 §4.4.5
// defaults for T1 and T2), measured from now.
bool Client::accept(const Reply& reply, const uint8_t* raw, size_t length) {
  if (reply.type != MessageType::kAck || reply.yiaddr == 0) return false;
  const tick_t start = now_ticks();
  // An ACK without a lease time counts as an infinite lease. Otherwise the defaults are half and
  // seven eighths: 3600 seconds give T1 1800 and T2 3150. The factor 7 needs 64 bits, since a
  // lease above 613566756 seconds would overflow 32.
  const uint32_t lease = reply.has_lease ? reply.lease_seconds : kInfiniteLease;
  uint32_t t1 = lease == kInfiniteLease ? kInfiniteLease : lease / 2;
  uint32_t t2 =
      lease == kInfiniteLease ? kInfiniteLease : static_cast<uint32_t>(uint64_t{lease} * 7 / 8);
  if (reply.has_t1) t1 = reply.t1_seconds;
  if (reply.has_t2) t2 = reply.t2_seconds;
  // A server's times out of order are put in order: T1 <= T2 <= lease.
  t2 = std::min(t2, lease);
  // T2 must be limited by the lease before T1 is limited by T2. For a lease of 600 with T1 900 and
  // T2 1000, T2 becomes 600 and then T1 600 as well.
  t1 = std::min(t1, t2);
  m_lease.address = reply.yiaddr;
  // Without a server identifier the server already in m_lease stays: the one acquire took from the
  // offer, or the one renewed from so far.
  if (reply.server_id != 0) m_lease.server = reply.server_id;
  m_lease.t1 = lease_deadline(start, t1);
  m_lease.t2 = lease_deadline(start, t2);
  m_lease.expiry = lease_deadline(start, lease);
  std::memset(m_lease.reply, 0, sizeof m_lease.reply);
  m_lease.reply_length = std::min(length, kMessageBytes);
  std::memcpy(m_lease.reply, raw, m_lease.reply_length);
  m_state = State::kBound;
  m_next_attempt = 0;
  return true;
}

// Gives up any lease held, then blocks the caller through the exchanges. Each wait is twice the
// one before, so three unanswered attempts take 1 + 2 + 4 = 7 times kFirstWaitTicks. Silence in
// either phase ends in kFailed at once; only a NAK or an unusable ACK leads to another round, with
// a new xid.
bool Client::acquire() {
  halt();
  uint8_t raw[kMessageBytes];
  size_t raw_length = 0;
  for (int round = 0; round < kAttempts; ++round) {
    // SELECTING: the first offer.
    Request discover;
    discover.type = MessageType::kDiscover;
    discover.xid = next_xid();
    std::memcpy(discover.mac, m_mac, kMacBytes);
    discover.host_name = m_host_name;
    Reply offer;
    bool offered = false;
    tick_t wait = kFirstWaitTicks;
    for (int attempt = 0; attempt < kAttempts && !offered; ++attempt, wait *= 2) {
      // An offer of address 0 counts as no offer, and the next attempt follows.
      offered =
          exchange(discover, 0, wait, kOfferOnly, &offer, raw, &raw_length) && offer.yiaddr != 0;
    }
    if (!offered) break;

    // REQUESTING: the offered address from the server that offered it.
    Request request = discover;
    // The copy keeps the xid of the discover, which links the request to the offer it answers.
    request.type = MessageType::kRequest;
    request.requested_address = offer.yiaddr;
    request.server_id = offer.server_id;
    Reply answer;
    bool answered = false;
    wait = kFirstWaitTicks;
    for (int attempt = 0; attempt < kAttempts && !answered; ++attempt, wait *= 2) {
      // Another server's OFFER to the same xid is passed over.
      answered = exchange(request, 0, wait, kAckOrNak, &answer, raw, &raw_length);
    }
    if (!answered) break;
    if (answer.type == MessageType::kAck) {
      // Set before accept, which replaces it only when the ACK names a server itself.
      m_lease.server = offer.server_id;
      if (accept(answer, raw, raw_length)) return true;
    }
    // NAK, or an ACK without an address: start over (RFC 2131 §3.1.5).
  }
  m_state = State::kFailed;
  return false;
}

// Does whatever the lease needs now and returns whether a lease is still held. False means that
// the address must no longer be used and acquire has to start again. The call may block for up to
// kRenewWaitTicks while it waits for an answer.
bool Client::attend() {
  const tick_t now = now_ticks();
  switch (m_state) {
    case State::kInit:
    case State::kFailed:
      return false;
    case State::kBound:
      if (m_lease.t1 == kNever || now < m_lease.t1) return true;
      m_state = State::kRenewing;
      // Zero lets the first renewal go out in this same call.
      m_next_attempt = 0;
      break;
    case State::kRenewing:
    case State::kRebinding:
      break;
  }
  // Expiry is tested before T2, and both after the step out of kBound. A call that comes late
  // therefore passes through several states at once: after T2 it goes from bound by way of
  // renewing to rebinding and sends to everybody.
  if (m_lease.expiry != kNever && now >= m_lease.expiry) {
    halt();
    return false;
  }
  if (m_state == State::kRenewing && m_lease.t2 != kNever && now >= m_lease.t2) {
    m_state = State::kRebinding;
    m_next_attempt = 0;
  }
  if (now < m_next_attempt) return true;

  // RFC 2131 §4.3.2: ciaddr set, neither requested address nor server
  // identifier; to the server while renewing, to everybody while rebinding.
  Request request;
  request.type = MessageType::kRequest;
  request.xid = next_xid();
  request.broadcast = false;
  request.ciaddr = m_lease.address;
  std::memcpy(request.mac, m_mac, kMacBytes);
  request.host_name = m_host_name;
  const uint32_t to = m_state == State::kRenewing ? m_lease.server : 0;
  tick_t wait = kRenewWaitTicks;
  // Never waits beyond the end of the lease. The difference is positive, because an expired lease
  // has returned above.
  if (m_lease.expiry != kNever) wait = std::min(wait, m_lease.expiry - now);
  uint8_t raw[kMessageBytes];
  size_t raw_length = 0;
  Reply answer;
  if (exchange(request, to, wait, kAckOrNak, &answer, raw, &raw_length)) {
    // A NAK withdraws the address at once, however much of the lease is left.
    if (answer.type == MessageType::kNak) {
      halt();
      return false;
    }
    // An ACK for another address renews nothing: as if none had come.
    if (answer.yiaddr == m_lease.address) return accept(answer, raw, raw_length);
  }
  // No answer: half the time to the next step, at least the shortest retry
  // (RFC 2131 §4.4.5).
  const tick_t after = now_ticks();
  // The next step is T2 while renewing and the expiry while rebinding. With 1000 ticks left the
  // next try comes after 500; were kMinRetryTicks 60, 80 ticks left would give 60, and 30 left
  // would give the limit itself, where the next call changes state or ends the lease.
  const tick_t limit = m_state == State::kRenewing ? m_lease.t2 : m_lease.expiry;
  if (limit == kNever) {
    m_next_attempt = after + kMinRetryTicks;
  } else {
    const tick_t half = limit > after ? (limit - after) / 2 : 0;
    m_next_attempt = std::min(limit, after + std::max(half, kMinRetryTicks));
  }
  return true;
}

// While bound T1 is the earliest of the three times, as accept has ordered them. Later it is the
// next try or the expiry, whichever comes first. Without a lease there is nothing to wait for.
tick_t Client::next_deadline() const {
  switch (m_state) {
    case State::kBound:
      return m_lease.t1;
    case State::kRenewing:
    case State::kRebinding:
      return std::min(m_next_attempt, m_lease.expiry);
    default:
      return kNever;
  }
}

// Forgets the lease locally and sends nothing to the server. Afterwards attend returns false until
// acquire succeeds.
void Client::halt() {
  m_state = State::kInit;
  m_lease = Lease{};
  m_next_attempt = kNever;
}

// ---------------------------------------------------------- lease timer ---

struct LeaseTimer::Impl {
  Mutex mutex;
  // Declared after the mutex it is bound to, because members are built in the order of their
  // declaration.
  CondVar changed{mutex};
  thread_handle thread = 0;
  bool stopping = false;
  tick_t deadline = kNever;
  // Null or a deadline of kNever means that the timer is not armed. The semaphore belongs to the
  // caller and must live until it is posted, disarmed or replaced.
  Semaphore* semaphore = nullptr;

  static void run(uintptr_t data) {
    Impl* self = reinterpret_cast<Impl*>(data);
    lock_retrying(self->mutex);
    while (!self->stopping) {
      if (self->semaphore == nullptr || self->deadline == kNever) {
        self->changed.wait();
        continue;
      }
      if (now_ticks() >= self->deadline) {
        Semaphore* s = self->semaphore;
        // Disarmed before the post, so each arm gives one post at most. Posting under the mutex
        // means that once disarm or stop has returned, no post to the old semaphore can follow.
        self->semaphore = nullptr;
        self->deadline = kNever;
        s->post();
        continue;
      }
      // Whether the time has passed or arm, disarm or stop has broadcast, the loop looks at the
      // whole state again.
      self->changed.timed_wait(self->deadline);
    }
    self->mutex.unlock();
  }
};

LeaseTimer::LeaseTimer() : m(new Impl) {}

// The thread works on Impl through a raw pointer, so it must be ended before Impl is freed.
LeaseTimer::~LeaseTimer() { stop(); }

// Replaces an earlier deadline and semaphore. A deadline already past is posted as soon as the
// thread runs. The thread is created at the first arm; if that fails the handle stays 0 and the
// next arm tries again.
void LeaseTimer::arm(tick_t deadline, Semaphore* semaphore) {
  lock_retrying(m->mutex);
  m->deadline = deadline;
  m->semaphore = semaphore;
  const bool start = m->thread == 0;
  if (start) {
    m->stopping = false;
    m->thread = thread_create(8, &Impl::run, reinterpret_cast<uintptr_t>(m.get()),
                              "DHCP lease timer", 4096);
  }
  m->changed.broadcast();
  const thread_handle thread = m->thread;
  m->mutex.unlock();
  // Resumed only after the unlock, since the first thing run does is take this mutex.
  if (start && thread != 0) thread_resume(thread);
}

void LeaseTimer::disarm() {
  lock_retrying(m->mutex);
  m->deadline = kNever;
  m->semaphore = nullptr;
  m->changed.broadcast();
  m->mutex.unlock();
}

void LeaseTimer::stop() {
  lock_retrying(m->mutex);
  m->stopping = true;
  m->deadline = kNever;
  m->semaphore = nullptr;
  m->changed.broadcast();
  const thread_handle thread = m->thread;
  // Clearing the handle makes a second stop, such as the destructor's, find nothing to delete, and
  // lets a later arm create a new thread.
  m->thread = 0;
  m->mutex.unlock();
  // Called without the mutex, because run must take it to see stopping and leave its loop.
  if (thread != 0) thread_delete(thread);
}

}  // namespace plat::dhcp
