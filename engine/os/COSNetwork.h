// COSNetwork.h - the local IPv4 address that the engine's listening sockets bind to.
//
// In the default loopback network mode every engine socket binds to
// 127.0.0.1 so that nothing is exposed beyond the machine; in the eth0 mode
// the platform's interface set-up makes it the wildcard address (0) instead.
//
// Context: read by the socket records (any thread).
// Depends on: platform/net.h (which keeps the address for every user of
// sockets).
#pragma once

#include <cstdint>

class COSNetwork {
 public:
  static constexpr uint32_t kLoopbackAddress = 0x7F000001u;  // 127.0.0.1, host order
  static constexpr uint32_t kAnyAddress = 0;

  // Address (host byte order) used by COSTcpSocket::Listen and COSUdpSocket::Bind.
  static uint32_t GetBindAddress();
};
