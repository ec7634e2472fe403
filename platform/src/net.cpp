// platform/src/net.cpp - IPv4 sockets over the host's TCP/IP stack, with
// handles of our own.
//
// Context: any thread.
//
// The handle table: each open handle has a slot holding the host socket, a
// count of the calls using it now, and two flags (shut down, closing). A
// call takes the slot for its duration (SocketUse), so close only marks the
// slot and the host socket is closed when the last call using it returns;
// the host never sees a descriptor closed (or re-used) under a call that is
// still in it. Handle h lives in slot (h - kFirstSocket) mod kMaxOpenSockets,
// and a new handle takes the next number whose slot is free.
//
// How calls wait: every host socket is non-blocking. A call tries its
// operation; when the host answers "would block", it waits in the host's
// poll for the condition, bounded by the caller's time-out, and tries again.
// shutdown marks the slot before it shuts the host socket down, which wakes
// every poll on it; a woken call sees the mark and ends with ESHUTDOWN.
// Nothing here blocks except poll, which the calling thread declares as an
// outside wait (plat::OutsideWait): time-outs run on monotonic_us(), so
// with the kernel's ticks manual they end by steps.
//
// Depends on: platform/kernel.h (monotonic clock); POSIX sockets and poll
// (the only place of the firmware that includes them).
// Limits: IPv4 only; kMaxOpenSockets handles; kMaxPollEntries per poll.
#include "platform/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "platform/kernel.h"

namespace plat::net {
namespace {

// ------------------------------------------------------------- table ------

struct Slot {
  int handle = 0;             // 0: free
  int host = -1;              // the host's descriptor
  int users = 0;              // calls using the slot now
  bool shut = false;          // shut down both ways
  bool shut_receive = false;  // the receiving side shut down
  bool closing = false;       // released by close; freed when the last user leaves
};

struct SocketTable {
  std::mutex m;
  Slot slots[kMaxOpenSockets];
  int next = kFirstSocket;
  size_t used = 0;  // slots not free (closing ones included)
  size_t open = 0;  // handles not closed
};

// Built on first use and never destroyed, so that static initialisers and
// destructors of other files can use the table in any order.
SocketTable& table() {
  static SocketTable* t = new SocketTable;
  return *t;
}

// The handle range's length is a multiple of kMaxOpenSockets, so a number
// keeps its slot across the wrap of the counter.
static_assert((static_cast<int64_t>(INT_MAX) - kFirstSocket + 1) % kMaxOpenSockets == 0);

size_t slot_of(int h) { return static_cast<size_t>(h - kFirstSocket) % kMaxOpenSockets; }

int next_handle(int h) { return h == INT_MAX ? kFirstSocket : h + 1; }

// Enter a host descriptor into the table: its new handle, or -1 with EMFILE
// (the descriptor is then closed).
int adopt(int host) {
  SocketTable& t = table();
  {
    std::lock_guard<std::mutex> lock(t.m);
    if (t.used < kMaxOpenSockets) {
      // A free slot lies within the next kMaxOpenSockets numbers.
      for (;;) {
        const int h = t.next;
        t.next = next_handle(h);
        Slot& slot = t.slots[slot_of(h)];
        if (slot.handle != 0) continue;
        slot = Slot{};
        slot.handle = h;
        slot.host = host;
        ++t.used;
        ++t.open;
        return h;
      }
    }
  }
  ::close(host);
  errno = EMFILE;
  return -1;
}

// One call's use of a handle: holds the slot (and so the host socket) until
// it is released or destroyed. Keeps errno across its release.
class SocketUse {
 public:
  SocketUse() = default;
  explicit SocketUse(int h) { acquire(h); }
  ~SocketUse() { release(); }
  SocketUse(const SocketUse&) = delete;
  SocketUse& operator=(const SocketUse&) = delete;

  // Take the slot of an open handle; false with EBADF for any other number.
  bool acquire(int h) {
    release();
    SocketTable& t = table();
    std::lock_guard<std::mutex> lock(t.m);
    if (h < kFirstSocket) {
      errno = EBADF;
      return false;
    }
    Slot& slot = t.slots[slot_of(h)];
    if (slot.handle != h || slot.closing) {
      errno = EBADF;
      return false;
    }
    ++slot.users;
    m_slot = &slot;
    m_host = slot.host;
    return true;
  }

  bool ok() const { return m_slot != nullptr; }
  int host() const { return m_host; }

  bool shut() const {
    std::lock_guard<std::mutex> lock(table().m);
    return m_slot->shut;
  }

  // True when receiving on the slot ends: shut down both ways or its
  // receiving side.
  bool receive_shut() const {
    std::lock_guard<std::mutex> lock(table().m);
    return m_slot->shut || m_slot->shut_receive;
  }

  // Mark the receiving side shut down.
  void mark_receive() {
    std::lock_guard<std::mutex> lock(table().m);
    m_slot->shut_receive = true;
  }

  // Mark the slot shut down (and, for close, closing). True when other calls
  // use the slot now.
  bool mark(bool closing) {
    SocketTable& t = table();
    std::lock_guard<std::mutex> lock(t.m);
    m_slot->shut = true;
    if (closing && !m_slot->closing) {
      m_slot->closing = true;
      --t.open;
    }
    return m_slot->users > 1;
  }

 private:
  void release() {
    if (m_slot == nullptr) return;
    const int saved = errno;
    SocketTable& t = table();
    int to_close = -1;
    {
      std::lock_guard<std::mutex> lock(t.m);
      if (--m_slot->users == 0 && m_slot->closing) {
        to_close = m_slot->host;
        *m_slot = Slot{};
        --t.used;
      }
    }
    if (to_close >= 0) ::close(to_close);
    m_slot = nullptr;
    m_host = -1;
    errno = saved;
  }

  Slot* m_slot = nullptr;
  int m_host = -1;
};

// ------------------------------------------------------- addresses --------

// The byte-order pair of the layer: host-order Endpoint <-> network-order
// sockaddr_in.
sockaddr_in to_sockaddr(Endpoint endpoint) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(endpoint.address);
  sa.sin_port = htons(endpoint.port);
  return sa;
}

Endpoint from_sockaddr(const sockaddr_in& sa) {
  return Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

std::atomic<uint32_t> g_bind_address{kLoopbackAddress};

// ----------------------------------------------------------- waiting ------

// The end of a caller's time-out on the monotonic clock.
class Deadline {
 public:
  static constexpr uint64_t kManualSliceMs = 10;

  // A time-out beyond kLongestMs (a century) is taken as no limit.
  static constexpr int64_t kLongestMs = 100ll * 366 * 24 * 3600 * 1000;

  explicit Deadline(int64_t timeout_ms)
      : m_forever(timeout_ms < 0 || timeout_ms > kLongestMs),
        m_end(monotonic_us() + (m_forever ? 0 : static_cast<uint64_t>(timeout_ms) * 1000)) {}

  // Milliseconds left for the host's poll (rounded up; -1 without end).
  // While the kernel's ticks are manual the clock moves only by steps, so
  // the poll looks at it again every kManualSliceMs of real time.
  int remaining_ms() const {
    if (m_forever) return -1;
    const uint64_t now = monotonic_us();
    if (now >= m_end) return 0;
    uint64_t ms = (m_end - now + 999) / 1000;
    if (test_clock::enabled()) ms = std::min<uint64_t>(ms, kManualSliceMs);
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }
  bool passed() const { return !m_forever && monotonic_us() >= m_end; }

 private:
  bool m_forever;
  uint64_t m_end;
};

// The failure of a call: ESHUTDOWN when the handle was shut down meanwhile
// (the host's answer is then a consequence of that), else the host's error.
int failed(const SocketUse& use) {
  if (use.shut()) errno = ESHUTDOWN;
  return -1;
}

// The failure of a receiving call: as failed(), counting a shut-down
// receiving side too.
int failed_receive(const SocketUse& use) {
  if (use.receive_shut()) errno = ESHUTDOWN;
  return -1;
}

// Wait until the host socket has one of `events`: 0, or -1 with ETIMEDOUT,
// ESHUTDOWN or the host's error.
int wait_for(const SocketUse& use, short events, const Deadline& deadline) {
  const bool receiving = (events & POLLIN) != 0;
  for (;;) {
    if (receiving ? use.receive_shut() : use.shut()) {
      errno = ESHUTDOWN;
      return -1;
    }
    pollfd pfd{use.host(), events, 0};
    int n = 0;
    {
      OutsideWait outside;
      n = ::poll(&pfd, 1, deadline.remaining_ms());
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return receiving ? failed_receive(use) : failed(use);
    }
    if (n > 0) return 0;  // the retried call tells what happened
    if (deadline.passed()) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Errors that a pending connection passes to accept on Linux (accept(2)):
// that connection is gone; the listener is fine, so accept tries again.
bool accept_retry(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ------------------------------------------------------- network mode -----

// Sets the address that sockets of the network mode bind to.
void set_bind_address(uint32_t address) { g_bind_address.store(address); }

// The address that sockets of the network mode bind to.
uint32_t bind_address() { return g_bind_address.load(); }

// --------------------------------------------------------- open, close ----

// Opens a non-blocking host socket and gives it a handle.
int open(Transport transport) {
  const int type = transport == Transport::kTcp ? SOCK_STREAM : SOCK_DGRAM;
  const int host = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (host < 0) return -1;
  return adopt(host);
}

// Marks the handle shut down and shuts the host socket down, which wakes its polls.
int shutdown(int h) {
  SocketUse use(h);
  if (!use.ok()) return -1;
  use.mark(false);
  // An unconnected socket answers ENOTCONN, but Linux has marked it and
  // woken its waiters all the same.
  if (::shutdown(use.host(), SHUT_RDWR) != 0 && errno != ENOTCONN) return -1;
  return 0;
}

// Marks the receiving side shut down and shuts it down on the host, which
// wakes the polls for reading; sending goes on.
int shutdown_receive(int h) {
  SocketUse use(h);
  if (!use.ok()) return -1;
  use.mark_receive();
  // As in shutdown: ENOTCONN on an unconnected socket, which is marked and
  // woken all the same.
  if (::shutdown(use.host(), SHUT_RD) != 0 && errno != ENOTCONN) return -1;
  return 0;
}

// Releases the handle; calls still in it are woken and the last one closes the host socket.
int close(int h) {
  SocketUse use(h);
  if (!use.ok()) return -1;
  if (use.mark(true)) ::shutdown(use.host(), SHUT_RDWR);
  return 0;  // the host socket is closed when `use` (or the last other call) ends
}

// Sets one boolean socket option.
int set_option(int h, Option option, bool on) { return set_option_value(h, option, on ? 1 : 0); }

// Sets one socket option to an integer value (level and name from the option).
int set_option_value(int h, Option option, int value) {
  struct HostOption {
    Option option;
    int level;
    int name;
  };
  static constexpr HostOption kHostOptions[] = {
      {Option::kReuseAddress, SOL_SOCKET, SO_REUSEADDR},
      {Option::kBroadcast, SOL_SOCKET, SO_BROADCAST},
      {Option::kKeepAlive, SOL_SOCKET, SO_KEEPALIVE},
      {Option::kTypeOfService, IPPROTO_IP, IP_TOS},
      {Option::kSendBuffer, SOL_SOCKET, SO_SNDBUF},
      {Option::kReceiveBuffer, SOL_SOCKET, SO_RCVBUF},
      {Option::kSendLowWater, SOL_SOCKET, SO_SNDLOWAT},
      {Option::kReceiveLowWater, SOL_SOCKET, SO_RCVLOWAT},
      {Option::kNoDelay, IPPROTO_TCP, TCP_NODELAY},
  };
  for (const HostOption& row : kHostOptions) {
    if (row.option != option) continue;
    SocketUse use(h);
    if (!use.ok()) return -1;
    return ::setsockopt(use.host(), row.level, row.name, &value, sizeof value);
  }
  errno = EINVAL;
  return -1;
}

// Binds to a local address and port.
int bind(int h, Endpoint local) {
  SocketUse use(h);
  if (!use.ok()) return -1;
  const sockaddr_in sa = to_sockaddr(local);
  return ::bind(use.host(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

namespace {

// One end of a socket, read by getsockname or getpeername.
int endpoint_of(int h, Endpoint* out, int (*query)(int, sockaddr*, socklen_t*)) {
  SocketUse use(h);
  if (!use.ok()) return -1;
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (query(use.host(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
  *out = from_sockaddr(sa);
  return 0;
}

}  // namespace

// The bound address and port.
int local_endpoint(int h, Endpoint* out) { return endpoint_of(h, out, ::getsockname); }

// The connected peer's address and port.
int peer_endpoint(int h, Endpoint* out) { return endpoint_of(h, out, ::getpeername); }

// ------------------------------------------------------------ streams -----

// Starts listening.
int listen(int h, int backlog) {
  SocketUse use(h);
  if (!use.ok()) return -1;
  return ::listen(use.host(), backlog);
}

// Takes one waiting connection, waiting for one within the time-out.
int accept(int h, Endpoint* peer, int64_t timeout_ms) {
  SocketUse use(h);
  if (!use.ok()) return -1;
  const Deadline deadline(timeout_ms);
  for (;;) {
    if (use.receive_shut()) {
      errno = ESHUTDOWN;
      return -1;
    }
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    const int host =
        ::accept4(use.host(), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (host >= 0) {
      const int accepted = adopt(host);
      if (accepted >= 0 && peer != nullptr) *peer = from_sockaddr(sa);
      return accepted;
    }
    if (accept_retry(errno)) continue;
    if (!would_block(errno)) return failed_receive(use);
    if (wait_for(use, POLLIN, deadline) != 0) return -1;
  }
}

// Starts the connection and waits for its outcome within the time-out.
int connect(int h, Endpoint remote, int64_t timeout_ms) {
  SocketUse use(h);
  if (!use.ok()) return -1;
  const Deadline deadline(timeout_ms);
  if (use.shut()) {
    errno = ESHUTDOWN;
    return -1;
  }
  const sockaddr_in sa = to_sockaddr(remote);
  if (::connect(use.host(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return 0;
  // EINTR: the connection goes on being established, as with EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return failed(use);
  if (wait_for(use, POLLOUT, deadline) != 0) return -1;
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(use.host(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return failed(use);
  if (error != 0) {
    errno = error;
    return failed(use);
  }
  return 0;
}

// Sends every byte, waiting for room within the time-out.
long send_all(int h, const void* data, size_t length, int64_t timeout_ms) {
  if (length > LONG_MAX) {
    errno = EINVAL;
    return -1;
  }
  SocketUse use(h);
  if (!use.ok()) return -1;
  const Deadline deadline(timeout_ms);
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  size_t sent = 0;
  while (sent < length) {
    if (use.shut()) {
      errno = ESHUTDOWN;
      return -1;
    }
    const ssize_t n = ::send(use.host(), bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && would_block(errno)) {
      if (wait_for(use, POLLOUT, deadline) != 0) return -1;
      continue;
    }
    if (n == 0) errno = EPIPE;  // a stream never takes 0 of a non-empty send
    return failed(use);
  }
  return static_cast<long>(sent);
}

// Receives what is there, waiting for something within the time-out.
long receive(int h, void* buffer, size_t length, int64_t timeout_ms) {
  if (length == 0) {
    errno = EINVAL;
    return -1;
  }
  SocketUse use(h);
  if (!use.ok()) return -1;
  const Deadline deadline(timeout_ms);
  if (length > LONG_MAX) length = LONG_MAX;
  for (;;) {
    if (use.receive_shut()) {
      errno = ESHUTDOWN;
      return -1;
    }
    const ssize_t n = ::recv(use.host(), buffer, length, MSG_DONTWAIT);
    if (n > 0) return static_cast<long>(n);
    // The host reports the end of the stream after a local shutdown too.
    if (n == 0) return use.receive_shut() ? failed_receive(use) : 0;
    if (errno == EINTR) continue;
    if (!would_block(errno)) return failed_receive(use);
    // A try (no time left) ends here: the receive just looked.
    if (deadline.passed()) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (wait_for(use, POLLIN, deadline) != 0) return -1;
  }
}

// ---------------------------------------------------------- datagrams -----

// Sends one datagram, waiting for room within the time-out.
long send_to(int h, const void* data, size_t length, Endpoint to, int64_t timeout_ms) {
  SocketUse use(h);
  if (!use.ok()) return -1;
  const Deadline deadline(timeout_ms);
  const sockaddr_in sa = to_sockaddr(to);
  for (;;) {
    if (use.shut()) {
      errno = ESHUTDOWN;
      return -1;
    }
    const ssize_t n = ::sendto(use.host(), data, length, MSG_NOSIGNAL | MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (!would_block(errno)) return failed(use);
    if (wait_for(use, POLLOUT, deadline) != 0) return -1;
  }
}

// Receives one datagram and its sender, waiting for one within the time-out.
long receive_from(int h, void* buffer, size_t length, Endpoint* from, int64_t timeout_ms) {
  SocketUse use(h);
  if (!use.ok()) return -1;
  const Deadline deadline(timeout_ms);
  if (length > LONG_MAX) length = LONG_MAX;
  for (;;) {
    if (use.receive_shut()) {
      errno = ESHUTDOWN;
      return -1;
    }
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    socklen_t len = sizeof sa;
    const ssize_t n = ::recvfrom(use.host(), buffer, length, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&sa), &len);
    if (n >= 0) {
      // After a shutdown the host may read an empty datagram: it is none.
      if (n == 0 && use.receive_shut()) return failed_receive(use);
      if (from != nullptr) *from = from_sockaddr(sa);
      return static_cast<long>(n);
    }
    if (errno == EINTR) continue;
    if (!would_block(errno)) return failed_receive(use);
    if (wait_for(use, POLLIN, deadline) != 0) return -1;
  }
}

// --------------------------------------------------------------- poll -----

// Polls the host sockets of the entries until one is ready or the time-out passes.
int poll(PollEntry* entries, size_t count, int64_t timeout_ms) {
  if ((entries == nullptr && count > 0) || count > kMaxPollEntries) {
    errno = EINVAL;
    return -1;
  }
  const Deadline deadline(timeout_ms);
  SocketUse uses[kMaxPollEntries];
  pollfd fds[kMaxPollEntries];
  for (size_t i = 0; i < count; ++i) {
    if (!uses[i].acquire(entries[i].handle)) return -1;
    entries[i].ready = 0;
    short events = 0;
    if ((entries[i].wanted & kPollRead) != 0) events |= POLLIN;
    if ((entries[i].wanted & kPollWrite) != 0) events |= POLLOUT;
    if ((entries[i].wanted & kPollHangUp) != 0) events |= POLLRDHUP;
    // An entry that wants nothing is left out (a hung-up socket would
    // otherwise wake the poll again and again).
    fds[i] = pollfd{events != 0 ? uses[i].host() : -1, events, 0};
  }
  for (;;) {
    // A handle already shut down is ready: do not wait for the host.
    bool any_shut = false;
    for (size_t i = 0; i < count; ++i) {
      if (fds[i].fd < 0) continue;
      const bool reading = (entries[i].wanted & kPollRead) != 0;
      if (uses[i].shut() || (reading && uses[i].receive_shut())) any_shut = true;
    }
    int n = 0;
    {
      OutsideWait outside;
      n = ::poll(count > 0 ? fds : nullptr, count, any_shut ? 0 : deadline.remaining_ms());
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    int ready_entries = 0;
    for (size_t i = 0; i < count; ++i) {
      if (fds[i].fd < 0) continue;
      const uint32_t wanted = entries[i].wanted & (kPollRead | kPollWrite | kPollHangUp);
      uint32_t ready = 0;
      if ((fds[i].revents & POLLIN) != 0) ready |= kPollRead;
      if ((fds[i].revents & POLLOUT) != 0) ready |= kPollWrite;
      if ((fds[i].revents & POLLRDHUP) != 0) ready |= kPollHangUp;
      if ((fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 || uses[i].shut()) ready = wanted;
      if (uses[i].receive_shut()) ready |= kPollRead;
      entries[i].ready = ready & wanted;
      if (entries[i].ready != 0) ++ready_entries;
    }
    if (ready_entries > 0) return ready_entries;
    if (deadline.passed()) return 0;
  }
}

// ------------------------------------------------------------- audit ------

// Handles open now.
size_t open_count() {
  SocketTable& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  return t.open;
}

}  // namespace plat::net
