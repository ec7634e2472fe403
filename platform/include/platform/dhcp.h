// platform/dhcp.h - the DHCP client of the interface "eth0" (RFC 2131 with
// the options of RFC 2132): the message codec, the client's state machine,
// the transports it talks through, and the lease timer that tells the
// firmware when the lease needs attention.
//
// Messages (RFC 2131 §2, numbers big-endian):
//
//   bytes    field
//     0      op: 1 request, 2 reply
//     1-2    htype 1 (Ethernet), hlen 6
//     3      hops
//     4-7    xid
//     8-9    secs
//    10-11   flags: bit 15 BROADCAST (the server broadcasts its answer)
//    12-15   ciaddr   16-19 yiaddr   20-23 siaddr   24-27 giaddr
//    28-43   chaddr (the MAC in the first 6 bytes)
//    44-107  sname    108-235 file
//   236-239  magic cookie 99.130.83.99
//   240-     options: code, length, data; 0 pads, 255 ends
//
// A message is kept in kMessageBytes (580: the fixed part, the cookie and
// 340 option bytes); what a server sends beyond that is not kept.
//
// The client asks with options 53 (message type), 61 (client identifier:
// type 1 and the MAC), 50 (requested address, in SELECTING and INIT-REBOOT
// only), 54 (server identifier, in SELECTING only), 12 (host name, at most
// kMaxHostNameBytes: a longer name is cut there), 55 (parameter request:
// 1 mask, 3 routers, 6 DNS servers, 15 domain, 28 broadcast, 51 lease, 58 T1,
// 59 T2) and 57 (largest message: kMessageBytes). It sets BROADCAST until it
// has an address: a datagram socket on 0.0.0.0:68 bound to the device never
// sees an answer sent to the offered address. It reads options 53, 54, 1, 3
// and 6 (the first address of each), 15, 28, 51, 58 and 59.
//
// Transports: in loopback mode (platform/netif.h) the client meets a DHCP
// server in memory (set_simulated_server; by default one that leases
// 127.0.0.1/8, the address the sockets of that mode use); in eth0 mode a
// UDP socket on port 68 bound to "eth0".
//
// Time: waits and lease times are kernel ticks (the tick scale of
// platform/kernel.h applies, so a test runs a 2-minute lease in seconds).
// Lease seconds become ticks at the nominal tick length.
//
// Threads: a Client is used by one thread at a time (its owner locks it);
// the codec is pure; LeaseTimer and set_simulated_server may be called from
// any thread. Depends on: platform/kernel.h, platform/netif.h; the host's
// sockets in eth0 mode.
// Limits: Ethernet and IPv4 only; no relay agents; option overload (52) is
// not read; no DHCPINFORM, DHCPDECLINE or DHCPRELEASE is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/PlatformOptions.h"
#include "platform/kernel.h"

namespace plat::dhcp {

// ------------------------------------------------------------ the wire ----

constexpr size_t kMessageBytes = 580;
constexpr size_t kCookieOffset = 236;
constexpr size_t kOptionsOffset = 240;
constexpr size_t kMinimumMessageBytes = 300;  // RFC 951: what a request is padded to
constexpr uint8_t kMagicCookie[4] = {99, 130, 83, 99};
constexpr size_t kMacBytes = 6;
constexpr size_t kMaxHostNameBytes = 60;
constexpr size_t kMaxDomainBytes = 255;
constexpr uint16_t kServerPort = 67;
constexpr uint16_t kClientPort = 68;
constexpr uint16_t kBroadcastFlag = 0x8000;

constexpr size_t kOffsetOp = 0;
constexpr size_t kOffsetXid = 4;
constexpr size_t kOffsetFlags = 10;
constexpr size_t kOffsetCiaddr = 12;
constexpr size_t kOffsetYiaddr = 16;
constexpr size_t kOffsetSiaddr = 20;
constexpr size_t kOffsetGiaddr = 24;
constexpr size_t kOffsetChaddr = 28;

// Option codes (RFC 2132).
constexpr uint8_t kOptionPad = 0;
constexpr uint8_t kOptionSubnetMask = 1;
constexpr uint8_t kOptionRouters = 3;
constexpr uint8_t kOptionDnsServers = 6;
constexpr uint8_t kOptionHostName = 12;
constexpr uint8_t kOptionDomainName = 15;
constexpr uint8_t kOptionBroadcastAddress = 28;
constexpr uint8_t kOptionRequestedAddress = 50;
constexpr uint8_t kOptionLeaseTime = 51;
constexpr uint8_t kOptionMessageType = 53;
constexpr uint8_t kOptionServerId = 54;
constexpr uint8_t kOptionParameterList = 55;
constexpr uint8_t kOptionMaxMessageSize = 57;
constexpr uint8_t kOptionRenewalTime = 58;
constexpr uint8_t kOptionRebindingTime = 59;
constexpr uint8_t kOptionClientId = 61;
constexpr uint8_t kOptionEnd = 255;

enum class MessageType : uint8_t {
  kNone = 0,
  kDiscover = 1,
  kOffer = 2,
  kRequest = 3,
  kDecline = 4,
  kAck = 5,
  kNak = 6,
  kRelease = 7,
  kInform = 8,
};

// What the client sends. Addresses in host byte order; 0 leaves an address
// field zero and its option out.
struct Request {
  MessageType type = MessageType::kDiscover;
  uint32_t xid = 0;
  uint16_t secs = 0;
  bool broadcast = true;
  uint32_t ciaddr = 0;
  uint8_t mac[kMacBytes] = {};
  uint32_t requested_address = 0;   // option 50
  uint32_t server_id = 0;           // option 54
  const char* host_name = nullptr;  // option 12 when not empty (cut to kMaxHostNameBytes)
};

// Write the request into out (at least kMinimumMessageBytes; padded to it):
// its length, or 0 when out is too small.
size_t encode_request(const Request& request, uint8_t* out, size_t size);

// What a server's reply says. Addresses in host byte order.
struct Reply {
  uint32_t xid = 0;
  uint16_t flags = 0;
  uint32_t yiaddr = 0;
  uint32_t siaddr = 0;
  uint32_t giaddr = 0;
  uint8_t chaddr[kMacBytes] = {};
  MessageType type = MessageType::kNone;
  uint32_t server_id = 0;  // 0: none
  bool has_mask = false;
  uint32_t mask = 0;
  uint32_t router = 0;  // first of option 3; 0: none
  uint32_t dns = 0;     // first of option 6; 0: none
  bool has_broadcast = false;
  uint32_t broadcast = 0;
  bool has_lease = false;
  uint32_t lease_seconds = 0;
  bool has_t1 = false;
  uint32_t t1_seconds = 0;
  bool has_t2 = false;
  uint32_t t2_seconds = 0;
  bool has_domain = false;
  char domain[kMaxDomainBytes + 1] = {};  // NUL-terminated; bytes after a NUL are dropped
};

// Write a reply of `type` from the fields of `reply` (options 53, and 54, 1,
// 3, 6, 28, 51, 58, 59, 15 for the fields that are set), addressed to the
// client `reply.chaddr` with `reply.xid`: its length, 0 when out is too
// small (kMinimumMessageBytes at least). The servers in memory and the
// tests speak with it.
size_t encode_reply(const Reply& reply, MessageType type, uint8_t* out, size_t size);

// What a server reads of a request: false unless it is a BOOTREQUEST for
// Ethernet with the cookie and a well-formed option list.
struct RequestView {
  MessageType type = MessageType::kNone;
  uint32_t xid = 0;
  uint16_t flags = 0;
  uint32_t ciaddr = 0;
  uint8_t mac[kMacBytes] = {};
  uint32_t requested_address = 0;
  uint32_t server_id = 0;
  char host_name[256] = {};
  uint8_t parameters[256] = {};
  size_t parameter_count = 0;
};
bool decode_request(const uint8_t* data, size_t length, RequestView* out);

// Read a DHCP reply of `length` bytes. False for anything that is not one:
// shorter than the fixed part and the cookie, op not 2, not Ethernet, a
// wrong cookie, an option that runs past the message, a message type
// missing or not OFFER, ACK or NAK, an option of a fixed size with another
// length. Reads no byte at or beyond `length`.
bool decode_reply(const uint8_t* data, size_t length, Reply* out);

// ------------------------------------------------------- transports -------

// How the client reaches servers.
class Transport {
 public:
  virtual ~Transport() = default;
  // Send one message to `server` (host byte order; 0: broadcast).
  virtual bool send(const uint8_t* data, size_t length, uint32_t server) = 0;
  // Receive one message before the absolute tick `deadline`: its length
  // (the rest of a longer message is lost), 0 at the deadline, -1 when the
  // transport failed or was interrupted.
  virtual long receive(uint8_t* buffer, size_t size, tick_t deadline) = 0;
  // From any thread: the receive in progress returns -1 at once, and every
  // later send and receive fails at once (the owner is stopping). A
  // transport whose calls never wait may leave it as it is.
  virtual void interrupt() {}
};

// The transport of the network mode for interface `name` ("eth0" only):
// null with errno (ENODEV for another name; the host's error when the
// socket of the eth0 mode cannot be set up).
std::unique_ptr<Transport> open_transport(const char* name);

// The server in memory of the loopback mode: given each request the
// client sends and where to (0: broadcast), it appends what it answers.
using SimulatedServer = std::function<void(const uint8_t* request, size_t length, uint32_t to,
                                           std::vector<std::vector<uint8_t>>* replies)>;
// Install a server (null: the default one again). Any thread.
void set_simulated_server(SimulatedServer server);
// The default server: leases 127.0.0.1 with mask 255.0.0.0 for a day (T1
// and T2 by RFC 2131's defaults), no router, no DNS server, no domain;
// server identifier 127.0.0.1.
void default_simulated_server(const uint8_t* request, size_t length, uint32_t to,
                              std::vector<std::vector<uint8_t>>* replies);

// ------------------------------------------------------------ client ------

enum class State {
  kInit,       // no lease
  kBound,      // lease held, before T1
  kRenewing,   // after T1: REQUEST to the server
  kRebinding,  // after T2: REQUEST to everybody
  kFailed,     // the last acquisition found no lease
};

struct Lease {
  uint32_t address = 0;
  uint32_t server = 0;
  tick_t t1 = 0;  // absolute ticks; kNever for an infinite lease
  tick_t t2 = 0;
  tick_t expiry = 0;
  uint8_t reply[kMessageBytes] = {};  // the ACK as received (zero-padded)
  size_t reply_length = 0;
};
constexpr tick_t kNever = ~tick_t{0};

constexpr tick_t kFirstWaitTicks = NV_PLAT_DHCP_FIRST_WAIT_TICKS;  // platform/PlatformOptions.h
constexpr int kAttempts = NV_PLAT_DHCP_ATTEMPTS;
constexpr tick_t kRenewWaitTicks = NV_PLAT_DHCP_RENEW_WAIT_TICKS;
constexpr tick_t kMinRetryTicks = NV_PLAT_DHCP_MIN_RETRY_TICKS;

class Client {
 public:
  Client(Transport& transport, const uint8_t mac[kMacBytes]);

  // The host name sent as option 12 (null or empty: none); cut to
  // kMaxHostNameBytes.
  void set_host_name(const char* name);

  // DISCOVER, OFFER, REQUEST, ACK (RFC 2131 §3.1), with kAttempts attempts
  // of each step; a NAK starts over (at most kAttempts times). True when a
  // lease is held (state kBound), else the state is kFailed.
  bool acquire();

  // The lease timer has run out: renew (T1), rebind (T2) or give the lease
  // up (expiry), as the kernel's tick count asks. True while the lease is held; a NAK
  // or the expiry ends it (state kInit). Nothing to do before T1: true.
  bool attend();

  // When attend is due next (kNever without a lease).
  tick_t next_deadline() const;

  State state() const { return m_state; }
  const Lease& lease() const { return m_lease; }

  // Forget the lease (state kInit).
  void halt();

 private:
  bool exchange(const Request& request, uint32_t server, tick_t wait, uint32_t types, Reply* reply,
                uint8_t* raw, size_t* raw_length);
  bool accept(const Reply& reply, const uint8_t* raw, size_t length);
  uint32_t next_xid();

  Transport& m_transport;
  uint8_t m_mac[kMacBytes] = {};
  char m_host_name[kMaxHostNameBytes + 1] = {};
  State m_state = State::kInit;
  Lease m_lease;
  tick_t m_next_attempt = kNever;  // in kRenewing and kRebinding
  uint32_t m_xid_state = 0;
};

// ---------------------------------------------------------- lease timer ---

// Posts a semaphore when a deadline comes: the network support's lease
// timers. Its thread "DHCP lease timer" is made on the first arm.
class LeaseTimer {
 public:
  LeaseTimer();
  ~LeaseTimer();  // stops the thread
  LeaseTimer(const LeaseTimer&) = delete;
  LeaseTimer& operator=(const LeaseTimer&) = delete;

  // Post `semaphore` once at the absolute tick `deadline` (kNever: never),
  // replacing what was armed before.
  void arm(tick_t deadline, Semaphore* semaphore);
  void disarm();
  // End the thread (arm makes a new one).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> m;
};

}  // namespace plat::dhcp
