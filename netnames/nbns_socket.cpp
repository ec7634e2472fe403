// netnames/nbns_socket.cpp - the name server's socket helpers: opening its
// two datagram sockets with the datagram port's fallback, the socket-option
// table, reads that record their source, waits through the server's clock,
// and the sending of name-service packets.
//
// Context: the server thread.
// Depends on: nbns_internal.h, nbns_log.h, nbns_packet.h, platform/net.h.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "netnames/nbns_internal.h"
#include "netnames/nbns_log.h"
#include "netnames/nbns_packet.h"
#include "platform/kernel.h"

namespace net = plat::net;

namespace {

constexpr uint16_t kSessionPort = 139;  // RFC 1002 §4.3: its bind failure is logged as 137's
constexpr int64_t kSendTimeoutMs = 100;
constexpr size_t kOptionTokenBytes = 64;

// One row of the socket-option table: kind 0 boolean and kind 1 integer take
// the value written after "=" (1 when none is), kind 2 sets the row's value.
struct socket_option {
  const char* name;
  net::Option option;
  int value;
  int kind;
};

constexpr socket_option kSocketOptions[] = {
    {"SO_KEEPALIVE", net::Option::kKeepAlive, 0, 0},
    {"SO_REUSEADDR", net::Option::kReuseAddress, 0, 0},
    {"SO_BROADCAST", net::Option::kBroadcast, 0, 0},
    {"IPTOS_LOWDELAY", net::Option::kTypeOfService, 0x10, 2},
    {"IPTOS_THROUGHPUT", net::Option::kTypeOfService, 0x08, 2},
    {"SO_SNDBUF", net::Option::kSendBuffer, 0, 1},
    {"SO_RCVBUF", net::Option::kReceiveBuffer, 0, 1},
    {"SO_SNDLOWAT", net::Option::kSendLowWater, 0, 1},
    {"SO_RCVLOWAT", net::Option::kReceiveLowWater, 0, 1},
};

uint32_t configured_bind_address() {
  const nbns_config& config = nbns_active_config();
  return config.bind_address_set ? config.bind_address : net::bind_address();
}

// Applies one "NAME" or "NAME=VALUE" token.
void apply_option_token(int handle, const char* token) {
  char name[kOptionTokenBytes];
  const char* equals = std::strchr(token, '=');
  const size_t name_length =
      equals != nullptr ? static_cast<size_t>(equals - token) : std::strlen(token);
  copy_string_bounded(name, token, name_length < sizeof name ? name_length : sizeof name - 1);
  for (const socket_option& row : kSocketOptions) {
    if (!names_equal_nocase(row.name, name)) continue;
    int value = 1;
    if (row.kind == 2) {
      if (equals != nullptr) {
        nbns_debug_log(0, "syntax error - %s does not take a value\n", name);
      }
      value = row.value;
    } else if (equals != nullptr) {
      value = static_cast<int>(std::strtol(equals + 1, nullptr, 10));
    }
    if (net::set_option_value(handle, row.option, value) != 0) {
      nbns_debug_log(0, "Failed to set socket option %s\n", name);
    }
    return;
  }
  nbns_debug_log(0, "Unknown socket option %s\n", name);
}

}  // namespace

// Opens a datagram socket on the port, or on the fallback ports.
int open_udp_socket(uint16_t port, int retry_level) {
  const nbns_config& config = nbns_active_config();
  const uint32_t address = configured_bind_address();
  uint32_t next = port;
  bool falling_back = false;
  for (;;) {
    const int handle = net::open(net::Transport::kUdp);
    if (handle < 0) {
      nbns_debug_log(0, "socket failed\n");
      return -1;
    }
    const uint16_t trying = static_cast<uint16_t>(next);
    if (net::bind(handle, net::Endpoint{address, trying}) == 0) {
      nbns_debug_log(1, "bind succeeded on port %d\n", trying);
      net::set_option(handle, net::Option::kReuseAddress, true);
      return handle;
    }
    const int bind_error = errno;
    if (trying == config.name_port || trying == kSessionPort) {
      nbns_debug_log(retry_level, "bind failed on port %d\n", trying);
    }
    net::close(handle);
    errno = bind_error;  // the caller tells the user why
    if (retry_level <= 0) return -1;
    if (!falling_back) {
      falling_back = true;
      next = config.datagram_fallback_first;
    } else {
      ++next;
    }
    if (next == 0 || next > config.datagram_fallback_last) return -1;
  }
}

// Applies every option of the text: tokens split at blanks, tabs and
// commas; a double quote toggles quoting and is dropped.
void apply_socket_options(int handle, const char* text) {
  char token[kOptionTokenBytes];
  size_t length = 0;
  bool quoted = false;
  for (const char* p = text;; ++p) {
    const char c = *p;
    const bool end = c == '\0';
    if (!end && c == '"') {
      quoted = !quoted;
      continue;
    }
    if (end || (!quoted && (c == ' ' || c == '\t' || c == ','))) {
      if (length > 0) {
        token[length] = '\0';
        apply_option_token(handle, token);
        length = 0;
      }
      if (end) return;
      continue;
    }
    if (length + 1 < sizeof token) token[length++] = c;
  }
}

// Reads one datagram that is there and records its source.
long read_udp_socket(int handle, uint8_t* buffer, size_t size) {
  nbns_server_state& s = nbns_state();
  s.last_from_ip = 0;
  net::Endpoint from;
  const long length = net::receive_from(handle, buffer, size, &from, 0);
  if (length >= 1) {
    s.last_from_ip = from.address;
    s.last_from_port = from.port;
    return length;
  }
  if (length < 0) nbns_debug_log(2, "read socket failed. ERRNO=%d\n", errno);
  return 0;
}

// Waits for a datagram within the time-out, then reads it.
long read_udp_with_timeout(int handle, uint8_t* buffer, size_t size, int64_t ms) {
  net::PollEntry entry{handle, net::kPollRead, 0};
  const int ready = select_retry_eintr(&entry, 1, ms < 1 ? net::kWaitForever : ms);
  if (ready <= 0 || entry.ready == 0) return 0;
  return read_udp_socket(handle, buffer, size);
}

// Waits through the server's clock (plat::net::poll retries EINTR itself).
int select_retry_eintr(net::PollEntry* entries, size_t count, int64_t timeout_ms) {
  return nbns_time().wait(entries, count, timeout_ms);
}

// Sends a name-service packet from the name socket.
int send_name_packet(const uint8_t* packet, size_t length, uint32_t address, uint16_t port) {
  nbns_server_state& s = nbns_state();
  char text[kNbnsIpTextBytes];
  format_ipv4(address, text, sizeof text);
  nbns_debug_log(3, "sending a packet of len %d to (%s) on port 137 of type DGRAM\n",
                 static_cast<int>(length), text);
  if (net::send_to(s.sock_137, packet, length, net::Endpoint{address, port}, kSendTimeoutMs) < 0) {
    nbns_debug_log(0, "Send packet failed. ERRNO=%d\n", errno);
    return 0;
  }
  ++s.num_good_sends;
  s.datagrams_sent.fetch_add(1);
  return 1;
}
