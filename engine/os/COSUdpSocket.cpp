// COSUdpSocket.cpp - datagram socket record over Linux sockets.
//
// Context: the thread that owns the record. Depends on: POSIX sockets and
// poll, COSNetwork.
#include "engine/os/COSUdpSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/os/COSNetwork.h"
#include "engine/os/OSStatus.h"
#include "platform/kernel.h"

// Opens an IPv4 datagram socket.
void COSUdpSocket::Create(uint32_t* status) {
  m_descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  *status = m_descriptor < 0 ? kOSStatusSocketError : kOSStatusSuccess;
}

// Binds to the bind address and the port.
void COSUdpSocket::Bind(uint16_t port, uint32_t* status) {
  if (m_descriptor < 0) {
    *status = kOSStatusSocketError;
    return;
  }
  const int one = 1;
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(COSNetwork::GetBindAddress());
  sa.sin_port = htons(port);
  if (::setsockopt(m_descriptor, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(m_descriptor, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    *status = kOSStatusSocketError;
    return;
  }
  *status = kOSStatusSuccess;
}

// Sends one datagram.
size_t COSUdpSocket::SendTo(const void* buffer, size_t length, uint32_t address, uint16_t port,
                            uint32_t* status) {
  if (m_descriptor < 0) {
    *status = kOSStatusSocketError;
    return 0;
  }
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(port);
  ssize_t n = 0;
  do {
    n = ::sendto(m_descriptor, buffer, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
                 sizeof sa);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    *status = kOSStatusSocketError;
    return 0;
  }
  *status = kOSStatusSuccess;
  return static_cast<size_t>(n);
}

// Waits for one datagram within the time-out and receives it.
size_t COSUdpSocket::ReceiveFrom(void* buffer, size_t length, uint32_t milliseconds,
                                 uint32_t* address, uint16_t* port, uint32_t* status) {
  if (m_descriptor < 0) {
    *status = kOSStatusSocketError;
    return 0;
  }
  const uint64_t start = plat::monotonic_us();
  for (;;) {
    int waitMs = -1;
    if (milliseconds != kOSWaitForever) {
      const uint64_t elapsedMs = (plat::monotonic_us() - start) / 1000;
      waitMs = elapsedMs >= milliseconds ? 0 : static_cast<int>(milliseconds - elapsedMs);
    }
    pollfd pfd{m_descriptor, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, waitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      *status = kOSStatusTimeout;
      return 0;
    }
    if (ready < 0) {
      *status = kOSStatusSocketError;
      return 0;
    }
    break;
  }
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  std::memset(&sa, 0, sizeof sa);
  ssize_t n = 0;
  do {
    n = ::recvfrom(m_descriptor, buffer, length, 0, reinterpret_cast<sockaddr*>(&sa), &len);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    *status = kOSStatusSocketError;
    return 0;
  }
  if (address != nullptr) *address = ntohl(sa.sin_addr.s_addr);
  if (port != nullptr) *port = ntohs(sa.sin_port);
  *status = kOSStatusSuccess;
  return static_cast<size_t>(n);
}

// Closes the descriptor.
void COSUdpSocket::Close() {
  if (m_descriptor < 0) return;
  ::close(m_descriptor);
  m_descriptor = -1;
}

// The bound port.
uint16_t COSUdpSocket::GetLocalPort() const {
  if (m_descriptor < 0) return 0;
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (::getsockname(m_descriptor, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}
