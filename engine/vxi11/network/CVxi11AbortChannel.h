// CVxi11AbortChannel.h - the abort channel of one core-channel connection
// (DEVICE_ASYNC, program 0x0607B0 version 1, VXI-11 B.6.3): a TCP listener
// of its own, whose port create_link reports as abortPort, on which the
// client calls device_abort (procedure 1) to end a call blocked on the core
// channel. The NULL procedure (0) is answered as on every ONC RPC program.
//
// Connections are served side by side for as long as the core connection
// lives, up to kMaxConnections (NV_ENGINE_VXI11_ABORT_CONNECTIONS): a client
// opens its abort connection at create_link and keeps it idle until it needs
// it, so there is no bound before a record's first byte, and a connection
// that sends nothing (or part of a call) must not keep another's abort out.
// A record that has begun has kMxOptVxi11RecordTimeMs to end, as on the
// core channel; then its connection is closed.
//
// At the cap, a new connection takes the place of the one whose last whole
// record (or, without one, its accept) lies furthest back. Refusing the
// newest instead would let whoever came first - a set of connections that
// never send anything - keep every later client out for as long as the core
// connection lives, and nothing the client could do would help; this way a
// client that connects always gets in and is served at once. The price: more
// than kMaxConnections newer connections push out an idle older one, whose
// client then connects again.
//
// One thread serves the listener and every connection: it polls them all
// (platform/net.h, as the built-in portmapper does; the OS layer has no poll
// of its own) and takes from each ready connection what has arrived, without
// waiting, joining the record marks (RFC 5531 §11) connection by connection,
// so no connection ever holds the thread. A thread per connection would keep
// the blocking record reader, but cost a thread and its stack per place and
// a thread made and joined at every connect and every replacement, for calls
// that come a few times in a link's life; the poll costs one thread and one
// call buffer per place. A reply the peer's socket cannot take at once (it
// has left a pile of replies unread) closes the connection rather than
// wait. Over-long calls are read to their end and answered GARBAGE_ARGS
// with their xid; the connection goes on.
//
// Context: constructed and destroyed by the connection's CInstrumentServer;
// the body runs in its own "MX-Device" thread (priority 8, above the
// connection threads, so that an abort is not queued behind the call it
// ends). Depends on: COSThread, COSTcpSocket, COSClock, OncRpc, Vxi11Wire,
// CVxi11LinkManager (device_abort), MxDeviceOptions, platform/net.h (poll).
// Limits: kMaxConnections connections at a time; a call is kept up to
// kReceiveBytes (the rest is read and dropped).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/MxDeviceOptions.h"
#include "engine/os/COSTcpSocket.h"
#include "engine/os/COSThread.h"
#include "engine/vxi11/network/OncRpc.h"

class CVxi11Connection;

class CVxi11AbortChannel : private COSThread {
 public:
  static constexpr int kPriority = 8;
  // Receive buffer of a connection: a device_abort call with the largest
  // credentials fits.
  static constexpr size_t kReceiveBytes = 4200;
  // Connections served side by side.
  static constexpr size_t kMaxConnections = kMxOptVxi11AbortConnections;

  // Listens on a port of the stack's choice and starts the thread; the
  // calls act for the owner's links.
  explicit CVxi11AbortChannel(CVxi11Connection* owner);
  // Ends the thread (its poll is woken) and closes the listener and every
  // connection.
  ~CVxi11AbortChannel() override;

  // Longest reply record, mark included (a refusal; device_abort's is 32).
  static constexpr size_t kMaxReplyBytes = kRpcMaxRefusalBytes;

  // The reply to one call record (the bytes after the record marks;
  // `overLong` when it was cut to the receive buffer), record mark
  // included, into `out` (kMaxReplyBytes); returns its length. device_abort
  // acts on the links of `owner` in the running link table.
  static size_t AnswerCall(CVxi11Connection* owner, const uint8_t* record, size_t length,
                           bool overLong, uint8_t* out);

  bool InitializationFailed() const override { return m_initFailed; }
  // The listener's port (abortPort of create_link).
  uint16_t GetPort() const { return m_listener.GetLocalPort(); }

 protected:
  void Body() override;

 private:
  // One place: a connection and the record it is receiving.
  struct SConnection {
    COSTcpSocket socket;
    bool open = false;
    uint64_t lastUse = 0;  // m_uses at its accept or its last whole record
    // The record being received: begun at its first byte (recordStartUs),
    // the current fragment's mark (markBytes of 4) and its bytes still to
    // come, the record's bytes stored, and whether some had no room.
    bool begun = false;
    uint64_t recordStartUs = 0;
    uint8_t mark[kRpcRecordMarkBytes] = {};
    size_t markBytes = 0;
    size_t remaining = 0;
    bool lastFragment = false;
    size_t stored = 0;
    bool overLong = false;
  };

  // What taking a connection from the listener came to.
  enum class eAccept { kDone, kNoDescriptor, kFailed };

  // Polls the listener and the connections and serves them until the
  // channel stops or the listener fails.
  void Serve();
  // Takes a waiting connection into a free place, or into the place of the
  // connection used longest ago when none is free.
  eAccept AcceptConnection();
  // Takes what arrived on connection `index` and answers every call it
  // completes; closes the connection when the peer ended or a reply could
  // not be sent.
  void ReadConnection(size_t index);
  // Joins `count` received bytes into the connection's record and answers
  // each record they complete (closing the connection when a reply cannot
  // be sent).
  void JoinRecordBytes(size_t index, const uint8_t* bytes, size_t count);
  void CloseConnection(size_t index);
  uint8_t* RecordOf(size_t index) { return m_records.get() + index * kReceiveBytes; }

  bool m_initFailed = true;
  CVxi11Connection* m_owner;
  COSTcpSocket m_listener;
  std::atomic<bool> m_stopping{false};
  // The places and their counter of uses (accepts and whole records), the
  // age that picks whom a new connection replaces; the thread's own (the
  // destructor closes what is left once the thread has ended).
  SConnection m_connections[kMaxConnections];
  uint64_t m_uses = 0;
  std::unique_ptr<uint8_t[]> m_records;  // kReceiveBytes per place
};
