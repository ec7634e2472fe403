// COSTcpSocket.h - the engine's TCP socket record over the platform's
// sockets (platform/net.h).
//
// Holds the socket handle and the local and peer IPv4 addresses and ports
// (host byte order). Send loops over partial sends and never raises SIGPIPE;
// Connect is bounded by its time-out, and so are Accept, Send and Receive
// where the caller gives one. A thread blocked in Accept or Receive is
// stopped by Shutdown (which wakes it), then joined, then Close.
//
// Context: any thread; one thread at a time per record, except Shutdown,
// which any thread may call while another is blocked in the record.
// Depends on: platform/net.h, COSNetwork (bind address), MxDeviceOptions
// (listen back-log).
// Limits: IPv4 only. Status values: 0 success, kOSStatusTimeout,
// kOSStatusSocketError, and kOSStatusNoResources from Accept when the
// process or the stack is out of descriptors or memory (the listener is fine
// and a later accept may succeed).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/MxDeviceOptions.h"

class COSTcpSocket {
 public:
  static constexpr int kListenBacklog = kMxOptListenBacklog;

  COSTcpSocket();
  COSTcpSocket(const COSTcpSocket& other);
  COSTcpSocket& operator=(const COSTcpSocket& other);

  // Forgets the handle and the local address (the record does not close it).
  void Reset();

  // Opens an IPv4 stream socket.
  void Create(uint32_t* status);
  // Binds to the layer's bind address and the port (0: the stack chooses), listens,
  // and reads the bound address and port back.
  void Listen(uint16_t port, uint32_t* status);
  // Accepts one connection of the listener; the new record has descriptor -1
  // (no handle) and cleared fields on failure. With a time-out in
  // milliseconds, kOSStatusTimeout when no connection came within it.
  static COSTcpSocket Accept(const COSTcpSocket& listener, uint32_t* status);
  static COSTcpSocket Accept(const COSTcpSocket& listener, uint32_t timeoutMs, uint32_t* status);
  // Connects to address:port (host order) within the time-out in milliseconds
  // (kOSWaitForever: no limit); kOSStatusTimeout when it expires.
  void Connect(uint32_t address, uint16_t port, uint32_t timeoutMs, uint32_t* status);
  // Sends every byte (looping over partial sends); returns the bytes sent, or
  // 0 with kOSStatusSocketError. With a time-out in milliseconds,
  // kOSStatusTimeout when the peer did not take every byte within it (a part
  // may have been sent: the stream is then out of step).
  size_t Send(const void* buffer, size_t length, uint32_t* status);
  size_t Send(const void* buffer, size_t length, uint32_t timeoutMs, uint32_t* status);
  // Receives up to length bytes; 0 with kOSStatusSocketError when the peer
  // closed or the call failed. With a time-out in milliseconds,
  // kOSStatusTimeout when nothing came within it.
  size_t Receive(void* buffer, size_t length, uint32_t* status);
  size_t Receive(void* buffer, size_t length, uint32_t timeoutMs, uint32_t* status);
  // Shuts the connection down both ways without closing: a thread blocked in
  // Accept or Receive on this record returns.
  void Shutdown();
  // Shuts down and closes the socket; nothing without one.
  void Close();

  int GetDescriptor() const { return m_descriptor.load(); }
  uint16_t GetLocalPort() const { return m_localPort; }
  uint32_t GetLocalAddress() const { return m_localAddress; }
  uint32_t GetPeerAddress() const { return m_peerAddress; }
  uint16_t GetPeerPort() const { return m_peerPort; }

 private:
  // Reads the local (and peer) addresses of the socket into the record.
  void ReadAddresses(bool peerToo);

  std::atomic<int> m_descriptor{-1};  // handle of platform/net.h; -1 when none
  uint32_t m_localAddress = 0;
  uint16_t m_localPort = 0;
  uint32_t m_peerAddress = 0;
  uint16_t m_peerPort = 0;
};
