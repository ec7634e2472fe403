// COSUdpSocket.cpp - datagram socket record over the platform's sockets.
//
// Context: the thread that owns the record. Depends on: platform/net.h,
// COSNetwork.
#include "engine/os/COSUdpSocket.h"

#include <cerrno>

#include "engine/os/COSNetwork.h"
#include "engine/os/OSStatus.h"
#include "platform/net.h"

// Opens an IPv4 datagram socket.
void COSUdpSocket::Create(uint32_t* status) {
  const int handle = plat::net::open(plat::net::Transport::kUdp);
  m_descriptor = handle < 0 ? -1 : handle;
  *status = handle < 0 ? kOSStatusSocketError : kOSStatusSuccess;
}

// Binds to the bind address and the port.
void COSUdpSocket::Bind(uint16_t port, uint32_t* status) {
  Bind(COSNetwork::GetBindAddress(), port, status);
}

// Binds to the address and the port.
void COSUdpSocket::Bind(uint32_t address, uint16_t port, uint32_t* status) {
  if (m_descriptor < 0 ||
      plat::net::set_option(m_descriptor, plat::net::Option::kReuseAddress, true) != 0 ||
      plat::net::bind(m_descriptor, plat::net::Endpoint{address, port}) != 0) {
    *status = kOSStatusSocketError;
    return;
  }
  *status = kOSStatusSuccess;
}

// Sends one datagram.
size_t COSUdpSocket::SendTo(const void* buffer, size_t length, uint32_t address, uint16_t port,
                            uint32_t* status) {
  const long sent = m_descriptor < 0 ? -1
                                     : plat::net::send_to(m_descriptor, buffer, length,
                                                          plat::net::Endpoint{address, port},
                                                          plat::net::kWaitForever);
  if (sent < 0) {
    *status = kOSStatusSocketError;
    return 0;
  }
  *status = kOSStatusSuccess;
  return static_cast<size_t>(sent);
}

// Waits for one datagram within the time-out and receives it.
size_t COSUdpSocket::ReceiveFrom(void* buffer, size_t length, uint32_t milliseconds,
                                 uint32_t* address, uint16_t* port, uint32_t* status) {
  if (m_descriptor < 0) {
    *status = kOSStatusSocketError;
    return 0;
  }
  const int64_t timeout =
      milliseconds == kOSWaitForever ? plat::net::kWaitForever : static_cast<int64_t>(milliseconds);
  plat::net::Endpoint from;
  const long received = plat::net::receive_from(m_descriptor, buffer, length, &from, timeout);
  if (received < 0 && errno == ETIMEDOUT) {
    *status = kOSStatusTimeout;
    return 0;
  }
  if (received < 0) {
    *status = kOSStatusSocketError;
    return 0;
  }
  if (address != nullptr) *address = from.address;
  if (port != nullptr) *port = from.port;
  *status = kOSStatusSuccess;
  return static_cast<size_t>(received);
}

// Shuts the socket's receiving down: a blocked ReceiveFrom returns.
void COSUdpSocket::Shutdown() {
  if (m_descriptor >= 0) plat::net::shutdown_receive(m_descriptor);
}

// Closes the socket.
void COSUdpSocket::Close() {
  if (m_descriptor < 0) return;
  plat::net::close(m_descriptor);
  m_descriptor = -1;
}

// The bound port.
uint16_t COSUdpSocket::GetLocalPort() const {
  plat::net::Endpoint local;
  if (m_descriptor < 0 || plat::net::local_endpoint(m_descriptor, &local) != 0) return 0;
  return local.port;
}
