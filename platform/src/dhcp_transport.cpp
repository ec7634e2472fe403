// platform/src/dhcp_transport.cpp - how the DHCP client reaches servers:
// the server in memory of the loopback mode, and a UDP socket on port 68
// bound to the host interface of "eth0" in the eth0 mode (RFC 2131 §4.1: requests to
// 255.255.255.255:67 until the client has an address, then to the server).
//
// Context: a transport is used by one thread at a time; the simulated
// server is installed from any thread. Depends on: platform/dhcp.h,
// platform/netif.h, platform/kernel.h; the host's sockets (eth0 mode).
// Limits: the eth0 socket needs the privilege to bind port 68 and to bind
// to a device.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/dhcp.h"
#include "platform/netif.h"

namespace plat::dhcp {
namespace {

constexpr uint32_t kLoopbackAddress = 0x7F000001u;
constexpr uint32_t kLoopbackMask = 0xFF000000u;
constexpr uint32_t kDefaultLeaseSeconds = 86400;

struct ServerSlot {
  std::mutex m;
  SimulatedServer server;  // empty: the default one
};
ServerSlot& server_slot() {
  static ServerSlot* slot = new ServerSlot;
  return *slot;
}

// The loopback mode's transport: what the client sends goes to the server
// in memory at once; its answers wait in a queue.
class MemoryTransport : public Transport {
 public:
  bool send(const uint8_t* data, size_t length, uint32_t server_address) override {
    if (m_interrupted.load()) return false;
    SimulatedServer server;
    {
      ServerSlot& slot = server_slot();
      std::lock_guard<std::mutex> lock(slot.m);
      server = slot.server;
    }
    std::vector<std::vector<uint8_t>> replies;
    if (server) {
      server(data, length, server_address, &replies);
    } else {
      default_simulated_server(data, length, server_address, &replies);
    }
    for (auto& reply : replies) m_queue.push_back(std::move(reply));
    return true;
  }

  long receive(uint8_t* buffer, size_t size, tick_t deadline) override {
    if (m_interrupted.load()) return -1;
    if (m_queue.empty()) {
      while (!m_interrupted.load() && now_ticks() < deadline) m_wake.timed_wait(deadline);
      return m_interrupted.load() ? -1 : 0;
    }
    std::vector<uint8_t> message = std::move(m_queue.front());
    m_queue.pop_front();
    const size_t n = std::min(size, message.size());
    if (n > 0) std::memcpy(buffer, message.data(), n);
    return static_cast<long>(n);
  }

  void interrupt() override {
    m_interrupted.store(true);
    m_wake.post();
  }

 private:
  std::deque<std::vector<uint8_t>> m_queue;
  std::atomic<bool> m_interrupted{false};
  Semaphore m_wake{0};
};

// The eth0 mode's transport.
class SocketTransport : public Transport {
 public:
  SocketTransport(int fd, int wake) : m_fd(fd), m_wake(wake) {}
  ~SocketTransport() override {
    ::close(m_fd);
    ::close(m_wake);
  }

  bool send(const uint8_t* data, size_t length, uint32_t server) override {
    if (m_interrupted.load()) return false;
    sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(kServerPort);
    to.sin_addr.s_addr = htonl(server != 0 ? server : 0xFFFFFFFFu);
    const ssize_t n =
        ::sendto(m_fd, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return n == static_cast<ssize_t>(length);
  }

  long receive(uint8_t* buffer, size_t size, tick_t deadline) override {
    for (;;) {
      if (m_interrupted.load()) return -1;
      const tick_t now = now_ticks();
      if (now >= deadline) return 0;
      // Ticks to milliseconds at the current tick length, in slices so
      // that a change of the scale is obeyed.
      const uint64_t us = (deadline - now) * uint64_t{tick_microseconds()};
      const int ms = static_cast<int>(std::min<uint64_t>((us + 999) / 1000, 100));
      pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
      int ready = 0;
      {
        OutsideWait outside;
        ready = ::poll(p, 2, ms);
      }
      if (ready < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (ready == 0 || (p[0].revents & POLLIN) == 0) continue;
      const ssize_t n = ::recv(m_fd, buffer, size, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return -1;
      }
      return static_cast<long>(n);
    }
  }

  void interrupt() override {
    m_interrupted.store(true);
    const uint64_t one = 1;
    // The eventfd wakes the poll; the flag is what counts.
    [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
  }

 private:
  int m_fd;
  int m_wake;  // an eventfd, written by interrupt
  std::atomic<bool> m_interrupted{false};
};

int open_socket(const char* name) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  sockaddr_in local;
  std::memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_port = htons(kClientPort);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name,
                   static_cast<socklen_t>(std::strlen(name))) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<Transport> open_transport(const char* name) {
  if (name == nullptr || std::strcmp(name, netif::kInterfaceName) != 0) {
    errno = ENODEV;
    return nullptr;
  }
  if (netif::mode() == netif::Mode::kLoopback) return std::make_unique<MemoryTransport>();
  char host[netif::kHostInterfaceBytes];
  netif::host_interface(host);  // the host interface that stands for "eth0"
  const int fd = open_socket(host);
  if (fd < 0) return nullptr;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return nullptr;
  }
  return std::make_unique<SocketTransport>(fd, wake);
}

void set_simulated_server(SimulatedServer server) {
  ServerSlot& slot = server_slot();
  std::lock_guard<std::mutex> lock(slot.m);
  slot.server = std::move(server);
}

// Leases 127.0.0.1/8 to every client.
void default_simulated_server(const uint8_t* request, size_t length, uint32_t /*to*/,
                              std::vector<std::vector<uint8_t>>* replies) {
  RequestView view;
  if (!decode_request(request, length, &view)) return;
  MessageType type;
  if (view.type == MessageType::kDiscover) {
    type = MessageType::kOffer;
  } else if (view.type == MessageType::kRequest) {
    const uint32_t wanted = view.requested_address != 0 ? view.requested_address : view.ciaddr;
    type = wanted == kLoopbackAddress ? MessageType::kAck : MessageType::kNak;
  } else {
    return;
  }
  Reply reply;
  reply.xid = view.xid;
  reply.flags = view.flags;
  std::memcpy(reply.chaddr, view.mac, kMacBytes);
  reply.server_id = kLoopbackAddress;
  if (type != MessageType::kNak) {
    reply.yiaddr = kLoopbackAddress;
    reply.has_mask = true;
    reply.mask = kLoopbackMask;
    reply.has_lease = true;
    reply.lease_seconds = kDefaultLeaseSeconds;
  }
  std::vector<uint8_t> out(kMessageBytes);
  const size_t n = encode_reply(reply, type, out.data(), out.size());
  if (n == 0) return;
  out.resize(n);
  replies->push_back(std::move(out));
}

}  // namespace plat::dhcp
