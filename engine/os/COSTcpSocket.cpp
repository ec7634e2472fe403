// COSTcpSocket.cpp - TCP socket record over Linux sockets.
//
// Context: the thread that owns the record; Shutdown from any thread.
// Depends on: POSIX sockets and poll, COSNetwork.
#include "engine/os/COSTcpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/os/COSNetwork.h"
#include "engine/os/OSStatus.h"
#include "platform/kernel.h"

namespace {

// Builds an IPv4 socket address from a host-order address and port.
sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(port);
  return sa;
}

}  // namespace

// An empty record.
COSTcpSocket::COSTcpSocket() = default;

// Copies the record (both copies then name the same descriptor).
COSTcpSocket::COSTcpSocket(const COSTcpSocket& other)
    : m_descriptor(other.m_descriptor.load()),
      m_localAddress(other.m_localAddress),
      m_localPort(other.m_localPort),
      m_peerAddress(other.m_peerAddress),
      m_peerPort(other.m_peerPort) {}

// Copies the record.
COSTcpSocket& COSTcpSocket::operator=(const COSTcpSocket& other) {
  m_descriptor.store(other.m_descriptor.load());
  m_localAddress = other.m_localAddress;
  m_localPort = other.m_localPort;
  m_peerAddress = other.m_peerAddress;
  m_peerPort = other.m_peerPort;
  return *this;
}

// Forgets the descriptor and the local address.
void COSTcpSocket::Reset() {
  m_descriptor.store(-1);
  m_localAddress = 0;
  m_localPort = 0;
}

// Opens an IPv4 stream socket.
void COSTcpSocket::Create(uint32_t* status) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  m_descriptor.store(fd);
  *status = fd < 0 ? kOSStatusSocketError : kOSStatusSuccess;
}

// Reads the bound (and connected) addresses into the record.
void COSTcpSocket::ReadAddresses(bool peerToo) {
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (::getsockname(m_descriptor.load(), reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    m_localAddress = ntohl(sa.sin_addr.s_addr);
    m_localPort = ntohs(sa.sin_port);
  }
  if (!peerToo) return;
  len = sizeof sa;
  if (::getpeername(m_descriptor.load(), reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    m_peerAddress = ntohl(sa.sin_addr.s_addr);
    m_peerPort = ntohs(sa.sin_port);
  }
}

// Binds to the bind address and the port and listens.
void COSTcpSocket::Listen(uint16_t port, uint32_t* status) {
  const int fd = m_descriptor.load();
  if (fd < 0) {
    *status = kOSStatusSocketError;
    return;
  }
  const int one = 1;
  sockaddr_in sa = MakeAddress(COSNetwork::GetBindAddress(), port);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd, kListenBacklog) != 0) {
    *status = kOSStatusSocketError;
    return;
  }
  ReadAddresses(false);
  *status = kOSStatusSuccess;
}

// Accepts one connection.
COSTcpSocket COSTcpSocket::Accept(const COSTcpSocket& listener, uint32_t* status) {
  COSTcpSocket accepted;
  int fd = -1;
  do {
    fd = ::accept4(listener.m_descriptor.load(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *status = kOSStatusSocketError;
    return accepted;
  }
  accepted.m_descriptor.store(fd);
  accepted.ReadAddresses(true);
  *status = kOSStatusSuccess;
  return accepted;
}

// Connects within the time-out: a non-blocking connect, then poll for writability.
void COSTcpSocket::Connect(uint32_t address, uint16_t port, uint32_t timeoutMs, uint32_t* status) {
  const int fd = m_descriptor.load();
  if (fd < 0) {
    *status = kOSStatusSocketError;
    return;
  }
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    *status = kOSStatusSocketError;
    return;
  }
  sockaddr_in sa = MakeAddress(address, port);
  int result = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int error = result == 0 ? 0 : errno;
  if (result != 0 && (error == EINPROGRESS || error == EINTR)) {
    const uint64_t start = plat::monotonic_us();
    for (;;) {
      int waitMs = -1;
      if (timeoutMs != kOSWaitForever) {
        const uint64_t elapsedMs = (plat::monotonic_us() - start) / 1000;
        waitMs = elapsedMs >= timeoutMs ? 0 : static_cast<int>(timeoutMs - elapsedMs);
      }
      pollfd pfd{fd, POLLOUT, 0};
      const int ready = ::poll(&pfd, 1, waitMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        error = ETIMEDOUT;
        break;
      }
      if (ready < 0) {
        error = errno;
        break;
      }
      socklen_t len = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
      break;
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  if (error != 0) {
    *status = (error == ETIMEDOUT || error == EINTR) ? kOSStatusTimeout : kOSStatusSocketError;
    return;
  }
  ReadAddresses(true);
  *status = kOSStatusSuccess;
}

// Sends every byte of the buffer.
size_t COSTcpSocket::Send(const void* buffer, size_t length, uint32_t* status) {
  const int fd = m_descriptor.load();
  if (fd < 0) {
    *status = kOSStatusSocketError;
    return 0;
  }
  const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
  size_t sent = 0;
  while (sent < length) {
    const ssize_t n = ::send(fd, bytes + sent, length - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *status = kOSStatusSocketError;
      return 0;
    }
    sent += static_cast<size_t>(n);
  }
  *status = kOSStatusSuccess;
  return sent;
}

// Receives what is there (at most length bytes).
size_t COSTcpSocket::Receive(void* buffer, size_t length, uint32_t* status) {
  const int fd = m_descriptor.load();
  if (fd < 0) {
    *status = kOSStatusSocketError;
    return 0;
  }
  ssize_t n = 0;
  do {
    n = ::recv(fd, buffer, length, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    *status = kOSStatusSocketError;
    return 0;
  }
  *status = kOSStatusSuccess;
  return static_cast<size_t>(n);
}

// Wakes threads blocked on the descriptor by shutting it down both ways.
void COSTcpSocket::Shutdown() {
  const int fd = m_descriptor.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Shuts down and closes.
void COSTcpSocket::Close() {
  const int fd = m_descriptor.exchange(-1);
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}
