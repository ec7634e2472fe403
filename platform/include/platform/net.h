// platform/net.h - IPv4 sockets of the NV3318 firmware: TCP streams and UDP
// datagrams, their options, and a poll over several sockets.
//
// The board's TCP/IP stack is reached through this layer only; here it is
// the host's stack. Addresses and ports are IPv4 in host byte order
// (Endpoint); the layer converts to and from network order. Handles are
// numbers of our own from kFirstSocket up (never reused until the counter
// wraps), distinct from the file layer's and the device table's numbers, so
// a stale handle can never reach a socket opened later.
//
// Every call returns 0 (or a count / a handle) on success and -1 with errno
// set on failure, as the file layer and the device table do. Calls that can
// wait take a time-out in milliseconds of the monotonic clock (real time:
// the kernel's tick scale does not enter, network peers do not follow it):
// 0 tries once without waiting, kWaitForever (any negative value) waits
// without limit; the time-out passing first gives ETIMEDOUT.
//
// Waking a blocked thread: shutdown(h) from any thread makes every call that
// waits on h (accept, receive, receive_from, send_all, send_to, connect)
// return -1 with ESHUTDOWN, and so do later calls of these on h; a poll
// that includes h reports it ready. shutdown_receive(h) does the same for
// the receiving calls only (accept, receive, receive_from, a poll for
// reading), and h can still send. close(h) while another thread
// waits on h shuts h down first; the host socket is released when the last
// call using it has returned, so no call ever works on a closed or re-used
// host socket.
//
// Network mode: in loopback mode (the default) sockets bind to 127.0.0.1 so
// that nothing is exposed beyond the machine; the eth0 mode sets the
// wildcard address. bind_address() is that address; callers pass it to bind
// (the layer itself binds only where it is told).
//
// Threads: any thread; one handle may be used by several threads at once
// (for example one blocked in receive while another sends or shuts down).
// Depends on: platform/kernel.h (monotonic clock); the host's sockets.
// Limits: IPv4 only; at most kMaxOpenSockets handles open and kMaxPollEntries
// entries per poll; a datagram longer than the receive buffer is cut to it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/PlatformOptions.h"

namespace plat::net {

// An IPv4 address and port, both in host byte order.
struct Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
};

constexpr uint32_t kAnyAddress = 0;                  // 0.0.0.0: every local address
constexpr uint32_t kLoopbackAddress = 0x7F000001u;   // 127.0.0.1
constexpr uint32_t kBroadcastAddress = 0xFFFFFFFFu;  // 255.255.255.255 (RFC 919)

constexpr int kFirstSocket = 0x20000000;                          // first handle number handed out
constexpr int kMaxOpenSockets = NV_PLAT_NET_MAX_OPEN_SOCKETS;     // handles open at the same time
constexpr size_t kMaxPollEntries = NV_PLAT_NET_MAX_POLL_ENTRIES;  // entries of one poll

constexpr int64_t kWaitForever = -1;

// ------------------------------------------------------- network mode -----

// The local address that sockets of the current network mode bind to
// (kLoopbackAddress until set; kAnyAddress in eth0 mode).
void set_bind_address(uint32_t address);
uint32_t bind_address();

// --------------------------------------------------------- open, close ----

enum class Transport { kTcp, kUdp };

// Open an IPv4 stream (kTcp) or datagram (kUdp) socket. EMFILE when
// kMaxOpenSockets are open; the host's error otherwise.
int open(Transport transport);
// Shut h down both ways without releasing it: waiting calls on h return
// (see above), a connected peer sees the end of the stream. Shutting down a
// socket that is not connected (a listener, a datagram socket) is not an
// error. EBADF for an unknown handle.
int shutdown(int h);
// Shut down the receiving side of h only: blocked and later receiving calls
// return -1 with ESHUTDOWN and a poll for reading reports h ready, while
// send_to and send_all go on working (a datagram server sends its last
// words after being told to stop). Not an error on an unconnected socket.
// EBADF for an unknown handle.
int shutdown_receive(int h);
// Release h (shutting it down first when another thread still uses it).
// EBADF for an unknown handle.
int close(int h);

enum class Option {
  kReuseAddress,     // SO_REUSEADDR: bind a port still in TIME_WAIT; share a UDP port
  kBroadcast,        // SO_BROADCAST: allow sending to a broadcast address
  kKeepAlive,        // SO_KEEPALIVE: probe an idle stream
  kTypeOfService,    // IP_TOS: the type-of-service byte of outgoing packets (RFC 1349)
  kSendBuffer,       // SO_SNDBUF: bytes of the send buffer
  kReceiveBuffer,    // SO_RCVBUF: bytes of the receive buffer
  kSendLowWater,     // SO_SNDLOWAT (the host refuses to set it: ENOPROTOOPT)
  kReceiveLowWater,  // SO_RCVLOWAT: bytes that make a stream readable
  kNoDelay,          // TCP_NODELAY: send small segments at once (no Nagle algorithm, RFC 896)
};

// Set (on) or clear a boolean option of h.
int set_option(int h, Option option, bool on);
// Set an option of h to an integer value (a boolean option takes 0 or 1).
int set_option_value(int h, Option option, int value);

// Bind h to a local address and port (port 0: the stack chooses).
int bind(int h, Endpoint local);
// The address and port h is bound to, and the peer of a connected stream
// (ENOTCONN when there is none).
int local_endpoint(int h, Endpoint* out);
int peer_endpoint(int h, Endpoint* out);

// ------------------------------------------------------------ streams -----

// Listen for connections on a bound stream socket with room for `backlog`
// connections waiting to be accepted.
int listen(int h, int backlog);
// Accept one connection of a listener: returns the new handle and, when
// `peer` is not null, the peer's address. ETIMEDOUT, ESHUTDOWN, EMFILE.
int accept(int h, Endpoint* peer, int64_t timeout_ms);
// Connect a stream socket to `remote` within the time-out: ETIMEDOUT when
// it passes, ECONNREFUSED when nobody listens there. After a failed connect
// the socket is of no further use: close it.
int connect(int h, Endpoint remote, int64_t timeout_ms);
// Send all `length` bytes (never raising SIGPIPE); returns `length`. A
// failure (EPIPE or ECONNRESET when the peer is gone, ETIMEDOUT) may come
// after a part was sent: the stream is then out of step, close it.
long send_all(int h, const void* data, size_t length, int64_t timeout_ms);
// Receive what has arrived, at most `length` bytes (1 or more; EINVAL for
// 0); returns the bytes received, 0 when the peer has closed the stream.
long receive(int h, void* buffer, size_t length, int64_t timeout_ms);

// ---------------------------------------------------------- datagrams -----

// Send one datagram to `to`; returns its length. EACCES for a broadcast
// address without kBroadcast; EMSGSIZE when it does not fit a datagram.
long send_to(int h, const void* data, size_t length, Endpoint to, int64_t timeout_ms);
// Receive one datagram into the buffer and, when `from` is not null, its
// sender; returns the bytes stored (at most `length`; the rest of a longer
// datagram is lost; an empty datagram gives 0).
long receive_from(int h, void* buffer, size_t length, Endpoint* from, int64_t timeout_ms);

// --------------------------------------------------------------- poll -----

// What a poll wants of a socket, one bit each.
constexpr uint32_t kPollRead = 1;   // a datagram, stream data, the stream's end or a connection
constexpr uint32_t kPollWrite = 2;  // room to send
// The peer has ended its stream (end of stream, also a half-close, or a
// reset) or the connection failed. Data waiting to be read does not make a
// socket ready for it, so a server can watch a connection while the next
// request is left in it, unread.
constexpr uint32_t kPollHangUp = 4;

// One socket of a poll call: what is wanted, and on return what is ready (a
// subset of `wanted`). A socket in error, shut down or hung up is reported
// ready for everything wanted, so that the next call on it reports why.
struct PollEntry {
  int handle = -1;
  uint32_t wanted = 0;
  uint32_t ready = 0;
};

// Wait until at least one entry is ready or the time-out passes. Returns
// the number of ready entries, 0 on time-out, -1 with errno: EBADF for a
// handle that is not open, EINVAL for a null list with a count or more than
// kMaxPollEntries entries. No entries: waits out the time-out.
int poll(PollEntry* entries, size_t count, int64_t timeout_ms);

// ------------------------------------------------------------- audit ------

// Handles open now (tests check that nothing leaked).
size_t open_count();

}  // namespace plat::net
