// COSUdpSocket.h - the engine's datagram socket record over the platform's
// sockets (platform/net.h).
//
// Context: any thread; one thread at a time per record, except Shutdown,
// which any thread may call to wake a thread blocked in ReceiveFrom (Close
// comes after that thread was stopped).
// Depends on: platform/net.h, COSNetwork (bind address).
// Limits: IPv4 only; a datagram longer than the buffer is truncated.
#pragma once

#include <cstddef>
#include <cstdint>

class COSUdpSocket {
 public:
  COSUdpSocket() = default;
  COSUdpSocket(const COSUdpSocket&) = delete;
  COSUdpSocket& operator=(const COSUdpSocket&) = delete;

  // Forgets the handle (does not close it).
  void Invalidate() { m_descriptor = -1; }
  // Opens an IPv4 datagram socket.
  void Create(uint32_t* status);
  // Sets SO_REUSEADDR and binds to the layer's bind address and the port.
  void Bind(uint16_t port, uint32_t* status);
  // Sets SO_REUSEADDR and binds to the address (host order) and the port.
  void Bind(uint32_t address, uint16_t port, uint32_t* status);
  // Sends one datagram to address:port (host order); returns the bytes sent,
  // or 0 with kOSStatusSocketError.
  size_t SendTo(const void* buffer, size_t length, uint32_t address, uint16_t port,
                uint32_t* status);
  // Waits up to the time-out (kOSWaitForever: no limit) for one datagram;
  // returns its length and the sender (host order) with status 0 (an empty
  // datagram is a datagram of length 0), or 0 with kOSStatusTimeout (nothing
  // came) or kOSStatusSocketError.
  size_t ReceiveFrom(void* buffer, size_t length, uint32_t milliseconds, uint32_t* address,
                     uint16_t* port, uint32_t* status);
  // Wakes a thread blocked in ReceiveFrom (it and later receives fail)
  // without releasing the socket.
  void Shutdown();
  // Closes the socket (nothing without one).
  void Close();
  // Port the socket is bound to (0 when unbound).
  uint16_t GetLocalPort() const;

  int GetDescriptor() const { return m_descriptor; }

 private:
  int m_descriptor = -1;  // handle of platform/net.h; -1 when none
};
