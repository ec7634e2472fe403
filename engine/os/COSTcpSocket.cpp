// COSTcpSocket.cpp - TCP socket record over the platform's sockets.
//
// Context: the thread that owns the record; Shutdown from any thread.
// Depends on: platform/net.h, COSNetwork.
#include "engine/os/COSTcpSocket.h"

#include <cerrno>

#include "engine/os/COSNetwork.h"
#include "engine/os/OSStatus.h"
#include "platform/net.h"

namespace {

// The platform's time-out for a millisecond time-out of the layer.
int64_t PlatformTimeout(uint32_t milliseconds) {
  return milliseconds == kOSWaitForever ? plat::net::kWaitForever
                                        : static_cast<int64_t>(milliseconds);
}

}  // namespace

// An empty record.
COSTcpSocket::COSTcpSocket() = default;

// Copies the record (both copies then name the same socket).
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

// Forgets the handle and the local address.
void COSTcpSocket::Reset() {
  m_descriptor.store(-1);
  m_localAddress = 0;
  m_localPort = 0;
}

// Opens an IPv4 stream socket.
void COSTcpSocket::Create(uint32_t* status) {
  const int handle = plat::net::open(plat::net::Transport::kTcp);
  m_descriptor.store(handle < 0 ? -1 : handle);
  *status = handle < 0 ? kOSStatusSocketError : kOSStatusSuccess;
}

// Reads the bound (and connected) addresses into the record.
void COSTcpSocket::ReadAddresses(bool peerToo) {
  plat::net::Endpoint endpoint;
  if (plat::net::local_endpoint(m_descriptor.load(), &endpoint) == 0) {
    m_localAddress = endpoint.address;
    m_localPort = endpoint.port;
  }
  if (!peerToo) return;
  if (plat::net::peer_endpoint(m_descriptor.load(), &endpoint) == 0) {
    m_peerAddress = endpoint.address;
    m_peerPort = endpoint.port;
  }
}

// Binds to the bind address and the port and listens.
void COSTcpSocket::Listen(uint16_t port, uint32_t* status) {
  const int handle = m_descriptor.load();
  if (handle < 0 || plat::net::set_option(handle, plat::net::Option::kReuseAddress, true) != 0 ||
      plat::net::bind(handle, plat::net::Endpoint{COSNetwork::GetBindAddress(), port}) != 0 ||
      plat::net::listen(handle, kListenBacklog) != 0) {
    *status = kOSStatusSocketError;
    return;
  }
  ReadAddresses(false);
  *status = kOSStatusSuccess;
}

// Accepts one connection.
COSTcpSocket COSTcpSocket::Accept(const COSTcpSocket& listener, uint32_t* status) {
  return Accept(listener, kOSWaitForever, status);
}

// Accepts one connection within the time-out.
COSTcpSocket COSTcpSocket::Accept(const COSTcpSocket& listener, uint32_t timeoutMs,
                                  uint32_t* status) {
  COSTcpSocket accepted;
  const int handle =
      plat::net::accept(listener.m_descriptor.load(), nullptr, PlatformTimeout(timeoutMs));
  if (handle < 0) {
    switch (errno) {
      case ETIMEDOUT:
        *status = kOSStatusTimeout;
        break;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        *status = kOSStatusNoResources;
        break;
      default:
        *status = kOSStatusSocketError;
        break;
    }
    return accepted;
  }
  accepted.m_descriptor.store(handle);
  // The engine's protocols answer each call with a reply written whole:
  // holding a small reply back until the previous one is acknowledged
  // (Nagle, RFC 896) would only delay it.
  plat::net::set_option(handle, plat::net::Option::kNoDelay, true);
  accepted.ReadAddresses(true);
  *status = kOSStatusSuccess;
  return accepted;
}

// Connects within the time-out.
void COSTcpSocket::Connect(uint32_t address, uint16_t port, uint32_t timeoutMs, uint32_t* status) {
  const int handle = m_descriptor.load();
  if (handle < 0) {
    *status = kOSStatusSocketError;
    return;
  }
  if (plat::net::connect(handle, plat::net::Endpoint{address, port}, PlatformTimeout(timeoutMs)) !=
      0) {
    *status = (errno == ETIMEDOUT || errno == EINTR) ? kOSStatusTimeout : kOSStatusSocketError;
    return;
  }
  ReadAddresses(true);
  *status = kOSStatusSuccess;
}

// Sends every byte of the buffer.
size_t COSTcpSocket::Send(const void* buffer, size_t length, uint32_t* status) {
  return Send(buffer, length, kOSWaitForever, status);
}

// Sends every byte of the buffer within the time-out.
size_t COSTcpSocket::Send(const void* buffer, size_t length, uint32_t timeoutMs, uint32_t* status) {
  const int handle = m_descriptor.load();
  const long sent =
      handle < 0 ? -1 : plat::net::send_all(handle, buffer, length, PlatformTimeout(timeoutMs));
  if (sent < 0) {
    *status = (handle >= 0 && errno == ETIMEDOUT) ? kOSStatusTimeout : kOSStatusSocketError;
    return 0;
  }
  *status = kOSStatusSuccess;
  return static_cast<size_t>(sent);
}

// Receives what is there (at most length bytes).
size_t COSTcpSocket::Receive(void* buffer, size_t length, uint32_t* status) {
  return Receive(buffer, length, kOSWaitForever, status);
}

// Receives what is there (at most length bytes), waiting within the time-out.
size_t COSTcpSocket::Receive(void* buffer, size_t length, uint32_t timeoutMs, uint32_t* status) {
  const int handle = m_descriptor.load();
  const long received =
      handle < 0 ? -1 : plat::net::receive(handle, buffer, length, PlatformTimeout(timeoutMs));
  if (received <= 0) {
    *status = (handle >= 0 && received < 0 && errno == ETIMEDOUT) ? kOSStatusTimeout
                                                                  : kOSStatusSocketError;
    return 0;
  }
  *status = kOSStatusSuccess;
  return static_cast<size_t>(received);
}

// Wakes threads blocked on the socket by shutting it down both ways.
void COSTcpSocket::Shutdown() {
  const int handle = m_descriptor.load();
  if (handle >= 0) plat::net::shutdown(handle);
}

// Shuts down and closes.
void COSTcpSocket::Close() {
  const int handle = m_descriptor.exchange(-1);
  if (handle < 0) return;
  plat::net::shutdown(handle);
  plat::net::close(handle);
}
